// The playlist line model: forms of a line, #EXTINF and #EXT-X-BYTERANGE reading, number text.
#include "stream_proxy/hls/hls_playlist.h"

#include <gtest/gtest.h>

#include <limits>

namespace quilm::stream_proxy {
namespace {

TEST(HlsPlaylistLines, KeepsEmptyPiecesAndTrimsEachForm) {
    // The pieces are "#EXTM3U\r", "  seg1.ts \t\r", "" and "", the last one from the trailing line
    // feed.
    auto pieces = splitPlaylistLines("#EXTM3U\r\n  seg1.ts \t\r\n\n");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(echoedForm(pieces[0]), "#EXTM3U");
    EXPECT_EQ(echoedForm(pieces[1]), "  seg1.ts \t");
    EXPECT_EQ(testForm(pieces[1]), "seg1.ts");
    EXPECT_EQ(testForm(pieces[2]), "");
    EXPECT_EQ(testForm(pieces[3]), "");
    // Unicode line separators count as line ends too.
    EXPECT_EQ(echoedForm("\xE2\x80\xA8"
                         "a.ts"
                         "\xE2\x80\xA9"),
              "a.ts");
}

TEST(HlsPlaylistLines, ExtinfDurations) {
    // "-1" gives none because no digit run follows the tag, "1.2.3" has two points, "." has no
    // digit, and 100000000000000000000 has more than five whole digits, so it is capped.
    struct Case {
        const char* line;
        std::optional<double> duration;
    } cases[] = {
        {"#EXTINF:10,", 10},
        {"#extinf:10.5,Title", 10.5},
        {"#EXTINF:4.,", 4},
        {"#EXTINF:.5,", 0.5},
        {"#EXTINF:9.009", 9.009},
        {"#EXTINF:86400,", 86400},
        {"#EXTINF:100000000000000000000,", 86400},  // a day at most
        {"#EXTINF:-1,", std::nullopt},
        {"#EXTINF:1.2.3,", std::nullopt},
        {"#EXTINF:.,", std::nullopt},
        {"#EXTINF:,", std::nullopt},
        {"#EXT-X-TARGETDURATION:10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extinfDuration(c.line), c.duration) << c.line;
}

TEST(HlsPlaylistLines, ByteRangeTagsCarryTheirOffsetForward) {
    // Running offset: 1000 bytes from 0 move it to 1000, the next 500 start there and move it to
    // 1500, and an explicit @50 restarts at 50 and moves it to 350.
    int64_t next = 0;
    EXPECT_EQ(parseByteRangeTag("#EXT-X-BYTERANGE:1000", next), (HlsByteRangeSpec{0, 1000}));
    EXPECT_EQ(parseByteRangeTag("#ext-x-byterange: 500 ", next), (HlsByteRangeSpec{1000, 500}));
    EXPECT_EQ(next, 1500);
    EXPECT_EQ(parseByteRangeTag("#EXT-X-BYTERANGE:300@50", next), (HlsByteRangeSpec{50, 300}));
    EXPECT_EQ(next, 350);

    // Tags that name no fetchable range are ordinary tags and leave the running offset alone.
    const char* invalid[] = {
        "#EXT-X-BYTERANGE:",
        "#EXT-X-BYTERANGE:@5",
        "#EXT-X-BYTERANGE:10@",
        "#EXT-X-BYTERANGE:1x0",
        "#EXT-X-BYTERANGE:0",
        "#EXT-X-BYTERANGE:-5@10",
        "#EXT-X-BYTERANGE:10@-1",
        "#EXT-X-BYTERANGE:99999999999999999999",
        "#EXT-X-BYTERANGE:10@9223372036854775800",  // end beyond 64 bits
        "#EXT-X-BYTERANGEX:10",
    };
    // Every invalid tag starts from 350 and must leave it there, since the offset moves only on
    // success.
    for (const char* line : invalid) {
        int64_t offset = 350;
        EXPECT_EQ(parseByteRangeTag(line, offset), std::nullopt) << line;
        EXPECT_EQ(offset, 350) << line;
    }
}

TEST(HlsPlaylistLines, WritesTagsAndSeconds) {
    // Offset 0 is left out of the written tag.
    EXPECT_EQ(byteRangeTag(0, 720), "#EXT-X-BYTERANGE:720\n");
    EXPECT_EQ(byteRangeTag(1000, 1000), "#EXT-X-BYTERANGE:1000@1000\n");
    // The bare "#EXT-X-BYTERANGE" lacks the colon and is not counted; the indented lowercase line
    // is.
    EXPECT_EQ(countByteRangeTags("#EXT-X-BYTERANGE:1\n #ext-x-byterange:2@1\r\n#EXT-X-BYTERANGE\nseg.ts"), 2);
    EXPECT_EQ(formatSeconds(12), "12.0");
    EXPECT_EQ(formatSeconds(9.5), "9.5");
    // The sum is not exactly 0.3, and the shortest text that reads back to it keeps all seventeen
    // significant digits.
    EXPECT_EQ(formatSeconds(0.1 + 0.2), "0.30000000000000004");
}

TEST(HlsPlaylistLines, NonUtf8BodiesBecomeEmpty) {
    EXPECT_EQ(utf8OrEmpty("#EXTM3U \xE2\x82\xAC"), "#EXTM3U \xE2\x82\xAC");
    // A lone 0xFF byte is never valid UTF-8, so the whole body is dropped.
    EXPECT_EQ(utf8OrEmpty("#EXTM3U \xFF"), "");
    EXPECT_EQ(utf8OrEmpty("#EXTM3U \xC0\xAF"), "");  // overlong form
    EXPECT_EQ(utf8OrEmpty("#EXTM3U \xE2\x82"), "");  // cut short
}

}  // namespace
}  // namespace quilm::stream_proxy
