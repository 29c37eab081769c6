// The progressive session against real upstreams on loopback: the probe, chunk downloads with
// their checks and retries, shutdown, and cache file ownership. The fault upstream records every
// request, so the tests check what was asked upstream as well as what landed in the cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "platform/foundation/foundation.h"
#include "platform/foundation/text.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/progressive_session_peer.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace f = quilm::foundation;
using namespace std::chrono_literals;

namespace {

// Drives progressive sessions against a fault upstream on loopback and checks both what the
// session reports and what was asked upstream. The areas covered are the probe's outcomes, chunk
// ranges and headers, retries of bad replies, sources that end, throttling, shutdown and cache
// file ownership. Each test first gets a session through make and initializes it; when only chunk
// traffic should count, it clears the upstream's record before setting a fault. Sessions are shut
// down at the end of each case because the fixture's upstream is shared by the cases of one test.
constexpr int kChunk = 524288;

class ProgressiveUpstreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::string dir = ts::makeTempDir("progressive-cache");
        ::setenv("QUILM_CACHES_DIR", dir.c_str(), 1);
    }
    // The suite's session timings.
    static sp::ProxySessionTimings timings() {
        // Timings shortened so that retries, backoffs and request bounds all fit inside the tests'
        // waits; failed chunks back off from 50 ms up to at most 400 ms.
        sp::ProxySessionTimings t;
        t.failedChunkPause = 50ms;
        t.upstreamSlotPoll = 10ms;
        t.throttledBackoffStep = 20ms;
        t.otherRetryBackoff = 20ms;
        // The one-second bound is what turns a 3 s stall into a failed attempt, and it limits how
        // large an oversized reply may be and still arrive.
        t.chunkRequestTimeout = 1s;
        t.failedChunkBackoffFirst = 50ms;
        t.failedChunkBackoffMax = 400ms;
        return t;
    }

    // Without an id, the session is named from a counter shared by every test of the process (up1,
    // up2, ...). Passing the same id to several sessions is how they come to share a cache path.
    std::shared_ptr<sp::ProxySession> make(const std::string& path, sp::ProxySession::Headers headers = {},
                                           std::string id = "", const sp::ProxySessionTimings& t = timings()) {
        static int n = 0;
        if (id.empty()) id = "up" + std::to_string(++n);
        sp::ProxySessionOptions o;
        o.sessionId = id;
        o.originUrl = upstream.url(path);
        o.headers = std::move(headers);
        o.concurrentWorkers = 4;
        o.chunkSize = kChunk;
        o.timings = t;
        return sp::ProxySession::create(std::move(o));
    }

    static bool ready(sp::ProxySession& s, int64_t chunk) { return s.isChunkReady(chunk); }

    // A member, so each test starts from a fresh upstream whose attempt counts and recorded
    // requests begin empty.
    ts::FaultUpstream upstream;
};

