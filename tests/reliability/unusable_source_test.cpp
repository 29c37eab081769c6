// Upstreams the proxy can never use (every body gzipped, a file whose length changes between
// requests, every body cut at one size) against the engine and a real client (curl): a warm-up
// that meets one fails within seconds naming the cause, a reply to an existing session's URL ends
// within seconds, the upstream then sees no more requests, and once the upstream behaves a new
// resolve warms the session again. A source that fails only transiently is retried at a pace of a
// few requests a second and delivers once it recovers. Creations of different sources do not wait
// for each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/reliability/reliability_util.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/proxy_engine_peer.h"
#include "tests/support/test_media.h"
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
            ASSERT_TRUE(created.failure());
            EXPECT_NE(created.error().message.find(c.cause), std::string::npos) << created.error().message;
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
        ASSERT_TRUE(created.ok()) << created.error().message;
        up.setBehaviour(path, c.behaviour);

        const auto started = Clock::now();
        auto reply = rl::curlGet(*created, "bytes=6000000-6500000", 20);
        EXPECT_LT(secondsSince(started), 6.0) << "the reply waited for a source that can never deliver";
        EXPECT_TRUE(rl::bytesMatchSource(reply, source));
        // The error status where the head was still to go out; the head and a cut body where
        // it had gone out before the source ended.
        EXPECT_TRUE(reply.status == 502 || (reply.status == 206 && reply.exitCode != 0 && reply.body.size() < 500001))
            << "status " << reply.status << ", curl " << reply.exitCode << ", " << reply.body.size() << " bytes";
        const auto askedAt = Clock::now();
        EXPECT_EQ(502, rl::curlGet(*created, "bytes=0-", 10).status);
        EXPECT_LT(secondsSince(askedAt), 3.0);
        EXPECT_LE(up.requestsFor(path).size(), 60u);
        expectNoMoreRequests(up, path);

        // The upstream behaves again: the next resolve warms the session up again, and it serves.
        up.setBehaviour(path, {});
        auto again = engine().createSession(url, {});
        ASSERT_TRUE(again.ok()) << again.error().message;
        auto whole = rl::curlGet(*again, std::nullopt, 30);
        EXPECT_EQ(0, whole.exitCode);
        EXPECT_TRUE(whole.body == source) << whole.body.size() << " bytes";
        engine().destroySession(*again);
    }
}

TEST_F(UnusableSource, TransientFailuresAreRetriedAtAFewRequestsASecondUntilTheyEnd) {
    sp::ProxySessionTimings t = timings();
    t.failedChunkBackoffMax = 2s;  // the default doubling, to a nearer cap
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
    ASSERT_TRUE(created.ok()) << created.error().message;

    auto reply = std::async(std::launch::async, [&] { return rl::curlGet(*created, "bytes=4000000-4999999", 40); });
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
    own->destroySession(*created);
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
    EXPECT_EQ(*second, *firstResult);
    EXPECT_EQ(registered + 1, sp::VideoStreamProxyEnginePeer::count<sp::ProxySession>(*own));
    size_t heads = 0;
    for (const auto& r : up.requestsFor("/healthy.mp4")) heads += r.method == "HEAD";
    EXPECT_EQ(1u, heads) << "the source was probed more than once";
    EXPECT_EQ(healthy, rl::curlGet(*second).body);
    EXPECT_EQ(std::future_status::timeout, stalled.wait_for(0s));

    own->destroySession(*second);
    own->destroySession(own->makeProxyUrl(stalledUrl, {}));
    ASSERT_EQ(std::future_status::ready, stalled.wait_for(20s));
    EXPECT_FALSE(stalled.get().ok());
    own->stop();
}

// ---- sources that go bad after the probe, and upstreams that never answer ------------------------
// These run with the default waits: the point is that no caller waits out the long ones (the 90 s
// block deadline, 60 s requests) for bytes that are not coming.

// Runs fn(i) for every i at once and waits for all.
void forAllAtOnce(size_t n, const std::function<void(size_t)>& fn) {
    std::vector<std::future<void>> running;
    for (size_t i = 0; i < n; ++i) running.push_back(std::async(std::launch::async, fn, i));
    for (auto& f : running) f.get();
}

