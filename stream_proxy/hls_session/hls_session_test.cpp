// The HLS session's playlist model without a network: timeline, variant choice, rewrite, windows
// over cached files, the local playlist, speed sampling, statistics and shutdown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "tests/support/hls_session_peer.h"

namespace quilm::stream_proxy {
namespace {

namespace fs = std::filesystem;

// The 64-character id that every session in these tests is built with; base() and the routing
// cases embed it, so changing it changes every expected URL.
const std::string kSessionId(64, 'a');

// Each test gets its own cache root under the system temp directory and a fresh session from
// makeSession; tests that build more sessions shut those down themselves.
class HlsSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep the cache roots of parallel processes and of
        // different tests apart.
        root_ = fs::temp_directory_path() / ("hls_session_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of an earlier run with the same name are removed before the session is built,
        // so tests that count cached or downloaded ids start from an empty directory.
        fs::remove_all(root_);
        session_ = makeSession();
    }
    void TearDown() override {
        // Only the fixture's own session is shut down here, before its directory is removed.
        if (session_) session_->shutdown();
        fs::remove_all(root_);
    }
    // The origin is port 1 on the loopback address, so any real download in these tests fails at
    // once. Port 17654 and kSessionId give the proxy base URL that base() repeats. The worker
    // count is passed through as given, so WorkerCountIsClamped can hand in values out of range.
    std::shared_ptr<HlsProxySession> makeSession(int workers = 2,
                                                 const std::string& mediaHost = kDefaultCloudDriveMediaHost) {
        HlsProxySessionOptions options;
        options.cloudDriveMediaHost = mediaHost;
        options.sessionId = kSessionId;
        options.originUrl = "http://127.0.0.1:1/v/index.m3u8";
        options.port = 17654;
        options.concurrentWorkers = workers;
        options.cacheRoot = root_.string();
        return std::make_shared<HlsProxySession>(std::move(options));
    }
    // Writes bytes at the path the session itself uses for that id, so the id looks cached without
    // any download. The default is one byte.
    void cache(const std::string& id, const std::string& bytes = "x") {
        fs::create_directories(HlsProxySessionPeer::segmentCacheDir(*session_));
        std::ofstream(HlsProxySessionPeer::segmentFilePath(*session_, id), std::ios::binary) << bytes;
    }
    // The id a plain segment line gets: it is derived from the URL's resource key, while keys and
    // maps use the id of the full URL (see EveryPlaceResolvesItsReferencesAlike).
    std::string segId(const std::string& url) { return resourceIdForUrl(resourceKeyForUrl(url)); }
    // The prefix of every rewritten resource URL: loopback address, fixture port, "/v/" and the
    // session id.
    std::string base() const { return "http://127.0.0.1:17654/v/" + kSessionId; }

    fs::path root_;
    std::shared_ptr<HlsProxySession> session_;
};

// Spans follow the EXTINF values: a is 0–4, b has duration 0 and gets no span but still a
// resource, c is 4–10. The three ranges of all.ts then take 10–15, 15–20 and 20–25.
TEST_F(HlsSessionTest, TimelineSpansAndByteRanges) {
    HlsProxySessionPeer::parseTimeline(
        *session_,
        "#EXTM3U\n#EXTINF:4,\na.ts\n#EXTINF:0,\nb.ts\n#EXTINF:6,\nc.ts\n"
        "#EXTINF:5,\n#EXT-X-BYTERANGE:1000\nall.ts\n#EXTINF:5,\n#EXT-X-BYTERANGE:500\n#EXTINF:5,\n#EXT-X-BYTERANGE:300@50\n",
        "http://h.test/v/index.m3u8");
    auto s = HlsProxySessionPeer::snapshot(*session_);
    const std::string all = "http://h.test/v/all.ts";
    // A range written without "@" starts where the previous range of the same URI ended, so 1000
    // after 0+1000 gives offset 1000 for r2. A range with an explicit "@50" uses that offset.
    std::string r1 = byteRangeResourceId(resourceKeyForUrl(all), 0, 1000);
    std::string r2 = byteRangeResourceId(resourceKeyForUrl(all), 1000, 500);
    std::string r3 = byteRangeResourceId(resourceKeyForUrl(all), 50, 300);
    EXPECT_EQ(s.segmentTimeline.at(segId("http://h.test/v/a.ts")),
              (HlsSegmentTimeline{segId("http://h.test/v/a.ts"), 0, 4}));
    EXPECT_EQ(s.segmentTimeline.count(segId("http://h.test/v/b.ts")), 0u);
    EXPECT_EQ(s.resourceMap.at(segId("http://h.test/v/b.ts")), "http://h.test/v/b.ts");
    EXPECT_EQ(s.segmentTimeline.at(segId("http://h.test/v/c.ts")).endSec, 10);
    // Byte ranges without URI lines of their own belong to the last URI, each with its duration.
    EXPECT_EQ(s.resourceByteRange.at(r1), (HlsByteRangeSpec{0, 1000}));
    EXPECT_EQ(s.resourceByteRange.at(r2), (HlsByteRangeSpec{1000, 500}));
    EXPECT_EQ(s.resourceByteRange.at(r3), (HlsByteRangeSpec{50, 300}));
    // The third range comes after 10 s of spans plus two 5 s ranges, so it spans 20 to 25.
    EXPECT_EQ(s.segmentTimeline.at(r3), (HlsSegmentTimeline{r3, 20, 25}));
    EXPECT_EQ(s.resourceMap.at(r3), all);
    // 4 + 0 + 6 + 5 + 5 + 5 = 25.
    EXPECT_EQ(s.totalDurationSec, 25);

    // Parsing again, with CR LF ends, changes nothing; a shorter list keeps the larger total.
    auto before = HlsProxySessionPeer::snapshot(*session_);
    // Same list as above with CR LF line ends; the snapshot taken before it must match the one
    // taken after.
    HlsProxySessionPeer::parseTimeline(
        *session_,
        "#EXTM3U\r\n#EXTINF:4,\r\na.ts\r\n#EXTINF:0,\r\nb.ts\r\n#EXTINF:6,\r\nc.ts\r\n"
        "#EXTINF:5,\r\n#EXT-X-BYTERANGE:1000\r\nall.ts\r\n#EXTINF:5,\r\n#EXT-X-BYTERANGE:500\r\n#EXTINF:5,\r\n"
        "#EXT-X-BYTERANGE:300@50\r\n",
        "http://h.test/v/index.m3u8");
    auto after = HlsProxySessionPeer::snapshot(*session_);
    EXPECT_EQ(after.resourceMap, before.resourceMap);
    EXPECT_EQ(after.segmentTimeline, before.segmentTimeline);
    // This list totals only 3 s, yet the total stays at the 25 s already recorded.
    HlsProxySessionPeer::parseTimeline(*session_, "#EXTM3U\n#EXTINF:3,\na.ts\n", "http://h.test/v/index.m3u8");
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).totalDurationSec, 25);
}

