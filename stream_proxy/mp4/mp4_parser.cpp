#include "stream_proxy/mp4/mp4_parser.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"

namespace quilm::stream_proxy {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// Nested moov boxes are walked again; real files have one level, corrupt ones may have thousands.
constexpr int kMaxMoovDepth = 8;

int64_t satAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kInt64Max : kInt64Min;
    return r;
}

int64_t satSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kInt64Max : kInt64Min;
    return r;
}

int64_t satMul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kInt64Min : kInt64Max;
    return r;
}

// A double truncated toward zero into Int64, saturating; NaN gives 0.
int64_t truncToInt64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return kInt64Max;
    if (v <= -9223372036854775808.0) return kInt64Min;
    return static_cast<int64_t>(v);
}

std::string plainDecimal(double v) {
    if (!std::isfinite(v)) return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (res.ec != std::errc()) return std::to_string(v);
    return std::string(buf, res.ptr);
}

bool isAsciiFourcc(const uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] > 0x7f) return false;
    return true;
}

// Bounds of a table box: the payload [payload, boxEnd). The entries must lie within the box
// itself, so a count field that claims more than the box holds skips the box.
struct TableBox {
    size_t payload;
    size_t end;
};

std::optional<uint32_t> tableCount(ByteSpan bytes, const TableBox& box, size_t entryOffset, size_t entrySize) {
    if (box.payload + entryOffset > box.end) return std::nullopt;
    uint32_t count = readUInt32BE(bytes, box.payload + 4);
    uint64_t need = entryOffset + static_cast<uint64_t>(count) * entrySize;
    if (need > box.end - box.payload) return std::nullopt;
    return count;
}

void readStts(ByteSpan bytes, const TableBox& box, Track& track) {
    auto count = tableCount(bytes, box, 8, 8);
    if (!count) return;
    track.stts.reserve(track.stts.size() + 2 * size_t(*count));
    for (uint32_t i = 0; i < *count; ++i) {
        size_t at = box.payload + 8 + size_t(i) * 8;
        track.stts.push_back(readUInt32BE(bytes, at));
        track.stts.push_back(readUInt32BE(bytes, at + 4));
    }
}

void readStss(ByteSpan bytes, const TableBox& box, Track& track) {
    auto count = tableCount(bytes, box, 8, 4);
    if (!count) return;
    track.stss.reserve(track.stss.size() + *count);
    for (uint32_t i = 0; i < *count; ++i)
        track.stss.push_back(static_cast<int32_t>(readUInt32BE(bytes, box.payload + 8 + size_t(i) * 4)));
}

void readStsc(ByteSpan bytes, const TableBox& box, Track& track) {
    auto count = tableCount(bytes, box, 8, 12);
    if (!count) return;
    track.stsc.reserve(track.stsc.size() + *count);
    for (uint32_t i = 0; i < *count; ++i) {
        size_t at = box.payload + 8 + size_t(i) * 12;
        track.stsc.push_back(StscEntry{static_cast<int32_t>(readUInt32BE(bytes, at)),
                                       static_cast<int32_t>(readUInt32BE(bytes, at + 4)),
                                       static_cast<int32_t>(readUInt32BE(bytes, at + 8))});
    }
}

void readStsz(ByteSpan bytes, const TableBox& box, Track& track) {
    if (box.payload + 12 > box.end) return;
    uint32_t sampleSize = readUInt32BE(bytes, box.payload + 4);
    uint32_t count = readUInt32BE(bytes, box.payload + 8);
    if (sampleSize != 0) {
        track.fixedSampleSize = static_cast<int32_t>(sampleSize);
        track.fixedSampleCount = count;
        track.stsz.clear();
        return;
    }
    uint64_t need = 12 + static_cast<uint64_t>(count) * 4;
    if (need > box.end - box.payload) return;
    track.stsz.reserve(track.stsz.size() + count);
    for (uint32_t i = 0; i < count; ++i)
        track.stsz.push_back(static_cast<int32_t>(readUInt32BE(bytes, box.payload + 12 + size_t(i) * 4)));
}

void readStco(ByteSpan bytes, const TableBox& box, Track& track) {
    auto count = tableCount(bytes, box, 8, 4);
    if (!count) return;
    track.stco.reserve(track.stco.size() + *count);
    for (uint32_t i = 0; i < *count; ++i) track.stco.push_back(readUInt32BE(bytes, box.payload + 8 + size_t(i) * 4));
}

