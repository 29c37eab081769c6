// The HLS session against an upstream that misbehaves on purpose, and its replies to a raw HTTP
// client: every case ends in the documented reply and never in wrong bytes, and the fault
// upstream's request record shows exactly what was asked upstream.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "stream_proxy/hls/hls_playlist.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "tests/hls/hls_test_front.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/hls_session_peer.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The 5000-byte body most cases serve; the byte-range offsets below and every expected "/5000"
// total in a Content-Range rest on this length.
const std::string kFile = ts::patterned(5000, 11);

// Each test gets a fresh cache directory, its own fault upstream and a test front that answers the
// proxy's HTTP requests; every session opened is kept so TearDown can shut it down.
class HlsFaultTest : public ::testing::Test {
protected:
    void SetUp() override { cacheRoot_ = ts::makeTempDir("hls-fault-cache"); }
    // Shuts down every session opened during the test, including those of earlier loop iterations
    // that the test body no longer holds.
    void TearDown() override {
        for (auto& s : sessions_) s->shutdown();
    }

    // A session over the playlist at path (served as given), with its own cache directory.
    // Fetches time out after 1.5 s; resourceCap, when given, caps resource bodies.
    std::shared_ptr<sp::HlsProxySession> open(const std::string& playlistPath, const std::string& playlist,
                                              const std::string& query = "", std::optional<uint64_t> resourceCap = {}) {
        // The playlist body is put on the upstream before the session exists, so the session's
        // first playlist fetch finds it.
        upstream_.setBody(playlistPath, playlist);
        std::string url = upstream_.url(playlistPath) + query;
        // The id hashes the URL, the count of sessions opened so far and the test name, so two
        // sessions over the same URL in one test (one per loop case) still get different ids.
        std::string id = quilm::foundation::sha256Hex(url + "|" + std::to_string(sessions_.size()) + "|" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sp::HlsProxySessionOptions options;
        options.sessionId = id;
        options.originUrl = url;
        // The front's port, so the URLs the session writes into rewritten playlists point back at
        // the front.
        options.port = front_.port();
        options.concurrentWorkers = 2;
        options.cacheRoot = cacheRoot_;
        options.fetch.fetchTimeout = 1500ms;
        // Without a cap the fetch limits keep their defaults; with one, playlists are limited to 1
        // << 20 (1048576) bytes and resource bodies to the given cap.
        if (resourceCap) {
            options.fetch.maxPlaylistBytes = 1 << 20;
            options.fetch.maxResourceBytes = *resourceCap;
        }
        auto session = std::make_shared<sp::HlsProxySession>(std::move(options));
        // Hands the session to the front, which routes requests under the session's base URL to
        // it.
        front_.setSession(session);
        sessions_.push_back(session);
        return session;
    }
    // The session's resource URL for a segment id (as the rewrite writes it).
    std::string resource(const sp::HlsProxySession& s, const std::string& id, const std::string& ext = ".ts") {
        // Resource URLs take the form <base>/r/<id><ext>; segments default to ".ts", renditions
        // are asked for with ".m3u8".
        return front_.base(s.sessionId()) + "/r/" + id + ext;
    }
    // Derives the resource id from a URL the same way the session does, so a test can address a
    // segment without reading the rewritten playlist.
    static std::string idOf(const std::string& url) { return sp::resourceIdForUrl(sp::resourceKeyForUrl(url)); }
    // Byte-range segments are identified by the file's URL together with offset and length, so the
    // two ranges of one file get different ids; for example ("/all.ts", 1000, 1000) names the
    // second segment of kByteRangeList.
    std::string rangeId(const std::string& path, int64_t offset, int64_t length) {
        return sp::byteRangeResourceId(sp::resourceKeyForUrl(upstream_.url(path)), offset, length);
    }

    std::string cacheRoot_;
    ts::FaultUpstream upstream_;
    quilm::hls_test::HlsTestFront front_;
    std::vector<std::shared_ptr<sp::HlsProxySession>> sessions_;
};

// Two 2-second segments that are both ranges of all.ts: bytes 0-999 and bytes 1000-1999; the cases
// below ask for the second.
const char* kByteRangeList =
    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n"
    "#EXTINF:2,\n#EXT-X-BYTERANGE:1000@1000\nall.ts\n#EXT-X-ENDLIST\n";

TEST_F(HlsFaultTest, ByteRangeSegmentsAreTheAskedBytesOrNothing) {
    struct Case {
        const char* name;
        ts::Behaviour behaviour;
        bool served;
    };
    // Builds a Behaviour with just a fault and its byte count, leaving every other field at its
    // default.
    auto with = [](ts::Fault f, size_t bytes = 0) {
        ts::Behaviour b;
        b.fault = f;
        b.bytes = bytes;
        return b;
    };
    // served marks the cases where the proxy can still obtain exactly bytes 1000-1999: an
    // oversized body of 20000 bytes covers them, one of 1500 bytes ends before byte 1999 and must
    // fail.
    const Case cases[] = {
        {"honours-range", {}, true},
        {"ignores-range", with(ts::Fault::IgnoreRange), true},                 // the asked bytes are cut out
        {"oversized-holding-range", with(ts::Fault::Oversized, 20000), true},  // the file repeated
        {"oversized-too-short", with(ts::Fault::Oversized, 1500), false},      // ends before the range does
        {"wrong-content-range", with(ts::Fault::WrongContentRange, 7), false},
        {"missing-content-range", with(ts::Fault::MissingContentRange), false},
        {"short-206", with(ts::Fault::Short206, 300), false},
        {"reset", with(ts::Fault::ResetMidBody, 300), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The behaviour is set and the request record cleared before the session opens, so the
        // check at the end of the loop sees only this case's upstream requests.
        upstream_.setBody("/all.ts", kFile, c.behaviour);
        upstream_.clear();
        auto session = open("/index.m3u8", kByteRangeList);
        // A false result from loadPlaylist is taken as a successful load throughout these tests.
        ASSERT_FALSE(session->loadPlaylist());
        std::string id = rangeId("/all.ts", 1000, 1000);
        // The player asks for the segment's bytes in the upstream file's offsets, as the
        // playlist gives them.
        auto reply = ts::httpGet(resource(*session, id), {{"Range", "bytes=1000-1999"}});
        if (c.served) {
            EXPECT_EQ(reply.status, 206);
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 206 Partial Content");
            EXPECT_TRUE(reply.body == kFile.substr(1000, 1000));
            auto cr = reply.header("Content-Range");
            ASSERT_TRUE(cr);
            // The total may be given as the file's 5000 bytes or as unknown; either is accepted.
            EXPECT_TRUE(*cr == "bytes 1000-1999/5000" || *cr == "bytes 1000-1999/*") << *cr;
            EXPECT_TRUE(sp::HlsProxySessionPeer::isSegmentCached(*session, id));
            // The cache file holds only the range's 1000 bytes, not the whole upstream file.
            EXPECT_TRUE(ts::readFile(sp::HlsProxySessionPeer::segmentFilePath(*session, id)) == kFile.substr(1000, 1000));
            // Without a Range the same resource is the whole stored range, status 200.
            auto whole = ts::httpGet(resource(*session, id));
            EXPECT_EQ(whole.status, 200);
            EXPECT_TRUE(whole.body == kFile.substr(1000, 1000));
            EXPECT_FALSE(whole.header("Content-Range"));
        } else {
            // A failed case answers 502 with an empty body and stores nothing, so no later request
            // can be served wrong bytes from the cache.
            EXPECT_EQ(reply.status, 502);
            EXPECT_EQ(reply.header("Content-Length"), "0");
            EXPECT_TRUE(reply.body.empty());
            EXPECT_FALSE(sp::HlsProxySessionPeer::isSegmentCached(*session, id));
        }
        // Only the stored spans were ever asked upstream.
        for (const auto& r : upstream_.requestsFor("/all.ts"))
            EXPECT_TRUE(r.range == "bytes=0-999" || r.range == "bytes=1000-1999") << r.range.value_or("(none)");
    }
}

// Each case must end in a bare 502 with Connection close, a failure line naming the session, and a
// case-specific error text in the log, with nothing cached.
TEST_F(HlsFaultTest, WholeSegmentFailuresAnswer502) {
    struct Case {
        const char* name;
        ts::Behaviour behaviour;
        std::string logged;
    };
    auto status = [](int code) {
        ts::Behaviour b;
        b.fault = ts::Fault::FixedStatus;
        b.status = code;
        return b;
    };
    // A 5-second stall outlasts the 1.5 s fetch time-out set in open, and the log is expected to
    // report an empty body.
    ts::Behaviour stall;
    stall.fault = ts::Fault::Stall;
    stall.stall = 5s;
    // 300000 bytes exceeds the 100000-byte resource cap passed to open for these cases.
    ts::Behaviour oversized;
    oversized.fault = ts::Fault::Oversized;
    oversized.bytes = 300000;
    const Case cases[] = {
        {"404", status(404), "error=HTTP 404 for " + upstream_.url("/seg.ts")},
        {"429", status(429), "error=HTTP 429 for "},
        {"503", status(503), "error=HTTP 503 for "},
        {"stall", stall, "error=empty body for "},
        {"oversized", oversized, "error="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upstream_.setBody("/seg.ts", kFile, c.behaviour);
        // The segment is 2 seconds long, unlike the zero-duration segments elsewhere; the resource
        // cap is 100000 bytes.
        auto session = open("/w.m3u8", "#EXTM3U\n#EXTINF:2,\nseg.ts\n#EXT-X-ENDLIST\n", "", 100000);
        ASSERT_FALSE(session->loadPlaylist());
        // The capture starts after the playlist has loaded, so it holds the lines of the request
        // below.
        quilm::foundation::LogCapture log;
        auto reply = ts::httpGet(resource(*session, idOf(upstream_.url("/seg.ts"))));
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 502 Bad Gateway");
        EXPECT_EQ(reply.header("Content-Length"), "0");
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_TRUE(log.contains("VideoStreamProxyHls serveBinary failed session=" + session->sessionId()));
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        EXPECT_FALSE(sp::HlsProxySessionPeer::isSegmentCached(*session, idOf(upstream_.url("/seg.ts"))));
    }
}

// A request's diagnostics are Debug lines and its failure a Warning: with the HLS lines at
// Warning the failure is still written, none of the diagnostics is.
TEST_F(HlsFaultTest, ServingDiagnosticsAreDebugAndFailuresWarnings) {
    // A permanent 404 on the segment gives every request a failure to log.
    ts::Behaviour missing;
    missing.fault = ts::Fault::FixedStatus;
    missing.status = 404;
    upstream_.setBody("/seg.ts", kFile, missing);
    auto session = open("/d.m3u8", "#EXTM3U\n#EXTINF:0,\nseg.ts\n#EXT-X-ENDLIST\n");
    ASSERT_FALSE(session->loadPlaylist());
    struct Case {
        quilm::foundation::LogLevel level;
        bool diagnostics;
    };
    // Warning runs first, then Debug; each pass captures only its own request's lines.
    for (const Case& c :
         {Case{quilm::foundation::LogLevel::Warning, false}, Case{quilm::foundation::LogLevel::Debug, true}}) {
        SCOPED_TRACE(c.diagnostics ? "debug" : "warning");
        // Sets the minimum level for the Hls component only, which governs both the diagnostic
        // lines and the failure line.
        quilm::foundation::setLogLevel(quilm::foundation::LogComponent::Hls, c.level);
        quilm::foundation::LogCapture log;
        EXPECT_EQ(ts::httpGet(resource(*session, idOf(upstream_.url("/seg.ts")))).status, 502);
        EXPECT_TRUE(log.contains("VideoStreamProxyHls serveBinary failed session=" + session->sessionId()));
        EXPECT_EQ(log.contains("[HlsProxyDiag] serveResource session=" + session->sessionId()), c.diagnostics);
        EXPECT_EQ(log.contains("[HlsProxyDiag] serveBinary session=" + session->sessionId()), c.diagnostics);
    }
    // Hls logging is left at Debug whatever level the loop ended on.
    quilm::foundation::setLogLevel(quilm::foundation::LogComponent::Hls, quilm::foundation::LogLevel::Debug);
}

// A cache file is served from memory only within the session's resource cap; a larger one is
// fetched again, within the cap, as if it were not cached.
TEST_F(HlsFaultTest, CacheFilesAreServedWithinTheResourceCap) {
    struct Case {
        const char* name;
        size_t cachedBytes;
        bool fromCache;
    };
    // The cap is 6000 bytes: a 3000-byte cache file is within it, a 7000-byte one is not, while
    // the 5000-byte upstream file fits the cap when fetched again.
    const Case cases[] = {
        {"within-cap", 3000, true},
        {"over-cap", 7000, false},
    };
    upstream_.setBody("/seg.ts", kFile);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A duration of 0 keeps the warm-up from downloading the segment itself.
        auto session = open("/cap.m3u8", "#EXTM3U\n#EXTINF:0,\nseg.ts\n#EXT-X-ENDLIST\n", "", 6000);
        ASSERT_FALSE(session->loadPlaylist());
        const std::string id = idOf(upstream_.url("/seg.ts"));
        // A different pattern seed from kFile, so the reply's body shows whether the cache file or
        // the upstream answered.
        const std::string cached = ts::patterned(c.cachedBytes, 29);
        // Writing the file straight into the session's cache directory makes the segment look
        // cached without any upstream fetch.
        fs::create_directories(sp::HlsProxySessionPeer::segmentCacheDir(*session));
        ts::writeFile(sp::HlsProxySessionPeer::segmentFilePath(*session, id), cached);
        // Cleared after the playlist load, so requests() holds only what the GET below caused.
        upstream_.clear();
        auto reply = ts::httpGet(resource(*session, id));
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.body == (c.fromCache ? cached : kFile)) << reply.body.size();
        EXPECT_EQ(upstream_.requests().empty(), c.fromCache);
        // In the over-cap case the refetched upstream body replaces the oversized cache file on
        // disk.
        EXPECT_TRUE(ts::readFile(sp::HlsProxySessionPeer::segmentFilePath(*session, id)) == (c.fromCache ? cached : kFile));
    }
}

TEST_F(HlsFaultTest, RedirectsAreFollowedAndRangesChecked) {
    ts::Behaviour redirect;
    redirect.fault = ts::Fault::Redirect;
    redirect.redirectTo = "/real.ts";
    // /seg.ts has no body of its own and redirects to /real.ts, which holds kFile.
    upstream_.setBody("/seg.ts", "", redirect);
    upstream_.setBody("/real.ts", kFile);
    // Durations of 0 keep the warm-up away: what reaches upstream is what the client asked.
    auto session = open("/r.m3u8", "#EXTM3U\n#EXTINF:0,\nseg.ts\n#EXT-X-ENDLIST\n");
    ASSERT_FALSE(session->loadPlaylist());
    std::string id = idOf(upstream_.url("/seg.ts"));
    // A valid client range on a resource that is not cached goes upstream as it was asked.
    upstream_.clear();
    auto part = ts::httpGet(resource(*session, id), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == kFile.substr(100, 100));
    EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/5000");
    // Every upstream request, the redirect and its target alike, carries the client's range
    // unchanged.
    for (const auto& r : upstream_.requests()) EXPECT_EQ(r.range, "bytes=100-199");
    // A Range that is not one single well-formed range is no range: the whole resource, cached.
    upstream_.clear();
    // Two ranges in one header are not one single range, so the request is handled as if it had no
    // Range header.
    auto whole = ts::httpGet(resource(*session, id), {{"Range", "bytes=0-1,5-6"}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == kFile);
    // No upstream request carries a Range, and the whole file fetched this way is then stored as
    // the cached segment.
    for (const auto& r : upstream_.requests()) EXPECT_FALSE(r.range) << *r.range;
    ASSERT_TRUE(sp::HlsProxySessionPeer::isSegmentCached(*session, id));
    // The cached whole file answers single ranges itself.
    struct Case {
        const char* range;
        int status;
        std::string contentRange;
        std::string body;
    } cases[] = {
        {"bytes=100-", 206, "bytes 100-4999/5000", kFile.substr(100)},
        {"bytes=-10", 206, "bytes 4990-4999/5000", kFile.substr(4990)},
        {"bytes=0-0", 206, "bytes 0-0/5000", kFile.substr(0, 1)},
        {"bytes=5000-", 416, "bytes */5000", ""},
    };
    upstream_.clear();
    for (const auto& c : cases) {
        auto r = ts::httpGet(resource(*session, id), {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
        EXPECT_TRUE(r.body == c.body) << c.range;
    }
    // All four answers came from the cache, with no request upstream.
    EXPECT_TRUE(upstream_.requests().empty());

    // An upstream 206 that does not say what it holds is not passed on.
    ts::Behaviour wrong;
    wrong.fault = ts::Fault::MissingContentRange;
    upstream_.setBody("/m.ts", kFile, wrong);
    // A second session over its own playlist; open records it too, so TearDown shuts it down.
    auto s2 = open("/m.m3u8", "#EXTM3U\n#EXTINF:0,\nm.ts\n#EXT-X-ENDLIST\n");
    ASSERT_FALSE(s2->loadPlaylist());
    EXPECT_EQ(ts::httpGet(resource(*s2, idOf(upstream_.url("/m.ts"))), {{"Range", "bytes=10-19"}}).status, 502);
}

TEST_F(HlsFaultTest, RangesPastTheEndAnswer416CachedOrNot) {
    // A whole segment and a byte-range segment of the same 5000-byte file, each asked for a range
    // past the file's end before and after it is in the cache.
    upstream_.setBody("/all.ts", kFile);
    upstream_.setBody("/seg.ts", kFile);
    upstream_.setBody("/seg2.ts", kFile);
    // Two separate whole segments so the closed-range case still starts uncached after the first
    // case's warm pass has cached seg.ts.
    auto session = open("/e.m3u8",
                        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:0,\nseg.ts\n#EXTINF:0,\nseg2.ts\n"
                        "#EXTINF:0,\n#EXT-X-BYTERANGE:1000@1000\nall.ts\n#EXT-X-ENDLIST\n");
    ASSERT_FALSE(session->loadPlaylist());
    struct Case {
        const char* name;
        std::string id;
        const char* range;
    } cases[] = {
        {"whole", idOf(upstream_.url("/seg.ts")), "bytes=5000-"},
        {"whole, closed", idOf(upstream_.url("/seg2.ts")), "bytes=7000-7999"},
        {"byte range", rangeId("/all.ts", 1000, 1000), "bytes=6000-"},
    };
    // Each case runs cold, then warm, checking that the 416 reply is the same with and without the
    // cache.
    for (const auto& c : cases) {
        for (bool warm : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (warm ? " cached" : " not cached"));
            if (warm) {
                // The warm pass first fetches the whole resource so the ranged request below is
                // answered from the cache.
                ASSERT_EQ(ts::httpGet(resource(*session, c.id)).status, 200);
            }
            // Guards the premise: the segment is cached exactly in the warm pass.
            ASSERT_EQ(sp::HlsProxySessionPeer::isSegmentCached(*session, c.id), warm);
            auto r = ts::httpGet(resource(*session, c.id), {{"Range", c.range}});
            EXPECT_EQ(r.status, 416);
            // Even the byte-range segment reports the upstream file's 5000-byte total, and its
            // range is in the file's offsets: 6000 lies past the end.
            EXPECT_EQ(r.header("Content-Range"), "bytes */5000");
            EXPECT_EQ(r.header("Content-Length"), "0");
            EXPECT_TRUE(r.body.empty());
        }
    }
}

TEST_F(HlsFaultTest, SegmentsThatDifferOnlyInTheirQueryAreEachTheirOwn) {
    // seg.ts?i=0 ... seg.ts?i=3: one path, four different bodies.
    std::vector<std::string> bodies;
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
    for (int i = 0; i < 4; ++i) {
        // Bodies of 3000, 3100, 3200 and 3300 bytes with different seeds, so a mixed-up segment
        // shows in size and content.
        bodies.push_back(ts::patterned(3000 + 100 * size_t(i), 20 + unsigned(i)));
        upstream_.setBody("/q/seg.ts?i=" + std::to_string(i), bodies.back());
        list += "#EXTINF:2,\nseg.ts?i=" + std::to_string(i) + "\n";
    }
    list += "#EXT-X-ENDLIST\n";
    auto session = open("/q/list.m3u8", list);
    // The playlist is fetched through the front without calling loadPlaylist first.
    auto playlist = ts::httpGet(front_.base(session->sessionId()) + "/media");
    ASSERT_EQ(playlist.status, 200);
    std::vector<std::string> urls;
    size_t pos = 0;
    // Collects the non-empty lines that do not start with '#' as segment URLs; the npos check
    // handles a last line with no line feed.
    while (pos < playlist.body.size()) {
        size_t nl = playlist.body.find('\n', pos);
        std::string line = playlist.body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line[0] != '#') urls.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    ASSERT_EQ(urls.size(), 4u) << playlist.body;
    // Each twice: fetched (or prefetched), then from the cache.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < urls.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i) + " round " + std::to_string(round));
            auto r = ts::httpGet(urls[i]);
            EXPECT_EQ(r.status, 200);
            EXPECT_TRUE(r.body == bodies[i]) << r.body.size() << " bytes";
        }
    }
}

TEST_F(HlsFaultTest, QueryOnlyReferencesAreTheirPlaylistsOwnPath) {
    // Some packagers name every segment by a query on the playlist's own path ("?seg=0"): each is
    // /hls/query.m3u8?seg=N upstream, and a segment although its path ends in .m3u8.
    ts::MediaOptions o;
    o.durationSec = 8;
    ts::HlsSet set = ts::hlsVodTs(o);
    std::string list;
    std::vector<std::string> sources;
    const std::string original = ts::readFile(set.dir + "/" + set.playlist);
    for (std::string_view piece : sp::splitPlaylistLines(original)) {
        std::string_view line = sp::testForm(piece);
        if (!line.empty() && line.front() != '#') {
            std::string query = "?seg=" + std::to_string(sources.size());
            sources.push_back(ts::readFile(set.dir + "/" + std::string(line)));
            upstream_.setBody("/hls/query.m3u8" + query, sources.back(), {});
            list += query + "\n";
        } else {
            list += std::string(line) + "\n";
        }
    }
    // The generated 8-second set is expected to hold four segments; the queries are numbered 0 to
    // 3 in playlist order.
    ASSERT_EQ(sources.size(), 4u) << list;
    auto session = open("/hls/query.m3u8", list);
    ASSERT_FALSE(session->loadPlaylist());
    auto playlist = ts::httpGet(front_.base(session->sessionId()) + "/media");
    ASSERT_EQ(playlist.status, 200);
    std::vector<std::string> urls;
    for (std::string_view piece : sp::splitPlaylistLines(playlist.body)) {
        std::string_view line = sp::testForm(piece);
        if (!line.empty() && line.front() != '#') urls.emplace_back(line);
    }
    ASSERT_EQ(urls.size(), 4u) << playlist.body;
    // Four different URLs, so the four queries were not folded into one resource.
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), 4u) << playlist.body;
    for (size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(urls[i].find(".m3u8"), std::string::npos) << urls[i];  // offered as a segment
        auto r = ts::httpGet(urls[i]);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == sources[i]) << r.body.size() << " bytes";
    }
    // Every upstream request went to the playlist's own path; only the queries told the segments
    // apart.
    for (const auto& r : upstream_.requests()) EXPECT_EQ(r.path, "/hls/query.m3u8") << r.target;
    // A player decodes the proxied list as it decodes the set itself.
    auto framemd5 = [](const std::string& input) {
        auto r = ts::runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", input, "-f", "framemd5", "-"}, 120s);
        EXPECT_EQ(r.exitCode, 0) << input << "\n" << r.err;
        return r.out;
    };
    // The decode of the set straight from disk is the reference the proxied list must match frame
    // for frame.
    std::string direct = framemd5(set.dir + "/" + set.playlist);
    EXPECT_FALSE(direct.empty());
    EXPECT_TRUE(framemd5(front_.base(session->sessionId()) + "/media") == direct);
}

