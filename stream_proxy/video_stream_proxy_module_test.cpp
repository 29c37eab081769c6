// The module's argument conversions, the statistics as the JavaScript reads them (progressive
// ones over a hand-filled chunk map), and the module's answers for URLs that name no session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>

#include "platform/host/host.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/video_stream_proxy_module.h"
#include "tests/support/progressive_session_peer.h"
#include "tests/support/proxy_engine_peer.h"

namespace quilm::stream_proxy {
namespace {

using host::Array;
using host::Object;
using host::Value;

// A quiet NaN, used to test how the conversions handle numbers that are not numbers.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Checks that only non-empty text values survive header parsing, whatever the other value types
// are.
TEST(ModuleConversion, HeadersKeepOnlyNonEmptyText) {
    EXPECT_TRUE(parseStringHeaders(Value()).empty());
    EXPECT_TRUE(parseStringHeaders(Value("text")).empty());
    // Of seven entries, only Referer is non-empty text; the empty string, number, double, bool,
    // null and array entries must all vanish.
    HeaderMap h = parseStringHeaders(Value(Object{{"Referer", "https://r.example/"},
                                                  {"Empty", ""},
                                                  {"Number", 5},
                                                  {"Double", 1.5},
                                                  {"Flag", true},
                                                  {"Null", Value()},
                                                  {"List", Array{Value("x")}}}));
    EXPECT_EQ(h, (HeaderMap{{"Referer", "https://r.example/"}}));
}

TEST(ModuleConversion, OptionsFallBackPerKey) {
    // One row per input: the options value and the five fields expected after parsing, where 4
    // workers, no file name, zero times and false are the defaults.
    struct Case {
        const char* name;
        Value options;
        int workers;
        std::optional<std::string> mediaFileName;
        double start, duration;
        bool lan;
    } cases[] = {
        {"null", Value(), 4, std::nullopt, 0, 0, false},
        {"not an object", Value(3), 4, std::nullopt, 0, 0, false},
        {"all given",
         Value(Object{{"concurrentChunks", 6},
                      {"mediaFileName", "a.mkv"},
                      {"initialPlaybackSec", 12.5},
                      {"durationSec", 600},
                      {"lanAccessible", true}}),
         6, "a.mkv", 12.5, 600, true},
        {"fraction dropped", Value(Object{{"concurrentChunks", 4.9}}), 4, std::nullopt, 0, 0, false},
        {"negative fraction", Value(Object{{"concurrentChunks", -2.7}}), -2, std::nullopt, 0, 0, false},
        {"chunks as text", Value(Object{{"concurrentChunks", "8"}}), 4, std::nullopt, 0, 0, false},
        {"huge chunks", Value(Object{{"concurrentChunks", 1e300}}), std::numeric_limits<int>::max(), std::nullopt, 0, 0,
         false},
        {"empty file name", Value(Object{{"mediaFileName", ""}}), 4, std::nullopt, 0, 0, false},
        {"lan as 1", Value(Object{{"lanAccessible", 1}}), 4, std::nullopt, 0, 0, true},
        {"lan as 0.5", Value(Object{{"lanAccessible", 0.5}}), 4, std::nullopt, 0, 0, true},
        {"lan as 0", Value(Object{{"lanAccessible", 0}}), 4, std::nullopt, 0, 0, false},
        {"lan as text", Value(Object{{"lanAccessible", "true"}}), 4, std::nullopt, 0, 0, false},
        {"integer times", Value(Object{{"initialPlaybackSec", 30}, {"durationSec", 90}}), 4, std::nullopt, 30, 90, false},
        // Numbers that are not finite count as values of the wrong type.
        {"not finite",
         Value(Object{
             {"concurrentChunks", kNaN}, {"initialPlaybackSec", kInf}, {"durationSec", kNaN}, {"lanAccessible", kNaN}}),
         4, std::nullopt, 0, 0, false},
        {"infinite chunks", Value(Object{{"concurrentChunks", -kInf}}), 4, std::nullopt, 0, 0, false},
    };
    // SCOPED_TRACE tags any failure with the row's name, because the rows share one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOptions o = parseResolveOptions(c.options);
        EXPECT_EQ(o.concurrentWorkers, c.workers);
        EXPECT_EQ(o.mediaFileName, c.mediaFileName);
        // Exact double equality is intended: the values pass through unchanged or fall back to the
        // 0 default.
        EXPECT_EQ(o.initialPlaybackSec, c.start);
        EXPECT_EQ(o.durationSec, c.duration);
        EXPECT_EQ(o.lanAccessible, c.lan);
    }
}

TEST(ModuleConversion, SeekTimeoutFromSeconds) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // One row per seconds value and the SeekTimeout expected, covering truncation, the zero floor,
    // the kMaxSeekTimeout cap and NaN giving none.
    struct Case {
        const char* name;
        double seconds;
        SeekTimeout timeout;
    } cases[] = {
        {"whole seconds", 10, seconds(10)},
        {"fraction", 0.25, milliseconds(250)},
        {"below a nanosecond", 1e-10, dispatch::Duration::zero()},
        {"zero", 0, dispatch::Duration::zero()},
        {"negative", -3, dispatch::Duration::zero()},
        {"minus infinity", -kInf, dispatch::Duration::zero()},
        {"a day", 86400, kMaxSeekTimeout},
        {"more than a day", 1e300, kMaxSeekTimeout},
        {"infinity", kInf, kMaxSeekTimeout},
        {"not a number", kNaN, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seekTimeoutFromSeconds(c.seconds), c.timeout);
    }
}