struct LaterFault {
    const char* name;
    ts::Behaviour behaviour;  // from the request after the probe's two
    std::string cause;        // what the error names
    bool ends;                // the source ends for good (nothing more is asked upstream)
};

std::vector<LaterFault> laterFaults() {
    auto after = [](ts::Fault f, int status = 404) {
        ts::Behaviour b;
        b.fault = f;
        b.status = status;
        b.stall = 120s;  // the upstream's destructor ends a hang
        b.normalFirst = 2;
        return b;
    };
    std::vector<LaterFault> out;
    for (int refusal : {401, 403, 404, 410})
        out.push_back(
            {"refused", after(ts::Fault::FixedStatus, refusal), "upstream refused: HTTP " + std::to_string(refusal), true});
    out.push_back({"ranges-ignored", after(ts::Fault::IgnoreRange), "upstream stopped honouring byte ranges", true});
    out.push_back({"503", after(ts::Fault::FixedStatus, 503), "upstream throttled (status 503)", false});
    out.push_back({"hang", after(ts::Fault::Stall), "upstream did not answer", false});
    return out;
}

std::shared_ptr<sp::VideoStreamProxyEngine> defaultEngine() {
    sp::EngineConfiguration c;
    c.port = ts::freeTcpPort();
    c.listenerReadyTimeout = 3000ms;
    return std::make_shared<sp::VideoStreamProxyEngine>(c);
}

TEST_F(UnusableSource, SourceThatGoesBadAfterTheProbeFailsItsWarmUpAndItsClientsInBoundedTime) {
    auto own = defaultEngine();
    const auto faults = laterFaults();
    std::mutex reportLock;
    std::vector<std::string> problems;
    // Each fault twice: a Matroska source whose warm-up waits for its head and tail, and a source
    // of no known container whose warm-up waits for nothing, read by curl.
    forAllAtOnce(faults.size() * 2, [&](size_t i) {
        const LaterFault& f = faults[i / 2];
        const bool warmUpWaits = i % 2 == 0;
        const std::string label = std::string(f.name) + "/" + f.cause + (warmUpWaits ? " in the warm-up" : " for curl");
        auto problem = [&](const std::string& what) {
            std::lock_guard g(reportLock);
            problems.push_back(label + ": " + what);
        };
        ts::FaultUpstream up;
        const std::string path = warmUpWaits ? "/later.mkv" : "/later.bin";
        const std::string source = ts::patterned(24 * kMiB, unsigned(20 + i));
        up.setBody(path, source, f.behaviour);
        const std::string url = up.url(path);
        const std::string proxyUrl = own->makeProxyUrl(url, {});
        // Typically a few seconds for a failure that repeats, and the give-up time (15 s) for one
        // that may not; the bounds leave room for a loaded machine.
        const double bound = f.ends ? 15.0 : 30.0;

        const auto started = Clock::now();
        auto created = own->createSession(url, {});
        const double took = secondsSince(started);
        if (warmUpWaits) {
            if (created.ok()) return problem("the warm-up resolved a URL that never serves");
            if (took > bound) problem("the warm-up failed only after " + std::to_string(took) + " s");
            if (created.error().message.find(f.cause) == std::string::npos)
                problem("the warm-up failed with \"" + created.error().message + "\"");
        } else {
            if (!created.ok()) return problem("a source whose warm-up waits for nothing failed it");
            const auto askedAt = Clock::now();
            auto reply = rl::curlGet(proxyUrl, "bytes=0-", 90);
            const double waited = secondsSince(askedAt);
            if (waited > bound) problem("curl waited " + std::to_string(waited) + " s");
            if (!rl::bytesMatchSource(reply, source)) problem("served bytes differ from the source");
            if (reply.exitCode == 0 && reply.status != 502)
                problem("curl saw a complete reply (status " + std::to_string(reply.status) + ")");
        }
        // Its URL now answers with the error at once.
        const auto askedAt = Clock::now();
        const int status = rl::curlGet(proxyUrl, "bytes=0-", 30).status;
        if (status != 502) problem("its URL answered " + std::to_string(status));
        if (secondsSince(askedAt) > 3.0)
            problem("its URL answered only after " + std::to_string(secondsSince(askedAt)) + " s");
        if (f.ends) {
            // Requests cancelled as the source ended may still reach the upstream's log.
            std::this_thread::sleep_for(1s);
            const size_t before = up.requestsFor(path).size();
            std::this_thread::sleep_for(2s);
            if (up.requestsFor(path).size() != before) problem("the upstream is still asked after the source ended");
        }
        own->destroySession(proxyUrl);
    });
    for (const auto& p : problems) ADD_FAILURE() << p;
    own->stop();
}