TEST_F(ProgressiveUpstreamTest, ProbeOutcomes) {
    struct Case {
        const char* name;
        size_t size;
        ts::Behaviour behaviour;
        long code;  // 0: accepted
        const char* message = nullptr;
    };
    ts::Behaviour missingLengths;
    missingLengths.fault = ts::Fault::MissingContentRange;
    missingLengths.omitContentLength = true;
    ts::Behaviour ignoresRange;
    ignoresRange.fault = ts::Fault::IgnoreRange;
    ts::Behaviour headRefused;
    // Only the HEAD fails, so the case checks that a good range reply alone makes the probe
    // succeed.
    headRefused.failFirst = 1;  // the HEAD request gets 503; the range request decides
    ts::Behaviour shifted;
    shifted.fault = ts::Fault::WrongContentRange;  // "bytes 1-65536/100000"
    ts::Behaviour startUnnamed;
    startUnnamed.fault = ts::Fault::MissingContentRange;  // the HEAD still gives the length
    ts::Behaviour loop;
    loop.fault = ts::Fault::Redirect;
    // The redirect points back at its own path, so every hop is recorded under that path.
    loop.redirectTo = "/redirect-loop.mp4";  // to itself
    ts::Behaviour stall;
    stall.fault = ts::Fault::Stall;
    stall.stall = 5000ms;
    ts::Behaviour unavailable;
    unavailable.fault = ts::Fault::FixedStatus;
    unavailable.status = 503;
    ts::Behaviour gone;
    gone.fault = ts::Fault::FixedStatus;
    gone.status = 410;
    ts::Behaviour silentHead;
    silentHead.fault = ts::Fault::SilentHead;
    silentHead.stall = 5000ms;
    const Case cases[] = {
        {"smallest", 8192, {}, 0},
        {"too-small", 8191, {}, 4},
        {"ignores-range", 100000, ignoresRange, 7, "upstream does not support byte-range requests"},
        {"redirect-loop", 100000, loop, 7, "upstream redirect loop (too many redirects)"},
        {"stalled", 100000, stall, 7, "upstream did not answer"},
        {"unavailable", 100000, unavailable, 7, "upstream answered HTTP 503"},
        {"gone", 100000, gone, 7, "upstream refused: HTTP 410"},
        {"no-length-anywhere", 100000, missingLengths, 4},
        {"head-refused", 100000, headRefused, 0},
        {"head-never-answered", 100000, silentHead, 0},
        {"shifted-range", 100000, shifted, 4, "probe failed: bytes 0-65535 asked, bytes 1-65536/100000 received"},
        {"range-start-unnamed", 100000, startUnnamed, 4},
        {"shorter-than-the-probe", 20000, {}, 0},  // "bytes 0-19999/20000"
    };
    // Each case has its own path so that its recorded requests are not mixed with another case's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = std::string("/") + c.name + ".mp4";
        upstream.setBody(path, ts::patterned(c.size), c.behaviour);
        sp::ProxySessionTimings shortProbe = timings();
        // 500 ms is below the 5 s stall of both the stalled and the silent-HEAD cases. A stalled
        // range request fails the probe, while a silent HEAD is outlived by the range request's
        // answer.
        shortProbe.probeRequestTimeout = 500ms;
        auto s = make(path, {}, "", shortProbe);
        auto err = s->warmUp();
        // On success the cache file is created at the full content length as soon as warm-up
        // returns, before any chunk is read.
        if (c.code == 0) {
            ASSERT_FALSE(err) << err->message;
            EXPECT_EQ(int64_t(c.size), s->contentLength());
            struct stat st {};
            ASSERT_EQ(0, ::stat(s->cacheFilePath().c_str(), &st));
            EXPECT_EQ(off_t(c.size), st.st_size);
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(c.code, err->code);
            EXPECT_EQ("VideoStreamProxy", err->domain);
            if (c.message) {
                EXPECT_EQ(c.message, err->message);
            }
            EXPECT_FALSE(s->isInitialized());
            // The probe decides alone: its HEAD and range request (each followed through its
            // redirects), and no chunk is asked for.
            const auto requests = upstream.requestsFor(path);
            // A redirect loop follows each hop back to the same path, so its request count exceeds
            // the usual HEAD plus range pair.
            if (c.behaviour.fault != ts::Fault::Redirect) {
                EXPECT_EQ(2u, requests.size());
            }
            // The fallback value lets a request without a Range (the HEAD) pass. Any request that
            // does carry one asks exactly for the first 65536 bytes.
            for (const auto& r : requests) EXPECT_EQ("bytes=0-65535", r.range.value_or("bytes=0-65535"));
        }
        s->shutdown();
    }
    // A malformed origin fails initialization with code 1, before any request.
    auto bad = sp::ProxySession::create(sp::ProxySessionPeer::options("badurl", "not a url", 1, kChunk, timings()));
    auto err = bad->ensureInitialized();
    ASSERT_TRUE(err);
    EXPECT_EQ(1, err->code);
    bad->shutdown();
}

TEST_F(ProgressiveUpstreamTest, ProbeLogAndSingleProbe) {
    upstream.setBody("/v.mp4", ts::patterned(100000));
    f::LogCapture log;
    auto s = make("/v.mp4?token=secret", {{"user-agent", "UA/1"}, {"cookie", "a=b"}, {"Referer", "r"}});
    ASSERT_FALSE(s->ensureInitialized());
    // The header keys appear sorted, uppercase first, and the cookie only as its length ("a=b" is
    // 3). The query string's token must not reach the log.
    EXPECT_TRUE(log.contains(" ua=UA/1 headerKeys=[Referer,cookie,user-agent] cookieLen=3"));
    EXPECT_FALSE(log.contains("secret"));
    EXPECT_TRUE(log.contains("VideoStreamProxy probe result session=" + s->sessionId() +
                             " headStatus=200 headErr=nil rangeStatus=206 rangeErr=nil rangeOk=true sampleBytes=65536"
                             " length=100000"));
    // A second ensureInitialized on an initialized session sends nothing upstream.
    int before = upstream.attempts("/v.mp4");
    ASSERT_FALSE(s->ensureInitialized());
    EXPECT_EQ(before, upstream.attempts("/v.mp4"));
    s->shutdown();
}

