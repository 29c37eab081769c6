// Unit tests of the MP4 sample index: box walks over hand-built bytes (well-formed and corrupt),
// the layout walk, locating the moov box at the head or in the tail, and the time-to-byte mapping.
#include "stream_proxy/mp4/mp4_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/foundation.h"
#include "tests/support/mp4_test_boxes.h"

namespace quilm::stream_proxy {
namespace {

using namespace mp4_boxes;

// Copies a table into a plain std::vector so EXPECT_EQ can compare it with a literal vector; the
// two vector types differ only in their allocator and do not compare directly.
template <typename T>
std::vector<T> vec(const Table<T>& t) {
    return std::vector<T>(t.begin(), t.end());
}

// Takes the head path a caller takes: find the first complete top-level moov box, then parse just
// those bytes. It gives null both when no moov is found and when the moov holds no samples, which
// is what the indexed flags of the box tests check.
std::shared_ptr<Mp4Parser> parseFile(const Bytes& file) {
    auto ext = locateMoovAtStart(file);
    if (!ext) return nullptr;
    return Mp4Parser::fromMoovBox(ByteSpan(file).subspan(ext->start, ext->end - ext->start));
}

// ---- the sample tables as the mapping sees them ------------------------------------------

TEST(Mp4Mapping, KeyFrameAtOrBeforeTime) {
    // logTail is a fragment that must occur in the single log line, so a case can check only the
    // fields it cares about.
    struct Case {
        const char* name;
        std::vector<uint32_t> stss;
        bool fixedSizes;
        double timeSec;
        int64_t offset;
        const char* logTail;
    } cases[] = {
        {"key frame 121 starts chunk 12", kEverySecond, false, 4.5, 6010000,
         "Mp4Parser Seek: time=4.5 targetTime=405000 sample=135 keyframe=121"},
        {"key frame 125 has four samples before it in its chunk", {1, 125}, false, 4.5, 6014000, "keyframe=125"},
        {"the same with one size for all samples", {1, 125}, true, 4.5, 6014000, "keyframe=125"},
        {"time 0 is the first sample", kEverySecond, false, 0, 10000, "time=0 targetTime=0 sample=0 keyframe=1"},
        {"before the first key frame takes the first", {31, 61}, false, 0.5, 10000 + 3 * 500000, "sample=15 keyframe=31"},
        {"past the end takes the last key frame", kEverySecond, false, 50, 10000 + 27 * 500000, "sample=300 keyframe=271"},
        {"without key frames past the end is the last sample",
         {},
         false,
         50,
         10000 + 29 * 500000 + 9 * 1000,
         "sample=300 keyframe=301"},
        {"a negative time plays from the start", kEverySecond, false, -3, 10000, "targetTime=0 sample=0 keyframe=1"},
        {"not a number plays from the start", kEverySecond, false, std::nan(""), 10000, "targetTime=0"},
        {"infinity takes the last key frame", kEverySecond, false, INFINITY, 10000 + 27 * 500000, "keyframe=271"},
    };
    // Each mappingMoov file has 300 samples of 3000 units at time scale 90000, 10 samples per
    // chunk, and chunk i at 10000 + i * 500000. For 4.5 s the target is 405000, giving sample 135.
    // Key frame 121 is at or before sample number 136, so s is 120, in chunk 12, which gives
    // 6010000. With key frames {1, 125}, s is 124, four 1000-byte samples into chunk 12, which
    // gives 6014000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parser = parseFile(mappingMoov(c.stss, c.fixedSizes));
        ASSERT_TRUE(parser);
        foundation::LogCapture log;
        // Duration 10 and length 15010000 give a tolerance of 67108864 (the floor, since 1501000 *
        // 30 is below it). Every parsed offset here lies within that of the linear share, so the
        // parsed offset is what comes back.
        EXPECT_EQ(byteOffsetForTime(*parser, c.timeSec, 10, 15010000), c.offset);
        // Exactly one line per call: byteOffsetForTime logs once when the parser has a track.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(c.logTail), std::string::npos) << log.lines()[0];
    }
}

// Checks the fields the mapping reads, as stored from the boxes: the fixed-size stsz keeps its
// size and count and leaves the size list empty.
TEST(Mp4Mapping, ParsedTablesMatchTheBoxes) {
    auto parser = parseFile(mappingMoov({1, 125}, true));
    ASSERT_TRUE(parser);
    ASSERT_EQ(parser->tracks.size(), 1u);
    const Track& t = *parser->tracks[0];
    EXPECT_EQ(parser->timeScale, 1000);
    EXPECT_EQ(t.timeScale, 90000);
    EXPECT_EQ(t.type, "vide");
    EXPECT_EQ(vec(t.stts), (std::vector<int64_t>{300, 3000}));
    EXPECT_EQ(vec(t.stss), (std::vector<int32_t>{1, 125}));
    ASSERT_EQ(t.stsc.size(), 1u);
    EXPECT_EQ(t.stsc[0].samplesPerChunk, 10);
    EXPECT_EQ(t.fixedSampleSize, 1000);
    // The count is taken from the stsz box and is not checked against the stts total of 300.
    EXPECT_EQ(t.fixedSampleCount, 300u);
    EXPECT_TRUE(t.stsz.empty());
    ASSERT_EQ(t.stco.size(), 30u);
    EXPECT_EQ(t.stco[29], 10000 + 29 * 500000);
}

// Far from the proportional estimate the estimate wins; a parser without tracks maps to 0 and
// writes no log line.
TEST(Mp4Mapping, ProportionalEstimateCheck) {
    // The track has no key-frame table, so its own sample number is used. Chunk 3600 holds one
    // sample, and at time 3600 that gives sample 3600 in chunk 3600, whose offset is planted at
    // 5e8.
    Mp4Parser far;
    auto t = std::make_shared<Track>();
    t->timeScale = 1;
    t->stts = {7200, 1};
    t->stsc = {StscEntry{1, 1, 1}};
    for (int64_t i = 0; i < 7200; ++i) t->stco.push_back(i == 3600 ? 500000000 : i * 1000);
    far.tracks.push_back(t);
    // The linear share is 3600/7200 of 2e9, which is 1e9. The tolerance of 2e9/7200*30 is about
    // 8.3e6, raised to the floor of 67108864. The parsed 5e8 is 5e8 away, so the estimate wins.
    EXPECT_EQ(byteOffsetForTime(far, 3600, 7200, 2000000000), 1000000000);

    Mp4Parser empty;
    foundation::LogCapture log;
    EXPECT_EQ(byteOffsetForTime(empty, 50, 100, 1000000000), 500000000);  // 0 is 5e8 away, tolerance 3e8
    // The linear share is 1e7, within the 3e8 tolerance of 0, so 0 stands.
    EXPECT_EQ(byteOffsetForTime(empty, 1, 100, 1000000000), 0);
    // With no content length the offset is only kept non-negative.
    EXPECT_EQ(byteOffsetForTime(empty, 1, 100, 0), 0);
    EXPECT_TRUE(log.lines().empty());
}

// Corrupt tables never divide by zero, loop for long or leave the file.
TEST(Mp4Mapping, CorruptTablesStayInsideTheFile) {
    constexpr int64_t len = 15010000;
    // The same layout as mappingMoov, but with listed sizes and key frames {1, 121}, built
    // directly so each case can corrupt one field.
    auto base = [] {
        auto t = std::make_shared<Track>();
        t->timeScale = 90000;
        t->stts = {300, 3000};
        t->stss = {1, 121};
        t->stsc = {StscEntry{1, 10, 1}};
        for (int i = 0; i < 30; ++i) t->stco.push_back(10000 + int64_t(i) * 500000);
        t->stsz.assign(300, 1000);
        return t;
    };
    struct Case {
        const char* name;
        std::function<void(Track&)> corrupt;
        double timeSec;
        // -1 cases only assert that the result lies in [0, len), checked below for every case.
        int64_t expected;  // -1: any offset inside the file
    } cases[] = {
        {"zero samples per chunk is a run without samples",
         [](Track& t) {
             // The first run is skipped with e still 0. The second run starts at chunk 3 and
             // covers 28 chunks of 10. Sample 120 has q = 12, so it lands in chunk index 3 + 12 -
             // 1 = 14.
             t.stsc = {StscEntry{1, 0, 1}, StscEntry{3, 10, 1}};
         },
         4.5, 10000 + 14 * 500000},
        {"only zero samples per chunk",
         [](Track& t) {
             // No run holds a sample, so chunk 0 and first sample 0 are used, and the offset moves
             // past 120 listed sizes.
             t.stsc = {StscEntry{1, 0, 1}};
         },
         4.5, -1},
        {"key-frame table holding 0", [](Track& t) { t.stss = {0}; }, 4.5, 10000},
        {"key-frame numbers beyond 2^31",
         [](Track& t) {
             // Both entries read as negative. The search falls to the last entry, -1, and s is
             // clamped to 0, the first chunk.
             t.stss = {int32_t(0x80000000u), -1};
         },
         4.5, 10000},
        {"run lengths that overflow",
         [](Track& t) {
             // Counts times deltas saturate instead of wrapping, and the time of 1e12 s lies past
             // every run.
             t.stts = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
         },
         1e12, -1},
        {"huge time scale", [](Track& t) { t.timeScale = 0xffffffff; }, 1e300, -1},
        {"zero deltas",
         [](Track& t) {
             // A zero delta cannot divide the target, so the sample index only moves by whole
             // runs.
             t.stts = {100, 0, 200, 0};
         },
         4.5, -1},
        {"descending first chunks",
         [](Track& t) {
             // A negative run length is raised to 0 chunks, so that run holds no sample.
             t.stsc = {StscEntry{20, 10, 1}, StscEntry{2, 10, 1}};
         },
         4.5, -1},
        {"a chunk holding 2^31 samples",
         [](Track& t) {
             // perChunk times runChunks saturates. The walk back through up to 2^31 - 1 samples is
             // bounded by the size table plus one product for the clamped rest.
             t.stsc = {StscEntry{1, 0x7fffffff, 1}};
         },
         1e9, -1},
        {"sizes with the top bit set", [](Track& t) { t.stsz.assign(300, int32_t(0xfffffff0u)); }, 4.4, -1},
        {"first chunk 0",
         [](Track& t) {
             // First chunk 0 gives chunk index -1 for q = 0, clamped to 0, and one run chunk more
             // than stco holds, which the index clamp to the last offset absorbs.
             t.stsc = {StscEntry{0, 10, 1}};
         },
         4.5, -1},
        {"offsets beyond the file", [](Track& t) { t.stco.assign(30, std::numeric_limits<int64_t>::max()); }, 4.5, len - 1},
        {"no chunk offsets", [](Track& t) { t.stco.clear(); }, 4.5, 0},
        {"empty size table", [](Track& t) { t.stsz.clear(); }, 4.4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = base();
        c.corrupt(*t);
        Mp4Parser p;
        p.tracks.push_back(t);
        int64_t got = byteOffsetForTime(p, c.timeSec, 10, len);
        // Exact values are checked only where the case fixes them.
        if (c.expected >= 0) {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_GE(got, 0);
        EXPECT_LT(got, len);
    }
}

// ---- box walks over malformed input --------------------------------------------------------

TEST(Mp4Boxes, MalformedInputEndsCleanly) {
    // ftyp plays no part in the moov walk; it sits first so the moov follows a real box in the
    // head walk.
    const Bytes ftyp = box("ftyp", {fourcc("isom"), u32(0)});
    const Bytes good = trak(goodStbl());
    auto nested = [&](int depth, const Bytes& inner) {
        Bytes b = inner;
        // Each level wraps the previous one in a moov box, so depth is the number of moov boxes
        // around the track.
        for (int i = 0; i < depth; ++i) b = box("moov", {b});
        return cat({ftyp, b});
    };
    struct Case {
        const char* name;
        Bytes file;
        bool indexed;
        std::function<void(const Mp4Parser&)> check;
    } cases[] = {
        {"well-formed", cat({ftyp, moov({mvhd(600), good})}), true,
         [](const Mp4Parser& p) {
             EXPECT_EQ(p.timeScale, 600);
             EXPECT_EQ(vec(p.tracks[0]->stco), (std::vector<int64_t>{1000}));
         }},
        {"mvhd version 1 takes its time scale at 20", cat({ftyp, moov({mvhd(48000, 1), good})}), true,
         [](const Mp4Parser& p) { EXPECT_EQ(p.timeScale, 48000); }},
        {"a 64-bit sized box is skipped by its 64-bit size",
         cat({box64("free", {zeros(40)}), moov({box64("udta", {zeros(24)}), box64("trak", {box64("mdia", {box("minf", {box("stbl", {goodStbl()})})})})})}),
         true, nullptr},
        {"64-bit size 0 ends the walk", cat({ftyp, moov({rawHeader("free", 1, 0), zeros(8), good})}), false, nullptr},
        {"64-bit size below its header ends the walk", cat({ftyp, moov({rawHeader("free", 1, 12), good})}), false, nullptr},
        {"a size of 2^63 or more ends the walk", cat({ftyp, moov({rawHeader("free", 1, uint64_t(1) << 63), good})}), false, nullptr},
        {"a size of 2^64-1 ends the walk", cat({ftyp, moov({rawHeader("free", 1, ~uint64_t(0)), good})}), false, nullptr},
        {"a 32-bit size of 4 ends the walk", cat({ftyp, moov({rawHeader("free", 4), zeros(4), good})}), false, nullptr},
        {"a child running past its parent ends the walk", cat({ftyp, moov({rawHeader("free", 0x7fffffff), good})}), false, nullptr},
        {"a moov running past the bytes is not read", cat({ftyp, rawHeader("moov", 0x10000), good}), false, nullptr},
        {"size 0 before the moov", cat({ftyp, rawHeader("free", 0), moov({good})}), false, nullptr},
        {"a truncated header after the tables is ignored",
         cat({ftyp, moov({trak(cat({goodStbl(), Bytes{0, 0, 0}}))})}), true, nullptr},
        {"a chunk-offset count beyond its box skips the box",
         cat({ftyp, moov({trak(cat({table("stts", {{3, 3000}}), table("stsc", {{1, 3, 1}}), stszList({1, 1, 1}),
                                     table("stco", {{1000}}, 0xffffffff)}))})}),
         false, nullptr},
        {"a size count beyond its box skips the box",
         cat({ftyp, moov({trak(cat({goodStbl(), box("stsz", {u32(0), u32(0), u32(0x40000000), u32(7)})}))})}), true,
         [](const Mp4Parser& p) { EXPECT_EQ(p.tracks[0]->stsz.size(), 3u); }},
        {"a table too short for its count field", cat({ftyp, moov({trak(cat({box("stts", {u32(0)}), goodStbl()}))})}), true,
         [](const Mp4Parser& p) { EXPECT_EQ(vec(p.tracks[0]->stts), (std::vector<int64_t>{3, 3000})); }},
        {"a fixed size for 2^32-1 samples stores no array",
         cat({ftyp, moov({trak(cat({table("stts", {{3, 1}}), table("stsc", {{1, 3, 1}}), stszFixed(4, 0xffffffff),
                                     table("stco", {{1000}})}))})}),
         true,
         [](const Mp4Parser& p) {
             // A fixed size is stored without expanding 2^32 - 1 entries.
             EXPECT_EQ(p.tracks[0]->fixedSampleSize, 4);
             EXPECT_EQ(p.tracks[0]->fixedSampleCount, 0xffffffffu);
             EXPECT_TRUE(p.tracks[0]->stsz.empty());
         }},
        {"second tables append; co64 offsets of 2^63 and more are clamped",
         cat({ftyp, moov({trak(cat({goodStbl(), table("stco", {{2000}}),
                                     box("co64", {u32(0), u32(2), u64(3000), u64(~uint64_t(0))})}))})}),
         true,
         [](const Mp4Parser& p) {
             // Tables are appended in box order, stco and co64 into one list, and the co64 value
             // above 2^63 - 1 is kept as the largest offset.
             EXPECT_EQ(vec(p.tracks[0]->stco),
                       (std::vector<int64_t>{1000, 2000, 3000, std::numeric_limits<int64_t>::max()}));
         }},
        {"a short or non-ASCII handler keeps unknown",
         cat({ftyp, moov({box("trak", {box("mdia", {box("hdlr", {u32(0), u32(0)}), box("minf", {box("stbl", {goodStbl()})})})}),
                          box("trak", {box("mdia", {box("hdlr", {u32(0), u32(0), Bytes{0xff, 'i', 'd', 'e'}, zeros(12)}),
                                                    box("minf", {box("stbl", {goodStbl()})})})})})}),
         true,
         [](const Mp4Parser& p) {
             // The first hdlr payload is 8 bytes, under the 12 needed; the second has 0xff in its
             // handler bytes.
             ASSERT_EQ(p.tracks.size(), 2u);
             EXPECT_EQ(p.tracks[0]->type, "unknown");
             EXPECT_EQ(p.tracks[1]->type, "unknown");
             // Without an mdhd the track keeps its default time scale.
             EXPECT_EQ(p.tracks[0]->timeScale, 1000);
         }},
        {"a moov without samples is no index",
         cat({ftyp, moov({mvhd(1000), trak(cat({table("stts", {}), table("stsc", {}), stszList({}), table("stco", {})}))})}),
         false, nullptr},
        {"nested moov boxes are read a few levels deep", nested(3, good), true, nullptr},
        {"thousands of nested moov boxes end at the depth cap", nested(2000, good), false, nullptr},
    };
    // The outer moov counts as depth 0 in parseMoovBoxes. Three levels reach the track, while 2000
    // stop at depth 9 without one, so no samples are found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parser = parseFile(c.file);
        EXPECT_EQ(parser != nullptr, c.indexed);
        if (parser && c.check) c.check(*parser);
    }
}

// Only the first bytes are given, as a probe of the file's head. Boxes may end past them, and a
// moov or mdat header seen there is recorded.
TEST(Mp4Boxes, LayoutWalk) {
    // A 32-byte ftyp as the layout examples use.
    const Bytes ftypBig = box("ftyp",
                              {fourcc("isom"), u32(512), fourcc("isom"), fourcc("iso2"), fourcc("avc1"), fourcc("mp41")});
    ASSERT_EQ(ftypBig.size(), 32u);
    const Bytes moovBox = moov({mvhd(1000), trak(goodStbl())});
    struct Case {
        const char* name;
        Bytes data;
        bool fastStart;
        int64_t mdatStart;
        int64_t moovEnd;
    } cases[] = {
        {"moov after ftyp is fast start", cat({ftypBig, moovBox}), true, -1, int64_t(32 + moovBox.size())},
        {"a moov whose end lies past the probe still counts", cat({ftypBig, rawHeader("moov", 3000000), zeros(100)}), true,
         -1, 32 + 3000000},
        {"mdat after ftyp and free", cat({ftypBig, box("free", {}), rawHeader("mdat", 1000000), zeros(64)}), false, 40, -1},
        {"a 64-bit mdat", cat({ftypBig, rawHeader("mdat", 1, 5000000000ull), zeros(64)}), false, 32, -1},
        {"no ftyp records nothing", cat({moovBox, ftypBig}), false, -1, -1},
        {"11 bytes record nothing", Bytes(ftypBig.begin(), ftypBig.begin() + 11), false, -1, -1},
        {"size 0 ends the walk", cat({ftypBig, rawHeader("free", 0), moovBox}), false, -1, -1},
        {"a box past the probe ends the walk", cat({ftypBig, rawHeader("free", 100000), moovBox}), false, -1, -1},
    };
    // With no ftyp at bytes 4..7 or fewer than 12 bytes, all fields keep their defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mp4Layout l = walkLayout(c.data);
        EXPECT_EQ(l.fastStart, c.fastStart);
        EXPECT_EQ(l.mdatStart, c.mdatStart);
        EXPECT_EQ(l.moovEnd, c.moovEnd);
    }
}

// The tail starts at an arbitrary offset and ends at the file's end.
TEST(Mp4Boxes, LocateMoovInTail) {
    const Bytes moovBox = moov({mvhd(1000), trak(goodStbl())});
    // Media payload that holds the letters, once even as a plausible box with an mvhd inside.
    const Bytes decoy = cat(
        {zeros(13), u32(100), fourcc("moov"), zeros(50), u32(24), fourcc("moov"), box("mvhd", {zeros(8)}), zeros(7)});
    const Bytes freeBox = box("free", {zeros(20)});
    struct Case {
        const char* name;
        Bytes tail;
        std::optional<size_t> start;
    } cases[] = {
        {"moov as the last box", cat({decoy, moovBox}), decoy.size()},
        {"moov followed by a free box", cat({decoy, moovBox, freeBox}), decoy.size()},
        {"moov with a 64-bit size", cat({decoy, box64("moov", {mvhd(1000), trak(goodStbl())})}), decoy.size()},
        {"moov cut at the front", Bytes(moovBox.begin() + 3, moovBox.end()), std::nullopt},
        {"a box after moov running past the end", cat({decoy, moovBox, rawHeader("mdat", 4000)}), std::nullopt},
        {"trailing bytes that are no box", cat({decoy, moovBox, Bytes{1, 2, 3}}), std::nullopt},
        {"only decoys", decoy, std::nullopt},
    };
    // A located moov must also parse to an index, so the extent covers the whole box.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ext = locateMoovInTail(c.tail);
        ASSERT_EQ(ext.has_value(), c.start.has_value());
        if (ext) {
            EXPECT_EQ(ext->start, *c.start);
            EXPECT_TRUE(Mp4Parser::fromMoovBox(ByteSpan(c.tail).subspan(ext->start, ext->end - ext->start)));
        }
    }
}

TEST(Mp4Boxes, LocateMoovAtStart) {
    const Bytes ftyp = box("ftyp", {fourcc("isom"), u32(0)});
    const Bytes moovBox = moov({mvhd(1000), trak(goodStbl())});
    // The free box is 8 + 5 = 13 bytes, so the moov starts 13 bytes after ftyp.
    EXPECT_EQ(locateMoovAtStart(cat({ftyp, box("free", {zeros(5)}), moovBox}))->start, ftyp.size() + 13);
    Bytes cut = cat({ftyp, moovBox});
    cut.pop_back();
    // Dropping the moov's last byte makes its end lie past the bytes.
    EXPECT_FALSE(locateMoovAtStart(cut));
    // A size-0 box stops the walk before the moov is reached.
    EXPECT_FALSE(locateMoovAtStart(cat({ftyp, rawHeader("mdat", 0), moovBox})));
    // Seven bytes are under one header, so the walk does not start.
    EXPECT_FALSE(locateMoovAtStart(Bytes{0, 0, 0, 8, 'f', 'r', 'e'}));
}

}  // namespace
}  // namespace quilm::stream_proxy