// low.mp4 follows a STREAM-INF tag but is passed over. Comments, unknown tags and blank lines
// between a STREAM-INF tag and its URI are skipped. high/index.m3u8 is resolved against the
// master's directory.
TEST_F(HlsSessionTest, PicksTheFirstUsableVariant) {
    const std::string url = "http://h.test/m/master.m3u8";
    EXPECT_EQ(HlsProxySessionPeer::pickVariantUrl(
                  *session_,
                  "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.mp4\n#EXT-X-STREAM-INF:BANDWIDTH=2\n"
                  "# comment\n#EXT-X-FOO\n\nhigh/index.m3u8\n",
                  url),
              "http://h.test/m/high/index.m3u8");
    // A URI line before any STREAM-INF tag is no variant, and a STREAM-INF tag with no line after
    // it gives none, so nothing is picked.
    EXPECT_EQ(HlsProxySessionPeer::pickVariantUrl(*session_, "#EXTM3U\nstray.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", url),
              std::nullopt);
    // A local file is never a variant, whatever its name.
    EXPECT_EQ(HlsProxySessionPeer::pickVariantUrl(*session_,
                                                  "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/x.m3u8\n"
                                                  "#EXT-X-STREAM-INF:BANDWIDTH=2\nb.m3u8\n",
                                                  url),
              "http://h.test/m/b.m3u8");
    // A master without a usable variant is no error: nothing becomes active.
    EXPECT_EQ(
        HlsProxySessionPeer::resolveActiveMediaPlaylist(*session_, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.mp4\n", url),
        std::nullopt);
    // Neither an active playlist URL nor any timeline was recorded by the failed resolve.
    EXPECT_FALSE(HlsProxySessionPeer::snapshot(*session_).activeMediaPlaylistUrl);
    EXPECT_TRUE(HlsProxySessionPeer::snapshot(*session_).segmentTimeline.empty());
}

// The last EXTINF has a BYTERANGE but no URI line before ENDLIST. The rewrite keeps the text as it
// is and appends, after a blank line, a full entry for it: the implied offset is written out as
// "1000@1000" and the entry points at s3.
TEST_F(HlsSessionTest, RewritesTheWorkedExample) {
    const std::string url = "http://h.test/v/index.m3u8";
    const std::string text =
        "#EXTM3U\n#EXTINF:10,\nseg1.ts\n#EXTINF:9.5,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n#EXTINF:9.5,\n"
        "#EXT-X-BYTERANGE:1000\n#EXT-X-ENDLIST\n";
    std::string s1 = segId("http://h.test/v/seg1.ts");
    std::string s2 = byteRangeResourceId(resourceKeyForUrl("http://h.test/v/all.ts"), 0, 1000);
    std::string s3 = byteRangeResourceId(resourceKeyForUrl("http://h.test/v/all.ts"), 1000, 1000);
    const std::string expected = "#EXTM3U\n#EXTINF:10,\n" + base() + "/r/" + s1 +
                                 ".ts\n#EXTINF:9.5,\n#EXT-X-BYTERANGE:1000@0\n" + base() + "/r/" + s2 +
                                 ".ts\n#EXTINF:9.5,\n#EXT-X-BYTERANGE:1000\n#EXT-X-ENDLIST\n\n" +
                                 "#EXTINF:9.5,\n#EXT-X-BYTERANGE:1000@1000\n" + base() + "/r/" + s3 + ".ts\n";
    // Captures the log lines written from here on, so the diagnostics below can be checked.
    foundation::LogCapture log;
    std::string rewritten = HlsProxySessionPeer::rewritePlaylist(*session_, text, url);
    EXPECT_EQ(rewritten, expected);
    HlsProxySessionPeer::logRewriteDiagnostics(*session_, text, rewritten, url);
    // The input holds 2 BYTERANGE tags and the output 3, because the rewrite appended an entry. No
    // tag was lost, so no WARN line is written.
    EXPECT_TRUE(log.contains("inByteRangeTags=2 outByteRangeTags=3"));
    EXPECT_FALSE(log.contains("rewrite WARN"));
    auto snap = HlsProxySessionPeer::snapshot(*session_);
    // The appended range is registered like the others, continuing from 1000@0 to offset 1000.
    EXPECT_EQ(snap.resourceByteRange.at(s3), (HlsByteRangeSpec{1000, 1000}));
    EXPECT_EQ(snap.resourceMap.at(s3), "http://h.test/v/all.ts");
    // The same text gives the same output; CR LF ends give the same output as LF ends.
    EXPECT_EQ(HlsProxySessionPeer::rewritePlaylist(*session_, text, url), expected);
    std::string crlf;
    // Turns each LF of the text into CR LF.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(HlsProxySessionPeer::rewritePlaylist(*session_, crlf, url), expected);
}

// A session knows the cloud drive by the media host it is built with (in any letter case): its
// segments there get the fallback parameter and keep their id whatever their signatures; another
// session, with the default host, rewrites the same playlist as any other.
TEST_F(HlsSessionTest, TheCloudDriveIsTheSessionsMediaHost) {
    const std::string url = "https://drive.test/p/list.m3u8?auth=1";
    const std::string text = "#EXTM3U\n#EXTINF:10,\nmedia-0a1b-12.ts\n#EXT-X-ENDLIST\n";
    // The expected upstream URL keeps the playlist's auth query and adds the fallback parameter,
    // which names the base64 encoding of the playlist's path.
    const std::string fallback = "https://drive.test/p/media-0a1b-12.ts?auth=1&x-oss-process=if_status_eq_404{hls/ts,from_" +
                                 foundation::base64Encode("/p/list.m3u8") + "}";
    // On the drive the id comes from the segment URL without its query, so signatures in the query
    // do not change it. Elsewhere the id covers the query (plainId).
    const std::string onDriveId = resourceIdForUrl("https://drive.test/p/media-0a1b-12.ts");
    const std::string plainId = resourceIdForUrl("https://drive.test/p/media-0a1b-12.ts?auth=1");

    // The host is given in mixed case and still matches drive.test in the playlist URL.
    auto drive = makeSession(2, "Drive.TEST");
    std::string rewritten = HlsProxySessionPeer::rewritePlaylist(*drive, text, url);
    EXPECT_NE(rewritten.find("/r/" + onDriveId + ".ts"), std::string::npos) << rewritten;
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*drive).resourceMap.at(onDriveId), fallback);
    drive->shutdown();

    // The fixture's session has the default media host, so drive.test is an ordinary host here:
    // the id includes the query and the map entry carries no fallback parameter.
    rewritten = HlsProxySessionPeer::rewritePlaylist(*session_, text, url);
    EXPECT_NE(rewritten.find("/r/" + plainId + ".ts"), std::string::npos) << rewritten;
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).resourceMap.at(plainId),
              "https://drive.test/p/media-0a1b-12.ts?auth=1");
}