// Players read a source that goes bad after its probe: each ends within the bound, as it would
// going to such an upstream directly. A transient fault (a cut once, one 503) still ends with
// every byte of the source.
TEST_F(UnusableSource, PlayersEndInBoundedTimeWhenTheSourceGoesBadAndTransientFaultsStillDeliver) {
    ts::MediaOptions o;
    o.durationSec = 8;
    o.videoKbps = ts::kbpsForSize(3 << 20, o.durationSec);  // several chunks: a range is more than the file
    const std::string media = ts::readFile(ts::mp4IndexFirst(o));
    auto own = defaultEngine();
    struct Client {
        const char* name;
        std::function<ts::CommandResult(const std::string&)> run;
    };
    const std::vector<Client> clients = {
        {"ffmpeg",
         [](const std::string& url) {
             return ts::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "null", "-"}, 120s);
         }},
        {"mpv",
         [](const std::string& url) {
             return ts::runCommand({"mpv", "--no-config", "--vo=null", "--ao=null", "--untimed", "--really-quiet", url},
                                   120s);
         }},
    };
    std::vector<LaterFault> faults;
    for (const auto& f : laterFaults())
        if (f.name != std::string("refused") || f.cause.find("403") != std::string::npos) faults.push_back(f);
    std::mutex reportLock;
    std::vector<std::string> problems;
    forAllAtOnce(faults.size() * clients.size(), [&](size_t i) {
        const LaterFault& f = faults[i / clients.size()];
        const Client& client = clients[i % clients.size()];
        const std::string label = std::string(f.name) + "/" + f.cause + " for " + client.name;
        ts::FaultUpstream up;
        // A name of no known container: the warm-up waits for nothing, every chunk meets the fault.
        up.setBody("/clip.bin", media, f.behaviour);
        auto created = own->createSession(up.url("/clip.bin"), {});
        auto problem = [&](const std::string& what) {
            std::lock_guard g(reportLock);
            problems.push_back(label + ": " + what);
        };
        if (!created.ok()) return problem("the source failed its warm-up: " + created.error().message);
        const auto started = Clock::now();
        auto result = client.run(*created);
        const double took = secondsSince(started);
        // About 15 s for the first byte, and a player's second attempt gets the error at once.
        if (result.timedOut || took > 35.0) problem("ended only after " + std::to_string(took) + " s");
        if (result.exitCode == 0) problem("reported success on a source that serves nothing");
        own->destroySession(*created);
    });
    // Transient faults: the reply is the source, every byte of it.
    ts::Behaviour cutOnce;
    cutOnce.fault = ts::Fault::ResetMidBody;
    cutOnce.bytes = 3000;
    ts::Behaviour one503;
    one503.fault = ts::Fault::FixedStatus;
    one503.status = 503;
    for (ts::Behaviour* b : {&cutOnce, &one503}) {
        b->normalFirst = 2;
        b->faultCount = 1;
    }
    for (const auto& transient : {cutOnce, one503}) {
        ts::FaultUpstream up;
        up.setBody("/clip.bin", media, transient);
        auto created = own->createSession(up.url("/clip.bin"), {});
        ASSERT_TRUE(created.ok()) << created.error().message;
        auto whole = rl::curlGet(*created, std::nullopt, 60);
        EXPECT_EQ(0, whole.exitCode);
        EXPECT_TRUE(whole.body == media) << whole.body.size() << " bytes of " << media.size();
        EXPECT_GE(up.requestsFor("/clip.bin").size(), 4u) << "the fault was never met";
        auto played = clients[0].run(*created);
        EXPECT_EQ(0, played.exitCode) << played.err;
        own->destroySession(*created);
    }
    for (const auto& p : problems) ADD_FAILURE() << p;
    own->stop();
}

