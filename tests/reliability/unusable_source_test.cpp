// Upstreams the proxy can never use (every body gzipped, a file whose length changes between
// requests, every body cut at one size) against the engine and a real client (curl): a warm-up
// that meets one fails within seconds naming the cause, a reply to an existing session's URL ends
// within seconds, the upstream then sees no more requests, and once the upstream behaves a new
// resolve warms the session again. A source that fails only transiently is retried at a pace of a
// few requests a second and delivers once it recovers. Creations of different sources do not wait
// for each other.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/reliability/reliability_util.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/proxy_engine_peer.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace rl = quilm::reliability;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1 << 20;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class UnusableSource : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        caches_ = new std::string(ts::makeTempDir("unusable-source-caches"));
        ::setenv("QUILM_CACHES_DIR", caches_->c_str(), 1);
        engine_ = new std::shared_ptr<sp::VideoStreamProxyEngine>(makeEngine(timings()));
    }
    // The suite's session timings.
    static sp::ProxySessionTimings timings() {
        sp::ProxySessionTimings t = rl::quickRetryTimings();
        // Long on purpose: a reply that ends within seconds ended because the source did, not
        // because its chunk wait ran out.
        t.blockDeadline = 30s;
        return t;
    }
    // An engine of its own port whose sessions have these timings.
    static std::shared_ptr<sp::VideoStreamProxyEngine> makeEngine(const sp::ProxySessionTimings& timings) {
        sp::EngineConfiguration c;
        c.port = ts::freeTcpPort();
        c.listenerReadyTimeout = 3000ms;
        c.progressiveTimings = timings;
        return std::make_shared<sp::VideoStreamProxyEngine>(c);
    }
    static void TearDownTestSuite() {
        (*engine_)->stop();
        delete engine_;
    }
    static sp::VideoStreamProxyEngine& engine() { return **engine_; }

    struct Unusable {
        const char* name;
        ts::Behaviour behaviour;
        std::string cause;  // what the error message names
    };
    // The three upstreams, for a source of the given chunk size: a cut falls inside every chunk.
    static std::vector<Unusable> unusableUpstreams(size_t chunk) {
        ts::Behaviour gzip;
        gzip.fault = ts::Fault::GzipRanges;
        ts::Behaviour changing;
        changing.fault = ts::Fault::ChangingLength;
        ts::Behaviour cut;
        cut.fault = ts::Fault::Short206;
        cut.bytes = chunk / 2;
        return {
            {"gzip", gzip, "content-encoding gzip"},
            {"changing-length", changing, "file length changed"},
            {"cut-bodies", cut, "cut short at " + std::to_string(chunk / 2) + " of " + std::to_string(chunk) + " bytes"},
        };
    }

    // No request reaches the upstream any more: none over a window in which a source retried
    // without end would send dozens.
    static void expectNoMoreRequests(ts::FaultUpstream& up, const std::string& path) {
        const size_t before = up.requestsFor(path).size();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(before, up.requestsFor(path).size()) << "the upstream is still asked after the source ended";
    }

    static inline std::string* caches_ = nullptr;
    static inline std::shared_ptr<sp::VideoStreamProxyEngine>* engine_ = nullptr;
};

TEST_F(UnusableSource, WarmUpFailsWithinSecondsNamingTheCause) {
    struct Container {
        const char* ext;
        size_t chunk;
        size_t size;
    };
    // Matroska waits for its head and tail (2 MiB chunks), an index-last MP4 for its tail.
    for (const Container& container : {Container{".mkv", 2 * kMiB, 12 * kMiB}, Container{".mp4", kMiB / 2, 6 * kMiB}}) {
        for (const auto& c : unusableUpstreams(container.chunk)) {
            SCOPED_TRACE(std::string(c.name) + container.ext);
            ts::FaultUpstream up;
            const std::string path = std::string("/") + c.name + container.ext;
            const std::string source = ts::patterned(container.size, 7);
            up.setBody(path, source, c.behaviour);
            const std::string url = up.url(path);

            const auto started = Clock::now();
            auto created = engine().createSession(url, {});
            EXPECT_LT(secondsSince(started), 8.0);
            ASSERT_FALSE(created.ok());
            ASSERT_TRUE(created.error);
            EXPECT_NE(created.error->message.find(c.cause), std::string::npos) << created.error->message;
            const size_t asked = up.requestsFor(path).size();
            EXPECT_LE(asked, 40u);

            // The session stays registered; its URL answers with the error at once.
            const std::string proxyUrl = engine().makeProxyUrl(url, {});
            const auto askedAt = Clock::now();
            auto reply = rl::curlGet(proxyUrl, "bytes=0-", 10);
            EXPECT_EQ(502, reply.status);
            EXPECT_TRUE(reply.body.empty());
            EXPECT_LT(secondsSince(askedAt), 3.0);
            expectNoMoreRequests(up, path);
            engine().destroySession(proxyUrl);
        }
    }
}