TEST_F(ProgressiveUpstreamTest, WholeFileArrivesChunkByChunk) {
    // 3 × 524288 + 123 = 1572987 bytes: three full chunks and a fourth of 123 bytes, so the last
    // range is 1572864-1572986.
    const std::string body = ts::patterned(3 * kChunk + 123);
    upstream.setBody("/a.mp4", body);
    // A Range header from the JavaScript must not replace the chunks' own ranges.
    auto s = make("/a.mp4", {{"Range", "bytes=9-9"}, {"Cookie", "k=v"}});
    ASSERT_FALSE(s->ensureInitialized());
    // Clearing after initialization leaves only chunk requests in the record, so the probe's range
    // is not among the ranges checked below.
    upstream.clear();
    ASSERT_FALSE(s->downloads().waitForRange(0, int64_t(body.size()) - 1, std::chrono::seconds(30)));
    EXPECT_EQ(body, s->cacheFile().read(0, body.size()).value());
    std::set<std::string> ranges;
    for (const auto& r : upstream.requestsFor("/a.mp4")) {
        ranges.insert(r.range.value_or("none"));
        bool cookie = false, identity = false;
        for (const auto& [k, v] : r.headers) {
            if (f::equalsNoCase(k, "Cookie")) cookie = v == "k=v";
            if (f::equalsNoCase(k, "Accept-Encoding")) identity = v == "identity";
        }
        // The caller's Cookie travels with every chunk request, and each chunk request asks for an
        // uncompressed body.
        EXPECT_TRUE(cookie && identity);
    }
    EXPECT_EQ(
        (std::set<std::string>{"bytes=0-524287", "bytes=524288-1048575", "bytes=1048576-1572863", "bytes=1572864-1572986"}),
        ranges);
    // The total equals the body's length exactly, so no chunk was counted twice.
    EXPECT_EQ(int64_t(body.size()), s->downloads().stats().downloadedBytesTotal);
    s->shutdown();
}

