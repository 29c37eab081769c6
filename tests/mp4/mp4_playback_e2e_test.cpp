// The warm-up, the index it builds and the playback operations through the engine, against nginx
// on loopback and with the proxy on port 17654 in the test's own network namespace: after the
// warm-up the session has the index its file allows, a prepared seek lands on the key packet
// ffprobe names, the bytes cached there are the source's, and mpv plays from the seek point.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/foundation/foundation.h"
#include "stream_proxy/engine/proxy_urls.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/mp4/mp4_media.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/progressive_session_peer.h"
#include "tests/support/proxy_engine_peer.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace quilm::mp4_test {
namespace {

namespace sp = stream_proxy;
namespace ts = test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Source {
    const char* name;
    std::string path;
    bool indexFirst;
    bool indexed;
};

// Served under a name ending in ".mp4", which is what makes the session an MP4 session.
std::string servedAsMp4(const std::string& path) {
    std::string target = ts::mediaDir() + "/" + fs::path(path).stem().string() + "-served.mp4";
    if (!fs::exists(target)) fs::copy_file(path, target, fs::copy_options::overwrite_existing);
    return target;
}

class Mp4PlaybackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::string cache = ts::makeTempDir("mp4-playback-cache");
        ::setenv("QUILM_CACHES_DIR", cache.c_str(), 1);
        sources_ = new std::vector<Source>{
            {"index first", ts::mp4IndexFirst(), true, true},
            {"index last", ts::mp4IndexLast(), false, true},
            {"B-frames, index last", mp4WithBFrames(Layout::IndexLast), false, true},
            {"index over 1 MiB, first", mp4LargeIndex(Layout::IndexFirst), true, true},
            {"index over 1 MiB, last", mp4LargeIndex(Layout::IndexLast), false, true},
            {"audio only", servedAsMp4(m4aAudioOnly()), false, true},
            {"fragmented", ts::fragmentedMp4(), true, false},
        };
        nginx_ = new ts::NginxFixture(ts::mediaDir());
        engine_ = new std::shared_ptr<sp::VideoStreamProxyEngine>(std::make_shared<sp::VideoStreamProxyEngine>());
    }
    static void TearDownTestSuite() {
        (*engine_)->stop();
        delete engine_;
        delete nginx_;
        delete sources_;
    }

    static std::string create(const std::string& path, double initialSec = 0, double durationSec = 0) {
        auto result = (*engine_)->createSession(nginx_->url("/" + fs::path(path).filename().string()), {},
                                                {.initialPlaybackSec = initialSec, .durationSec = durationSec});
        EXPECT_TRUE(result.ok()) << (result ? "" : result.error().message);
        return result.valueOr("");
    }
    static std::shared_ptr<sp::ProxySession> sessionOf(const std::string& proxyUrl) {
        return sp::VideoStreamProxyEnginePeer::source<sp::ProxySession>(**engine_, proxyUrl);
    }
    static int64_t anchor(sp::ProxySession& s) { return s.anchor().byte(); }
    // The offset ffprobe's packets give for t seconds on the track the index maps with.
    static long long oracleAt(const std::string& path, const sp::Mp4Parser& parser, double t) {
        size_t index = 0;
        for (size_t i = 0; i < parser.tracks.size(); ++i)
            if (!parser.tracks[i]->stss.empty()) {
                index = i;
                break;
            }
        const auto& track = *parser.tracks[index];
        StreamPackets packets = probePackets(path, int(index));
        return oracleOffset(packets, (long long)(double(track.timeScale) * t),
                            track.stss.empty() ? track.fixedSampleSize : 0, track.stts.size() >= 2 ? track.stts[1] : 0);
    }
    static void expectCachedBytesMatch(sp::ProxySession& s, const std::string& source, int64_t at) {
        int64_t chunk = at / s.chunkSize();
        ASSERT_TRUE(s.isChunkReady(chunk));
        int64_t from = s.chunkStart(chunk);
        auto cached = s.cacheFile().read(from, size_t(s.chunkEnd(chunk) - from + 1));
        ASSERT_TRUE(cached);
        EXPECT_TRUE(*cached == source.substr(size_t(from), cached->size()));
    }

    static std::vector<Source>* sources_;
    static ts::NginxFixture* nginx_;
    static std::shared_ptr<sp::VideoStreamProxyEngine>* engine_;
};