void readCo64(ByteSpan bytes, const TableBox& box, Track& track) {
    auto count = tableCount(bytes, box, 8, 8);
    if (!count) return;
    track.stco.reserve(track.stco.size() + *count);
    for (uint32_t i = 0; i < *count; ++i) {
        uint64_t v = readUInt64BE(bytes, box.payload + 8 + size_t(i) * 8);
        // An offset of 2^63 or more lies beyond any file; kept as the largest offset.
        track.stco.push_back(v > uint64_t(kInt64Max) ? kInt64Max : static_cast<int64_t>(v));
    }
}

// Time scale of an mvhd or mdhd payload; none when the payload is too short.
std::optional<int64_t> headerTimeScale(ByteSpan bytes, size_t payload, size_t end) {
    if (payload + 1 > end) return std::nullopt;
    size_t at = payload + (bytes[payload] == 0 ? 12 : 20);
    if (at + 4 > end) return std::nullopt;
    return static_cast<int64_t>(readUInt32BE(bytes, at));
}

// Walks the boxes of [start, end), calling handle(header) for each box that lies wholly within.
// Stops at a header that does not fit or is invalid, and at a box that runs past the end.
template <typename F>
void walkBoxes(ByteSpan bytes, size_t start, size_t end, F&& handle) {
    end = std::min(end, bytes.size());
    size_t pos = start;
    while (pos < end && end - pos >= 8) {
        auto box = readBoxHeader(bytes, pos, end);
        if (!box || box->end() > end) return;
        handle(*box);
        pos = static_cast<size_t>(box->end());
    }
}

// True when the boxes of [start, end) tile it exactly with valid headers.
bool tilesExactly(ByteSpan bytes, size_t start, size_t end, int* childCount = nullptr, bool* hasIndexChild = nullptr) {
    size_t pos = start;
    while (pos < end) {
        auto box = readBoxHeader(bytes, pos, end);
        if (!box || box->end() > end) return false;
        if (childCount) ++*childCount;
        if (hasIndexChild && (box->is("mvhd") || box->is("trak"))) *hasIndexChild = true;
        pos = static_cast<size_t>(box->end());
    }
    return true;
}

}  // namespace

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeTableBytes = kHugePage;
size_t roundToHugePages(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
}  // namespace