// The rewrite's diagnostics are Debug lines: above Debug none is written.
TEST_F(HlsSessionTest, RewriteDiagnosticsAreDebugLines) {
    const std::string url = "http://h.test/v/index.m3u8";
    const std::string text = "#EXTM3U\n#EXTINF:9.5,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n#EXT-X-ENDLIST\n";
    // At Info, the Debug-level diagnostics are filtered out. The output "#EXTM3U\n" drops the
    // input's one BYTERANGE tag, which at Debug gives the WARN line checked at the end.
    foundation::setLogLevel(foundation::LogComponent::Hls, foundation::LogLevel::Info);
    foundation::LogCapture log;
    // Dropped tags would be a WARN line at the highest detail.
    HlsProxySessionPeer::logRewriteDiagnostics(*session_, text, "#EXTM3U\n", url);
    // The same call is made again at Debug, after checking that the Info call wrote nothing.
    foundation::setLogLevel(foundation::LogComponent::Hls, foundation::LogLevel::Debug);
    EXPECT_FALSE(log.contains("[HlsProxyDiag]"));
    HlsProxySessionPeer::logRewriteDiagnostics(*session_, text, "#EXTM3U\n", url);
    EXPECT_TRUE(log.contains("[HlsProxyDiag] rewrite WARN session=" + kSessionId + " BYTERANGE tags dropped in=1 out=0"));
}