// Fixture holding one progressive session whose cache lives in a temporary directory named after
// the process ID.
class StatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("quilm-engine-unit-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("QUILM_CACHES_DIR", dir_.c_str(), 1);
        // The fourth option, 524288, is the chunk size that the expected byte spans below are
        // multiples of.
        session_ = std::make_shared<ProxySession>(ProxySessionPeer::options("0123", "https://up.example/v.mp4", 4, 524288));
    }
    // The session is released before its directory is deleted.
    void TearDown() override {
        session_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::shared_ptr<ProxySession> session_;
};

TEST_F(StatsTest, ReadyChunksBecomeSegmentsUnmerged) {
    // 10000000 bytes in 524288-byte chunks gives chunks 0 to 19, with chunk 19 partial.
    ProxySessionPeer::initialize(*session_, 10000000);
    // Chunk 3 is marked not ready, so it must not appear; the insertion order does not matter
    // because the map sorts by index.
    for (auto [index, ready] : std::map<int64_t, bool>{{5, true}, {0, true}, {3, false}, {19, true}})
        ProxySessionPeer::setChunkReady(session_->cacheFile(), index, ready);
    ProxySessionPeer::setStats(session_->downloads(), 1572864, 2.5e6);
    session_->mp4Index().setMdatStartByte(48);
    session_->mp4Index().setFastStart(true);
    Value stats = progressiveStatsValue(session_->bufferProgress().progressive);
    // Chunk 0 spans 0..524288, chunk 5 spans 5*524288 = 2621440..3145728, and chunk 19 starts at
    // 19*524288 = 9961472.
    Array expected{Value(Object{{"startByte", 0}, {"endByte", 524288}}),
                   Value(Object{{"startByte", 2621440}, {"endByte", 3145728}}),
                   // The last chunk ends at the file's end.
                   Value(Object{{"startByte", 9961472}, {"endByte", 10000000}})};
    EXPECT_EQ(stats, Value(Object{{"available", true},
                                  {"contentLength", 10000000},
                                  {"bufferedEndByte", 10000000},
                                  {"segments", expected},
                                  {"chunkSegments", expected},
                                  {"allChunkSegments", expected},
                                  {"downloadedBytesTotal", 1572864},
                                  {"downloadBytesPerSec", 2.5e6},
                                  {"mdatStartByte", 48},
                                  {"fastStartMp4", true}}));
    // Byte counts must reach JavaScript as integers and rates as doubles, not merely as equal
    // numbers.
    EXPECT_TRUE(stats["contentLength"].isInt());
    EXPECT_TRUE(stats["downloadBytesPerSec"].isDouble());

    // With the chunk map emptied, the buffered end drops back to 0.
    ProxySessionPeer::clearChunkMap(session_->cacheFile());
    EXPECT_EQ(progressiveStatsValue(session_->bufferProgress().progressive)["bufferedEndByte"], Value(0));
}

