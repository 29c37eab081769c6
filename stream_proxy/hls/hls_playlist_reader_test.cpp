// The playlist reader: each line's kind, and each reference's role from where it stands.
#include "stream_proxy/hls/hls_playlist_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilm::stream_proxy {
namespace {

using Kind = HlsPlaylistLine::Kind;
using Role = HlsReferenceRole;

// Copies each line out of the reader; the views in every copy still point into text, which the
// caller keeps alive.
std::vector<HlsPlaylistLine> readAll(std::string_view text) {
    std::vector<HlsPlaylistLine> lines;
    HlsPlaylistReader reader(text);
    for (HlsPlaylistLine l; reader.next(l);) lines.push_back(l);
    return lines;
}

TEST(HlsPlaylistReader, ReferencesTakeTheirRoleFromWhereTheyStand) {
    // Every reference here looks like a playlist; only the variant and the rendition are one.
    const std::string master =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
        "# a comment between the tag and its URI\n"
        "\n"
        "v0.m3u8\n"
        "other.m3u8\n";
    struct Expect {
        Kind kind;
        std::optional<Role> role;
        const char* reference;
    };
    // The comment and blank lines between #EXT-X-STREAM-INF and v0.m3u8 leave the variant pending;
    // other.m3u8 follows no such tag and is a segment.
    const Expect masterLines[] = {
        {Kind::Tag, std::nullopt, ""},
        {Kind::Tag, Role::Rendition, "audio.m3u8"},
        {Kind::Tag, std::nullopt, ""},
        {Kind::Tag, std::nullopt, ""},
        {Kind::Blank, std::nullopt, ""},
        {Kind::Uri, Role::Variant, "v0.m3u8"},
        {Kind::Uri, Role::Segment, "other.m3u8"},
        {Kind::Blank, std::nullopt, ""},
    };
    // CRLF line ends, a lowercase key tag with a lowercase uri= attribute, and a segment URI
    // padded with spaces.
    const std::string media =
        "#EXTM3U\r\n"
        "#ext-x-key:METHOD=AES-128,uri=\"?key=1\"\r\n"
        "#EXT-X-MAP:URI=\"play.m3u8?init=1\",BYTERANGE=\"720@0\"\r\n"
        "#EXTINF:4.5,\r\n"
        "#EXT-X-BYTERANGE:1000\r\n"
        "  play.m3u8?seg=0 \r\n"
        "#EXT-X-KEY:METHOD=NONE\r\n"
        "#EXTINF:-1,\r\n";
    // "#EXTINF:-1," has no readable duration and reads as a plain tag, METHOD=NONE has no URI and
    // so no role, and the trailing CRLF yields a final blank line.
    const Expect mediaLines[] = {
        {Kind::Tag, std::nullopt, ""},    {Kind::Tag, Role::Key, "?key=1"},    {Kind::Tag, Role::Map, "play.m3u8?init=1"},
        {Kind::Extinf, std::nullopt, ""}, {Kind::ByteRange, std::nullopt, ""}, {Kind::Uri, Role::Segment, "play.m3u8?seg=0"},
        {Kind::Tag, std::nullopt, ""},    {Kind::Tag, std::nullopt, ""},       {Kind::Blank, std::nullopt, ""},
    };
    auto check = [](const std::string& text, const auto& expected) {
        auto lines = readAll(text);
        ASSERT_EQ(lines.size(), std::size(expected)) << text;
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(std::string(lines[i].echoed));
            EXPECT_EQ(lines[i].kind, expected[i].kind);
            EXPECT_EQ(lines[i].role, expected[i].role);
            // The reference is checked only for lines with a role; the others keep an empty view.
            if (lines[i].role) {
                EXPECT_EQ(lines[i].reference, expected[i].reference);
            }
        }
    };
    check(master, masterLines);
    check(media, mediaLines);

    auto lines = readAll(media);
    EXPECT_TRUE(lines[1].keyTag);
    EXPECT_EQ(lines[2].mapByteRange, (HlsByteRangeSpec{0, 720}));
    EXPECT_EQ(lines[3].duration, 4.5);
    // This range has no offset, so it starts at the reader's running offset, still 0 at this line.
    EXPECT_EQ(lines[4].byteRange, (HlsByteRangeSpec{0, 1000}));
    // The echoed form drops the CR but keeps the surrounding spaces.
    EXPECT_EQ(lines[5].echoed, "  play.m3u8?seg=0 ");
    EXPECT_TRUE(HlsPlaylistReader("#ext-x-stream-inf:BANDWIDTH=1\n").isMaster());
    EXPECT_FALSE(HlsPlaylistReader(media).isMaster());
}

TEST(HlsPlaylistReader, RewritesEveryUriAttribute) {
    EXPECT_EQ(uriAttribute("#EXT-X-KEY:METHOD=NONE"), std::nullopt);
    // An empty value is no attribute, since the pattern needs at least one character.
    EXPECT_EQ(uriAttribute("#EXT-X-KEY:URI=\"\""), std::nullopt);
    // A backslash before 1 would be a group reference in an RE2 rewrite; doubling it keeps it
    // literal, and the lowercase uri= comes back as URI=.
    EXPECT_EQ(replaceUriAttribute("#EXT-X-MAP:uri=\"a.mp4\",BYTERANGE=\"1@2\"", "http://h/r/x\\1"),
              "#EXT-X-MAP:URI=\"http://h/r/x\\1\",BYTERANGE=\"1@2\"");
}

}  // namespace
}  // namespace quilm::stream_proxy
