// Every fault of the fault upstream against a real client (curl) through the proxy's engine, for
// progressive and HLS sources. A cell asserts: no byte served differs from the source, the client
// sees an error or the full data, the cache holds nothing wrong once the fault clears (a fresh
// request then gets every byte), the session can be released (its URL answers 404), and once all
// cells are released the process's threads and descriptors are back to where they were.
//
// Cells run side by side (each with its own upstream, source and session): the engine makes the
// sessions of different sources at the same time. The resource check comes after all cells of a
// matrix.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "platform/foundation/foundation.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/video_stream_proxy_module.h"
#include "tests/reliability/reliability_util.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/proxy_engine_peer.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace rl = quilm::reliability;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct FaultCase {
    const char* name;
    ts::Behaviour behaviour;
};

ts::Behaviour make(ts::Fault f, size_t bytes = 0) {
    ts::Behaviour b;
    b.fault = f;
    b.bytes = bytes;
    return b;
}

std::vector<FaultCase> faultCases(const std::string& loopTarget) {
    ts::Behaviour burst429;
    burst429.failFirst = 4;
    burst429.failStatus = 429;
    ts::Behaviour burst503;
    burst503.failFirst = 4;
    burst503.failStatus = 503;
    ts::Behaviour stall = make(ts::Fault::Stall);
    stall.stall = 2500ms;
    ts::Behaviour stallMid = make(ts::Fault::StallMidBody, 1000);
    stallMid.stall = 2500ms;
    ts::Behaviour loop = make(ts::Fault::Redirect);
    loop.redirectTo = loopTarget;
    ts::Behaviour drip;
    drip.dripBytesPerSec = 1 << 20;
    return {
        {"ignored-range", make(ts::Fault::IgnoreRange)},
        {"wrong-content-range", make(ts::Fault::WrongContentRange, 1)},
        {"missing-content-range", make(ts::Fault::MissingContentRange)},
        {"shifted-without-content-range", make(ts::Fault::MissingContentRange, 1)},
        {"short-body", make(ts::Fault::ShortBody, 3000)},
        {"short-206", make(ts::Fault::Short206, 3000)},
        {"long-body", make(ts::Fault::LongBody, 5000)},
        {"reset-mid-body", make(ts::Fault::ResetMidBody, 2000)},
        {"429-burst", burst429},
        {"503-burst", burst503},
        {"stall", stall},
        {"stall-mid-body", stallMid},
        {"gzip", make(ts::Fault::Gzip)},
        {"redirect-loop", loop},
        {"oversized", make(ts::Fault::Oversized, 8 << 20)},
        {"slow-drip", drip},
    };
}

// Runs fn for every index with at most `width` at once; the failures of each come back in order.
void forEachConcurrently(size_t n, size_t width, const std::function<void(size_t)>& fn) {
    std::vector<std::future<void>> running;
    for (size_t i = 0; i < n; ++i) {
        running.push_back(std::async(std::launch::async, fn, i));
        if (running.size() >= width) {
            running.front().get();
            running.erase(running.begin());
        }
    }
    for (auto& f : running) f.get();
}

