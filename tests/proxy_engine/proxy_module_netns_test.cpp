// The JavaScript module in front of an engine on the real port 17654 (this binary runs in
// a network namespace of its own): the listener wait when the port is taken and the recovery once
// it is free, the whole road of one source (resolve, serve, statistics, local path, release), the
// rejection of a failing upstream, and LAN-accessible URLs on an "en" interface of the namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/host/host.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/video_stream_proxy_module.h"
#include "tests/support/capability.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/test_util.h"

namespace ts = quilm::test_support;
using quilm::host::Array;
using quilm::host::Object;
using quilm::host::Value;
using namespace quilm::stream_proxy;

namespace {

// The exact bytes the engine sends for an id it does not serve; a released session must answer
// with this whole string.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 17\r\nConnection: close\r\n\r\nSession not found";

// How one module call ended: resolved with a value, or rejected with a code and message. A default
// Settled (not resolved, empty code) is also what call returns after it has recorded a failure.
struct Settled {
    bool resolved = false;
    Value value;
    std::string code, message;
};

// Runs the first module method with the given name and blocks until the host Promise it was given
// settles, for 60 s at most. Both Promise callbacks fulfil one std::promise, which can be set only
// once. An unknown name, or a method that never settles, adds a test failure and yields a default
// Settled.
Settled call(quilm::host::NativeModule& module, const std::string& name, Array args) {
    // The callbacks share ownership of the std::promise, so it stays alive if a callback runs
    // after this function has given up waiting.
    auto done = std::make_shared<std::promise<Settled>>();
    quilm::host::Promise promise(
        [done](Value v) {
            done->set_value(Settled{true, std::move(v), {}, {}});
        },
        [done](std::string code, std::string message, std::optional<quilm::foundation::Error>) {
            done->set_value(Settled{false, Value(), std::move(code), std::move(message)});
        });
    for (auto& m : module.methods()) {
        if (m.name != name) continue;
        m.body(args, promise);
        auto f = done->get_future();
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << " never settled";
            return {};
        }
        return f.get();
    }
    ADD_FAILURE() << "no method " << name;
    return {};
}

// Deterministic media bytes. Byte i is (i*37 + i/1013) mod 256. For example, i=1 gives 37, and
// i=1013 gives (37481+1) mod 256 = 106. The i/1013 term shifts the sequence every 1013 bytes, so
// the data does not repeat every 256 bytes and a misplaced range shows up in a compare.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 1013) & 0xFF);
    return s;
}

class ProxyModule : public ::testing::Test {
protected:
    // The engine and upstream are shared by every test of the suite, and the upstream serves
    // 700000 patterned bytes at /clip.mp4. The caches directory is set in the environment before
    // the engine is made.
    static void SetUpTestSuite() {
        caches_ = new std::string(ts::makeTempDir("module-caches"));
        ::setenv("QUILM_CACHES_DIR", caches_->c_str(), 1);
        EngineConfiguration c;
        c.listenerReadyTimeout = std::chrono::milliseconds(1500);
        engine_ = new std::shared_ptr<VideoStreamProxyEngine>(std::make_shared<VideoStreamProxyEngine>(c));
        upstream_ = new ts::FaultUpstream();
        upstream_->setBody("/clip.mp4", pattern(700000));
    }
    static void TearDownTestSuite() {
        delete engine_;  // stops it
        delete upstream_;
        ts::removeTree(*caches_);
        delete caches_;
    }
    static std::shared_ptr<VideoStreamProxyEngine> engine() { return *engine_; }
    // A fresh module for each test, in front of the one shared engine.
    VideoStreamProxyModule module{engine()};
    static inline std::shared_ptr<VideoStreamProxyEngine>* engine_ = nullptr;
    static inline std::string* caches_ = nullptr;
    static inline ts::FaultUpstream* upstream_ = nullptr;
};