std::vector<Source>* Mp4PlaybackTest::sources_ = nullptr;
ts::NginxFixture* Mp4PlaybackTest::nginx_ = nullptr;
std::shared_ptr<sp::VideoStreamProxyEngine>* Mp4PlaybackTest::engine_ = nullptr;

TEST_F(Mp4PlaybackTest, WarmUpIndexAndPreparedSeekLandOnTheKeyPacket) {
    for (const auto& src : *sources_) {
        SCOPED_TRACE(src.name);
        const std::string url = create(src.path);
        auto session = sessionOf(url);
        ASSERT_TRUE(session);
        const std::string source = ts::readFile(src.path);
        EXPECT_EQ(session->mp4Index().fastStart(), src.indexFirst);
        EXPECT_EQ(session->mp4Index().mdatStartByte() >= 0, !src.indexFirst);
        auto parser = session->currentMp4Parser();
        EXPECT_EQ(parser != nullptr, src.indexed);

        const double d = probeDurationSec(src.path);
        EXPECT_TRUE((*engine_)->prepareSeek(url, {0.7, 4, d}, std::chrono::seconds(10)));
        int64_t at = anchor(*session);
        if (parser) {
            EXPECT_EQ(at, oracleAt(src.path, *parser, 0.7 * d));
        } else {
            EXPECT_EQ(at, session->estimateByteForPosition(session->contentLength(), "video/mp4", 0.7));
        }
        expectCachedBytesMatch(*session, source, at);

        EXPECT_TRUE((*engine_)->pumpPlaybackAt(url, {0.3, 4, d}, true));
        expectCachedBytesMatch(*session, source, anchor(*session));

        auto mpv = ts::runCommand({"mpv", "--no-config", "--vo=null", "--ao=null", "--ytdl=no", "--untimed",
                                   "--msg-level=all=info", "--start=70%", "--length=2", url},
                                  120s);
        EXPECT_EQ(0, mpv.exitCode) << mpv.out << mpv.err;
        EXPECT_NE(std::string::npos, (mpv.out + mpv.err).find("(End of file)")) << mpv.out << mpv.err;
        (*engine_)->destroySession(url);
    }
}