// The probe names what happened, and an upstream that never answers is refused within 16 s, while
// one that answers the ranged GET and never the HEAD still works.
TEST_F(UnusableSource, ProbeNamesWhatHappenedAndAnUpstreamThatNeverAnswersIsRefusedInBoundedTime) {
    auto own = defaultEngine();
    struct Case {
        const char* name;
        std::optional<ts::Behaviour> behaviour;  // none: nothing listens
        std::string cause;                       // empty: the source works
    };
    ts::Behaviour silent;
    silent.fault = ts::Fault::Stall;
    silent.stall = 120s;
    ts::Behaviour silentHead;
    silentHead.fault = ts::Fault::SilentHead;
    silentHead.stall = 120s;
    ts::Behaviour unavailable;
    unavailable.fault = ts::Fault::FixedStatus;
    unavailable.status = 503;
    ts::Behaviour refused;
    refused.fault = ts::Fault::FixedStatus;
    refused.status = 403;
    const std::vector<Case> cases = {
        {"never answers", silent, "upstream did not answer"}, {"no listener", std::nullopt, "connection refused"},
        {"503", unavailable, "upstream answered HTTP 503"},   {"403", refused, "upstream refused: HTTP 403"},
        {"answers GET, never HEAD", silentHead, ""},
    };
    std::mutex reportLock;
    std::vector<std::string> problems;
    forAllAtOnce(cases.size(), [&](size_t i) {
        const Case& c = cases[i];
        auto problem = [&](const std::string& what) {
            std::lock_guard g(reportLock);
            problems.push_back(std::string(c.name) + ": " + what);
        };
        ts::FaultUpstream up;
        const std::string source = ts::patterned(300000, unsigned(40 + i));
        if (c.behaviour) up.setBody("/probed.bin", source, *c.behaviour);
        const std::string url = c.behaviour ? up.url("/probed.bin") : ts::FaultUpstream::urlWithoutListener("/probed.bin");
        const auto started = Clock::now();
        auto created = own->createSession(url, {});
        const double took = secondsSince(started);
        if (took > 16.0) problem("the probe took " + std::to_string(took) + " s");
        if (c.cause.empty()) {
            if (!created.ok()) return problem("failed: " + created.error().message);
            if (rl::curlGet(*created, std::nullopt, 30).body != source) problem("did not serve the source");
        } else if (created.ok()) {
            problem("a source that cannot serve was resolved");
        } else if (created.error().message != c.cause) {
            problem("failed with \"" + created.error().message + "\"");
        }
        own->destroySession(own->makeProxyUrl(url, {}));
    });
    for (const auto& p : problems) ADD_FAILURE() << p;
    own->stop();
}

// Callers that resolve one source while its warm-up runs share that warm-up's outcome: three of
// them for an upstream that never answers fail together, at the end of the one probe.
TEST_F(UnusableSource, ConcurrentResolvesOfAHungSourceShareOneWarmUp) {
    auto own = defaultEngine();
    ts::FaultUpstream up;
    ts::Behaviour silent;
    silent.fault = ts::Fault::Stall;
    silent.stall = 120s;
    up.setBody("/hung.mp4", ts::patterned(300000, 50), silent);
    const std::string url = up.url("/hung.mp4");
    std::vector<std::future<std::pair<sp::ProxyUrlResult, Clock::time_point>>> callers;
    for (int k = 0; k < 3; ++k) {
        callers.push_back(std::async(std::launch::async, [&] {
            auto r = own->createSession(url, {});
            return std::make_pair(r, Clock::now());
        }));
        std::this_thread::sleep_for(100ms);
    }
    std::vector<Clock::time_point> ends;
    for (auto& c : callers) {
        ASSERT_EQ(std::future_status::ready, c.wait_for(40s)) << "a caller still waits";
        auto [result, at] = c.get();
        EXPECT_FALSE(result.ok());
        if (!result.ok()) {
            EXPECT_EQ("upstream did not answer", result.error().message);
        }
        ends.push_back(at);
    }
    const auto [first, last] = std::minmax_element(ends.begin(), ends.end());
    EXPECT_LT(std::chrono::duration<double>(*last - *first).count(), 1.0) << "the callers failed one after another";
    size_t heads = 0;
    for (const auto& r : up.requestsFor("/hung.mp4")) heads += r.method == "HEAD";
    EXPECT_EQ(1u, heads) << "each caller probed the source again";
    own->destroySession(own->makeProxyUrl(url, {}));
    own->stop();
}

}  // namespace
