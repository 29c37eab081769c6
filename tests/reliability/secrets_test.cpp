// A source with a cookie header and a signed query, driven through the proxy (progressive and HLS,
// read by curl and played by the mpv command line), through the player's log redactor over the
// log mpv itself writes while playing that source, and through the cast paths (a DLNA cast of the
// signed URL to a renderer that accepts it and one that refuses it, and the cookie step of the
// stock video component for a cloud drive's source): no captured log line carries the cookie
// value, the signature or the token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "casting/dlna_module.h"
#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "player/mpv_log_redactor.h"
#include "player/video_source_cookies/video_source_cookies.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "tests/casting/promise_probe.h"
#include "tests/casting/scripted_renderer.h"
#include "tests/reliability/reliability_util.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace rl = quilm::reliability;
namespace f = quilm::foundation;
using namespace std::chrono_literals;

namespace {

const std::string kCookieValue = "c00kieS3cretValue91";
const std::string kSignature = "s1gnatureS3cret77";
const std::string kToken = "t0kenS3cret55";
const std::string kQuery = "?sig=" + kSignature + "&token=" + kToken;
const sp::HeaderMap kHeaders{{"Cookie", "session=" + kCookieValue}, {"User-Agent", "QuilmTest/1"}};

void expectNoSecret(const std::vector<std::string>& lines, const std::string& where) {
    int seen = 0;
    for (const auto& line : lines) {
        for (const std::string* secret : {&kCookieValue, &kSignature, &kToken}) {
            if (line.find(*secret) != std::string::npos && seen++ < 5)
                ADD_FAILURE() << where << " logged a secret: " << line;
        }
    }
}

class Secrets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        caches_ = new std::string(ts::makeTempDir("secrets-caches"));
        ::setenv("QUILM_CACHES_DIR", caches_->c_str(), 1);
        sp::EngineConfiguration c;
        c.port = ts::freeTcpPort();
        engine_ = new std::shared_ptr<sp::VideoStreamProxyEngine>(std::make_shared<sp::VideoStreamProxyEngine>(c));
    }
    static void TearDownTestSuite() {
        (*engine_)->stop();
        delete engine_;
    }
    static sp::VideoStreamProxyEngine& engine() { return **engine_; }
    static ts::CommandResult mpvPlay(const std::string& url, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"mpv",       "--no-config", "--msg-level=all=v", "--vo=null",
                                      "--ao=null", "--frames=5",  "--untimed",         "--really-quiet=no"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return ts::runCommand(argv, 60s);
    }
    static inline std::string* caches_ = nullptr;
    static inline std::shared_ptr<sp::VideoStreamProxyEngine>* engine_ = nullptr;
};

TEST_F(Secrets, ProgressiveAndHlsThroughTheProxyLogNoSecret) {
    ts::MediaOptions o;
    o.durationSec = 4;
    const std::string mp4 = ts::mp4IndexLast(o);
    const ts::HlsSet hls = ts::hlsVodTs(o);
    ts::NginxFixture nginx(ts::mediaDir());
    const std::string mp4Url = nginx.url("/" + mp4.substr(ts::mediaDir().size() + 1)) + kQuery;
    const std::string hlsUrl = nginx.url("/" + hls.dir.substr(ts::mediaDir().size() + 1) + "/" + hls.playlist) + kQuery;

    f::LogCapture log;
    for (const std::string& source : {mp4Url, hlsUrl}) {
        SCOPED_TRACE(source.substr(0, source.find('?')));
        auto created = engine().createSession(source, kHeaders);
        ASSERT_TRUE(created.ok()) << (created ? "" : created.error().message);
        auto got = rl::curlGet(*created);
        EXPECT_EQ(got.status, 200);
        auto played = mpvPlay(*created);
        EXPECT_EQ(played.exitCode, 0) << played.err.substr(0, 2000);
        (void)engine().bufferProgress(*created);
        engine().prefetch(*created, {0.5, 10, 4});
        engine().destroySession(*created);
    }
    // The upstream saw the secrets (the proxy must send them on) ...
    EXPECT_NE(nginx.accessLog().find(kSignature), std::string::npos);
    // ... the proxy's own log never did.
    const std::vector<std::string> lines = log.lines();
    EXPECT_GT(lines.size(), 10u);
    expectNoSecret(lines, "the proxy");
}