// A resuming index-last session fetches the tail, builds the index and moves the anchor to the
// key frame of the resume time.
TEST_F(Mp4PlaybackTest, ResumeMovesTheAnchorToTheResumeKeyFrame) {
    const std::string path = mp4WithBFrames(Layout::IndexLast);
    const double d = probeDurationSec(path);
    const std::string url = create(path, 6.5, d);
    auto session = sessionOf(url);
    ASSERT_TRUE(session);
    auto parser = session->currentMp4Parser();
    ASSERT_TRUE(parser);
    const long long expected = oracleAt(path, *parser, 6.5);
    for (int i = 0; i < 500 && anchor(*session) != expected; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(anchor(*session), expected);
    expectCachedBytesMatch(*session, ts::readFile(path), expected);
    (*engine_)->destroySession(url);
}

// Sources that are not MP4 download in the background after their warm-up, to the last byte.
TEST_F(Mp4PlaybackTest, OtherContainersDownloadInTheBackground) {
    struct Case {
        const char* name;
        std::string path;
        double initialSec;
        bool matroska;
    } cases[] = {
        {"PCM in QuickTime (generic)", movPcm(), 0, false},
        {"Matroska", ts::matroska(), 0, true},
        {"Matroska resuming at 6 s", ts::matroska(), 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = create(c.path, c.initialSec, c.initialSec > 0 ? 10 : 0);
        auto session = sessionOf(url);
        ASSERT_TRUE(session);
        EXPECT_FALSE(session->currentMp4Parser());
        const int64_t last = (session->contentLength() - 1) / session->chunkSize();
        // Matroska warms its head and tail (and a resume block) before the URL is handed out.
        if (c.matroska) {
            EXPECT_TRUE(session->isChunkReady(0) && session->isChunkReady(last));
            int64_t resume = session->estimateByteForPosition(session->contentLength(), "video/x-matroska",
                                                              c.initialSec / 10);
            EXPECT_TRUE(session->isChunkReady(resume / session->chunkSize()));
        }
        auto started = [&] { return session->downloads().fullDownloadStarted(); };
        bool all = false;
        for (int i = 0; i < 3000 && !all; ++i) {
            all = started();
            for (int64_t k = 0; k <= last && all; ++k) all = session->isChunkReady(k);
            if (!all) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(all);
        auto cached = session->cacheFile().read(0, size_t(session->contentLength()));
        ASSERT_TRUE(cached);
        EXPECT_EQ(ts::sha256Hex(*cached), ts::sha256HexOfFile(c.path));
        EXPECT_TRUE((*engine_)->prepareSeek(url, {0.5, 4, 10}, std::chrono::seconds(10)));
        auto mpv = ts::runCommand({"mpv", "--no-config", "--vo=null", "--ao=null", "--ytdl=no", "--untimed",
                                   "--msg-level=all=info", "--start=50%", "--length=2", url},
                                  120s);
        EXPECT_NE(std::string::npos, (mpv.out + mpv.err).find("(End of file)")) << mpv.out << mpv.err;
        (*engine_)->destroySession(url);
    }
}

// The layout probe takes no more than the 64 KiB it asks for, even from a server that ignores the
// range: a moov box beyond them is not seen.
TEST(Mp4LayoutProbe, ReadsAtMostWhatItAskedFor) {
    static std::string cache = ts::makeTempDir("mp4-probe-cache");
    ::setenv("QUILM_CACHES_DIR", cache.c_str(), 1);
    ts::FaultUpstream up;
    std::string file = ts::readFile(mp4WithBFrames(Layout::IndexFirst));
    // ftyp, a free box reaching past the first 64 KiB, then the rest of the file.
    uint32_t ftypSize = (uint8_t(file[0]) << 24) | (uint8_t(file[1]) << 16) | (uint8_t(file[2]) << 8) | uint8_t(file[3]);
    std::string freeBox(100000, '\0');
    freeBox[0] = char(100000 >> 24);
    freeBox[1] = char((100000 >> 16) & 0xff);
    freeBox[2] = char((100000 >> 8) & 0xff);
    freeBox[3] = char(100000 & 0xff);
    freeBox.replace(4, 4, "free");
    std::string body = file.substr(0, ftypSize) + freeBox + file.substr(ftypSize);
    up.setBody("/v.mp4", body);

    auto session = sp::ProxySession::create(sp::ProxySessionPeer::options("probe-bound", up.url("/v.mp4"), 2, 524288));
    ASSERT_FALSE(session->ensureInitialized());
    ts::Behaviour ignore;
    ignore.fault = ts::Fault::IgnoreRange;
    up.setBehaviour("/v.mp4", ignore);
    EXPECT_FALSE(session->probeMp4Layout());
    EXPECT_TRUE(session->mp4Index().layoutProbed());
    EXPECT_EQ(session->mp4Index().moovEndByte(), -1);
    EXPECT_EQ(session->mp4Index().mdatStartByte(), -1);

    // Honoured ranges and the moov within the first bytes: fast start, and the moov's extent.
    up.setBody("/w.mp4", file);
    auto fast = sp::ProxySession::create(sp::ProxySessionPeer::options("probe-fast", up.url("/w.mp4"), 2, 524288));
    ASSERT_FALSE(fast->ensureInitialized());
    EXPECT_TRUE(fast->probeMp4Layout());
    EXPECT_GT(fast->mp4Index().moovEndByte(), int64_t(ftypSize));
    auto requests = up.requestsFor("/w.mp4");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().range.value_or(""), "bytes=0-65535");
    session->shutdown();
    fast->shutdown();
}

}  // namespace
}  // namespace quilm::mp4_test