class FaultMatrix : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        caches_ = new std::string(ts::makeTempDir("fault-matrix-caches"));
        ::setenv("QUILM_CACHES_DIR", caches_->c_str(), 1);
        engine_ = new std::shared_ptr<sp::VideoStreamProxyEngine>(makeEngine(timings()));
        upstream_ = new ts::FaultUpstream();
    }
    // The suite's session timings.
    static sp::ProxySessionTimings timings() {
        sp::ProxySessionTimings t = rl::quickRetryTimings();
        // Shorter than the block deadline, as the default pauses are shorter than the default one.
        t.failedChunkBackoffFirst = 50ms;
        t.failedChunkBackoffMax = 400ms;
        t.blockDeadline = 4s;
        t.replySendTimeout = 10s;
        return t;
    }
    // An engine of its own port whose sessions have these timings.
    static std::shared_ptr<sp::VideoStreamProxyEngine> makeEngine(const sp::ProxySessionTimings& timings) {
        sp::EngineConfiguration c;
        c.port = ts::freeTcpPort();
        c.listenerReadyTimeout = 3000ms;
        c.headReadTimeout = 3000ms;
        c.progressiveTimings = timings;
        return std::make_shared<sp::VideoStreamProxyEngine>(c);
    }
    static void TearDownTestSuite() {
        (*engine_)->stop();
        delete engine_;
        delete upstream_;
    }
    static sp::VideoStreamProxyEngine& engine() { return **engine_; }
    static ts::FaultUpstream& upstream() { return *upstream_; }

    // The status a released session's URL gets.
    static int statusAfterRelease(const std::string& proxyUrl) {
        ts::HttpRequestOptions o;
        o.timeout = std::chrono::seconds(20);
        return ts::httpRequest(proxyUrl, o).status;
    }
    // A released session's URL names nothing.
    static void expectReleased(const std::string& proxyUrl) {
        engine().destroySession(proxyUrl);
        EXPECT_EQ(statusAfterRelease(proxyUrl), 404) << proxyUrl;
    }

    // A warm-up cell on a well-behaved source, so that the process-wide URL sessions, the pools'
    // first threads and the listener are all in the baseline.
    static void warmUpBaseline() {
        static bool done = false;
        if (done) return;
        done = true;
        const std::string body = ts::patterned(600000, 1);
        upstream().setBody("/baseline.mp4", body);
        auto r = engine().createSession(upstream().url("/baseline.mp4"), {});
        ASSERT_TRUE(r.ok());
        auto got = rl::curlGet(*r);
        EXPECT_EQ(got.body, body);
        expectReleased(*r);
    }

    static inline std::string* caches_ = nullptr;
    static inline std::shared_ptr<sp::VideoStreamProxyEngine>* engine_ = nullptr;
    static inline ts::FaultUpstream* upstream_ = nullptr;
};