// The player view hands mpv the source and its header fields, and passes mpv's own log through the
// redactor: every line mpv writes at level v while playing that source comes out clean.
TEST_F(Secrets, PlayerLogRedactorCleansWhatMpvLogs) {
    ts::MediaOptions o;
    o.durationSec = 4;
    const std::string mp4 = ts::mp4IndexFirst(o);
    ts::NginxFixture nginx(ts::mediaDir());
    const std::string url = nginx.url("/" + mp4.substr(ts::mediaDir().size() + 1)) + kQuery;
    auto played = mpvPlay(url, {"--http-header-fields=Cookie: session=" + kCookieValue});
    ASSERT_EQ(played.exitCode, 0) << played.err.substr(0, 2000);
    const std::string raw = played.out + played.err;
    ASSERT_NE(raw.find(kSignature), std::string::npos) << "mpv did not log the source; nothing to redact";

    quilm::player::MpvLogRedactor redactor;
    redactor.setHeaderSecrets({"session=" + kCookieValue, kCookieValue});
    redactor.addSource(url);
    std::vector<std::string> lines;
    std::istringstream all(raw);
    for (std::string line; std::getline(all, line);) lines.push_back(redactor.redact(line));
    expectNoSecret(lines, "the player");
}

// Casting hands the renderer the signed URL (it must fetch it) and the cookie step stores the
// source's cookies; neither writes them to a log, whether the renderer takes the cast or not.
TEST_F(Secrets, CastPathsLogNoSecret) {
    namespace ct = quilm::casting_test;
    const std::string signedUrl = "http://10.231.7.1:8080/movie.mp4" + kQuery;
    f::LogCapture log;
    quilm::foundation::LogCapture console(quilm::foundation::LogOutput::Console);
    for (auto reply : {ct::SoapReply::Ok200, ct::SoapReply::Error500}) {
        ct::RendererScript script;
        const char* sourceDir = std::getenv("QUILM_SOURCE_DIR");
        script.files["/description.xml"] = ts::readFile(std::string(sourceDir ? sourceDir : ".") +
                                                        "/tests/casting/fixtures/renderer_absolute.xml");
        script.setUriReply = reply;
        ct::ScriptedRenderer renderer(script);
        const std::string address = "127.0.0.1:" + std::to_string(renderer.port());
        auto module = std::make_shared<quilm::casting::DLNAModule>();
        ct::PromiseProbe connected;
        module->connectToDevice("uuid:renderer", address, connected.promise());
        ASSERT_TRUE(connected.wait());
        ct::PromiseProbe cast;
        module->castVideo("uuid:renderer", address, signedUrl, "title", cast.promise());
        ASSERT_TRUE(cast.wait());
        EXPECT_EQ(cast.value().has_value(), reply == ct::SoapReply::Ok200) << cast.code();
        const auto posts = renderer.requestsTo("/upnp/control/avt");
        ASSERT_FALSE(posts.empty());
        EXPECT_NE(posts.front().body.find(kSignature), std::string::npos) << "the renderer never got the source";
    }

    namespace vc = quilm::video_source_cookies;
    vc::VideoSourceDescription source;
    source.uri = "https://" + vc::CloudDriveHosts{}.firstDriveDomain + "/file/v.mp4" + kQuery;
    source.isNetwork = true;
    source.requestHeaders = quilm::host::Object{{"Cookie", quilm::host::Value("session=" + kCookieValue)}};
    auto prepared = vc::prepareCloudDriveAsset(source);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->options.httpCookies);
    bool handedOn = false;
    for (const auto& cookie : *prepared->options.httpCookies) handedOn |= cookie.value == kCookieValue;
    EXPECT_TRUE(handedOn) << "the cookie step did not pass the cookie on";

    std::vector<std::string> lines = log.lines();
    const std::vector<std::string> consoleLines = console.lines();
    lines.insert(lines.end(), consoleLines.begin(), consoleLines.end());
    EXPECT_FALSE(lines.empty());
    expectNoSecret(lines, "casting");
}

}  // namespace
