// HLS sets made by the ffmpeg CLI, served by nginx, played through the HLS session by ffmpeg and
// mpv. Frames decoded through the proxy must equal frames decoded direct; every cached file must
// hold exactly the upstream bytes it stands for; the local playlist must play from disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/foundation.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/video_stream_proxy_module.h"
#include "tests/hls/hls_test_front.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/hls_session_peer.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A master playlist whose audio is a rendition of its own (#EXT-X-MEDIA), beside one video variant.
ts::HlsSet hlsWithAudioRendition() {
    // The builder lambda writes the set into the directory it is given. A nonzero ffmpeg exit
    // becomes an exception carrying ffmpeg's stderr, so a failed build does not leave an empty set
    // behind.
    return ts::cachedHlsSet("hls-audio-rendition", "master.m3u8", [](const std::string& dir) {
        // The var_stream_map makes two variant streams: video and audio, both in group "aud". %v
        // in the segment and playlist names expands to their index, giving p0.m3u8 and p1.m3u8
        // under master.m3u8. At 25 fps with -g 25 there is a keyframe each second, so -t 6 with
        // -hls_time 2 yields segments of about 2 s. The bitexact flags keep the encoded bytes
        // reproducible between runs.
        auto r = ts::runCommand({"ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=320x240:rate=25",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:sample_rate=48000",
                                 "-t",
                                 "6",
                                 "-map",
                                 "0:v",
                                 "-map",
                                 "1:a",
                                 "-c:v",
                                 "libx264",
                                 "-g",
                                 "25",
                                 "-c:a",
                                 "aac",
                                 "-fflags",
                                 "+bitexact",
                                 "-flags:v",
                                 "+bitexact",
                                 "-flags:a",
                                 "+bitexact",
                                 "-f",
                                 "hls",
                                 "-hls_time",
                                 "2",
                                 "-hls_playlist_type",
                                 "vod",
                                 "-var_stream_map",
                                 "v:0,agroup:aud a:0,agroup:aud",
                                 "-master_pl_name",
                                 "master.m3u8",
                                 "-hls_segment_filename",
                                 dir + "/s%v_%03d.ts",
                                 dir + "/p%v.m3u8"},
                                120s);
        if (r.exitCode != 0) throw std::runtime_error("ffmpeg: " + r.err);
    });
}

// Thousands of short segments: the rewrite and timeline of a long list.
ts::HlsSet hlsLong() {
    return ts::cachedHlsSet("hls-long", "index.m3u8", [](const std::string& dir) {
        // With -g 1 every frame is a keyframe, and at 10 fps each frame lasts 0.1 s, so -hls_time
        // 0.1 can cut at every frame. 250 s gives about 2500 segments, which is what the
        // ASSERT_GT(segments, 2000u) further down relies on.
        auto r = ts::runCommand({"ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc=size=64x48:rate=10",
                                 "-t",
                                 "250",
                                 "-c:v",
                                 "libx264",
                                 "-g",
                                 "1",
                                 "-fflags",
                                 "+bitexact",
                                 "-flags:v",
                                 "+bitexact",
                                 "-f",
                                 "hls",
                                 "-hls_time",
                                 "0.1",
                                 "-hls_playlist_type",
                                 "vod",
                                 "-hls_segment_filename",
                                 dir + "/s%05d.ts",
                                 dir + "/index.m3u8"},
                                300s);
        if (r.exitCode != 0) throw std::runtime_error("ffmpeg: " + r.err);
    });
}