TEST_F(StatsTest, BeforeInitializationOnlyCounters) {
    // A session that was never initialized and has no counters reports no statistics at all.
    EXPECT_EQ(progressiveStatsValue(session_->bufferProgress().progressive), Value(Object{{"available", false}}));
    // Once counters exist, the counters-only shape appears, with contentLength 0 and no segment
    // list beyond the empty one.
    ProxySessionPeer::setStats(session_->downloads(), 100, 0);
    EXPECT_EQ(progressiveStatsValue(session_->bufferProgress().progressive), Value(Object{{"available", true},
                                                                                          {"contentLength", 0},
                                                                                          {"segments", Array{}},
                                                                                          {"downloadedBytesTotal", 100},
                                                                                          {"downloadBytesPerSec", 0.0}}));
}

// The HLS statistics as the JavaScript reads them, and what a URL that names no session reports.
TEST(BufferProgressValue, HlsAndNone) {
    HlsStats hls;
    hls.durationSec = 30;
    hls.bufferedEndSec = 20;
    hls.timelineSegments = {{0, 10}, {10, 20}};
    hls.indexedSegmentCount = 3;
    hls.downloadedSegmentCount = 2;
    hls.cachedSegmentCount = 1;
    hls.downloadedBytesTotal = 4096;
    hls.downloadBytesPerSec = 1.5e6;
    hls.localPlaybackReady = true;
    // The progressive part is empty, so the HLS shape is produced.
    Value stats = bufferProgressValue(BufferProgress{std::nullopt, hls});
    EXPECT_EQ(stats, Value(Object{{"available", true},
                                  {"hlsMode", true},
                                  {"durationSec", 30.0},
                                  {"bufferedEndSec", 20.0},
                                  {"timelineSegments", Array{Value(Object{{"startSec", 0.0}, {"endSec", 10.0}}),
                                                             Value(Object{{"startSec", 10.0}, {"endSec", 20.0}})}},
                                  {"indexedSegmentCount", 3},
                                  {"downloadedSegmentCount", 2},
                                  {"cachedSegmentCount", 1},
                                  {"downloadedBytesTotal", 4096},
                                  {"downloadBytesPerSec", 1.5e6},
                                  {"localPlaybackReady", true}}));
    // Seconds must stay doubles even when whole, and counts must be integers.
    EXPECT_TRUE(stats["durationSec"].isDouble());
    EXPECT_TRUE(stats["indexedSegmentCount"].isInt());
    // A default BufferProgress has neither kind and reports unavailable.
    EXPECT_EQ(bufferProgressValue(BufferProgress{}), Value(Object{{"available", false}}));
    EXPECT_EQ(hlsStatsValue(std::nullopt), Value(Object{{"available", false}}));
}

// Calls one module method and waits for its settlement.
struct Settled {
    bool resolved = false;
    Value value;
    std::string code, message;
};

Settled call(host::NativeModule& module, const std::string& name, Array args) {
    // The std::promise is shared because the host promise's callbacks are copied into blocks that
    // may run on another thread after this frame has moved on.
    auto done = std::make_shared<std::promise<Settled>>();
    host::Promise promise(
        [done](Value v) {
            done->set_value(Settled{true, std::move(v), {}, {}});
        },
        [done](std::string code, std::string message, std::optional<foundation::Error>) {
            done->set_value(Settled{false, Value(), std::move(code), std::move(message)});
        });
    // Builds the method table again for each call and runs the method with the given name.
    for (auto& m : module.methods()) {
        if (m.name == name) {
            m.body(args, promise);
            auto f = done->get_future();
            // Each call may take up to 10 seconds to settle before a failure is recorded.
            EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
            return f.get();
        }
    }
    // An unknown name records a failure and returns a Settled that is not resolved.
    ADD_FAILURE() << "no method " << name;
    return {};
}

