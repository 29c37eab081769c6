// HLS through the whole proxy on its real port 17654 (in a network namespace of its own): the
// engine creates the session from the source URL, ffmpeg decodes through the proxy URL, and the
// playback operations, statistics, local playlist and release reach the session by that URL.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/foundation.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/video_stream_proxy_module.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/proxy_engine_peer.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string framemd5(const std::string& input) {
    auto r = ts::runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", input, "-f", "framemd5", "-"}, 180s);
    EXPECT_EQ(r.exitCode, 0) << input << "\n" << r.err;
    return r.out;
}

TEST(HlsEngineTest, PlaysAndReleasesThroughTheProxyPort) {
    std::string caches = ts::makeTempDir("hls-engine-caches");
    ::setenv("QUILM_CACHES_DIR", caches.c_str(), 1);
    ts::MediaOptions o;
    o.durationSec = 6;
    ts::HlsSet set = ts::hlsVodTs(o);
    ts::NginxFixture nginx(ts::mediaDir());
    std::string source = nginx.url("/" + fs::relative(set.dir, ts::mediaDir()).string() + "/" + set.playlist);

    auto engine = std::make_shared<sp::VideoStreamProxyEngine>();
    sp::ProxyUrlResult r = engine->createSession(source, {});
    ASSERT_TRUE(r.ok()) << (r ? "" : r.error().message);
    std::string id = sp::sessionIdForUrl(source, {});
    EXPECT_EQ(*r, "http://127.0.0.1:17654/v/" + id + "/media");
    EXPECT_EQ(sp::VideoStreamProxyEnginePeer::count<sp::HlsProxySession>(*engine), 1u);

    EXPECT_TRUE(framemd5(*r) == framemd5(source));

    // All six seconds, awaited through the engine.
    EXPECT_TRUE(engine->prepareSeek(*r, {0, 6, 6}, std::chrono::seconds(20)));
    auto stats = sp::bufferProgressValue(engine->bufferProgress(*r));
    EXPECT_TRUE(stats["hlsMode"].asBool());
    EXPECT_EQ(stats["indexedSegmentCount"].asInt(), 3);
    EXPECT_DOUBLE_EQ(stats["bufferedEndSec"].asDouble(), 6);
    auto local = engine->localPlaybackPath(*r);
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, caches + "/video_stream_proxy/hls_" + id + "/local.m3u8");
    EXPECT_FALSE(framemd5(*local).empty());

    // Released: the proxy URL names nothing any more, the segment directory stays for later.
    engine->destroySession(*r);
    EXPECT_EQ(sp::VideoStreamProxyEnginePeer::count<sp::HlsProxySession>(*engine), 0u);
    EXPECT_EQ(ts::httpGet(*r).status, 404);
    EXPECT_TRUE(fs::exists(caches + "/video_stream_proxy/hls_" + id + "/local.m3u8"));

    // A new session of the same source finds those files cached.
    sp::ProxyUrlResult again = engine->createSession(source, {});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(sp::bufferProgressValue(engine->bufferProgress(*again))["downloadedSegmentCount"].asInt(), 3);
    engine->stop();
}

}  // namespace