// Progressive: each fault once while the session is made (the probe meets it) and once after the
// warm-up (the chunk downloads meet it).
TEST_F(FaultMatrix, ProgressiveSourcesUnderEveryUpstreamFault) {
    warmUpBaseline();
    const rl::ProcessResources base = rl::currentResources();
    const size_t kSize = 12 * 524288 + 4321;

    struct Cell {
        FaultCase fault;
        bool atProbe;
    };
    std::vector<Cell> cells;
    for (bool atProbe : {true, false}) {
        for (size_t i = 0; i < faultCases("").size(); ++i) {
            std::string path = std::string("/p-") + (atProbe ? "probe-" : "download-") + std::to_string(i) + ".mp4";
            cells.push_back({faultCases(path)[i], atProbe});
        }
    }

    std::mutex reportLock;
    std::vector<std::string> problems;
    auto runCell = [&](size_t i) {
        const Cell& cell = cells[i];
        const std::string label = std::string(cell.fault.name) + (cell.atProbe ? " at probe" : " at download");
        auto problem = [&](const std::string& what) {
            std::lock_guard g(reportLock);
            problems.push_back(label + ": " + what);
        };
        const std::string path = std::string("/p-") + (cell.atProbe ? "probe-" : "download-") +
                                 std::to_string(i % faultCases("").size()) + ".mp4";
        const std::string source = ts::patterned(kSize, unsigned(100 + i));
        // An upstream of its own: the per-host connection cap is per host and port, so a cell's
        // stalled connections do not hold up another cell's downloads.
        ts::FaultUpstream up;
        const std::string url = up.url(path);
        // Cells at download warm up from a slow but honest upstream, so most chunks are still to
        // come when the fault starts.
        ts::Behaviour slowHonest;
        slowHonest.dripBytesPerSec = 256 << 10;
        up.setBody(path, source, cell.atProbe ? cell.fault.behaviour : slowHonest);
        const auto started = std::chrono::steady_clock::now();
        auto elapsedMs = [&] {
            return std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        };
        std::string phases;

        auto created = engine().createSession(url, {});
        std::string proxyUrl = created.valueOr(engine().makeProxyUrl(url, {}));
        phases += " created@" + elapsedMs();
        if (!cell.atProbe) {
            if (!created.ok()) return problem("a well-behaved probe failed");
            up.setBehaviour(path, cell.fault.behaviour);
        }
        if (created.ok()) {
            // The whole file and a range in the middle, at once, as a player's two readers would.
            // Short client time-outs: while the fault lasts, an error is as good an answer as data.
            auto whole = std::async(std::launch::async, [&] { return rl::curlGet(proxyUrl, std::nullopt, 8); });
            auto middle = rl::curlGet(proxyUrl, "bytes=700000-1300000", 8);
            auto all = whole.get();
            phases += " read@" + elapsedMs();
            for (const auto* r : {&all, &middle}) {
                if (!rl::bytesMatchSource(*r, source)) problem("served bytes differ from the source");
                bool complete = r->exitCode == 0 && (r->status == 200 || r->status == 206);
                size_t expected = r == &all ? kSize : 600001;
                if (complete && r->body.size() != expected)
                    problem("a reply reported complete holds " + std::to_string(r->body.size()) + " bytes");
            }
        }
        // The fault clears: what the cache holds now must be the source, every byte of it.
        up.setBehaviour(path, ts::Behaviour{});
        auto again = engine().createSession(url, {});
        phases += " recreated@" + elapsedMs();
        if (!again.ok()) return problem("no session once the upstream behaves");
        const auto refetchAt = std::chrono::steady_clock::now();
        auto full = rl::curlGet(*again, std::nullopt, 30);
        if (full.body != source)
            problem("after the fault " + std::to_string(full.body.size()) + " bytes, wrong or short (curl " +
                    std::to_string(full.exitCode) + ", status " + std::to_string(full.status) + ", " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - refetchAt)
                            .count()) +
                    " ms)");
        engine().destroySession(*again);
        if (statusAfterRelease(*again) != 404) problem("still served after release");
        std::fprintf(stderr, "cell %s:%s end@%s ms\n", label.c_str(), phases.c_str(), elapsedMs().c_str());
    };
    // Probe-time faults side by side too: a creation that waits on its upstream holds up no other.
    const size_t perPhase = faultCases("").size();
    forEachConcurrently(perPhase, 8, runCell);
    forEachConcurrently(perPhase, 8, [&](size_t i) { runCell(perPhase + i); });
    for (const auto& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(sp::VideoStreamProxyEnginePeer::count<sp::ProxySession>(engine()), 0u);

    EXPECT_EQ(rl::resourcesLeftOver(base, engine().configuration().port, *caches_, 40s), "");
}