// The cache root and the nginx fixture are static and built once for the whole suite. Every test
// shares them, while each test owns its own front and sessions.
class HlsPlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cacheRoot_ = new std::string(ts::makeTempDir("hls-cache"));
        nginx_ = new ts::NginxFixture(ts::mediaDir());
    }
    static void TearDownTestSuite() {
        delete nginx_;
        nginx_ = nullptr;
    }
    void TearDown() override {
        // sessions_ holds every session made through open or openUrl, including ones a test has
        // already shut down itself.
        for (auto& s : sessions_) s->shutdown();
    }

    std::string upstreamUrl(const ts::HlsSet& set) const {
        // The set's directory is made relative to the media directory that nginx serves. For a set
        // in <mediaDir>/x with playlist index.m3u8, this asks nginx for /x/index.m3u8.
        return nginx_->url("/" + fs::relative(set.dir, ts::mediaDir()).string() + "/" + set.playlist);
    }

    // A session of its own (and so a cache directory of its own) for each test and set.
    std::shared_ptr<sp::HlsProxySession> open(const ts::HlsSet& set, const std::string& tag = "") {
        return openUrl(upstreamUrl(set), tag);
    }
    std::shared_ptr<sp::HlsProxySession> openUrl(const std::string& url, const std::string& tag = "") {
        // The id hashes the URL, the running test's name and the tag. The same URL in one test
        // therefore gets a fresh id only when the tag differs. The mpv test passes the case name
        // because two of its cases use the same set. LaterSessionPlaysFromTheCacheAlone passes one
        // tag twice so that both sessions get the same id.
        std::string id = quilm::foundation::sha256Hex(
            url + "|" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "|" + tag);
        sp::HlsProxySessionOptions options;
        options.sessionId = id;
        options.originUrl = url;
        options.port = front_.port();
        options.concurrentWorkers = 4;
        options.cacheRoot = *cacheRoot_;
        auto session = std::make_shared<sp::HlsProxySession>(std::move(options));
        // The front is pointed at the newest session. Proxy URLs are then built from that
        // session's id through front_.base.
        front_.setSession(session);
        sessions_.push_back(session);
        // EXPECT rather than ASSERT, so a load error is reported and the session is still returned
        // to the caller.
        auto error = session->loadPlaylist();
        EXPECT_FALSE(error) << (error ? error->message : "");
        return session;
    }

    std::string proxyUrl(const sp::HlsProxySession& s) const { return front_.base(s.sessionId()) + "/media"; }

    static std::string framemd5(const std::string& input) {
        // framemd5 prints one line per decoded frame of every stream with its hash. Comparing two
        // whole outputs compares every frame, in order.
        auto r = ts::runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", input, "-f", "framemd5", "-"}, 180s);
        EXPECT_EQ(r.exitCode, 0) << input << "\n" << r.err;
        EXPECT_FALSE(r.out.empty());
        return r.out;
    }

    // Every cache file holds exactly the upstream bytes of its resource (its range when it has one).
    void expectCacheMatchesSource(const sp::HlsProxySession& session) {
        auto snap = sp::HlsProxySessionPeer::snapshot(session);
        std::string prefix = nginx_->baseUrl() + "/";
        int checked = 0;
        for (const auto& entry : fs::directory_iterator(sp::HlsProxySessionPeer::segmentCacheDir(session))) {
            std::string name = entry.path().filename().string();
            // Only names of "seg_" followed by exactly 24 characters (28 in all) are taken as
            // cache files. The 24 characters after the prefix are the resource id looked up below.
            if (name.rfind("seg_", 0) != 0 || name.size() != 28) continue;  // links and the local playlist
            std::string id = name.substr(4);
            auto it = snap.resourceMap.find(id);
            ASSERT_NE(it, snap.resourceMap.end()) << name;
            // Resource URLs are nginx URLs, so stripping the base URL and then the query leaves a
            // path relative to the media directory. For example, <base>/x/s0.ts?a=1 becomes
            // x/s0.ts.
            std::string path = it->second.substr(prefix.size());
            path = path.substr(0, path.find('?'));
            std::string source = ts::readFile(ts::mediaDir() + "/" + path);
            // A byte-range resource, as in single-file sets, must equal only its slice of the
            // file: offset up to offset + length.
            if (auto r = snap.resourceByteRange.find(id); r != snap.resourceByteRange.end())
                source = source.substr(static_cast<size_t>(r->second.offset), static_cast<size_t>(r->second.length));
            EXPECT_TRUE(ts::readFile(entry.path().string()) == source) << name << " " << path;
            ++checked;
        }
        // Without this check, a cache directory with no segment files would pass silently.
        EXPECT_GT(checked, 0);
    }

    static std::string* cacheRoot_;
    static ts::NginxFixture* nginx_;
    quilm::hls_test::HlsTestFront front_;
    std::vector<std::shared_ptr<sp::HlsProxySession>> sessions_;
};