TEST_F(UnusableSource, RepliesOfAnExistingSessionEndWhenItsSourceTurnsUnusable) {
    const size_t kChunk = kMiB / 2;  // a source of no known container: 512 KiB chunks
    for (const auto& c : unusableUpstreams(kChunk)) {
        SCOPED_TRACE(c.name);
        ts::FaultUpstream up;
        const std::string path = std::string("/later-") + c.name + ".bin";
        const std::string source = ts::patterned(8 * kMiB, 9);
        // Honest but slow, so that most chunks are still to come when the fault starts.
        ts::Behaviour honest;
        honest.dripBytesPerSec = kMiB;
        up.setBody(path, source, honest);
        const std::string url = up.url(path);
        auto created = engine().createSession(url, {});
        ASSERT_TRUE(created.ok()) << created.error->message;
        up.setBehaviour(path, c.behaviour);

        const auto started = Clock::now();
        auto reply = rl::curlGet(*created.url, "bytes=6000000-6500000", 20);
        EXPECT_LT(secondsSince(started), 6.0) << "the reply waited for a source that can never deliver";
        EXPECT_TRUE(rl::bytesMatchSource(reply, source));
        // The error status where the head was still to go out; the head and a cut body where
        // it had gone out before the source ended.
        EXPECT_TRUE(reply.status == 502 || (reply.status == 206 && reply.exitCode != 0 && reply.body.size() < 500001))
            << "status " << reply.status << ", curl " << reply.exitCode << ", " << reply.body.size() << " bytes";
        const auto askedAt = Clock::now();
        EXPECT_EQ(502, rl::curlGet(*created.url, "bytes=0-", 10).status);
        EXPECT_LT(secondsSince(askedAt), 3.0);
        EXPECT_LE(up.requestsFor(path).size(), 60u);
        expectNoMoreRequests(up, path);

        // The upstream behaves again: the next resolve warms the session up again, and it serves.
        up.setBehaviour(path, {});
        auto again = engine().createSession(url, {});
        ASSERT_TRUE(again.ok()) << again.error->message;
        auto whole = rl::curlGet(*again.url, std::nullopt, 30);
        EXPECT_EQ(0, whole.exitCode);
        EXPECT_TRUE(whole.body == source) << whole.body.size() << " bytes";
        engine().destroySession(*again.url);
    }
}

TEST_F(UnusableSource, TransientFailuresAreRetriedAtAFewRequestsASecondUntilTheyEnd) {
    sp::ProxySessionTimings t = timings();
    t.failedChunkBackoffMax = 2s;  // the designed doubling, to a nearer cap
    auto own = makeEngine(t);

    ts::FaultUpstream up;
    const std::string path = "/throttled.bin";
    const std::string source = ts::patterned(8 * kMiB, 13);
    ts::Behaviour throttled;
    throttled.fault = ts::Fault::FixedStatus;
    throttled.status = 503;
    throttled.normalFirst = 2;  // the probe's two requests
    up.setBody(path, source, throttled);
    auto created = own->createSession(up.url(path), {});
    ASSERT_TRUE(created.ok()) << created.error->message;

    auto reply = std::async(std::launch::async, [&] { return rl::curlGet(*created.url, "bytes=4000000-4999999", 40); });
    std::this_thread::sleep_for(3s);
    const size_t before = up.requestsFor(path).size();
    std::this_thread::sleep_for(6s);
    const size_t during = up.requestsFor(path).size() - before;
    // Four workers retrying at once without pauses would send hundreds.
    EXPECT_LE(during, 6u * 4u) << during << " requests in 6 s";
    EXPECT_GE(during, 1u) << "the chunk was given up";

    up.setBehaviour(path, {});
    auto got = reply.get();
    EXPECT_EQ(0, got.exitCode);
    EXPECT_EQ(206, got.status);
    EXPECT_TRUE(got.body == source.substr(4000000, 1000000));
    own->destroySession(*created.url);
    own->stop();
}

// Two concurrent resolves of one source make one session with one probe, while another source's
// stalled probe holds up neither.
TEST_F(UnusableSource, CreationsOfOneSourceAreOneAndOtherSourcesDoNotWait) {
    ts::FaultUpstream up;
    ts::Behaviour stall;
    stall.fault = ts::Fault::Stall;
    stall.stall = 60s;  // the upstream's destructor ends it
    up.setBody("/stalled.mp4", ts::patterned(600000, 10), stall);
    // The stalled probe's own bound is longer than the test: only the release ends it.
    sp::ProxySessionTimings t = timings();
    t.probeRequestTimeout = 60s;
    auto own = makeEngine(t);
    const std::string stalledUrl = up.url("/stalled.mp4");
    auto stalled = std::async(std::launch::async, [&] { return own->createSession(stalledUrl, {}); });
    while (up.attempts("/stalled.mp4") == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);

    const std::string healthy = ts::patterned(300000, 11);
    up.setBody("/healthy.mp4", healthy);
    const size_t registered = sp::VideoStreamProxyEnginePeer::count<sp::ProxySession>(*own);
    const auto started = Clock::now();
    auto first = std::async(std::launch::async, [&] { return own->createSession(up.url("/healthy.mp4"), {}); });
    auto second = own->createSession(up.url("/healthy.mp4"), {});
    auto firstResult = first.get();
    EXPECT_LT(secondsSince(started), 1.0) << "a healthy source waited for another source's stalled probe";
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(firstResult.ok());
    EXPECT_EQ(*second.url, *firstResult.url);
    EXPECT_EQ(registered + 1, sp::VideoStreamProxyEnginePeer::count<sp::ProxySession>(*own));
    size_t heads = 0;
    for (const auto& r : up.requestsFor("/healthy.mp4")) heads += r.method == "HEAD";
    EXPECT_EQ(1u, heads) << "the source was probed more than once";
    EXPECT_EQ(healthy, rl::curlGet(*second.url).body);
    EXPECT_EQ(std::future_status::timeout, stalled.wait_for(0s));

    own->destroySession(*second.url);
    own->destroySession(own->makeProxyUrl(stalledUrl, {}));
    ASSERT_EQ(std::future_status::ready, stalled.wait_for(20s));
    EXPECT_FALSE(stalled.get().ok());
    own->stop();
}

}  // namespace