TEST_F(HlsSessionTest, RewritesMasterRenditionsKeysAndMaps) {
    // The master's query "?tok=9" is carried onto every relative reference, as the expected ids
    // below show.
    const std::string url = "https://h.test/m/master.m3u8?tok=9";
    const std::string master =
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio/en.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\n#X-OTHER\n\nv0/index.m3u8\n"
        "stray.m3u8\n"
        "#EXT-X-I-FRAME-STREAM-INF:URI=\"iframe.m3u8\"\n";
    // The rendition URI is replaced inside its tag. The variant line and the stray line both
    // become resource URLs ending ".m3u8". The I-FRAME-STREAM-INF URI is left as written.
    std::string rewritten = HlsProxySessionPeer::rewritePlaylist(*session_, master, url);
    std::string audio = segId("https://h.test/m/audio/en.m3u8?tok=9");
    std::string v0 = segId("https://h.test/m/v0/index.m3u8?tok=9");
    std::string stray = segId("https://h.test/m/stray.m3u8?tok=9");
    EXPECT_NE(rewritten.find("URI=\"" + base() + "/r/" + audio + ".m3u8\""), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("\n" + base() + "/r/" + v0 + ".m3u8\n" + base() + "/r/" + stray + ".m3u8\n"), std::string::npos)
        << rewritten;
    EXPECT_NE(rewritten.find("#EXT-X-I-FRAME-STREAM-INF:URI=\"iframe.m3u8\""), std::string::npos);
    auto snap = HlsProxySessionPeer::snapshot(*session_);
    // Only the rendition and the variant are registered as playlist resources. The stray line,
    // which follows no STREAM-INF tag, is not.
    EXPECT_EQ(snap.playlistResourceIds, (std::set<std::string>{audio, v0}));

    // The key tag is written in lower case: "uri=" is still found and is rewritten as "URI=",
    // while the rest of the line keeps its case. A key with METHOD=NONE and a map without a URI
    // have nothing to rewrite and are kept as written.
    const std::string media =
        "#EXTM3U\n#ext-x-key:method=AES-128,uri=\"k.bin\",IV=0x01\n#EXT-X-KEY:METHOD=NONE\n"
        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n#EXT-X-MAP:URI=\"init2.mp4\",BYTERANGE=\"720\"\n"
        "#EXT-X-MAP:URI=\"init3.mp4\"\n#EXT-X-MAP:BYTERANGE=\"5\"\n#EXTINF:2,\nmedia-1\n";
    rewritten = HlsProxySessionPeer::rewritePlaylist(*session_, media, "http://h.test/f/index.m3u8");
    std::string key = resourceIdForUrl("http://h.test/f/k.bin");
    // Map ids come from the full URL plus the range. A BYTERANGE "720" with no offset counts as
    // 720 at 0, so map1 and map2 differ only by file. A map without a range gets the plain
    // full-URL id.
    std::string map1 = byteRangeResourceId("http://h.test/f/init.mp4", 0, 720);
    std::string map2 = byteRangeResourceId("http://h.test/f/init2.mp4", 0, 720);
    std::string map3 = resourceIdForUrl("http://h.test/f/init3.mp4");
    EXPECT_NE(rewritten.find("#ext-x-key:method=AES-128,URI=\"" + base() + "/r/" + key + "\",IV=0x01\n"), std::string::npos)
        << rewritten;
    EXPECT_NE(rewritten.find("\n#EXT-X-KEY:METHOD=NONE\n"), std::string::npos);
    EXPECT_NE(rewritten.find("#EXT-X-MAP:URI=\"" + base() + "/r/" + map1 + ".mp4\",BYTERANGE=\"720@0\"\n"),
              std::string::npos);
    EXPECT_NE(rewritten.find("#EXT-X-MAP:URI=\"" + base() + "/r/" + map2 + ".mp4\",BYTERANGE=\"720\"\n"), std::string::npos);
    EXPECT_NE(rewritten.find("#EXT-X-MAP:URI=\"" + base() + "/r/" + map3 + ".mp4\"\n"), std::string::npos);
    EXPECT_NE(rewritten.find("\n#EXT-X-MAP:BYTERANGE=\"5\"\n"), std::string::npos);
    // A segment without an extension of its own is offered under its container's.
    EXPECT_NE(rewritten.find(base() + "/r/" + segId("http://h.test/f/media-1") + ".m4s\n"), std::string::npos);
    snap = HlsProxySessionPeer::snapshot(*session_);
    EXPECT_EQ(snap.resourceByteRange.at(map1), (HlsByteRangeSpec{0, 720}));
    EXPECT_EQ(snap.resourceMap.at(key), "http://h.test/f/k.bin");

    // Not a playlist at all: every non-tag line still becomes a resource URL.
    EXPECT_EQ(HlsProxySessionPeer::rewritePlaylist(*session_, "hello\n", "http://h.test/x"),
              base() + "/r/" + segId("http://h.test/hello") + ".ts\n\n");
}

