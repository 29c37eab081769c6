// The MP4 sample index: the sample tables of an ISO base media file's "moov" box, and the
// mapping from a playback time to the byte offset of the key frame at or before it.
//
// Everything here is a pure function of the bytes given: a parser is built completely and never
// changed afterwards, so it may be read from any thread without a lock. Every walk is bounded by
// the bytes at hand and always advances; malformed input ends a walk, it never fails the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilm::stream_proxy {

using ByteSpan = std::span<const uint8_t>;

// Storage of the sample tables. A long file's tables run to many MiB; those are given whole 2 MiB
// pages, so building them costs a handful of page faults rather than one per 4 KiB. Small tables
// come from the ordinary heap.
void* allocateTable(size_t bytes);
void freeTable(void* p, size_t bytes);
template <typename T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <typename U>
    TableAllocator(const TableAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(allocateTable(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { freeTable(p, n * sizeof(T)); }
    friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};
template <typename T>
using Table = std::vector<T, TableAllocator<T>>;

// Reads four or eight bytes big-endian at offset; the caller checks the bytes are there.
uint32_t readUInt32BE(ByteSpan bytes, size_t offset);
uint64_t readUInt64BE(ByteSpan bytes, size_t offset);

// One box header. A header is only returned when the whole header lies within the walk, its size
// is at least the header's own length and below 2^63 (so a walk always advances and never wraps);
// the box's end may still lie past the walk's end, which each walk decides on.
struct BoxHeader {
    uint64_t start = 0;  // offset of the box's first byte
    uint64_t size = 0;   // whole box, header included
    uint32_t headerLength = 8;
    char type[4] = {};
    uint64_t payloadStart() const { return start + headerLength; }
    uint64_t end() const { return start + size; }
    bool is(const char* fourcc) const;
};
// None when fewer than 8 (or, for a 64-bit size, 16) bytes lie before end, or the size is 0,
// below the header length or 2^63 or more.
std::optional<BoxHeader> readBoxHeader(ByteSpan bytes, size_t pos, size_t end);

struct StscEntry {
    int32_t firstChunk = 0;  // 1-based chunk number where the run starts
    int32_t samplesPerChunk = 0;
    int32_t sampleDescId = 0;
};

// One trak box. Unsigned 32-bit fields kept in Int32 fields keep their bit pattern.
class Track {
public:
    int64_t timeScale = 1000;
    Table<int64_t> stts;  // count, delta, count, delta, ...
    Table<int32_t> stss;  // 1-based sync sample numbers
    Table<StscEntry> stsc;
    Table<int32_t> stsz;  // listed sample sizes; empty while fixedSampleSize is set
    int32_t fixedSampleSize = 0;
    // Number of samples of a fixed-size stsz box. The sizes are not spelled out as zeros: a
    // 20-byte box may name billions of samples (PCM audio does name millions).
    uint32_t fixedSampleCount = 0;
    Table<int64_t> stco;  // chunk offsets (stco and co64)
    std::string type = "unknown";

    // Total of the stts sample counts.
    int64_t sampleCount() const;
};

class Mp4Parser {
public:
    int64_t timeScale = 1000;
    std::vector<std::shared_ptr<Track>> tracks;

    // True when some track has samples and chunk offsets to map them to. A moov box without
    // samples (fragmented files keep theirs in movie fragments) is no index.
    bool hasSamples() const;

    // Builds a parser from one complete moov box (header included, as the bytes' first box).
    // None when the bytes are no moov box or hold no samples.
    static std::shared_ptr<Mp4Parser> fromMoovBox(ByteSpan moovBox);
};

// The walks over [start, end) of the bytes, filling the parser or the current track.
void parseMoovBoxes(ByteSpan bytes, size_t start, size_t end, Mp4Parser& parser, int depth = 0);
void parseTrakBoxes(ByteSpan bytes, size_t start, size_t end, Track& track);
void parseMdiaBoxes(ByteSpan bytes, size_t start, size_t end, Track& track);
void parseMinfBoxes(ByteSpan bytes, size_t start, size_t end, Track& track);
void parseStblBoxes(ByteSpan bytes, size_t start, size_t end, Track& track);

// Where a moov box lies in a buffer: [start, end).
struct BoxExtent {
    size_t start = 0;
    size_t end = 0;
};
// Walks the top-level boxes from byte 0 to the first moov box; its extent when the whole box lies
// within the bytes.
std::optional<BoxExtent> locateMoovAtStart(ByteSpan bytes);
// The bytes end at the file's end but begin at an arbitrary offset. A candidate moov box is taken
// only when its children tile it exactly, it holds a movie header or a track, and the top-level
// boxes after it tile the rest of the bytes up to the file's end: media payload that happens to
// hold the four letters cannot meet all three.
std::optional<BoxExtent> locateMoovInTail(ByteSpan bytes);

// The layout seen in the first bytes of a file.
struct Mp4Layout {
    bool fastStart = false;  // a moov box came before any mdat box
    int64_t mdatStart = -1;  // offset of the mdat box when it came first
    int64_t moovEnd = -1;    // end of the moov box of a fast-start file, when its header was seen
};
// Needs "ftyp" at bytes 4..7; walks the top-level boxes to the first moov or mdat box.
Mp4Layout walkLayout(ByteSpan bytes);

// The byte offset at which playback of timeSec starts: the key frame at or before it, checked
// against the proportional estimate for a file of contentLength bytes lasting durationSec (already
// made effective: at least 1 s). Logs the mapping line when the parser has a track.
int64_t byteOffsetForTime(const Mp4Parser& parser, double timeSec, double durationSec, int64_t contentLength);

}  // namespace quilm::stream_proxy