TEST_F(ProgressiveUpstreamTest, BadRepliesAreRetriedAndNeverCached) {
    struct Case {
        const char* name;
        ts::Behaviour behaviour;
        int64_t chunk;
        // Fails the same way on every attempt: the source ends after a few attempts, until a
        // new warm-up tries it again. Otherwise the chunk is retried as long as it takes.
        bool endsSource = false;
        size_t size = 3 * kChunk;
        const char* cause = "upstream unusable: ";  // how the message that ends the source begins
    };
    auto fault = [](ts::Fault fl, size_t bytes = 0) {
        ts::Behaviour b;
        b.fault = fl;
        b.bytes = bytes;
        // 3 s is beyond the suite's 1 s chunk request bound, so the stall case fails each attempt
        // on the timeout.
        b.stall = 3000ms;
        return b;
    };
    auto fixed = [](int status) {
        ts::Behaviour b;
        b.fault = ts::Fault::FixedStatus;
        b.status = status;
        return b;
    };
    const char* kRangesIgnored = "upstream stopped honouring byte ranges";
    const Case cases[] = {
        {"wrong-content-range", fault(ts::Fault::WrongContentRange), 1, true},
        {"shifted-without-content-range", fault(ts::Fault::MissingContentRange, 1), 1, true},
        {"short-206", fault(ts::Fault::Short206, 1000), 1, true},
        {"gzip-per-range", fault(ts::Fault::GzipRanges), 1, true},
        {"changing-length", fault(ts::Fault::ChangingLength), 1, true},
        {"reset-mid-body", fault(ts::Fault::ResetMidBody, 1000), 1},
        {"stall", fault(ts::Fault::Stall), 1},
        {"gzip", fault(ts::Fault::Gzip), 0, true},
        {"ignores-range-later-chunk", fault(ts::Fault::IgnoreRange), 1, true, 3 * kChunk, kRangesIgnored},
        {"ignores-range-first-chunk-longer", fault(ts::Fault::IgnoreRange), 0, true, 3 * kChunk, kRangesIgnored},
        // Oversized, but small enough to arrive within the suite's one-second request bound.
        {"oversized-first-chunk", fault(ts::Fault::Oversized, 8 << 20), 0, true, 3 * kChunk, kRangesIgnored},
        {"refused", fixed(403), 1, true, 3 * kChunk, "upstream refused: HTTP 403"},
        {"gone", fixed(410), 0, true, 3 * kChunk, "upstream refused: HTTP 410"},
        {"unavailable", fixed(503), 1},
        {"throttled-forever",
         [] {
             ts::Behaviour b;
             b.failFirst = 1 << 30;
             b.failStatus = 429;
             return b;
         }(),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/") + c.name + ".mp4";
        // The pattern is seeded per case, so bytes cached under another case's content could not
        // match.
        const std::string body = ts::patterned(c.size, unsigned(c.chunk) + 3);
        upstream.setBody(path, body);
        auto s = make(path);
        // The fault is set only after initialization, so the probe always meets a well-behaved
        // upstream.
        ASSERT_FALSE(s->ensureInitialized());
        upstream.clear();
        upstream.setBehaviour(path, c.behaviour);
        f::LogCapture log;
        // A source that ends fails the wait as it ends (under a sanitizer its attempts take longer);
        // one retried for good holds the wait to its bound.
        auto err = s->downloads().waitForRange(
            s->chunkStart(c.chunk), s->chunkEnd(c.chunk),
            c.endsSource ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(1500));
        ASSERT_TRUE(err);
        EXPECT_FALSE(ready(*s, c.chunk));
        EXPECT_GE(upstream.attempts(path), 2);  // the chunk is tried again, not given up at once
        EXPECT_FALSE(log.contains("chunk ok session=" + s->sessionId()));
        if (c.endsSource) {
            EXPECT_EQ(3, err->code);
            EXPECT_EQ(0u, err->message.find(c.cause)) << err->message;
            EXPECT_TRUE(s->sourceFailed());
            EXPECT_TRUE(log.contains("VideoStreamProxy [DlDiag] chunk rejected session=" + s->sessionId() +
                                     " idx=" + std::to_string(c.chunk)));
            // Ended: nothing more is asked upstream, and waits fail at once with the cause.
            const int ended = upstream.attempts(path);
            // Ending takes a bounded number of attempts. After that, 300 ms pass with no new
            // request upstream.
            EXPECT_LE(ended, 2 * sp::DownloadQueue::kDeterministicFailuresToEnd);
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(ended, upstream.attempts(path));
            // An ended source fails a new wait at once with the same message, without waiting out
            // the 5 s deadline.
            auto again = s->downloads().waitForChunk(c.chunk, std::chrono::steady_clock::now() + 5s);
            ASSERT_TRUE(again);
            EXPECT_EQ(err->message, again->message);
            // Clearing the failure is required before the wait below; otherwise that wait would
            // fail at once again.
            s->clearSourceFailure();
        } else {
            EXPECT_EQ(2, err->code);
            EXPECT_FALSE(s->sourceFailed());
        }
        upstream.setBehaviour(path, {});
        // With the upstream well-behaved again, the same chunk arrives and equals the source's
        // bytes at its offset.
        ASSERT_FALSE(s->downloads().waitForRange(s->chunkStart(c.chunk), s->chunkEnd(c.chunk), std::chrono::seconds(20)));
        EXPECT_EQ(body.substr(size_t(s->chunkStart(c.chunk)), kChunk),
                  s->cacheFile().read(s->chunkStart(c.chunk), kChunk).value());
        s->shutdown();
    }
}

TEST_F(ProgressiveUpstreamTest, WholeFileInOneReplyFitsTheFirstChunk) {
    const std::string body = ts::patterned(100000);
    upstream.setBody("/small.mp4", body);
    auto s = make("/small.mp4");
    ASSERT_FALSE(s->ensureInitialized());
    ts::Behaviour ignore;
    ignore.fault = ts::Fault::IgnoreRange;
    upstream.setBehaviour("/small.mp4", ignore);
    // The range is ignored and all 100000 bytes come in one reply. That fits inside the first
    // 524288-byte chunk, so it is accepted. A longer body ignored this way ends the source, as the
    // ignores-range-first-chunk-longer case shows.
    ASSERT_FALSE(s->downloads().waitForRange(0, int64_t(body.size()) - 1, std::chrono::seconds(20)));
    EXPECT_EQ(body, s->cacheFile().read(0, body.size()).value());
    s->shutdown();
}

TEST_F(ProgressiveUpstreamTest, ThrottlingIsRetriedWithBackOff) {
    const std::string body = ts::patterned(2 * kChunk);
    // Each throttled reply is retried: attempts = failures + 1. Four 429s in a row leave no
    // failure line in the log, while five write one.
    for (int failures : {4, 5}) {
        SCOPED_TRACE(failures);
        std::string path = "/throttle" + std::to_string(failures) + ".mp4";
        upstream.setBody(path, body);
        auto s = make(path);
        ASSERT_FALSE(s->ensureInitialized());
        upstream.clear();
        ts::Behaviour b;
        b.failFirst = failures;
        b.failStatus = 429;
        upstream.setBehaviour(path, b);
        f::LogCapture log;
        ASSERT_FALSE(s->downloads().waitForRange(0, kChunk - 1, std::chrono::seconds(20)));
        EXPECT_EQ(failures + 1, upstream.attempts(path));
        EXPECT_EQ(failures == 5, log.contains("VideoStreamProxy [SeekDiag] downloadChunk failed session=" + s->sessionId() +
                                              " idx=0 bytes=0-524287/1048576"
                                              " err=upstream throttled (status 429)"));
        s->shutdown();
    }
}

TEST_F(ProgressiveUpstreamTest, ShutdownStopsRetriesAndRemovesTheFile) {
    upstream.setBody("/gone.mp4", ts::patterned(2 * kChunk));
    sp::ProxySessionTimings t = timings();
    // 250 ms backoff steps slow the retries so that a shutdown falls between attempts.
    t.throttledBackoffStep = 250ms;
    auto s = make("/gone.mp4", {}, "", t);
    ASSERT_FALSE(s->ensureInitialized());
    ts::Behaviour b;
    b.failFirst = 1 << 30;
    upstream.setBehaviour("/gone.mp4", b);
    s->downloads().enqueueChunk(0, -1000);
    std::this_thread::sleep_for(400ms);
    // At least two attempts prove the chunk is in its retry loop when shutdown comes.
    ASSERT_GE(upstream.attempts("/gone.mp4"), 2);
    s->shutdown();
    int atShutdown = upstream.attempts("/gone.mp4");
    // Shutdown removes the session's cache file before it returns.
    EXPECT_FALSE(ts::fileExists(s->cacheFilePath()));
    std::this_thread::sleep_for(800ms);
    // At most the request already on its way arrives; no attempt starts after the flag.
    EXPECT_LE(upstream.attempts("/gone.mp4"), atShutdown + 1);
}

TEST_F(ProgressiveUpstreamTest, EachSessionOwnsItsCacheFile) {
    const std::string body = ts::patterned(2 * kChunk);
    upstream.setBody("/same.mp4", body);
    auto older = make("/same.mp4", {}, "same-source");
    ASSERT_FALSE(older->warmUp());
    // Released, but before its shutdown ran, the same source is asked for again.
    auto newer = make("/same.mp4", {}, "same-source");
    ASSERT_FALSE(newer->warmUp());
    ASSERT_EQ(older->cacheFilePath(), newer->cacheFilePath());
    // The older session's shutdown leaves the file in place while the newer one uses it.
    older->shutdown();
    EXPECT_TRUE(ts::fileExists(newer->cacheFilePath()));
    ASSERT_FALSE(newer->downloads().waitForRange(0, int64_t(body.size()) - 1, std::chrono::seconds(20)));
    EXPECT_EQ(body, ts::readFile(newer->cacheFilePath()));
    newer->shutdown();
    EXPECT_FALSE(ts::fileExists(newer->cacheFilePath()));

    // A file left by an earlier run is storage only: nothing in it counts as downloaded.
    ts::writeFile(newer->cacheFilePath(), std::string(body.size(), 'Z'));
    auto reuse = make("/same.mp4", {}, "same-source");
    ASSERT_FALSE(reuse->ensureInitialized());
    EXPECT_FALSE(ready(*reuse, 0));
    ASSERT_FALSE(reuse->downloads().waitForRange(0, kChunk - 1, std::chrono::seconds(20)));
    EXPECT_EQ(body.substr(0, kChunk), reuse->cacheFile().read(0, kChunk).value());
    reuse->shutdown();
}

}  // namespace