// 5 places × 11 forms, less the fragment form on the two line places. Relative forms take the
// playlist's query unless they carry their own. A scheme-relative form takes https and drops the
// playlist's port. An absolute URL keeps no query. A lone "?q=2" replaces only the query.
TEST_F(HlsSessionTest, EveryPlaceResolvesItsReferencesAlike) {
    // Each form of reference, in each place a playlist can hold one, is resolved against the
    // playlist's URL, registered under the id of that place's rule and pointed at by the rewrite.
    // "{}" stands for the place's own file name.
    const std::string playlist = "https://h.test:8443/a/b/list.m3u8?tok=1";
    struct Form {
        const char* reference;
        const char* resolved;
        bool lineForm;  // can stand on a line of its own (a "#" there would begin a tag)
    } forms[] = {
        {"{}", "https://h.test:8443/a/b/{}?tok=1", true},           {"../c/{}", "https://h.test:8443/a/c/{}?tok=1", true},
        {"/x/{}", "https://h.test:8443/x/{}?tok=1", true},          {"//o.test/x/{}", "https://o.test/x/{}?tok=1", true},
        {"http://o.test/x/{}", "http://o.test/x/{}", true},         {"{}?q=2", "https://h.test:8443/a/b/{}?q=2", true},
        {"/x/{}?q=2", "https://h.test:8443/x/{}?q=2", true},        {"../c/{}?q=2", "https://h.test:8443/a/c/{}?q=2", true},
        {"//o.test/x/{}?q=2", "https://o.test/x/{}?q=2", true},     {"?q=2", "https://h.test:8443/a/b/list.m3u8?q=2", true},
        {"#f", "https://h.test:8443/a/b/list.m3u8?tok=1#f", false},
    };
    enum class Rule { Key, Url };  // the id of the key rule, or of the full URL (keys and maps)
    struct Place {
        const char* name;
        const char* file;
        const char* playlist;  // "@" stands for the reference
        Rule rule;
        bool playlistResource;
    } places[] = {
        {"segment line", "s.ts", "#EXTM3U\n#EXTINF:2,\n@\n#EXT-X-ENDLIST\n", Rule::Key, false},
        {"key", "k.bin", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"@\"\n#EXTINF:2,\nz.ts\n", Rule::Url, false},
        {"map", "i.mp4", "#EXTM3U\n#EXT-X-MAP:URI=\"@\"\n#EXTINF:2,\nz.m4s\n", Rule::Url, false},
        {"variant line", "v.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n@\n", Rule::Key, true},
        {"rendition", "a.m3u8",
         "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"@\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\nz.m3u8\n",
         Rule::Key, true},
    };
    // Replaces every marker. The search resumes after the inserted value, so a value that itself
    // contains the marker is not replaced again.
    auto fill = [](std::string text, const std::string& marker, const std::string& value) {
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
            text.replace(at, marker.size(), value);
        return text;
    };
    for (const auto& place : places) {
        for (const auto& form : forms) {
            // Only places whose name contains "line" skip forms that cannot start a line. The
            // rendition still checks "#f" inside its URI attribute.
            if (!form.lineForm && std::string(place.name).find("line") != std::string::npos) continue;
            std::string reference = fill(form.reference, "{}", place.file);
            std::string resolved = fill(form.resolved, "{}", place.file);
            SCOPED_TRACE(std::string(place.name) + ": " + reference);
            // A fresh session per case, so the map holds only this case's resources. It is shut
            // down right after the snapshot, and the checks run on that copy.
            auto session = makeSession();
            std::string rewritten = HlsProxySessionPeer::rewritePlaylist(*session, fill(place.playlist, "@", reference),
                                                                         playlist);
            // Segment lines, variants and renditions use the key-based id; keys and maps use the
            // full-URL id.
            std::string id = place.rule == Rule::Key ? segId(resolved) : resourceIdForUrl(resolved);
            auto snap = HlsProxySessionPeer::snapshot(*session);
            session->shutdown();
            EXPECT_EQ(resolveUrl(playlist, reference), resolved);  // the variant choice and the local playlist
            EXPECT_EQ(snap.resourceMap.count(id), 1u) << rewritten;
            // Stops this case once the id is missing, so the at() below does not throw.
            if (!snap.resourceMap.count(id)) continue;
            EXPECT_EQ(snap.resourceMap.at(id), resolved);
            EXPECT_NE(rewritten.find(base() + "/r/" + id), std::string::npos) << rewritten;
            EXPECT_EQ(snap.playlistResourceIds.count(id), place.playlistResource ? 1u : 0u);
            // Only playlists are offered to the player as playlists, whatever their upstream path says.
            if (!place.playlistResource) {
                EXPECT_EQ(rewritten.find(base() + "/r/" + id + ".m3u8"), std::string::npos);
            }
        }
    }
}