TEST_F(HlsFaultTest, LocalFilesAreNeverFollowed) {
    std::string secretPath = cacheRoot_ + "/secret.ts";
    ts::writeFile(secretPath, "SECRET-CONTENT");
    auto session = open("/f.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"file://" + secretPath +
                                       "\"\n#EXTINF:2,\nfile://" + secretPath + "\n#EXTINF:2,\nftp://127.0.0.1/x.ts\n");
    ASSERT_FALSE(session->loadPlaylist());
    auto playlist = ts::httpGet(front_.base(session->sessionId()) + "/media");
    ASSERT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.body.find("file:"), std::string::npos) << playlist.body;  // rewritten like any URI
    // Every resource the session knows of must answer 502, with and without a Range, and never
    // carry the local file's content.
    for (const auto& [id, url] : sp::HlsProxySessionPeer::snapshot(*session).resourceMap) {
        for (const char* range : {"", "bytes=0-"}) {
            ts::HeaderList h;
            if (*range) h.emplace_back("Range", range);
            auto r = ts::httpGet(resource(*session, id), h);
            EXPECT_EQ(r.status, 502) << url;
            EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
        }
    }
}

TEST_F(HlsFaultTest, PlaylistRepliesAndRoutes) {
    upstream_.setBody("/seg1.ts", kFile);
    const std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:0,\nseg1.ts\n#EXT-X-ENDLIST\n";
    auto session = open("/p.m3u8", list);
    ASSERT_FALSE(session->loadPlaylist());
    const std::string base = front_.base(session->sessionId());
    // The rewritten playlist points its one segment at the front's resource URL and ends with one
    // extra line feed after the last tag.
    std::string expectedBody = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:0,\n" + base + "/r/" +
                               idOf(upstream_.url("/seg1.ts")) + ".ts\n#EXT-X-ENDLIST\n\n";
    // Without the session's own "/v/<id>/" in it, a path means the main playlist.
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(front_.port()) + "/elsewhere";
    // The session's own media path, the same path with a query, and a path on the front's port
    // outside "/v/<id>/" must each return the same main playlist.
    for (const std::string& path : {base + "/media", base + "/media?x=1", elsewhere}) {
        auto r = ts::httpGet(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("Content-Type"), "application/vnd.apple.mpegurl");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(expectedBody.size()));
        EXPECT_EQ(r.body, expectedBody) << path;
    }
    ts::HttpRequestOptions head;
    head.method = "HEAD";
    // HEAD of the playlist answers 200 without a Content-Length and without a body.
    auto h = ts::httpRequest(base + "/media", head);
    EXPECT_EQ(h.status, 200);
    EXPECT_FALSE(h.header("Content-Length"));
    EXPECT_TRUE(h.body.empty());
    // HEAD of a segment answers from what is known, without asking upstream.
    upstream_.clear();
    // HEAD of an uncached segment answers with its type and range support but no length, and must
    // not cause a fetch of /seg1.ts.
    auto hs = ts::httpRequest(base + "/r/" + idOf(upstream_.url("/seg1.ts")) + ".ts", head);
    EXPECT_EQ(hs.status, 200);
    EXPECT_EQ(hs.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(hs.header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(hs.header("Content-Length"));
    EXPECT_TRUE(upstream_.requestsFor("/seg1.ts").empty());

    // Unknown paths under the session, including a resource id of the right shape that the session
    // never wrote, answer a bare 404 with Connection close.
    for (const char* path : {"/other", "/", "/r/0123456789abcdef01234567.ts"}) {
        auto r = ts::httpGet(base + path);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found") << path;
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_EQ(r.header("Connection"), "close");
    }
    // After shutdown a segment request answers 503 and the playlist request 502.
    session->shutdown();
    EXPECT_EQ(ts::httpGet(base + "/r/" + idOf(upstream_.url("/seg1.ts")) + ".ts").statusLine,
              "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(ts::httpGet(base + "/media").status, 502);
}

TEST_F(HlsFaultTest, RenditionsAreServedAsPlaylists) {
    upstream_.setBody("/audio/en.m3u8", "#EXTM3U\n#EXTINF:2,\na1.ts\n#EXT-X-ENDLIST\n");
    upstream_.setBody("/v0.m3u8", "#EXTM3U\n#EXTINF:2,\nv1.ts\n#EXT-X-ENDLIST\n");
    // A master playlist whose only variant refers to an audio rendition group; loading it makes
    // the variant v0.m3u8 the active media playlist.
    auto session = open("/master.m3u8",
                        "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio/en.m3u8\"\n"
                        "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv0.m3u8\n");
    ASSERT_FALSE(session->loadPlaylist());
    EXPECT_EQ(sp::HlsProxySessionPeer::snapshot(*session).activeMediaPlaylistUrl, upstream_.url("/v0.m3u8"));
    auto master = ts::httpGet(front_.base(session->sessionId()) + "/media");
    std::string audio = front_.base(session->sessionId()) + "/r/" + idOf(upstream_.url("/audio/en.m3u8")) + ".m3u8";
    // The rendition's URI in the rewritten master points at a resource with the ".m3u8" extension.
    ASSERT_NE(master.body.find("URI=\"" + audio + "\""), std::string::npos) << master.body;
    // Even asked with a Range from byte 0, the rendition is answered as a whole playlist with
    // status 200, not 206.
    auto rendition = ts::httpGet(audio, {{"Range", "bytes=0-"}});
    EXPECT_EQ(rendition.status, 200);
    EXPECT_EQ(rendition.header("Content-Type"), "application/vnd.apple.mpegurl");
    // The rendition's own segment is resolved against the rendition's URL, giving /audio/a1.ts,
    // and rewritten to a resource URL.
    EXPECT_NE(rendition.body.find("/r/" + idOf(upstream_.url("/audio/a1.ts")) + ".ts"), std::string::npos) << rendition.body;
}

TEST_F(HlsFaultTest, LogsCarryNoSecrets) {
    upstream_.setBody("/s/seg1.ts", kFile);
    ts::Behaviour missing;
    missing.fault = ts::Fault::FixedStatus;
    missing.status = 404;
    upstream_.setBody("/s/seg2.ts", "", missing);
    quilm::foundation::LogCapture log;
    // The playlist URL carries a token query that its plain segment inherits, while the second
    // segment has a query of its own and fails with 404.
    auto session = open("/s/index.m3u8", "#EXTM3U\n#EXTINF:2,\nseg1.ts\n#EXTINF:2,\nseg2.ts?sig=SECRET3\n#EXT-X-ENDLIST\n",
                        "?token=SECRET1");
    ASSERT_FALSE(session->loadPlaylist());
    const std::string base = front_.base(session->sessionId());
    ts::httpGet(base + "/media");
    // A segment's id covers its query, the inherited one included.
    ts::httpGet(base + "/r/" + idOf(upstream_.url("/s/seg1.ts?token=SECRET1")) + ".ts", {{"Range", "bytes=0-"}});
    auto failed = ts::httpGet(base + "/r/" + idOf(upstream_.url("/s/seg2.ts?sig=SECRET3")) + ".ts");
    EXPECT_EQ(failed.status, 502);
    // The query does reach upstream: the segments inherit the playlist's signed query.
    bool inherited = false;
    for (const auto& r : upstream_.requestsFor("/s/seg1.ts")) inherited |= r.target == "/s/seg1.ts?token=SECRET1";
    EXPECT_TRUE(inherited);
    // A non-empty capture makes sure the line-by-line check below has lines to check.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_TRUE(log.contains("hasQuery=true"));
    // No captured line may contain any of the secret query values, even though the lines do record
    // that a query was present.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
