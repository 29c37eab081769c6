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
    return ts::cachedHlsSet("hls-audio-rendition", "master.m3u8", [](const std::string& dir) {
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
        for (auto& s : sessions_) s->shutdown();
    }

    std::string upstreamUrl(const ts::HlsSet& set) const {
        return nginx_->url("/" + fs::relative(set.dir, ts::mediaDir()).string() + "/" + set.playlist);
    }

    // A session of its own (and so a cache directory of its own) for each test and set.
    std::shared_ptr<sp::HlsProxySession> open(const ts::HlsSet& set, const std::string& tag = "") {
        std::string url = upstreamUrl(set);
        std::string id = quilm::foundation::sha256Hex(
            url + "|" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "|" + tag);
        sp::HlsProxySessionOptions options;
        options.sessionId = id;
        options.originUrl = url;
        options.port = front_.port();
        options.workerCount = 4;
        options.cacheRoot = *cacheRoot_;
        auto session = std::make_shared<sp::HlsProxySession>(std::move(options));
        front_.setSession(session);
        sessions_.push_back(session);
        auto error = session->loadPlaylist();
        EXPECT_FALSE(error) << (error ? error->message : "");
        return session;
    }

    std::string proxyUrl(const sp::HlsProxySession& s) const { return front_.base(s.sessionId()) + "/media"; }

    static std::string framemd5(const std::string& input) {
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
            if (name.rfind("seg_", 0) != 0 || name.size() != 28) continue;  // links and the local playlist
            std::string id = name.substr(4);
            auto it = snap.resourceMap.find(id);
            ASSERT_NE(it, snap.resourceMap.end()) << name;
            std::string path = it->second.substr(prefix.size());
            path = path.substr(0, path.find('?'));
            std::string source = ts::readFile(ts::mediaDir() + "/" + path);
            if (auto r = snap.resourceByteRange.find(id); r != snap.resourceByteRange.end())
                source = source.substr(static_cast<size_t>(r->second.offset), static_cast<size_t>(r->second.length));
            EXPECT_TRUE(ts::readFile(entry.path().string()) == source) << name << " " << path;
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }

    static std::string* cacheRoot_;
    static ts::NginxFixture* nginx_;
    quilm::hls_test::HlsTestFront front_;
    std::vector<std::shared_ptr<sp::HlsProxySession>> sessions_;
};

std::string* HlsPlayTest::cacheRoot_ = nullptr;
ts::NginxFixture* HlsPlayTest::nginx_ = nullptr;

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
        std::string direct = framemd5(upstreamUrl(c.set));
        EXPECT_TRUE(framemd5(proxyUrl(*session)) == direct);
        expectCacheMatchesSource(*session);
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
        auto first = open(set, "shared");
        ASSERT_TRUE(first->prepareSeek({0, 6, 6}, std::chrono::seconds(30)));
        ASSERT_TRUE(first->localPlaybackPath());  // which also brings the init section into the cache
        std::string direct = framemd5(upstreamUrl(set));
        first->shutdown();
        // Same source, same id: the byte-range segments are answered from files an earlier session
        // wrote, whose upstream size this session never learnt.
        auto later = open(set, "shared");
        ASSERT_EQ(later->sessionId(), first->sessionId());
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
    quilm::foundation::LogCapture log;
    EXPECT_TRUE(session->coldStartHead(sp::HlsProxySession::kHeadWait));
    EXPECT_TRUE(log.contains("[HlsProxyDiag] cold-start head ready session=" + session->sessionId() +
                             " blockAheadSec=12.0 prefetchAheadSec=18.0 timeline=3 warmedIds=[\""));
}

TEST_F(HlsPlayTest, LongPlaylistIsRewrittenWhole) {
    auto set = hlsLong();
    auto session = open(set);
    std::string upstream = ts::readFile(set.dir + "/" + set.playlist);
    size_t segments = 0;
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
        EXPECT_EQ(t.rfind(front_.base(session->sessionId()) + "/r/", 0), 0u) << t;
        ++rewritten;
    }
    EXPECT_EQ(rewritten, segments);
    auto snap = sp::HlsProxySessionPeer::snapshot(*session);
    EXPECT_EQ(snap.segmentTimeline.size(), segments);
    EXPECT_NEAR(snap.totalDurationSec, 250, 1);
    // A segment in the middle answers through its resource URL.
    auto middle = sp::HlsProxySessionPeer::segmentIdAtTime(*session, 125);
    ASSERT_TRUE(middle);
    auto seg = ts::httpGet(front_.base(session->sessionId()) + "/r/" + *middle + ".ts");
    EXPECT_EQ(seg.status, 200);
    EXPECT_EQ(seg.header("Content-Type"), "video/mp2t");
}

}  // namespace