TEST_F(HlsSessionTest, WindowsOverTheTimeline) {
    // Three 10 s segments: a is 0–10, b is 10–20, c is 20–30.
    HlsProxySessionPeer::parseTimeline(*session_, "#EXTM3U\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n#EXTINF:10,\nc.ts\n",
                                       "http://127.0.0.1:1/v/i.m3u8");
    std::string a = segId("http://127.0.0.1:1/v/a.ts"), b = segId("http://127.0.0.1:1/v/b.ts"),
                c = segId("http://127.0.0.1:1/v/c.ts");
    // Of the three, only b lies in 10–20: a ends where the window starts and c starts where it
    // ends.
    auto w = HlsProxySessionPeer::timelineIdsInWindow(*session_, 10, 20);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].resourceId, b);
    // A time on a boundary belongs to the segment that starts there. A negative time falls to the
    // first segment, and 30, the end of the last span, to none.
    EXPECT_EQ(HlsProxySessionPeer::segmentIdAtTime(*session_, 10), b);
    EXPECT_EQ(HlsProxySessionPeer::segmentIdAtTime(*session_, -5), a);
    EXPECT_EQ(HlsProxySessionPeer::segmentIdAtTime(*session_, 30), std::nullopt);

    // With every file cached, a window is satisfied at once and its ids count as downloaded.
    for (const auto& id : {a, b, c}) cache(id);
    // With all files cached, this seek returns false, while a pump at the same point returns true
    // and marks nothing downloaded.
    EXPECT_FALSE(session_->prepareSeek({0.5, 10, 0.1}, std::chrono::seconds(5)));
    EXPECT_TRUE(session_->pumpPlaybackAt({0.5, 10, 0.1}, true));
    EXPECT_TRUE(HlsProxySessionPeer::snapshot(*session_).downloadedSegmentIds.empty());
    EXPECT_TRUE(session_->prepareSeek({0.34, 5, 30}, std::chrono::seconds(5)));
    // The seek's window is satisfied from the cache, and only b is marked downloaded.
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).downloadedSegmentIds, (std::set<std::string>{b}));
    EXPECT_TRUE(session_->prepareSeek({1.5, 5, 30}, std::chrono::seconds(5)));  // beyond the last segment
    session_->prefetch({std::nan(""), 100, 30});                                // not a number counts as the end
    session_->prefetch({-0.2, 0.5, 30});                                        // clamped to the start
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).downloadedSegmentIds, (std::set<std::string>{a, b}));
    // Prefetching after a also marks c, the one segment not yet marked.
    HlsProxySessionPeer::prefetchNextSegments(*session_, a);
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).downloadedSegmentIds, (std::set<std::string>{a, b, c}));
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).cachedSegmentIds.size(), 0u);  // files of an earlier session
}