// Stops the engine, then takes port 17654 with a listening socket of its own. While the port is
// held, resolveProxyUrl must reject before any upstream request. Once the socket is closed, the
// next call must succeed and the whole path is exercised, through to release.
TEST_F(ProxyModule, PortTakenRejectsThenTheNextCallSucceeds) {
    ASSERT_EQ(engine()->configuration().port, 17654);
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets this bind succeed while connections of the engine's old listener still
    // linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(17654);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Whatever ran before, the engine starts this test without a listener; a cancelled one lets
    // go of the port asynchronously.
    engine()->stop();
    bool bound = false;
    // Retries for up to 100 × 20 ms = 2 s, because the stopped listener lets go of the port
    // asynchronously.
    for (int i = 0; i < 100 && !bound; ++i) {
        bound = ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(bound);
    // Listening, not just bound, so the port is plainly taken when the engine tries to start its
    // listener.
    ASSERT_EQ(::listen(holder, 4), 0);

    const std::string url = upstream_->url("/clip.mp4");
    const int attemptsBefore = upstream_->attempts("/clip.mp4");
    Settled rejected = call(module, "resolveProxyUrl", {Value(url), Value(), Value()});
    EXPECT_FALSE(rejected.resolved);
    EXPECT_EQ(rejected.code, "PROXY_ERROR");
    EXPECT_EQ(rejected.message, "local proxy listener not ready on port 17654");
    // An unchanged count shows the rejection came before any fetch of the source.
    EXPECT_EQ(upstream_->attempts("/clip.mp4"), attemptsBefore);  // nothing was tried upstream
    ::close(holder);

    // An empty headers Object must give the same id as no headers, as the expected URL below
    // shows.
    Settled resolved = call(module, "resolveProxyUrl", {Value(url), Value(Object{}), Value()});
    ASSERT_TRUE(resolved.resolved) << resolved.message;
    const std::string proxyUrl = resolved.value.asString();
    EXPECT_EQ(proxyUrl, "http://127.0.0.1:17654/v/" + sessionIdForUrl(url, {}) + "/media");
    EXPECT_EQ(call(module, "buildProxyUrl", {Value(url), Value()}).value, Value(proxyUrl));

    // An open-ended range from byte 0 returns the whole body, still as 206 Partial Content.
    auto reply = ts::httpGet(proxyUrl, {{"Range", "bytes=0-"}});
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(ts::sha256Hex(reply.body), ts::sha256Hex(pattern(700000)));

    Value stats = call(module, "getBufferProgress", {Value(proxyUrl)}).value;
    EXPECT_EQ(stats["available"], Value(true));
    EXPECT_EQ(stats["contentLength"], Value(700000));
    EXPECT_TRUE(stats["segments"].isArray());
    Value local = call(module, "getLocalPlaybackUri", {Value(proxyUrl)}).value;
    ASSERT_TRUE(local.isString());
    EXPECT_TRUE(ts::fileExists(local.asString()));
    EXPECT_TRUE(call(module, "prefetchPlayback", {Value(proxyUrl), 0.5, 10, 100}).resolved);

    EXPECT_TRUE(call(module, "releaseProxyUrl", {Value(proxyUrl)}).resolved);
    // After release the id is unknown (the full 404 is returned) and the cached local file is
    // gone.
    EXPECT_EQ(ts::rawExchange(17654, {"GET /v/" + sessionIdForUrl(url, {}) + "/media HTTP/1.1\r\n\r\n"}), kNotFound);
    EXPECT_FALSE(ts::fileExists(local.asString()));
    EXPECT_TRUE(call(module, "getLocalPlaybackUri", {Value(proxyUrl)}).value.isNull());
}

// The upstream answers 404 every time, and concurrentChunks is a string rather than a number. The
// rejection must carry PROXY_ERROR with a message that is not the listener one.
TEST_F(ProxyModule, FailingUpstreamRejectsWithProxyError) {
    ts::Behaviour gone;
    gone.fault = ts::Fault::FixedStatus;
    gone.status = 404;
    upstream_->setBody("/gone.mp4", "x", gone);
    Settled r = call(module, "resolveProxyUrl",
                     {Value(upstream_->url("/gone.mp4")), Value(), Value(Object{{"concurrentChunks", "lots"}})});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.code, "PROXY_ERROR");
    EXPECT_FALSE(r.message.empty());
    EXPECT_NE(r.message, "local proxy listener not ready on port 17654");
}

