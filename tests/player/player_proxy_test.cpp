// A proxied URL from the stream proxy played through the ExpoMpv view, end to end: nginx holds
// the file and wants the source's cookie, the JavaScript module resolves the proxy URL on port
// 17654 (this binary runs in a network namespace of its own), and the view plays it to the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "stream_proxy/video_stream_proxy_module.h"
#include "tests/player/player_fixture.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace quilm::player::e2e {

using namespace std::chrono_literals;
namespace {

namespace ts = quilm::test_support;

// Runs a method of the proxy module and waits on the main loop for its settlement.
host::Value callModule(host::NativeModule& module, const std::string& name, host::Array args) {
    for (auto& method : module.methods()) {
        if (method.name != name) continue;
        auto result = std::make_shared<std::optional<host::Value>>();
        auto failed = std::make_shared<std::string>();
        host::Promise promise([result](host::Value v) { *result = std::move(v); },
                              [result, failed](std::string code, std::string message, std::optional<foundation::Error>) {
                                  *failed = code + ": " + message;
                                  result->emplace();
                              });
        method.body(args, promise);
        EXPECT_TRUE(MountedPlayer::runUntil([&] { return result->has_value(); }, 30s)) << name;
        EXPECT_EQ(*failed, "") << name;
        return result->value_or(host::Value());
    }
    ADD_FAILURE() << "no method " << name;
    return {};
}

TEST(PlayerThroughProxy, ProxiedMp4PlaysToTheEndWithItsEvents) {
    unsetenv("DISPLAY");
    setenv("QUILM_CACHES_DIR", ts::makeTempDir("player-proxy-caches").c_str(), 1);
    ui::Screen::main().bounds = {0, 0, 390, 844};
    ui::Screen::main().scale = 1;
    auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 390, 844});

    ts::MediaOptions media;
    media.durationSec = 6;
    const std::string file = ts::mp4IndexLast(media);
    ts::NginxOptions nginx;
    nginx.root = file.substr(0, file.rfind('/'));
    nginx.extraLocationConfig = "if ($http_cookie != \"k=v\") { return 403; }";
    ts::NginxFixture server(nginx);

    stream_proxy::VideoStreamProxyModule proxy;
    const host::Value proxyUrl = callModule(
        proxy, "resolveProxyUrl",
        {server.url(file.substr(file.rfind('/'))), host::Object{{"Cookie", "k=v"}}, host::Object{}});
    ASSERT_TRUE(proxyUrl.isString());
    EXPECT_THAT(proxyUrl.asString(), ::testing::StartsWith("http://127.0.0.1:17654/v/"));

    MountedPlayer p(window.get(), frameOf(0, 0, 390, 219.5));
    ASSERT_TRUE(MountedPlayer::runUntil([&] { return ExpoMpvViewPeer::isInitialized(p.view()); }, 10s));
    p.call("setPropertyString", {"ao", "null"});
    p.setProps({{"speed", 4.0}, {"source", proxyUrl.asString()}});
    ASSERT_TRUE(p.waitFor("onLoad", 30s));
    EXPECT_NEAR(p.bodies("onLoad")[0]["duration"].asDouble(), 6.0, 0.1);
    ASSERT_TRUE(p.waitFor("onEnd", 30s));
    EXPECT_EQ(p.bodies("onEnd")[0]["reason"].asString(), "ended");
    EXPECT_EQ(p.count("onError"), 0u);
    EXPECT_GE(p.count("onProgress"), 1u);

    host::Value progress = callModule(proxy, "getBufferProgress", {proxyUrl});
    EXPECT_TRUE(progress.isObject()) << progress.toJson();
    p.call("prepareDestroy");
    callModule(proxy, "releaseProxyUrl", {proxyUrl});
}

}  // namespace
}  // namespace quilm::player::e2e
