// Reference resolution, resource keys and ids, the cloud drive's media URL rules and the Range
// helpers of HLS serving.
#include "stream_proxy/hls/hls_url_rules.h"

#include <gtest/gtest.h>

#include "platform/foundation/foundation.h"

namespace quilm::stream_proxy {
namespace {

// The media host a session is given in place of the real drive's.
constexpr std::string_view kDrive = "drive.test";

TEST(HlsUrlRules, ResolvesReferencesAgainstThePlaylist) {
    const std::string playlist = "https://h.test:8443/a/b/index.m3u8?tok=1";
    struct Case {
        const char* reference;
        const char* resolved;
    } cases[] = {
        {"seg1.ts", "https://h.test:8443/a/b/seg1.ts?tok=1"},
        {"  seg1.ts\r", "https://h.test:8443/a/b/seg1.ts?tok=1"},
        {"/x/seg1.ts", "https://h.test:8443/x/seg1.ts?tok=1"},
        {"seg1.ts?s=2", "https://h.test:8443/a/b/seg1.ts?s=2"},
        {"/x/seg1.ts?s=2", "https://h.test:8443/x/seg1.ts?s=2"},
        {"../c/seg1.ts", "https://h.test:8443/a/c/seg1.ts?tok=1"},
        {"HTTP://O/seg1.ts", "HTTP://O/seg1.ts"},
        // A reference with a query of its own is resolved like any other: its path against the
        // playlist's path, its query replacing the playlist's.
        {"../c/seg1.ts?s=2", "https://h.test:8443/a/c/seg1.ts?s=2"},
        {"?s=2", "https://h.test:8443/a/b/index.m3u8?s=2"},
        {"?", "https://h.test:8443/a/b/index.m3u8"},
        {"//o.test/x/seg1.ts", "https://o.test/x/seg1.ts?tok=1"},
        {"//o.test/x/seg1.ts?s=2", "https://o.test/x/seg1.ts?s=2"},
        {"seg1.ts#f", "https://h.test:8443/a/b/seg1.ts?tok=1#f"},
        {"seg1.ts?s=2#f", "https://h.test:8443/a/b/seg1.ts?s=2#f"},
        {"#f", "https://h.test:8443/a/b/index.m3u8?tok=1#f"},
        {"", "https://h.test:8443/a/b/index.m3u8?tok=1"},
        // What the URL parser refuses keeps its textual resolution.
        {"seg:1.ts?s=2", "https://h.test:8443/a/b/seg:1.ts?s=2"},
        {"seg 1.ts?s=2", "https://h.test:8443/a/b/seg 1.ts?s=2"},
        {"seg 1.ts", "https://h.test:8443/a/b/seg%201.ts?tok=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveUrl(playlist, c.reference), c.resolved) << c.reference;
    // Without a query on the playlist nothing is inherited.
    EXPECT_EQ(resolveUrl("http://h.test/a/index.m3u8", "s.ts"), "http://h.test/a/s.ts");
}

TEST(HlsUrlRules, QueryReferencesKeepTheEscapedDirectory) {
    // Decoding "%2F" would move the segment into another directory.
    EXPECT_EQ(resolveUrl("http://h.test/a%2Fb/c%20d/index.m3u8", "seg.ts?s=1"), "http://h.test/a%2Fb/c%20d/seg.ts?s=1");
    EXPECT_EQ(resolveUrl("http://h.test/a%2Fb/c%20d/index.m3u8", "?s=1"), "http://h.test/a%2Fb/c%20d/index.m3u8?s=1");
    // An empty query is no query: the id of "seg.ts?" stays that of "seg.ts" without one.
    EXPECT_EQ(resolveUrl("http://h.test/a/index.m3u8", "k.bin?"), "http://h.test/a/k.bin");
    EXPECT_EQ(resolveQueryReference("http://h.test/index.m3u8", "seg.ts?"), "http://h.test/seg.ts");
    EXPECT_EQ(resolveQueryReference("not a url", "seg.ts?x"), "seg.ts?x");
}

// Cache files are named by these ids and outlive their session: the ids of URLs without a port,
// user information or percent-encoding are fixed.
TEST(HlsUrlRules, IdsOfPlainUrlsStayAsTheyWere) {
    struct Case {
        const char* url;
        const char* id;
    } cases[] = {
        {"https://h.test/a/seg1.ts", "5572ae6c086161b8955b7af0"},
        {"http://h.test/o/seg.ts?i=0", "d0420871b62ad08cae54fa78"},
        {"https://h.test/v/seg.m4s#frag", "7fd18680b70f8749de435f0c"},
        {"https://h.test/k/key.bin?t=1", "34e475a25b66199d61703367"},
        {"https://h.test/a/index.m3u8?tok=1", "d77debdfee1240e1436a8cf3"},
    };
    for (const auto& c : cases) EXPECT_EQ(resourceIdForUrl(resourceKeyForUrl(c.url)), c.id) << c.url;
}

TEST(HlsUrlRules, SegmentKeysKeepApartWhatNamesOtherBytes) {
    // Another port, other user information, another path as written, another query: other bytes.
    const char* apart[][2] = {
        {"http://h.test:8001/o/seg.ts", "http://h.test:8002/o/seg.ts"},
        {"http://h.test/o/seg.ts", "http://h.test:8002/o/seg.ts"},
        {"http://a@h.test/o/seg.ts", "http://b@h.test/o/seg.ts"},
        {"http://a:1@h.test/o/seg.ts", "http://a:2@h.test/o/seg.ts"},
        {"http://h.test/o/a%2Fb.ts", "http://h.test/o/a/b.ts"},
        {"http://h.test/o/a%3Fb.ts", "http://h.test/o/a?b.ts"},
        {"https://h.test/a/seg.ts?i=0", "https://h.test/a/seg.ts?i=1"},
    };
    for (const auto& p : apart)
        EXPECT_NE(resourceIdForUrl(resourceKeyForUrl(p[0])), resourceIdForUrl(resourceKeyForUrl(p[1])))
            << p[0] << " " << p[1];
    // Spellings of one URL (RFC 3986 section 6.2.2): the default port, an escaped unreserved
    // character, the case of an escape's digits.
    const char* same[][2] = {
        {"http://h.test:80/o/seg.ts", "http://h.test/o/seg.ts"},
        {"https://h.test:443/o/seg.ts", "https://h.test/o/seg.ts"},
        {"http://h.test/o/%73eg%2D1.ts", "http://h.test/o/seg-1.ts"},
        {"http://h.test/o/a%2fb.ts", "http://h.test/o/a%2Fb.ts"},
        {"http://h.test/o/seg.ts#f", "http://h.test/o/seg.ts"},
    };
    for (const auto& p : same) EXPECT_EQ(resourceKeyForUrl(p[0]), resourceKeyForUrl(p[1])) << p[0] << " " << p[1];
    EXPECT_EQ(resourceKeyForUrl("https://u:p@h.test:8443/a/seg%201.m4s?q=2#f"), "https://u:p@h.test:8443/a/seg%201.m4s?q=2");
    EXPECT_EQ(resourceKeyForUrl("https://h.test/a/seg1.ts?"), "https://h.test/a/seg1.ts");
    EXPECT_NE(resourceKeyForUrl("https://h.test/a/index.m3u8?q=1"), resourceKeyForUrl("https://h.test/a/index.m3u8?q=2"));
    EXPECT_EQ(resourceKeyForUrl("https://h.test/a/seg1.bin?q=1"), "https://h.test/a/seg1.bin?q=1");

    std::string id = resourceIdForUrl("abc");
    EXPECT_EQ(id, foundation::sha256Hex("abc").substr(0, 24));
    EXPECT_EQ(byteRangeResourceId("k", 1000, 500), resourceIdForUrl("k@byteRange:1000+500"));
    EXPECT_EQ(byteRangeResourceId("k", -1, 5), resourceIdForUrl("k@byteRange:-1+5"));
}

TEST(HlsUrlRules, CloudDriveMediaUrlsAndTheirFallbackParameter) {
    EXPECT_TRUE(isCloudDriveMediaUrl("https://drive.test/v/media-0a1b2c", kDrive));
    EXPECT_TRUE(isCloudDriveMediaUrl("https://DRIVE.test/v/media-0a1b2c?x=1", kDrive));
    EXPECT_FALSE(isCloudDriveMediaUrl("https://drive.test/v/media-0a1b2c-1.ts", kDrive));
    EXPECT_FALSE(isCloudDriveMediaUrl("https://other.test/v/media-0a1b2c", kDrive));
    EXPECT_FALSE(isCloudDriveMediaUrl("https://drive.test/v/media-xyz", kDrive));
    // Extension-less media URLs lose their query in the key like segments do.
    EXPECT_EQ(resourceKeyForUrl("https://drive.test/v/media-0a1b2c?sig=1", kDrive), "https://drive.test/v/media-0a1b2c");

    const std::string playlist = "https://drive.test/p/list.m3u8?auth=1";
    std::string once = resolveUrl(playlist, "media-0a1b-12.ts", kDrive);
    std::string expected = "https://drive.test/p/media-0a1b-12.ts?auth=1&x-oss-process=if_status_eq_404{hls/ts,from_" +
                           foundation::base64Encode("/p/list.m3u8") + "}";
    EXPECT_EQ(once, expected);
    EXPECT_EQ(resolveUrl(playlist, once, kDrive), once);  // exactly one parameter however often resolved
    // On the drive the signatures and the fallback parameter never change a segment's id.
    EXPECT_EQ(resourceKeyForUrl(once, kDrive), "https://drive.test/p/media-0a1b-12.ts");
    EXPECT_EQ(resourceKeyForUrl("https://DRIVE.test/p/seg-3.ts?sig=9", kDrive), "https://DRIVE.test/p/seg-3.ts");
    EXPECT_EQ(resolveUrl(playlist, "media-0a1b", kDrive), "https://drive.test/p/media-0a1b?auth=1");

    // The rules know the drive only by the host they are given: the default host is not this one.
    EXPECT_FALSE(isCloudDriveMediaUrl("https://drive.test/v/media-0a1b2c"));
    EXPECT_EQ(resourceKeyForUrl("https://drive.test/v/media-0a1b2c?sig=1"), "https://drive.test/v/media-0a1b2c?sig=1");
    EXPECT_EQ(resolveUrl(playlist, "media-0a1b-12.ts"), "https://drive.test/p/media-0a1b-12.ts?auth=1");
    EXPECT_EQ(normalizedCloudDriveMediaHost("DRIVE.Test"), kDrive);
    EXPECT_EQ(normalizedCloudDriveMediaHost(""), kDefaultCloudDriveMediaHost);

    auto request = makeUpstreamUrl(once);
    ASSERT_TRUE(request);
    EXPECT_NE(request->find("if_status_eq_404%7Bhls/ts,from_" + foundation::base64Encode("/p/list.m3u8") + "%7D"),
              std::string::npos);
}

TEST(HlsUrlRules, UpstreamUrlsAreHttpOnlyAndWellFormed) {
    EXPECT_EQ(makeUpstreamUrl("http://h.test/a.ts"), "http://h.test/a.ts");
    EXPECT_EQ(makeUpstreamUrl("https://h.test/a.ts?x={1}+/="), "https://h.test/a.ts?x=%7B1%7D+/=");
    // A playlist must never make the proxy read local files or talk other protocols.
    for (const char* bad : {"file:///etc/passwd", "FILE:///etc/passwd", "ftp://h.test/a.ts", "gopher://h.test/",
                            "http://h.test/a.ts?x=a b", "http://h.test/a\n.ts", "/relative.ts"})
        EXPECT_EQ(makeUpstreamUrl(bad), std::nullopt) << bad;
    // A fragment is the client's own and never goes in a request (RFC 3986 section 3.5).
    EXPECT_EQ(makeUpstreamUrl("http://h.test/s8.ts#frag"), "http://h.test/s8.ts");
    EXPECT_EQ(makeUpstreamUrl("http://h.test/s8.ts?tok=1#frag"), "http://h.test/s8.ts?tok=1");
    EXPECT_EQ(makeUpstreamUrl("http://h.test/a.ts?x=#y"), "http://h.test/a.ts?x=");
    EXPECT_EQ(makeUpstreamUrl("http://h.test/a.ts?x=1#y#z"), "http://h.test/a.ts?x=1");
    // The bytes of a data: URI are in the URI itself.
    EXPECT_TRUE(isDataUri("data:text/plain;base64,AAAA"));
    EXPECT_TRUE(isDataUri("  DATA:,x"));
    EXPECT_FALSE(isDataUri("data.ts"));
    EXPECT_FALSE(isDataUri("/data:x"));
    EXPECT_EQ(makeUpstreamUrl("data:text/plain;base64,AAAA"), std::nullopt);
    // Absolute: resolved against nothing, and nothing of the playlist's is added.
    EXPECT_EQ(resolveUrl("https://h.test/a/play.m3u8?tok=1", " data:text/plain;base64,AAECAw==\r"),
              "data:text/plain;base64,AAECAw==");
    struct Case {
        const char* uri;
        std::optional<std::string> bytes;
    } cases[] = {
        {"data:text/plain;base64,AAECAw==", std::string("\x00\x01\x02\x03", 4)},
        {"DATA:;BASE64,QUJD", std::string("ABC")},
        {"data:,a%20b", std::string("a b")},
        {"data:text/plain,", std::string()},
        {"data:text/plain;base64", std::nullopt},
        {"data:;base64,!!!", std::nullopt},
        {"http://h.test/data:,x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeDataUri(c.uri), c.bytes) << c.uri;
    // A key in a data: URI is a secret: a log line names its media type only.
    EXPECT_EQ(logSafeUrl("data:text/plain;base64,AAECAw=="), "data:text/plain;base64");
}

TEST(HlsUrlRules, RangeHelpers) {
    EXPECT_EQ(rangeHeaderValue(1000, 1000), "bytes=1000-1999");
    EXPECT_FALSE(isRangeFromZero(std::nullopt));
    EXPECT_FALSE(isRangeFromZero(std::string(" \r\n")));
    EXPECT_FALSE(isRangeFromZero(std::string("bytes=100-")));
    EXPECT_TRUE(isRangeFromZero(std::string(" BYTES=0-")));
    EXPECT_TRUE(isRangeFromZero(std::string("bytes=0-499")));

    struct Case {
        const char* value;
        std::optional<std::string> normalized;
    } cases[] = {
        {"bytes=0-", "bytes=0-"},
        {" bytes=100-199 ", "bytes=100-199"},
        {"Bytes=-500", "bytes=-500"},
        {"bytes=5-4", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=0-1,5-6", std::nullopt},
        {"bytes=+1-2", std::nullopt},
        {"bytes= 1-2", std::nullopt},
        {"bytes=1-2\nX-Injected: 1", std::nullopt},
        {"bytes=1-2\rX: 1", std::nullopt},
        {"items=1-2", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parseClientRange(c.value);
        EXPECT_EQ(r ? std::optional<std::string>(r->headerValue()) : std::nullopt, c.normalized) << c.value;
    }
    auto span = [](const char* v, int64_t size) { return resolveClientRange(*parseClientRange(v), size); };
    EXPECT_EQ(span("bytes=100-", 1000), std::make_pair(int64_t{100}, int64_t{999}));
    EXPECT_EQ(span("bytes=100-5000", 1000), std::make_pair(int64_t{100}, int64_t{999}));
    EXPECT_EQ(span("bytes=-300", 1000), std::make_pair(int64_t{700}, int64_t{999}));
    EXPECT_EQ(span("bytes=1000-", 1000), std::nullopt);

    auto cr = parseContentRange("bytes 10-19/100");
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->start, 10);
    EXPECT_EQ(cr->end, 19);
    EXPECT_EQ(cr->total, 100);
    EXPECT_TRUE(parseContentRange("bytes 10-19/*"));
    EXPECT_FALSE(parseContentRange("bytes 10-19/15"));
    EXPECT_FALSE(parseContentRange("bytes 19-10/100"));
    EXPECT_FALSE(parseContentRange("10-19/100"));
}

TEST(HlsUrlRules, ExtensionsAndContentTypes) {
    EXPECT_EQ(mediaExtensionOfUrl("http://h.test/a/seg1.TS?x=1.mp4"), ".ts");
    EXPECT_EQ(mediaExtensionOfUrl("http://h.test/a/init.mp4"), ".mp4");
    EXPECT_EQ(mediaExtensionOfUrl("http://h.test/a/v.m3u8"), ".m3u8");
    EXPECT_EQ(mediaExtensionOfUrl("http://h.test/a/seg.php?x=1"), "");
    EXPECT_EQ(mediaExtensionOfUrl("http://h.test/a.b/media-12"), "");

    EXPECT_EQ(contentTypeForUrl("http://h.test/s.ts"), "video/mp2t");
    EXPECT_EQ(contentTypeForUrl("http://h.test/s.m4s?x=1"), "video/mp4");
    EXPECT_EQ(contentTypeForUrl("http://h.test/s.aac"), "audio/aac");
    EXPECT_EQ(contentTypeForUrl("http://h.test/s.mp3"), "audio/mpeg");
    EXPECT_EQ(contentTypeForUrl("http://h.test/k.key"), "application/octet-stream");
}

TEST(HlsUrlRules, LogFormDropsSecrets) {
    EXPECT_EQ(logSafeUrl("https://user:pw@h.test:8443/a/s.ts?token=abc#f"), "https://h.test:8443/a/s.ts");
    EXPECT_EQ(logSafeUrl("seg.ts?sig=1"), "seg.ts");
}

}  // namespace
}  // namespace quilm::stream_proxy