TEST_F(HlsSessionTest, WaitsEndAtTheirDeadline) {
    // Nothing listens on port 1: downloads fail at once and the wait runs into its deadline,
    // which is never shorter than a second and never longer than bounded, whatever it is given.
    HlsProxySessionPeer::parseTimeline(*session_, "#EXTM3U\n#EXTINF:10,\na.ts\n", "http://127.0.0.1:1/v/i.m3u8");
    auto start = std::chrono::steady_clock::now();
    // 200 ms is raised to the one-second floor; the 900 ms check leaves slack for the clock.
    // coldStartHead with zero time likewise ends false.
    EXPECT_FALSE(session_->prepareSeek({0, 5, 10}, std::chrono::milliseconds(200)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(session_->coldStartHead(std::chrono::seconds(0)));
}

TEST_F(HlsSessionTest, WorkerCountIsClamped) {
    // Zero and negative counts become 1, and 20 becomes 8.
    EXPECT_EQ(HlsProxySessionPeer::concurrentWorkers(*makeSession(0)), 1);
    EXPECT_EQ(HlsProxySessionPeer::concurrentWorkers(*makeSession(-3)), 1);
    EXPECT_EQ(HlsProxySessionPeer::concurrentWorkers(*makeSession(20)), 8);
}

TEST_F(HlsSessionTest, LocalPlaylistPlaysTheCachedRun) {
    const std::string url = "http://h.test/v/index.m3u8";
    const std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:7\n"
        "#EXTINF:10,\ns1.ts\n#EXTINF:10,\ns2.ts\n#EXTINF:9.5,\ns3.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:10.000,\ns4.ts\n"
        "#EXTINF:10,\ns5.ts\n#EXT-X-ENDLIST\n";
    // With nothing cached there is no run to play, so no file is written.
    EXPECT_FALSE(HlsProxySessionPeer::writeLocalPlaylist(*session_, text, url));
    EXPECT_FALSE(fs::exists(HlsProxySessionPeer::localPlaylistFile(*session_)));
    std::string s3 = segId("http://h.test/v/s3.ts"), s4 = segId("http://h.test/v/s4.ts");
    cache(s3, "three");
    cache(s4, "four");
    // Only s3 and s4 are cached. s1 and s2 are skipped, so the media sequence goes from 7 to 9,
    // and s5 is left out. Tags within the run (the DISCONTINUITY, "10.000") and ENDLIST are kept
    // as written.
    ASSERT_TRUE(HlsProxySessionPeer::writeLocalPlaylist(*session_, text, url));
    std::string dir = HlsProxySessionPeer::segmentCacheDir(*session_);
    std::string expected =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:9.5,\nfile://" + dir +
        "/seg_" + s3 + ".ts\n#EXT-X-DISCONTINUITY\n#EXTINF:10.000,\nfile://" + dir + "/seg_" + s4 + ".ts\n#EXT-X-ENDLIST\n";
    std::ifstream in(HlsProxySessionPeer::localPlaylistFile(*session_));
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, expected);
    // The linked names carry the cached bytes.
    std::ifstream linked(dir + "/seg_" + s4 + ".ts");
    std::string four((std::istreambuf_iterator<char>(linked)), {});
    EXPECT_EQ(four, "four");
}

TEST_F(HlsSessionTest, LocalPlaylistNeedsTheKeyAndMapOfItsRun) {
    const std::string url = "http://127.0.0.1:1/v/index.m3u8";
    const std::string text =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x01\n"
        "#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"100@0\"\n#EXTINF:2,\n#EXT-X-BYTERANGE:50@100\nall.mp4\n#EXT-X-ENDLIST\n";
    // The segment id is key-based with offset 100 and length 50; the map id is full-URL-based with
    // 0 and 100.
    std::string seg = byteRangeResourceId(resourceKeyForUrl("http://127.0.0.1:1/v/all.mp4"), 100, 50);
    std::string map = byteRangeResourceId("http://127.0.0.1:1/v/all.mp4", 0, 100);
    std::string key = resourceIdForUrl("http://127.0.0.1:1/v/k.bin");
    cache(seg);
    cache(map);
    // The key is neither cached nor to be had (nothing listens on port 1).
    EXPECT_FALSE(HlsProxySessionPeer::writeLocalPlaylist(*session_, text, url));
    cache(key);
    // Once the key is cached, its URI points at a ".key.ts" file and the map's at a ".mp4" file,
    // both in the cache directory.
    ASSERT_TRUE(HlsProxySessionPeer::writeLocalPlaylist(*session_, text, url));
    std::ifstream in(HlsProxySessionPeer::localPlaylistFile(*session_));
    std::string content((std::istreambuf_iterator<char>(in)), {});
    std::string dir = HlsProxySessionPeer::segmentCacheDir(*session_);
    EXPECT_NE(content.find("#EXT-X-KEY:METHOD=AES-128,URI=\"file://" + dir + "/seg_" + key + ".key.ts\",IV=0x01\n"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("#EXT-X-MAP:URI=\"file://" + dir + "/seg_" + map + ".mp4\"\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("BYTERANGE"), std::string::npos) << content;  // each file holds just its range
}

TEST_F(HlsSessionTest, SpeedSamples) {
    auto at = [](int ms) { return dispatch::Clock::time_point(std::chrono::milliseconds(ms)); };
    // The first sample sets no rate. 1,000,000 bytes arriving 500 ms later give 2,000,000 bytes
    // per second.
    HlsProxySessionPeer::recordHlsDownloadSpeed(*session_, 1000000, at(0));
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).downloadSpeedBytesPerSec, 0);
    HlsProxySessionPeer::recordHlsDownloadSpeed(*session_, 1000000, at(500));
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).downloadSpeedBytesPerSec, 2000000);
    // The sample at 600 ms leaves the rate at 2,000,000, the one at 1000 ms gives 2,700,000, and
    // all four samples count toward the 4,000,000 total.
    HlsProxySessionPeer::recordHlsDownloadSpeed(*session_, 1000000, at(600));
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).downloadSpeedBytesPerSec, 2000000);
    HlsProxySessionPeer::recordHlsDownloadSpeed(*session_, 1000000, at(1000));
    EXPECT_DOUBLE_EQ(HlsProxySessionPeer::snapshot(*session_).downloadSpeedBytesPerSec, 2700000);
    EXPECT_EQ(HlsProxySessionPeer::snapshot(*session_).downloadedBytesTotal, 4000000);
}