// HLS: a TS set made by ffmpeg, its segments misbehaving after the playlist loaded, and the
// playlist itself misbehaving while the session is made.
TEST_F(FaultMatrix, HlsSourcesUnderEveryUpstreamFault) {
    warmUpBaseline();
    ts::MediaOptions o;
    o.durationSec = 6;
    const ts::HlsSet set = ts::hlsVodTs(o);
    std::vector<std::string> segmentFiles;
    {
        std::istringstream lines(ts::readFile(set.dir + "/" + set.playlist));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') segmentFiles.push_back(line);
    }
    ASSERT_EQ(segmentFiles.size(), 3u);
    const rl::ProcessResources base = rl::currentResources();

    struct Cell {
        FaultCase fault;
        bool atPlaylist;
        std::string prefix;
    };
    std::vector<Cell> cells;
    for (bool atPlaylist : {true, false}) {
        for (size_t i = 0; i < faultCases("").size(); ++i) {
            std::string prefix = std::string("/h-") + (atPlaylist ? "list-" : "seg-") + std::to_string(i);
            std::string loopTarget = prefix + (atPlaylist ? "/" + set.playlist : "/" + segmentFiles[1]);
            cells.push_back({faultCases(loopTarget)[i], atPlaylist, prefix});
        }
    }

    std::mutex reportLock;
    std::vector<std::string> problems;
    forEachConcurrently(cells.size(), 10, [&](size_t i) {
        const Cell& cell = cells[i];
        const std::string label = std::string(cell.fault.name) + (cell.atPlaylist ? " on the playlist" : " on segments");
        auto problem = [&](const std::string& what) {
            std::lock_guard g(reportLock);
            problems.push_back(label + ": " + what);
        };
        const std::string listPath = cell.prefix + "/" + set.playlist;
        ts::FaultUpstream up;
        const auto started = std::chrono::steady_clock::now();
        for (const auto& f : set.files) {
            bool isList = f == set.playlist;
            bool faulty = cell.atPlaylist ? isList : !isList;
            up.setBody(cell.prefix + "/" + f, ts::readFile(set.dir + "/" + f),
                       faulty && cell.atPlaylist ? cell.fault.behaviour : ts::Behaviour{});
        }
        const std::string url = up.url(listPath);
        auto created = engine().createSession(url, {}, {.concurrentWorkers = 2});
        if (!cell.atPlaylist) {
            if (!created.ok()) return problem("a well-behaved playlist failed to load");
            for (const auto& f : segmentFiles) up.setBehaviour(cell.prefix + "/" + f, cell.fault.behaviour);
        }

        // Plays the list the proxy serves: every segment is the source's or an error.
        auto play = [&](const std::string& proxyUrl, bool mustComplete) {
            auto list = rl::curlGet(proxyUrl);
            if (list.status != 200) {
                if (mustComplete) problem("playlist status " + std::to_string(list.status));
                return;
            }
            std::vector<std::string> uris;
            std::istringstream lines(list.body);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty() && line[0] != '#') uris.push_back(line);
            if (uris.size() != segmentFiles.size()) {
                // A playlist body with bytes beyond the playlist (a long or oversized body the
                // upstream declared honestly) is another playlist: the proxy serves what it got.
                if (mustComplete) problem("rewritten list has " + std::to_string(uris.size()) + " URIs");
                return;
            }
            for (size_t k = 0; k < uris.size(); ++k) {
                const std::string source = ts::readFile(set.dir + "/" + segmentFiles[k]);
                auto seg = rl::curlGet(uris[k]);
                if (!rl::bytesMatchSource(seg, source)) problem("segment " + segmentFiles[k] + " differs from the source");
                bool complete = seg.exitCode == 0 && seg.status == 200;
                if (complete && seg.body != source) problem("segment " + segmentFiles[k] + " reported complete but short");
                if (mustComplete && seg.body != source) problem("segment " + segmentFiles[k] + " missing after the fault");
            }
        };
        if (created.ok()) play(*created, false);

        for (const auto& f : set.files) up.setBehaviour(cell.prefix + "/" + f, ts::Behaviour{});
        auto again = engine().createSession(url, {}, {.concurrentWorkers = 2});
        if (!again.ok()) return problem("no session once the upstream behaves");
        play(*again, true);
        engine().destroySession(*again);
        if (statusAfterRelease(*again) != 404) problem("still served after release");
        std::fprintf(
            stderr, "cell %s: %lld ms\n", label.c_str(),
            (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count());
    });
    for (const auto& p : problems) ADD_FAILURE() << p;
    EXPECT_EQ(sp::VideoStreamProxyEnginePeer::count<sp::HlsProxySession>(engine()), 0u);

    EXPECT_EQ(rl::resourcesLeftOver(base, engine().configuration().port, *caches_, 40s), "");
}

}  // namespace

namespace {

// A source whose probe failed once is warmed up again by the next creation; that session must
// then serve the whole file like any other.
TEST_F(FaultMatrix, SessionWarmedUpAgainAfterAFailedProbeServesEveryByte) {
    for (const auto& fault : {make(ts::Fault::ShortBody, 3000), make(ts::Fault::IgnoreRange)}) {
        static int n = 0;
        const std::string path = "/retry-" + std::to_string(n++) + ".mp4";
        const std::string source = ts::patterned(3 * 524288 + 4321, 5);
        upstream().setBody(path, source, fault);
        const std::string url = upstream().url(path);
        EXPECT_FALSE(engine().createSession(url, {}).ok());
        upstream().setBehaviour(path, {});
        auto again = engine().createSession(url, {});
        ASSERT_TRUE(again.ok());
        auto full = rl::curlGet(*again, std::nullopt, 30);
        EXPECT_EQ(full.exitCode, 0);
        EXPECT_EQ(full.body.size(), source.size());
        EXPECT_TRUE(full.body == source);
        engine().destroySession(*again);
    }
}

}  // namespace