void* allocateTable(size_t bytes) {
    if (bytes < kHugeTableBytes) {
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    size_t size = roundToHugePages(bytes);
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    // Aligned to a huge page; the slack before and after is given back at once.
    uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    size_t head = start - reinterpret_cast<uintptr_t>(raw);
    if (head) ::munmap(raw, head);
    if (kHugePage - head) ::munmap(reinterpret_cast<void*>(start + size), kHugePage - head);
    ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

void freeTable(void* p, size_t bytes) {
    if (!p) return;
    if (bytes < kHugeTableBytes) {
        std::free(p);
        return;
    }
    ::munmap(p, roundToHugePages(bytes));
}

uint32_t readUInt32BE(ByteSpan bytes, size_t offset) {
    const uint8_t* p = bytes.data() + offset;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t readUInt64BE(ByteSpan bytes, size_t offset) {
    return (uint64_t(readUInt32BE(bytes, offset)) << 32) | readUInt32BE(bytes, offset + 4);
}

bool BoxHeader::is(const char* fourcc) const { return std::memcmp(type, fourcc, 4) == 0; }

std::optional<BoxHeader> readBoxHeader(ByteSpan bytes, size_t pos, size_t end) {
    end = std::min(end, bytes.size());
    if (pos >= end || end - pos < 8) return std::nullopt;
    BoxHeader h;
    h.start = pos;
    uint64_t size = readUInt32BE(bytes, pos);
    if (isAsciiFourcc(bytes.data() + pos + 4))
        std::memcpy(h.type, bytes.data() + pos + 4, 4);
    else
        std::memset(h.type, 0, 4);  // matches no type
    h.headerLength = 8;
    if (size == 1) {
        if (end - pos < 16) return std::nullopt;
        size = readUInt64BE(bytes, pos + 8);
        h.headerLength = 16;
    }
    if (size == 0 || size < h.headerLength || size >= (uint64_t(1) << 63)) return std::nullopt;
    h.size = size;
    return h;
}

int64_t Track::sampleCount() const {
    int64_t total = 0;
    for (size_t i = 0; i + 1 < stts.size(); i += 2) total = satAdd(total, stts[i]);
    return total;
}

bool Mp4Parser::hasSamples() const {
    for (const auto& t : tracks)
        if (t && !t->stco.empty() && t->sampleCount() > 0) return true;
    return false;
}

std::shared_ptr<Mp4Parser> Mp4Parser::fromMoovBox(ByteSpan moovBox) {
    auto box = readBoxHeader(moovBox, 0, moovBox.size());
    if (!box || !box->is("moov") || box->end() > moovBox.size()) return nullptr;
    auto parser = std::make_shared<Mp4Parser>();
    parseMoovBoxes(moovBox, 0, static_cast<size_t>(box->end()), *parser);
    if (!parser->hasSamples()) return nullptr;
    return parser;
}

void parseMoovBoxes(ByteSpan bytes, size_t start, size_t end, Mp4Parser& parser, int depth) {
    if (depth > kMaxMoovDepth) return;
    walkBoxes(bytes, start, end, [&](const BoxHeader& b) {
        size_t payload = static_cast<size_t>(b.payloadStart()), boxEnd = static_cast<size_t>(b.end());
        if (b.is("moov")) {
            parseMoovBoxes(bytes, payload, boxEnd, parser, depth + 1);
        } else if (b.is("mvhd")) {
            if (auto ts = headerTimeScale(bytes, payload, boxEnd)) parser.timeScale = *ts;
        } else if (b.is("trak")) {
            auto track = std::make_shared<Track>();
            parser.tracks.push_back(track);
            parseTrakBoxes(bytes, payload, boxEnd, *track);
        }
    });
}

void parseTrakBoxes(ByteSpan bytes, size_t start, size_t end, Track& track) {
    walkBoxes(bytes, start, end, [&](const BoxHeader& b) {
        if (b.is("mdia")) parseMdiaBoxes(bytes, static_cast<size_t>(b.payloadStart()), static_cast<size_t>(b.end()), track);
    });
}

void parseMdiaBoxes(ByteSpan bytes, size_t start, size_t end, Track& track) {
    walkBoxes(bytes, start, end, [&](const BoxHeader& b) {
        size_t payload = static_cast<size_t>(b.payloadStart()), boxEnd = static_cast<size_t>(b.end());
        if (b.is("mdhd")) {
            if (auto ts = headerTimeScale(bytes, payload, boxEnd)) track.timeScale = *ts;
        } else if (b.is("hdlr")) {
            if (boxEnd - payload >= 12) {
                const uint8_t* p = bytes.data() + payload + 8;
                track.type = isAsciiFourcc(p) ? std::string(reinterpret_cast<const char*>(p), 4) : "unknown";
            }
        } else if (b.is("minf")) {
            parseMinfBoxes(bytes, payload, boxEnd, track);
        }
    });
}

void parseMinfBoxes(ByteSpan bytes, size_t start, size_t end, Track& track) {
    walkBoxes(bytes, start, end, [&](const BoxHeader& b) {
        if (b.is("stbl")) parseStblBoxes(bytes, static_cast<size_t>(b.payloadStart()), static_cast<size_t>(b.end()), track);
    });
}

void parseStblBoxes(ByteSpan bytes, size_t start, size_t end, Track& track) {
    walkBoxes(bytes, start, end, [&](const BoxHeader& b) {
        TableBox t{static_cast<size_t>(b.payloadStart()), static_cast<size_t>(b.end())};
        if (b.is("stts"))
            readStts(bytes, t, track);
        else if (b.is("stss"))
            readStss(bytes, t, track);
        else if (b.is("stsc"))
            readStsc(bytes, t, track);
        else if (b.is("stsz"))
            readStsz(bytes, t, track);
        else if (b.is("stco"))
            readStco(bytes, t, track);
        else if (b.is("co64"))
            readCo64(bytes, t, track);
    });
}

std::optional<BoxExtent> locateMoovAtStart(ByteSpan bytes) {
    size_t pos = 0;
    while (bytes.size() >= 8 && pos <= bytes.size() - 8) {
        auto box = readBoxHeader(bytes, pos, bytes.size());
        if (!box) return std::nullopt;
        if (box->is("moov")) {
            if (box->end() > bytes.size()) return std::nullopt;
            return BoxExtent{pos, static_cast<size_t>(box->end())};
        }
        if (box->end() > bytes.size()) return std::nullopt;
        pos = static_cast<size_t>(box->end());
    }
    return std::nullopt;
}

std::optional<BoxExtent> locateMoovInTail(ByteSpan bytes) {
    if (bytes.size() < 16) return std::nullopt;
    const uint8_t* base = bytes.data();
    size_t from = 4;  // the type sits four bytes into its box
    while (from + 4 <= bytes.size()) {
        const void* hit = memmem(base + from, bytes.size() - from, "moov", 4);
        if (!hit) break;
        size_t typeAt = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
        from = typeAt + 1;
        // A 32-bit size sits just before the type; a 64-bit size is announced by a size of 1 there.
        size_t start = typeAt - 4;
        auto box = readBoxHeader(bytes, start, bytes.size());
        if (!box || box->end() > bytes.size() || box->size < 16) continue;
        int children = 0;
        bool indexChild = false;
        if (!tilesExactly(bytes, static_cast<size_t>(box->payloadStart()), static_cast<size_t>(box->end()), &children,
                          &indexChild) ||
            !indexChild)
            continue;
        if (!tilesExactly(bytes, static_cast<size_t>(box->end()), bytes.size())) continue;
        return BoxExtent{start, static_cast<size_t>(box->end())};
    }
    return std::nullopt;
}

Mp4Layout walkLayout(ByteSpan bytes) {
    Mp4Layout layout;
    if (bytes.size() < 12 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return layout;
    size_t pos = 0;
    while (bytes.size() - pos >= 8) {
        auto box = readBoxHeader(bytes, pos, bytes.size());
        if (!box) break;
        if (box->is("moov")) {
            layout.fastStart = true;
            layout.moovEnd = static_cast<int64_t>(box->end());
            break;
        }
        if (box->is("mdat")) {
            layout.mdatStart = static_cast<int64_t>(pos);
            break;
        }
        if (box->end() >= bytes.size()) break;
        pos = static_cast<size_t>(box->end());
    }
    return layout;
}

namespace {

// The track a seek follows: the first with key frames, else the first.
const Track* seekTrack(const Mp4Parser& parser) {
    for (const auto& t : parser.tracks)
        if (t && !t->stss.empty()) return t.get();
    return parser.tracks.empty() ? nullptr : parser.tracks.front().get();
}

// The track's time-scale units of a time; a time before the start (or not a number) is the start.
int64_t targetTimeUnits(const Track& track, double timeSec) {
    double seconds = (std::isnan(timeSec) || timeSec < 0) ? 0.0 : timeSec;
    int64_t target = truncToInt64(static_cast<double>(track.timeScale) * seconds);
    return target < 0 ? 0 : target;
}

// The index (from 0) of the sample playing at the target, from the time-to-sample runs.
int64_t sampleAtTime(const Track& track, int64_t target) {
    int64_t cum = 0, sample = 0;
    for (size_t i = 0; i + 1 < track.stts.size(); i += 2) {
        int64_t count = track.stts[i], delta = track.stts[i + 1];
        int64_t end = satAdd(cum, satMul(count, delta));
        if (end > target) {
            if (delta >= 1) sample = satAdd(sample, (target - cum) / delta);
            break;
        }
        sample = satAdd(sample, count);
        cum = end;
    }
    return sample;
}

// The number (from 1) of the key frame at or before sample number k; k itself without a table.
int64_t keyFrameAtOrBefore(const Table<int32_t>& stss, int64_t k) {
    if (stss.empty()) return k;
    if (stss.front() >= k) return stss.front();
    size_t i = 1;
    for (; i < stss.size(); ++i)
        if (stss[i] >= k) break;
    if (i == stss.size()) return stss.back();
    return stss[i] > k ? stss[i - 1] : k;
}

struct ChunkOfSample {
    int64_t chunk = 0;        // index (from 0) into the chunk offsets
    int64_t firstSample = 0;  // index (from 0) of the chunk's first sample
};

// The chunk holding sample s (from 0), from the sample-to-chunk runs; chunk 0 when no run holds it.
ChunkOfSample chunkOfSample(const Track& track, int64_t s) {
    const int64_t stcoCount = static_cast<int64_t>(track.stco.size());
    const auto& stsc = track.stsc;
    int64_t e = 0;
    for (size_t i = 0; i < stsc.size(); ++i) {
        int64_t first = stsc[i].firstChunk;
        int64_t runChunks = (i + 1 < stsc.size()) ? satSub(stsc[i + 1].firstChunk, first)
                                                  : satAdd(satSub(stcoCount, first), 1);
        runChunks = std::max<int64_t>(runChunks, 0);
        int64_t perChunk = stsc[i].samplesPerChunk;
        if (perChunk <= 0) continue;  // a run without samples holds no sample
        int64_t k2 = satAdd(e, satMul(perChunk, runChunks));
        if (k2 > s) {
            int64_t q = (s - e) / perChunk;
            return {std::max<int64_t>(satSub(satAdd(first, q), 1), 0), satAdd(e, satMul(perChunk, q))};
        }
        e = k2;
    }
    return {0, e};
}

// The offset moved past the w samples of a chunk that lie before the one sought, from its first
// sample e.
int64_t pastSamples(const Track& track, int64_t offset, int64_t e, int64_t w) {
    if (w <= 0) return offset;
    if (track.fixedSampleSize >= 1) return satAdd(offset, satMul(w, track.fixedSampleSize));
    if (track.stsz.empty()) return offset;
    // Indices past the table are clamped to its last entry; summing those in one product keeps a
    // corrupt run length from turning into a long loop.
    const auto& stsz = track.stsz;
    int64_t n = static_cast<int64_t>(stsz.size());
    int64_t firstIdx = std::min(e, n - 1);
    int64_t inTable = std::max<int64_t>(std::min(w, n - firstIdx), 0);
    for (int64_t j = 0; j < inTable; ++j) offset = satAdd(offset, stsz[static_cast<size_t>(firstIdx + j)]);
    return satAdd(offset, satMul(w - inTable, stsz.back()));
}

// The file offset of the key frame at or before the time, from the track's tables; 0 without them.
int64_t parsedOffsetForTime(const Track& track, double timeSec) {
    const int64_t target = targetTimeUnits(track, timeSec);
    const int64_t sample = sampleAtTime(track, target);
    const int64_t k = keyFrameAtOrBefore(track.stss, satAdd(sample, 1));
    QUILM_LOG(Proxy, Debug,
              "Mp4Parser Seek: time=" + plainDecimal(timeSec) + " targetTime=" + std::to_string(target) +
                  " sample=" + std::to_string(sample) + " keyframe=" + std::to_string(k));

    // A key-frame table holding 0 (or a bit pattern above 2^31) names no sample: the first.
    int64_t s = std::max<int64_t>(satSub(k, 1), 0);
    // A time past the last sample plays the last sample, not the first chunk of the file.
    int64_t total = track.sampleCount();
    if (total > 0 && s >= total) s = total - 1;
    const auto& stco = track.stco;
    if (stco.empty()) return 0;
    const ChunkOfSample c = chunkOfSample(track, s);
    const int64_t offset = stco[static_cast<size_t>(std::min(c.chunk, static_cast<int64_t>(stco.size()) - 1))];
    return pastSamples(track, offset, c.firstSample, satSub(s, c.firstSample));
}

// The parsed offset unless it lies further from the time's linear share of the file than the
// tolerance allows (a table that names the wrong place), in which case that linear share.
int64_t plausibleOffset(int64_t offset, double timeSec, double durationSec, int64_t contentLength) {
    if (contentLength < 1) return std::max<int64_t>(offset, 0);
    double d = (std::isfinite(durationSec) && durationSec >= 1) ? durationSec : 1.0;
    double f = timeSec / d;
    if (!(f >= 0)) f = 0;  // also NaN
    if (f > 1) f = 1;
    int64_t lastByte = contentLength - 1;
    int64_t linear = std::clamp<int64_t>(truncToInt64(f * static_cast<double>(contentLength)), 0, lastByte);
    int64_t parsed = std::clamp<int64_t>(offset, 0, lastByte);
    double tolerance = std::clamp(static_cast<double>(contentLength) / d * 30.0, 67108864.0, 536870912.0);
    int64_t diff = parsed > linear ? parsed - linear : linear - parsed;
    return static_cast<double>(diff) > tolerance ? linear : parsed;
}

}  // namespace

int64_t byteOffsetForTime(const Mp4Parser& parser, double timeSec, double durationSec, int64_t contentLength) {
    const Track* track = seekTrack(parser);
    const int64_t offset = track ? parsedOffsetForTime(*track, timeSec) : 0;
    return plausibleOffset(offset, timeSec, durationSec, contentLength);
}

}  // namespace quilm::stream_proxy