TEST_F(ProxyModule, JavaScriptValuesReachTheConversions) {
    std::mutex mutex;
    std::vector<std::string> out;
    quilm::host::RuntimeOptions options;
    // Console lines are gathered under the mutex because the sink and the seen check below can run
    // on different threads.
    options.consoleSink = [&](quilm::host::ConsoleStream, const std::string& line) {
        std::lock_guard g(mutex);
        out.push_back(line);
    };
    // Registered as the application's module list does it, in front of this suite's engine (which
    // the registration does not keep alive past the suite).
    quilm::host::registerModuleClass("VideoStreamProxy", [weak = std::weak_ptr(engine())] {
        return std::make_shared<VideoStreamProxyModule>(weak.lock());
    });
    auto runtime = quilm::host::createRuntime(std::move(options));
    quilm::foundation::LogCapture log;
    // The query makes this a different source URL, so its session id differs from the /clip.mp4
    // session of the first test.
    const std::string url = upstream_->url("/clip.mp4?js");
    runtime->evaluateScript("const URL_ = '" + url + "';\n" + R"(
        const P = NativeModules.VideoStreamProxy;
        (async () => {
          const u = await P.resolveProxyUrl(URL_, {Referer: 'r', n: 5, e: '', o: {}},
              {concurrentChunks: NaN, initialPlaybackSec: Infinity, durationSec: -Infinity,
               lanAccessible: 'yes', mediaFileName: ''});
          console.log('url ' + u);
          console.log('built ' + (await P.buildProxyUrl(URL_, {Referer: 'r'})));
          const s = await P.getBufferProgress(u);
          console.log('stats ' + s.available + ' ' + s.contentLength + ' ' + Array.isArray(s.segments));
          console.log('seek ' + (await P.prepareSeekForPlayback('nothing', 0.5, 10, 100, 1)));
          await P.releaseProxyUrl(u);
          console.log('local ' + (await P.getLocalPlaybackUri(u)));
        })().catch(e => console.log('error ' + e.code + ' ' + e.message));
    )");
    // True when any collected line starts with the prefix (rfind at position 0 matches only a
    // prefix).
    auto seen = [&](const std::string& prefix) {
        std::lock_guard g(mutex);
        for (const auto& l : out)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    };
    // Pumps the main loop until the script logs its last line or an error, 60 s at most.
    ASSERT_TRUE(
        quilm::dispatch::runMainLoopUntil([&] { return seen("local ") || seen("error "); }, std::chrono::seconds(60)));
    // The id is computed with the Referer header alone. The script also passed a number, an empty
    // string and an object as headers, and the expected URL requires that these do not change the
    // id.
    const std::string id = sessionIdForUrl(url, {{"Referer", "r"}});
    const std::string proxyUrl = "http://127.0.0.1:17654/v/" + id + "/media";
    // The seek call names no known session and yields false. The last lookup follows the release
    // and yields null.
    std::vector<std::string> expected = {"url " + proxyUrl, "built " + proxyUrl, "stats true 700000 true", "seek false",
                                         "local null"};
    {
        std::lock_guard g(mutex);
        EXPECT_EQ(out, expected);
    }
    // NaN workers fall back to the default of 4.
    EXPECT_TRUE(log.contains("VideoStreamProxy createSession session=" + id + " workers=4 chunkSize=524288"));
    runtime->shutdown();
    // The predicate is always false, so the loop runs the full 20 ms and lets work queued by the
    // shutdown finish.
    quilm::dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(20));
}

TEST_F(ProxyModule, LanAccessibleUrlsUseTheEnInterface) {
    // Runs ip with the given arguments and waits up to 10 s.
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        return ts::runCommand(args, std::chrono::seconds(10));
    };
    // Both ends of the pair stay in this namespace; traffic to its own address never leaves it.
    if (ip({"link", "add", "en0", "type", "veth", "peer", "name", "qpeer0"}).exitCode != 0)
        QUILM_SKIP_WITHOUT_CAPABILITY("cannot make a veth pair here");
    ASSERT_EQ(ip({"addr", "add", "169.254.9.9/16", "dev", "en0"}).exitCode, 0);
    ASSERT_EQ(ip({"link", "set", "en0", "up"}).exitCode, 0);

    const std::string url = upstream_->url("/clip.mp4?lan");
    const std::string id = sessionIdForUrl(url, {});
    // Only a link-local address: the host stays 127.0.0.1.
    Settled first = call(module, "resolveProxyUrl", {Value(url), Value(), Value(Object{{"lanAccessible", 1}})});
    ASSERT_TRUE(first.resolved) << first.message;
    EXPECT_EQ(first.value, Value("http://127.0.0.1:17654/v/" + id + "/media"));

    // Adds a routable address and removes the link-local one, so en0 now has an address that a LAN
    // URL can use.
    ASSERT_EQ(ip({"addr", "add", "192.0.2.10/24", "dev", "en0"}).exitCode, 0);
    ASSERT_EQ(ip({"addr", "del", "169.254.9.9/16", "dev", "en0"}).exitCode, 0);
    // The registered session is returned at once; its host follows this call's lanAccessible.
    Settled lan = call(module, "resolveProxyUrl", {Value(url), Value(), Value(Object{{"lanAccessible", true}})});
    ASSERT_TRUE(lan.resolved);
    EXPECT_EQ(lan.value, Value("http://192.0.2.10:17654/v/" + id + "/media"));
    // The listener accepts on every interface.
    auto reply = ts::httpGet(lan.value.asString(), {{"Range", "bytes=0-99"}});
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, pattern(700000).substr(0, 100));
    // The string "yes" is not taken as true: the same session comes back with the loopback host.
    EXPECT_EQ(call(module, "resolveProxyUrl", {Value(url), Value(), Value(Object{{"lanAccessible", "yes"}})}).value,
              Value("http://127.0.0.1:17654/v/" + id + "/media"));
    call(module, "releaseProxyUrl", {lan.value});
    // Deleting en0 also removes its peer qpeer0, because the two ends of a veth pair are deleted
    // together.
    ip({"link", "del", "en0"});
}

}  // namespace