namespace {

// A source whose upstream accepts and never answers while it is being probed must not hold up
// other sessions: a fully cached one keeps answering ranges with its bytes, its statistics and
// playback operations return, another session is released and a new source is created, all
// while that creation still waits.
// The stalled session itself can be released while it warms up, which ends its creation.
TEST_F(FaultMatrix, RoutingDoesNotWaitForAnotherSourcesProbe) {
    ts::FaultUpstream up;
    // The probe's own bound is longer than this test: only the release can end the stalled
    // creation.
    sp::ProxySessionTimings t = timings();
    t.probeRequestTimeout = 120s;
    auto own = makeEngine(t);
    const std::string ready = ts::patterned(600000, 9);
    up.setBody("/ready.mp4", ready);
    auto readyUrl = own->createSession(up.url("/ready.mp4"), {});
    ASSERT_TRUE(readyUrl.ok());  // its warm-up waited for the whole file (the tail of an index-last MP4)
    up.setBody("/other.mp4", ts::patterned(300000, 11));
    auto otherUrl = own->createSession(up.url("/other.mp4"), {});
    ASSERT_TRUE(otherUrl.ok());
    const size_t registered = sp::VideoStreamProxyEnginePeer::count<sp::ProxySession>(*own);

    ts::Behaviour stall = make(ts::Fault::Stall);
    stall.stall = 120s;  // the upstream's destructor ends it
    up.setBody("/stalled.mp4", ts::patterned(600000, 10), stall);
    const std::string stalledUrl = up.url("/stalled.mp4");
    std::atomic<bool> creationDone{false};
    auto creation = std::async(std::launch::async, [&] {
        auto r = own->createSession(stalledUrl, {});
        creationDone = true;
        return r;
    });
    while (up.attempts("/stalled.mp4") == 0) std::this_thread::sleep_for(10ms);

    for (size_t at : {0, 123457, 599000, 300000, 7}) {
        auto got = rl::curlGet(*readyUrl, "bytes=" + std::to_string(at) + "-" + std::to_string(at + 999), 20);
        EXPECT_EQ(got.status, 206) << at;
        EXPECT_TRUE(got.body == ready.substr(at, 1000)) << at;
    }
    auto stats = bufferProgressValue(own->bufferProgress(*readyUrl));
    EXPECT_TRUE(stats["available"].asBool());
    EXPECT_EQ(stats["contentLength"].asInt(), int64_t(ready.size()));
    EXPECT_TRUE(own->pumpPlaybackAt(*readyUrl, {0.5, 4, 20}, true));
    own->prefetch(*readyUrl, {0.2, 4, 20});
    EXPECT_TRUE(own->localPlaybackPath(*readyUrl));
    own->destroySession(*otherUrl);
    EXPECT_EQ(statusAfterRelease(*otherUrl), 404);
    // Nor does it hold up the creation of another source.
    const std::string fresh = ts::patterned(300000, 12);
    up.setBody("/fresh.mp4", fresh);
    const auto freshAt = std::chrono::steady_clock::now();
    auto freshUrl = own->createSession(up.url("/fresh.mp4"), {});
    EXPECT_LT(std::chrono::steady_clock::now() - freshAt, 1s) << "a new source waited for another source's probe";
    ASSERT_TRUE(freshUrl.ok());
    EXPECT_TRUE(rl::curlGet(*freshUrl).body == fresh);
    own->destroySession(*freshUrl);
    EXPECT_FALSE(creationDone.load()) << "the other sessions were only answered after the stalled probe ended";

    // Released while its probe waits: the release returns, and so does the creation.
    own->destroySession(own->makeProxyUrl(stalledUrl, {}));
    ASSERT_EQ(creation.wait_for(20s), std::future_status::ready) << "the creation outlived the release";
    EXPECT_FALSE(creation.get().ok());
    EXPECT_EQ(statusAfterRelease(own->makeProxyUrl(stalledUrl, {})), 404);
    EXPECT_EQ(sp::VideoStreamProxyEnginePeer::count<sp::ProxySession>(*own), registered - 1);
    own->destroySession(*readyUrl);
    own->stop();
}

}  // namespace
