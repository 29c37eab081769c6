// The sample index against ffprobe: for MP4 and QuickTime files made by the ffmpeg CLI, the byte
// offset mapped for a time is the position of the last key packet at or before that time (for
// PCM, the byte of that time inside its packet). Fragmented files have no index.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stream_proxy/mp4/mp4_parser.h"
#include "tests/mp4/mp4_media.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace quilm::mp4_test {
namespace {

using stream_proxy::ByteSpan;
using stream_proxy::Mp4Parser;

struct Fixture {
    const char* name;
    std::string (*make)();
    bool indexFirst;
    bool indexed;
};

std::string faststart() { return test_support::mp4IndexFirst(); }
std::string indexLast() { return test_support::mp4IndexLast(); }
std::string fragmented() { return test_support::fragmentedMp4(); }
std::string bframesFirst() { return mp4WithBFrames(Layout::IndexFirst); }
std::string bframesLast() { return mp4WithBFrames(Layout::IndexLast); }
std::string largeFirst() { return mp4LargeIndex(Layout::IndexFirst); }
std::string largeLast() { return mp4LargeIndex(Layout::IndexLast); }

const Fixture kFixtures[] = {
    {"index first, no B-frames", faststart, true, true},
    {"index last, no B-frames", indexLast, false, true},
    {"index first, B-frames", bframesFirst, true, true},
    {"index last, B-frames", bframesLast, false, true},
    {"index over 1 MiB, first", largeFirst, true, true},
    {"index over 1 MiB, last", largeLast, false, true},
    {"audio only", m4aAudioOnly, false, true},
    {"PCM in QuickTime", movPcm, false, true},
    {"fragmented", fragmented, true, false},
};

TEST(Mp4IndexAgainstFfprobe, KeyPacketAtOrBeforeTime) {
    for (const auto& fx : kFixtures) {
        SCOPED_TRACE(fx.name);
        std::string path = fx.make();
        std::string file = test_support::readFile(path);
        ByteSpan bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());

        // The head holds the moov box of a fast-start file; otherwise it is found in the tail,
        // whose first byte lies somewhere in the media data.
        std::shared_ptr<Mp4Parser> parser;
        if (fx.indexFirst) {
            auto ext = stream_proxy::locateMoovAtStart(bytes.first(std::min<size_t>(bytes.size(), 16 << 20)));
            ASSERT_TRUE(ext);
            parser = Mp4Parser::fromMoovBox(bytes.subspan(ext->start, ext->end - ext->start));
            EXPECT_FALSE(stream_proxy::locateMoovInTail(bytes.last(bytes.size() / 2)));
        } else {
            auto tail = bytes.last(std::min<size_t>(bytes.size(), 16 << 20) - 1000);
            auto ext = stream_proxy::locateMoovInTail(tail);
            ASSERT_TRUE(ext);
            parser = Mp4Parser::fromMoovBox(tail.subspan(ext->start, ext->end - ext->start));
            EXPECT_EQ(stream_proxy::walkLayout(bytes.first(65536)).fastStart, false);
        }
        if (!fx.indexed) {
            EXPECT_FALSE(parser);
            continue;
        }
        ASSERT_TRUE(parser);
        size_t trackIndex = 0;
        for (size_t i = 0; i < parser->tracks.size(); ++i)
            if (!parser->tracks[i]->stss.empty()) {
                trackIndex = i;
                break;
            }
        const auto& track = *parser->tracks[trackIndex];
        StreamPackets packets = probePackets(path, int(trackIndex));
        ASSERT_FALSE(packets.packets.empty());
        ASSERT_EQ(packets.timeBase, "1/" + std::to_string(track.timeScale));

        long long total = 0;
        for (size_t i = 0; i + 1 < track.stts.size(); i += 2) total += track.stts[i] * track.stts[i + 1];
        double durationSec = double(total) / double(track.timeScale);
        std::vector<double> times = {
            0, 0.37, 1.0, 2.0, 3.3, durationSec * 0.5, durationSec * 0.7 + 0.013, durationSec - 0.3, durationSec + 5};
        for (double t : times) {
            SCOPED_TRACE("t=" + std::to_string(t));
            long long target = static_cast<long long>(double(track.timeScale) * t);
            EXPECT_EQ(stream_proxy::byteOffsetForTime(*parser, t, durationSec, int64_t(file.size())),
                      oracleOffset(packets, target, track.stss.empty() ? track.fixedSampleSize : 0,
                                   track.stts.size() >= 2 ? track.stts[1] : 0));
        }
    }
}

}  // namespace
}  // namespace quilm::mp4_test