// Checks the module's name, that it needs no main-queue setup, and that there are eight
// promise-based methods in this order.
TEST(Module, RegisteredWithEightMethodsInSlotOrder) {
    // A private engine is given, so the test does not touch the shared one.
    VideoStreamProxyModule module(std::make_shared<VideoStreamProxyEngine>());
    EXPECT_EQ(module.moduleName(), "VideoStreamProxy");
    EXPECT_FALSE(module.requiresMainQueueSetup());
    std::vector<std::string> names;
    for (auto& m : module.methods()) {
        names.push_back(m.name);
        EXPECT_TRUE(m.isPromise);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"resolveProxyUrl", "releaseProxyUrl", "buildProxyUrl", "getBufferProgress",
                                               "prefetchPlayback", "prepareSeekForPlayback", "getLocalPlaybackUri",
                                               "pumpPlaybackAtSeek"}));
}

TEST(Module, UrlsThatNameNoSessionAreNoError) {
    auto engine = std::make_shared<VideoStreamProxyEngine>();
    VideoStreamProxyModule module(engine);
    const std::string url = "https://up.example/v.mp4";
    // Entries that the conversion drops do not change the URL.
    Settled built = call(module, "buildProxyUrl",
                         {Value(url), Value(Object{{"Referer", "r"}, {"Empty", ""}, {"Number", 3}})});
    ASSERT_TRUE(built.resolved);
    // The expected URL is derived from the header map that remains after conversion, only Referer,
    // which shows that the dropped entries take no part in the session ID.
    EXPECT_EQ(built.value.asString(), proxyUrlFor(kProxyPort, sessionIdForUrl(url, {{"Referer", "r"}}), false));
    // buildProxyUrl neither starts the listener nor makes a session.
    EXPECT_FALSE(VideoStreamProxyEnginePeer::hasListener(*engine));
    // The peer counts the engine's sessions; none may exist after buildProxyUrl.
    EXPECT_EQ(VideoStreamProxyEnginePeer::count<ProxySession>(*engine), 0u);

    const std::string unknown = built.value.asString();
    // Three URLs with no session behind them: a well-formed proxy URL, an empty string and a bare
    // path.
    for (const std::string& proxyUrl : {unknown, std::string(), std::string("/x/abc")}) {
        SCOPED_TRACE(proxyUrl);
        EXPECT_EQ(call(module, "getBufferProgress", {Value(proxyUrl)}).value, Value(Object{{"available", false}}));
        EXPECT_TRUE(call(module, "getLocalPlaybackUri", {Value(proxyUrl)}).value.isNull());
        // Argument 4 is a one-second seek time-out; with no session the answer is false.
        EXPECT_EQ(call(module, "prepareSeekForPlayback", {Value(proxyUrl), 0.5, 30, 100, 1}).value, Value(false));
        EXPECT_EQ(call(module, "pumpPlaybackAtSeek", {Value(proxyUrl), 0.5, 30, 100, true}).value, Value(false));
        // NaN and infinite window arguments must still resolve, with null.
        Settled prefetch = call(module, "prefetchPlayback", {Value(proxyUrl), kNaN, kInf, -kInf});
        EXPECT_TRUE(prefetch.resolved);
        EXPECT_TRUE(prefetch.value.isNull());
        // Releasing the same URL twice in a row must resolve both times.
        EXPECT_TRUE(call(module, "releaseProxyUrl", {Value(proxyUrl)}).resolved);
        EXPECT_TRUE(call(module, "releaseProxyUrl", {Value(proxyUrl)}).resolved);
    }
}

}  // namespace
}  // namespace quilm::stream_proxy