std::string* HlsPlayTest::cacheRoot_ = nullptr;
ts::NginxFixture* HlsPlayTest::nginx_ = nullptr;

// Each set has its own URL, so every case gets its own session id and cache directory.
TEST_F(HlsPlayTest, EverySetDecodesLikeDirect) {
    ts::MediaOptions o;
    o.durationSec = 6;
    struct Case {
        const char* name;
        ts::HlsSet set;
    } cases[] = {
        {"ts", ts::hlsVodTs(o)},
        {"master", ts::hlsMaster(o)},
        {"audio-rendition", hlsWithAudioRendition()},
        {"fmp4", ts::hlsFmp4(o)},
        {"single-ts", ts::hlsSingleFile(o, false)},
        {"single-fmp4", ts::hlsSingleFile(o, true)},
        {"aes128", ts::hlsAes128(o)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = open(c.set);
        // The reference decode reads the set straight from nginx, with no proxy in between.
        std::string direct = framemd5(upstreamUrl(c.set));
        EXPECT_TRUE(framemd5(proxyUrl(*session)) == direct);
        expectCacheMatchesSource(*session);
        // The stats must show the playlist indexed and bytes downloaded after the proxy playback.
        auto stats = sp::hlsStatsValue(session->hlsStats());
        EXPECT_TRUE(stats["available"].asBool());
        EXPECT_GT(stats["indexedSegmentCount"].asInt(), 0);
        EXPECT_GT(stats["downloadedBytesTotal"].asInt(), 0);
    }
}

TEST_F(HlsPlayTest, LocalPlaylistPlaysFromDisk) {
    ts::MediaOptions o;
    o.durationSec = 6;
    struct Case {
        const char* name;
        ts::HlsSet set;
    } cases[] = {
        {"ts", ts::hlsVodTs(o)},
        {"fmp4", ts::hlsFmp4(o)},
        {"single-fmp4", ts::hlsSingleFile(o, true)},
        {"aes128", ts::hlsAes128(o)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = open(c.set);
        double total = sp::HlsProxySessionPeer::snapshot(*session).totalDurationSec;
        ASSERT_GT(total, 5);
        // Wait until every segment is on disk; the local playlist then covers the whole list.
        ASSERT_TRUE(session->prepareSeek({0, total, total}, std::chrono::seconds(30)));
        auto path = session->localPlaybackPath();
        ASSERT_TRUE(path);
        EXPECT_TRUE(sp::hlsStatsValue(session->hlsStats())["localPlaybackReady"].asBool());
        // The local playlist is decoded from its disk path, and its frames must match a direct
        // decode of the upstream set.
        EXPECT_TRUE(framemd5(*path) == framemd5(upstreamUrl(c.set)));
        expectCacheMatchesSource(*session);
    }
}

TEST_F(HlsPlayTest, LaterSessionPlaysFromTheCacheAlone) {
    ts::MediaOptions o;
    o.durationSec = 6;
    for (bool fmp4 : {false, true}) {
        SCOPED_TRACE(fmp4 ? "single-fmp4" : "single-ts");
        ts::HlsSet set = ts::hlsSingleFile(o, fmp4);
        // Both sessions of one iteration use the tag "shared" in the same test, so they hash to
        // the same id. The two iterations differ by URL, so the ts and fMP4 runs keep separate
        // ids.
        auto first = open(set, "shared");
        ASSERT_TRUE(first->prepareSeek({0, 6, 6}, std::chrono::seconds(30)));
        ASSERT_TRUE(first->localPlaybackPath());  // which also brings the init section into the cache
        std::string direct = framemd5(upstreamUrl(set));
        first->shutdown();
        // Same source, same id: the byte-range segments are answered from files an earlier session
        // wrote, whose upstream size this session never learnt.
        auto later = open(set, "shared");
        ASSERT_EQ(later->sessionId(), first->sessionId());
        // Only the part of the access log written after this point is searched. Any request for
        // the media file during the later playback would mean the cache was not used.
        std::string before = nginx_->accessLog();
        EXPECT_TRUE(framemd5(proxyUrl(*later)) == direct);
        std::string after = nginx_->accessLog().substr(before.size());
        std::string media = fmp4 ? "media.mp4" : "media.ts";
        EXPECT_EQ(after.find(media), std::string::npos) << after;
    }
}

TEST_F(HlsPlayTest, MpvPlaysToTheEndAndFromASeekPoint) {
    ts::MediaOptions o;
    o.durationSec = 6;
    struct Case {
        const char* name;
        ts::HlsSet set;
        const char* start;
    } cases[] = {
        {"ts", ts::hlsVodTs(o), "0"},
        {"ts-seek", ts::hlsVodTs(o), "3.5"},
        {"single-ts-seek", ts::hlsSingleFile(o, false), "4"},
        {"single-fmp4", ts::hlsSingleFile(o, true), "0"},
        // (fMP4 sets are played from the start only: this mpv fails a start position in them even
        // when it reads the set straight from disk.)
        {"fmp4", ts::hlsFmp4(o), "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = open(c.set, c.name);
        // No video or audio output, and untimed playback so mpv decodes as fast as it can. Success
        // is a zero exit code together with mpv's "(End of file)" line.
        auto r = ts::runCommand({"mpv", "--no-config", "--vo=null", "--ao=null", "--ao-null-untimed", "--untimed",
                                 std::string("--start=") + c.start, proxyUrl(*session)},
                                120s);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("(End of file)"), std::string::npos) << r.out << r.err;
    }
}

TEST_F(HlsPlayTest, ColdStartWaitsForTheHead) {
    ts::MediaOptions o;
    o.durationSec = 6;
    auto session = open(ts::hlsVodTs(o));
    // The capture must exist before coldStartHead runs for the diagnostic line to be caught.
    quilm::foundation::LogCapture log;
    EXPECT_TRUE(session->coldStartHead(sp::HlsSessionTimings{}.headWait));
    // The whole message up to the opening of the warmedIds list must match, including both ahead
    // figures and the timeline count.
    EXPECT_TRUE(log.contains("[HlsProxyDiag] cold-start head ready session=" + session->sessionId() +
                             " blockAheadSec=12.0 prefetchAheadSec=18.0 timeline=3 warmedIds=[\""));
}

TEST_F(HlsPlayTest, LongPlaylistIsRewrittenWhole) {
    auto set = hlsLong();
    auto session = open(set);
    std::string upstream = ts::readFile(set.dir + "/" + set.playlist);
    size_t segments = 0;
    // Lines that are non-empty after testForm and do not start with '#' are URI lines, one per
    // segment.
    for (std::string_view line : sp::splitPlaylistLines(upstream)) {
        auto t = sp::testForm(line);
        if (!t.empty() && t.front() != '#') ++segments;
    }
    ASSERT_GT(segments, 2000u);
    auto reply = ts::httpGet(proxyUrl(*session));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/vnd.apple.mpegurl");
    size_t rewritten = 0;
    for (std::string_view line : sp::splitPlaylistLines(reply.body)) {
        auto t = sp::testForm(line);
        if (t.empty() || t.front() == '#') continue;
        // Every URI line of the rewritten playlist must point back into this session under /r/.
        EXPECT_EQ(t.rfind(front_.base(session->sessionId()) + "/r/", 0), 0u) << t;
        ++rewritten;
    }
    EXPECT_EQ(rewritten, segments);
    auto snap = sp::HlsProxySessionPeer::snapshot(*session);
    // The timeline has one entry per upstream segment. The 1 s tolerance on the 250 s total allows
    // for rounding in the #EXTINF durations.
    EXPECT_EQ(snap.segmentTimeline.size(), segments);
    EXPECT_NEAR(snap.totalDurationSec, 250, 1);
    // A segment in the middle answers through its resource URL.
    auto middle = sp::HlsProxySessionPeer::segmentIdAtTime(*session, 125);
    ASSERT_TRUE(middle);
    auto seg = ts::httpGet(front_.base(session->sessionId()) + "/r/" + *middle + ".ts");
    EXPECT_EQ(seg.status, 200);
    EXPECT_EQ(seg.header("Content-Type"), "video/mp2t");
}

// The segments of a set in order, each with its #EXTINF line.
struct SetSegment {
    std::string extinf;
    std::string bytes;
};
// Each URI line is paired with the last #EXTINF seen before it, and is read as a file name
// relative to the set's directory.
std::vector<SetSegment> segmentsOf(const ts::HlsSet& set) {
    std::vector<SetSegment> out;
    std::string extinf;
    const std::string text = ts::readFile(set.dir + "/" + set.playlist);
    for (std::string_view line : sp::splitPlaylistLines(text)) {
        std::string t(sp::testForm(line));
        // The #EXTINF line is remembered here; the continue below then skips it like any other
        // tag.
        if (t.rfind("#EXTINF:", 0) == 0) extinf = t;
        if (t.empty() || t.front() == '#') continue;
        out.push_back({extinf, ts::readFile(set.dir + "/" + t)});
    }
    return out;
}

// One reference of a hand-written playlist: its line and the bytes it names.
struct Reference {
    std::string line;
    std::string bytes;
};

// The resources a rewritten playlist names, in order (URI attributes of keys and maps, and URI
// lines), as the player would fetch them.
std::vector<std::string> referencesOf(const std::string& rewritten) {
    std::vector<std::string> out;
    for (std::string_view line : sp::splitPlaylistLines(rewritten)) {
        std::string t(sp::testForm(line));
        if (t.empty()) continue;
        if (t.front() != '#') {
            out.push_back(t);
        } else if (size_t at = t.find("URI=\""); at != std::string::npos) {
            size_t end = t.find('"', at + 5);
            out.push_back(t.substr(at + 5, end - at - 5));
        }
    }
    return out;
}

// Origins that name their resources in legal but less common ways. Each resource through the
// proxy must be its own reference's bytes, and the players must decode what they decode direct.
TEST_F(HlsPlayTest, EveryReferenceIsServedWithItsOwnBytes) {
    ts::MediaOptions o;
    o.durationSec = 10;
    // The mixed playlist uses segments 0 to 9, so at least ten are needed (checked just below).
    const std::vector<SetSegment> plain = segmentsOf(ts::hlsVodTs(o, 1));
    const ts::HlsSet aesSet = ts::hlsAes128(o);
    const std::vector<SetSegment> aes = segmentsOf(aesSet);
    ASSERT_GE(plain.size(), 10u);
    // Both servers serve the same path /o/seg.ts with different bodies. Reference 0 and reference
    // 1 can only get their own bytes if host and port stay part of a resource's identity.
    ts::FaultUpstream a, b;  // one path on two ports, two bodies
    const std::string header = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    // Serves the references at path (relative ones against a playlist at path + "?tok=1").
    auto playlist = [&](const std::string& dir, const std::string& head, const std::vector<SetSegment>& segs,
                        const std::vector<Reference>& refs) {
        // Reference i is written under segment i's #EXTINF line, so segs must hold at least
        // refs.size() entries. The playlist always lives on server a.
        std::string text = header + head;
        for (size_t i = 0; i < refs.size(); ++i) text += segs[i].extinf + "\n" + refs[i].line + "\n";
        text += "#EXT-X-ENDLIST\n";
        a.setBody(dir + "/play.m3u8?tok=1", text);
        return a.url(dir + "/play.m3u8?tok=1");
    };
    // An absolute reference: the playlist line is the full URL on the chosen server.
    auto at = [](ts::FaultUpstream& u, const std::string& path, const std::string& bytes) {
        u.setBody(path, bytes);
        return Reference{u.url(path), bytes};
    };
    // A relative reference: line is written into the playlist, and path is where the body is
    // stored. The two differ for "s.ts#frag", whose fragment is not part of the request.
    auto relative = [&](const std::string& dir, const std::string& line, const std::string& path, const std::string& bytes) {
        a.setBody(dir + "/" + path, bytes);
        return Reference{line, bytes};
    };

    std::vector<Reference> mixed = {
        at(a, "/o/seg.ts", plain[0].bytes),
        at(b, "/o/seg.ts", plain[1].bytes),
        relative("/o", "a%2Fb.ts", "a%2Fb.ts", plain[2].bytes),
        relative("/o", "a/b.ts", "a/b.ts", plain[3].bytes),
        relative("/o", "s.ts#frag", "s.ts", plain[4].bytes),
    };
    // Five references share the path q.ts and differ only in the query (i=0 to 4), each with its
    // own segment. The query has to be kept for every one of them to get its own bytes.
    for (int i = 0; i < 5; ++i) {
        std::string q = "q.ts?i=" + std::to_string(i);
        mixed.push_back(relative("/o", q, q, plain[5 + static_cast<size_t>(i)].bytes));
    }

    const std::string key = ts::hlsAesKey();
    auto keyLine = [](const std::string& uri) {
        return "#EXT-X-KEY:METHOD=AES-128,URI=\"" + uri + "\",IV=0x0f0e0d0c0b0a09080706050403020100\n";
    };
    std::vector<Reference> encrypted;
    for (size_t i = 0; i < aes.size(); ++i) {
        std::string name = "seg" + std::to_string(i) + ".ts";
        encrypted.push_back(Reference{name, aes[i].bytes});
    }
    // The encrypted segments are served under both /k/ and /d/, so the two key cases differ only
    // in how the key is named.
    for (const auto& r : encrypted) a.setBody("/k/" + r.line, r.bytes);
    for (const auto& r : encrypted) a.setBody("/d/" + r.line, r.bytes);
    // The key URI "?key=1" resolves against /k/play.m3u8?tok=1 by replacing only the query, which
    // lands on /k/play.m3u8?key=1.
    a.setBody("/k/play.m3u8?key=1", key);
    const std::string queryKey = keyLine("?key=1");
    // An inline key. It must reach the player through the proxy, yet never be requested from an
    // origin (checked at the end).
    const std::string dataKey = keyLine("data:text/plain;base64," + quilm::foundation::base64Encode(key));

    // The key tag comes before every segment line, so the key is the first reference. Its line is
    // empty because only the bytes are compared.
    std::vector<Reference> keyed = {{"", key}};
    keyed.insert(keyed.end(), encrypted.begin(), encrypted.end());
    // (This ffmpeg refuses a key in a data: URI when it reads the playlist itself: the keyed
    // playlists are decoded direct with the key as a file beside them.)
    struct Case {
        const char* name;
        std::string url;
        std::string direct;
        std::vector<Reference> refs;  // in the order the rewritten playlist names them
    } cases[] = {
        {"mixed", playlist("/o", "", plain, mixed), "", mixed},
        {"key-by-query", playlist("/k", queryKey, aes, encrypted), upstreamUrl(aesSet), keyed},
        {"key-as-data", playlist("/d", dataKey, aes, encrypted), upstreamUrl(aesSet), keyed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = openUrl(c.url, c.name);
        std::string direct = framemd5(c.direct.empty() ? c.url : c.direct);
        EXPECT_TRUE(framemd5(proxyUrl(*session)) == direct);
        auto reply = ts::httpGet(proxyUrl(*session));
        ASSERT_EQ(reply.status, 200);
        std::vector<std::string> named = referencesOf(reply.body);
        ASSERT_EQ(named.size(), c.refs.size()) << reply.body;
        for (size_t i = 0; i < named.size(); ++i) {
            auto got = ts::httpGet(named[i]);
            EXPECT_EQ(got.status, 200) << named[i];
            // References are compared by position, so both the order and the bytes of each
            // rewritten reference must match the case's list.
            EXPECT_EQ(ts::sha256Hex(got.body), ts::sha256Hex(c.refs[i].bytes)) << i << " " << named[i];
        }
    }
    // Nothing asked an origin for a data: URI, and no request carried a fragment.
    for (const auto& r : a.requests()) {
        EXPECT_EQ(r.target.find("data:"), std::string::npos) << r.target;
        EXPECT_EQ(r.target.find('#'), std::string::npos) << r.target;
    }
}

}  // namespace