TEST_F(HlsSessionTest, StatisticsAndShutdown) {
    // No statistics exist before a timeline has been parsed.
    EXPECT_FALSE(session_->hlsStats());
    HlsProxySessionPeer::parseTimeline(*session_, "#EXTM3U\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n#EXTINF:10,\nc.ts\n",
                                       "http://127.0.0.1:1/v/i.m3u8");
    std::string a = segId("http://127.0.0.1:1/v/a.ts"), c = segId("http://127.0.0.1:1/v/c.ts");
    cache(a);
    cache(c);
    // a and c are already cached, so enqueuing them marks them downloaded without the network: 3
    // indexed, 2 downloaded, 0 cached by this session.
    HlsProxySessionPeer::enqueueSegmentDownload(*session_, c);
    HlsProxySessionPeer::enqueueSegmentDownload(*session_, a);
    auto stats = session_->hlsStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->indexedSegmentCount, 3);
    EXPECT_EQ(stats->downloadedSegmentCount, 2);
    EXPECT_EQ(stats->cachedSegmentCount, 0);
    // The buffered end is c's end (30) although b is missing, and the timeline lists the spans of
    // a (0) and c (20).
    EXPECT_EQ(stats->bufferedEndSec, 30);
    ASSERT_EQ(stats->timelineSegments.size(), 2u);
    EXPECT_EQ(stats->timelineSegments[0].startSec, 0);
    EXPECT_EQ(stats->timelineSegments[1].startSec, 20);
    EXPECT_FALSE(stats->localPlaybackReady);  // files of an earlier session do not count

    session_->shutdown();
    // After shutdown an upstream fetch fails with HlsProxy code 12 and the resource and download
    // sets are empty, yet the cache files remain.
    auto fetched = HlsProxySessionPeer::fetchUpstream(*session_, "http://127.0.0.1:1/v/a.ts", std::nullopt);
    ASSERT_FALSE(fetched.ok());
    const foundation::Error& error = fetched.error();
    EXPECT_EQ(error.domain, "HlsProxy");
    EXPECT_EQ(error.code, 12);
    EXPECT_EQ(error.message, "session shutdown");
    auto snap = HlsProxySessionPeer::snapshot(*session_);
    EXPECT_TRUE(snap.resourceMap.empty());
    EXPECT_TRUE(snap.downloadedSegmentIds.empty());
    EXPECT_TRUE(HlsProxySessionPeer::isSegmentCached(*session_, a));  // files stay for a later session
}

TEST_F(HlsSessionTest, AnAbsurdDurationStaysWithinADay) {
    // A packager's garbage duration must not become a buffered end of 1e20 s, nor swallow the
    // spans of the segments after it (1e20 + 10 is 1e20 in a double).
    const std::string url = "http://127.0.0.1:1/v/i.m3u8";
    // The first EXTINF is 1e20 s. The stats checked below show a buffered end no later than a day
    // plus b's 10 s, b's full 10 s span, and the duration equal to the buffered end.
    HlsProxySessionPeer::parseTimeline(*session_, "#EXTM3U\n#EXTINF:100000000000000000000,\na.ts\n#EXTINF:10,\nb.ts\n", url);
    std::string a = segId("http://127.0.0.1:1/v/a.ts"), b = segId("http://127.0.0.1:1/v/b.ts");
    cache(a);
    cache(b);
    HlsProxySessionPeer::enqueueSegmentDownload(*session_, a);
    HlsProxySessionPeer::enqueueSegmentDownload(*session_, b);
    auto stats = session_->hlsStats();
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->timelineSegments.size(), 2u);
    EXPECT_LE(stats->bufferedEndSec, 86400 + 10);
    EXPECT_EQ(stats->durationSec, stats->bufferedEndSec);
    const auto& span = stats->timelineSegments[1];
    EXPECT_EQ(span.endSec - span.startSec, 10);
    // b is still found in the middle of its span, so the huge duration did not hide it.
    EXPECT_EQ(HlsProxySessionPeer::segmentIdAtTime(*session_, span.startSec + 5), b);
}

TEST_F(HlsSessionTest, RoutesRequestTargets) {
    struct Case {
        const char* path;
        std::optional<std::string> route;
    } cases[] = {
        {"/v/aaaa/media", "media"},  // another session's id, but ends in /media
        {"/elsewhere", std::nullopt},
    };
    // "/media" is routed even under another session's id; a path outside "/v/" has no route.
    for (const auto& c : cases) EXPECT_EQ(HlsProxySessionPeer::routeFromPath(*session_, c.path), c.route) << c.path;
    // The query is kept on the media route.
    EXPECT_EQ(HlsProxySessionPeer::routeFromPath(*session_, "/v/" + kSessionId + "/media?x=1"), "media?x=1");
    // A doubled slash before "r" and a trailing slash are dropped from the route.
    EXPECT_EQ(HlsProxySessionPeer::routeFromPath(*session_, "/v/" + kSessionId + "//r/abc.ts/"), "r/abc.ts");
    // An absolute-form target with scheme and host is accepted, and its query is dropped from the
    // "r/" route.
    EXPECT_EQ(HlsProxySessionPeer::routeFromPath(*session_, "http://127.0.0.1:17654/v/" + kSessionId + "/r/abc?q=1"),
              "r/abc");
}

}  // namespace
}  // namespace quilm::stream_proxy
