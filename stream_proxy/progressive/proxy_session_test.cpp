// Progressive session without an upstream: range parsing and reply windows, the queue rules,
// the waits, the speed samples, and replies streamed out of a hand-filled cache file over a
// socket pair.
#include "stream_proxy/progressive/proxy_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/foundation/foundation.h"
#include "tests/support/progressive_session_peer.h"
#include "tests/support/stderr_records.h"

namespace sp = quilm::stream_proxy;
namespace f = quilm::foundation;
using namespace std::chrono_literals;

namespace {

class ProxySessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quilm-progressive-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        ::setenv("QUILM_CACHES_DIR", dir_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static inline std::string dir_;

    // An initialized session of the given length whose cache file is an empty sparse file and
    // whose worker loops never run, so the queue can be inspected.
    static std::shared_ptr<sp::ProxySession> session(int64_t len, const std::string& url = "http://up.test/v.mp4",
                                                     int chunk = 524288, sp::ProxySessionTimings timings = {}) {
        static int n = 0;
        auto s = std::make_shared<sp::ProxySession>(options("test" + std::to_string(++n), url, 4, chunk, timings));
        int fd = ::open(s->cacheFilePath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(0, ::ftruncate(fd, len));
        sp::ProxySessionPeer::initialize(*s, len, std::nullopt, fd);
        return s;
    }

    static sp::ProxySessionOptions options(std::string id, std::string url, int workers, int chunk,
                                           sp::ProxySessionTimings timings = {}) {
        return sp::ProxySessionPeer::options(std::move(id), std::move(url), workers, chunk, timings);
    }

    static std::optional<int> pending(sp::ProxySession& s, int64_t chunk) { return s.downloads().pendingPriority(chunk); }

    // Whether the queue holds an entry for the chunk at exactly this priority.
    static bool queuedAt(sp::ProxySession& s, int64_t chunk, int priority) {
        for (const auto& e : s.downloads().queuedEntries())
            if (e.index == chunk && e.priority == priority) return true;
        return false;
    }

    static int64_t anchor(sp::ProxySession& s) { return s.anchor().byte(); }

    static void markReady(sp::ProxySession& s, int64_t chunk) { sp::ProxySessionPeer::setChunkReady(s.cacheFile(), chunk); }

    static int fdOf(sp::ProxySession& s) { return sp::ProxySessionPeer::descriptor(s.cacheFile()); }

    // Serves one request over a socket pair and returns every byte the client side received.
    static std::string exchange(sp::ProxySession& s, std::optional<std::string> range, bool head,
                                std::chrono::milliseconds readDelay = 0ms) {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        auto conn = std::make_shared<quilm::net::Connection>(fds[0]);
        conn->start(quilm::dispatch::globalQueue(quilm::dispatch::Qos::UserInitiated));
        s.serve(conn, sp::RequestHead{head ? "HEAD" : "GET", "/", std::move(range)});
        std::this_thread::sleep_for(readDelay);
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{fds[1], POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t k = ::read(fds[1], buf, sizeof buf);
            if (k <= 0) break;
            out.append(buf, size_t(k));
        }
        ::close(fds[1]);
        return out;
    }

    static std::string headerOf(const std::string& reply, const std::string& name) {
        auto at = reply.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        return reply.substr(at, reply.find("\r\n", at) - at);
    }
};

TEST_F(ProxySessionTest, ReplyWindowsForAHundredMillionByteMp4) {
    // Every reply carries the bytes asked for (to the end of the file at most); the window is the
    // first part of it, which the queue and the anchor are planned for.
    struct Case {
        std::optional<std::string> range;
        int status;
        int64_t start, end, windowEnd;
    };
    const Case cases[] = {
        // A reply without a range carries the whole file under its true length.
        {std::nullopt, 200, 0, 99999999, 8388607},
        {"bytes=0-", 206, 0, 99999999, 7340031},
        {"bytes=0-1", 206, 0, 1, 1},
        {"bytes=50000000-", 206, 50000000, 99999999, 58388607},
        // Near the end the reply still starts at the byte asked for.
        {"bytes=99999000-", 206, 99999000, 99999999, 99999999},
        {"bytes=-500", 206, 99999500, 99999999, 99999999},
        {"bytes=-200000000", 206, 0, 99999999, 67108863},
        {"bytes=0-499, 600-700", 206, 0, 499, 499},
        {"bytes= 10 - 20", 206, 10, 20, 20},
        {"BYTES=10-20", 206, 10, 20, 20},
        {"bytes=0-999999999", 206, 0, 99999999, 8388607},
        {"bytes=20000000-29999999", 206, 20000000, 29999999, 28388607},
        // A unit other than bytes is no range at all.
        {"items=0-5", 200, 0, 99999999, 8388607},
        {" Pages = 1-2", 200, 0, 99999999, 8388607},
        {"bytes=100000000-", 416, 0, -1, -1},
        {"bytes=5-3", 416, 0, -1, -1},
        {"bytes=-0", 416, 0, -1, -1},
        {"bytes=-", 416, 0, -1, -1},
        {"bytes=abc", 416, 0, -1, -1},
        {"Bytes =0-5", 416, 0, -1, -1},
        {"bytes=99999999999999999999-", 416, 0, -1, -1},
    };
    auto s = session(100000000);
    for (const auto& c : cases) {
        auto plan = s->ranges().planReply(c.range);
        SCOPED_TRACE(c.range.value_or("(none)"));
        EXPECT_EQ(c.status, plan.status);
        if (c.status != 416) {
            EXPECT_EQ(c.start, plan.start);
            EXPECT_EQ(c.end, plan.end);
            EXPECT_EQ(c.windowEnd, plan.windowEnd);
        }
    }
    auto fresh = std::make_shared<sp::ProxySession>(options("uninit", "http://up.test/v.mp4", 1, 524288));
    EXPECT_EQ(503, fresh->ranges().planReply("bytes=0-").status);
}

TEST_F(ProxySessionTest, MatroskaWindowsAndTinyFile) {
    auto s = session(1000000000, "http://up.test/v.mkv", 2097152);
    EXPECT_EQ(87108863, s->ranges().planReply("bytes=20000000-").windowEnd);  // 64 MiB mid-file
    EXPECT_EQ(7340031, s->ranges().planReply("bytes=0-").windowEnd);
    EXPECT_EQ(998388607, s->ranges().planReply("bytes=990000000-").windowEnd);  // tail zone: 8 MiB
    auto tiny = session(1);
    auto plan = tiny->ranges().planReply("bytes=0-");
    EXPECT_EQ(206, plan.status);
    EXPECT_EQ(0, plan.end);
}

TEST_F(ProxySessionTest, HeadRepliesAndWhatTheyQueue) {
    {
        auto s = session(100000000);
        std::string reply = exchange(*s, "bytes=0-", true);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 206 Partial Content\r\n"));
        EXPECT_EQ("bytes 0-99999999/100000000", headerOf(reply, "Content-Range"));
        EXPECT_EQ("100000000", headerOf(reply, "Content-Length"));
        EXPECT_EQ("video/mp4", headerOf(reply, "Content-Type"));
        EXPECT_EQ("close", headerOf(reply, "Connection"));
        EXPECT_EQ(reply.size(), reply.find("\r\n\r\n") + 4);  // no body for HEAD
        EXPECT_EQ(-1000, pending(*s, 0));
        EXPECT_EQ(-1000, pending(*s, 16));  // the 8 MiB served region
        EXPECT_EQ(-110, pending(*s, 17));   // plan-ahead while no anchor is set
        EXPECT_EQ(-110, pending(*s, 128));
        EXPECT_EQ(std::nullopt, pending(*s, 129));
        EXPECT_EQ(0, anchor(*s));
    }
    {
        auto s = session(100000000);
        std::string reply = exchange(*s, std::nullopt, true);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ("100000000", headerOf(reply, "Content-Length"));
        EXPECT_EQ("", headerOf(reply, "Content-Range"));
        // The prefetch behind the first 8 MiB reaches byte 20971519.
        EXPECT_TRUE(queuedAt(*s, 16, 1000));
        EXPECT_TRUE(queuedAt(*s, 39, 1000));
        EXPECT_FALSE(queuedAt(*s, 40, 1000));
    }
    {
        auto s = session(100000000);
        std::string reply = exchange(*s, "bytes=99999000-", true);
        EXPECT_EQ("bytes 99999000-99999999/100000000", headerOf(reply, "Content-Range"));
        EXPECT_EQ(1000, pending(*s, 174));  // the wider tail window, as a prefetch
        EXPECT_EQ(-1000, pending(*s, 190));
    }
    {
        auto s = session(100000000);
        std::string reply = exchange(*s, "bytes=5-3", false);
        EXPECT_EQ(
            "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */100000000\r\n"
            "Connection: close\r\n\r\n",
            reply);
        EXPECT_TRUE(s->downloads().queuedEntries().empty());
    }
    {
        auto fresh = std::make_shared<sp::ProxySession>(options("uninit2", "http://up.test/v.mp4", 1, 524288));
        EXPECT_EQ("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 15\r\nConnection: close\r\n\r\nNot initialized",
                  exchange(*fresh, "bytes=0-", false));
    }
}

// The exact head of each kind of reply, and the request's log lines: the front's line and the
// serving line, with their texts and in that order, reach the log in one write.
TEST_F(ProxySessionTest, ReplyHeadsAndTheRequestsLinesInOneWrite) {
    struct Case {
        std::optional<std::string> range;
        bool head;
        std::string reply;
        std::string lines;  // with "ID" for the session id
    };
    const Case cases[] = {
        {"bytes=0-1", true,
         "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 0-1/100000000\r\n"
         "Content-Type: video/mp4\r\nContent-Length: 2\r\nConnection: close\r\n\r\n",
         "VideoStreamProxy HEAD / range=bytes=0-1\n"
         "VideoStreamProxy serve session=ID HEAD bytes=0-1/100000000 req=0-1 type=video/mp4\n"},
        {std::nullopt, true,
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Type: video/mp4\r\nContent-Length: 100000000\r\n"
         "Connection: close\r\n\r\n",
         "VideoStreamProxy HEAD / (no range)\n"
         "VideoStreamProxy serve session=ID HEAD bytes=0-99999999/100000000 req=0-99999999 type=video/mp4\n"},
        // Cached: the head and the file's bytes (zeros here) in one hand-over.
        {"bytes=10-13", false,
         std::string("HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 10-13/100000000\r\n"
                     "Content-Type: video/mp4\r\nContent-Length: 4\r\nConnection: close\r\n\r\n") +
             std::string(4, '\0'),
         "VideoStreamProxy GET / range=bytes=10-13\n"
         "VideoStreamProxy serve session=ID GET bytes=10-13/100000000 req=10-13 type=video/mp4\n"},
        {"bytes=5-3", false,
         "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */100000000\r\nConnection: close\r\n\r\n",
         "VideoStreamProxy GET / range=bytes=5-3\n"
         "VideoStreamProxy serve 416 session=ID range=bytes=5-3 len=100000000\n"},
    };
    quilm::test_support::StderrRecords written;
    ASSERT_TRUE(written.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        auto s = session(100000000);
        markReady(*s, 0);
        std::string lines = c.lines;
        for (size_t at; (at = lines.find("=ID ")) != std::string::npos;) lines.replace(at + 1, 2, s->sessionId());
        written.take();
        EXPECT_EQ(c.reply, exchange(*s, c.range, c.head));
        const auto records = written.take();
        EXPECT_EQ(1, std::count(records.begin(), records.end(), lines)) << ::testing::PrintToString(records);
    }
}

TEST_F(ProxySessionTest, AnchorAndPrioritiesWhilePlayingMidFile) {
    struct Case {
        int64_t anchorBefore;
        const char* range;
        int64_t anchorAfter;
        int64_t chunk;
        int priority;
    };
    const Case cases[] = {
        {300000000, "bytes=999000000-", 300000000, 476, 1000},  // tail zone while mid-file
        {300000000, "bytes=1000000-", 300000000, 0, 1000},      // head zone while mid-file
        {300000000, "bytes=200000000-", 200000000, 95, -1000},  // less than 128 MiB back
        {300000000, "bytes=100000000-", 300000000, 47, -1000},  // 200 MB back: the anchor stays
        {0, "bytes=20000000-", 20000000, 9, -1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto s = session(1000000000, "http://up.test/v.mkv", 2097152);
        s->anchor().set(c.anchorBefore);
        exchange(*s, c.range, true);
        EXPECT_EQ(c.anchorAfter, anchor(*s));
        EXPECT_EQ(c.priority, pending(*s, c.chunk));
    }
    // From byte 0 of a Matroska file, the last 8 MiB are wanted soon as well.
    auto s = session(1000000000, "http://up.test/v.mkv", 2097152);
    exchange(*s, "bytes=0-", true);
    EXPECT_EQ(-1000, pending(*s, 999999999 / 2097152));
    EXPECT_EQ(-1000, pending(*s, (1000000000 - 8388608) / 2097152));
}

// A request or a pump can reach a session that is still warming up (its proxy URL can be built
// before the warm-up ends). Until `initialized` is seen true, they must not read what the warm-up
// writes before it (the length, the content type); ThreadSanitizer reports any such read.
TEST_F(ProxySessionTest, CallsDuringTheWarmUpReadNothingItWrites) {
    const int64_t len = 8 * 524288;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto s = std::make_shared<sp::ProxySession>(
            options("warming" + std::to_string(round), "http://up.test/v.mkv", 1, 524288));
        for (int64_t c = 0; c < 8; ++c) markReady(*s, c);
        std::atomic<int> calls{0};
        std::atomic<bool> sawInitialized{false};
        bool earlyRepliesUnavailable = true;
        std::thread caller([&] {
            for (int k = 0; !sawInitialized; ++k) {
                const bool replied = exchange(*s, "bytes=0-", true).find("HTTP/1.1 206") == 0;
                s->prefetch({0.5, 1, 100});
                const bool pumped = s->pumpPlaybackAt({0.1 + k * 0.001, 1, 100}, true);
                const bool prepared = s->prepareSeek({0.5, 1, 100}, std::chrono::seconds(0));
                // Asked last: when it is still unavailable, so was everything before it.
                const bool ready = s->ranges().planReply("bytes=0-").status != 503;
                if (!ready && (replied || pumped || prepared)) earlyRepliesUnavailable = false;
                sawInitialized = ready;
                ++calls;
            }
        });
        while (calls < 2) std::this_thread::yield();
        sp::ProxySessionPeer::initialize(*s, len);
        caller.join();
        EXPECT_TRUE(earlyRepliesUnavailable);
        EXPECT_EQ(206, s->ranges().planReply("bytes=0-").status);
    }
}

TEST_F(ProxySessionTest, QueueRules) {
    auto s = session(10 * 524288);
    markReady(*s, 0);
    s->downloads().enqueueChunk(0, -1000);
    s->downloads().enqueueChunk(3, 1000);
    s->downloads().enqueueChunk(1, 5);
    s->downloads().enqueueChunk(2, 5);
    s->downloads().enqueueChunk(3, 1000);  // same priority again: nothing
    s->downloads().enqueueChunk(3, 2000);  // less urgent: nothing
    s->downloads().enqueueChunk(3, -5);    // more urgent: a second entry
    std::vector<std::pair<int64_t, int>> got;
    for (auto& e : s->downloads().queuedEntries()) got.emplace_back(e.index, e.priority);
    EXPECT_EQ(-5, s->downloads().pendingPriority(3));
    EXPECT_EQ((std::vector<std::pair<int64_t, int>>{{3, -5}, {1, 5}, {2, 5}, {3, 1000}}), got);

    // enqueueRange covers every chunk holding a byte, and stops at the file's end.
    auto r = session(3 * 524288 + 10);
    r->downloads().enqueueRange(524287, 10 * 524288, 7);
    const auto queued = r->downloads().queuedEntries();
    ASSERT_EQ(4u, queued.size());
    EXPECT_EQ(0, queued.front().index);
    EXPECT_EQ(3, queued.back().index);
    EXPECT_EQ(3 * 524288 + 9, r->chunkEnd(3));

    // A range skips its ready chunks and keeps the rules of single entries for the others.
    auto m = session(6 * 524288);
    markReady(*m, 1);
    markReady(*m, 3);
    m->downloads().enqueueChunk(4, -5);
    m->downloads().enqueueRange(0, 6 * 524288 - 1, 7);
    got.clear();
    for (auto& e : m->downloads().queuedEntries()) got.emplace_back(e.index, e.priority);
    EXPECT_EQ((std::vector<std::pair<int64_t, int>>{{4, -5}, {0, 7}, {2, 7}, {5, 7}}), got);
    EXPECT_EQ(-5, m->downloads().pendingPriority(4));
}

TEST_F(ProxySessionTest, Waits) {
    auto s = session(4 * 524288);
    markReady(*s, 0);
    markReady(*s, 1);
    f::LogCapture log;
    EXPECT_FALSE(s->downloads().waitForChunk(0, std::chrono::steady_clock::now() - 1s));
    EXPECT_FALSE(s->downloads().waitForRange(0, 2 * 524288 - 1, std::chrono::seconds(0)));
    EXPECT_FALSE(s->downloads().waitForRange(5 * 524288, 6 * 524288, std::chrono::seconds(0)));  // nothing of it in the file
    EXPECT_TRUE(s->downloads().queuedEntries().empty());
    auto err = s->downloads().waitForChunk(2, std::chrono::steady_clock::now() - 1s);
    ASSERT_TRUE(err);
    EXPECT_EQ(2, err->code);
    EXPECT_EQ("timeout waiting for chunk 2", err->message);
    EXPECT_TRUE(log.contains("VideoStreamProxy [SeekDiag] timeout waiting for chunk 2 session=" + s->sessionId()));

    // A waiter raises its chunk to the front, and fails soon after shutdown.
    std::optional<f::Error> result;
    std::thread waiter([&] { result = s->downloads().waitForRange(0, 4 * 524288 - 1, std::chrono::seconds(60)); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(-2000, pending(*s, 2));
    EXPECT_EQ(-1500, pending(*s, 3));
    auto before = std::chrono::steady_clock::now();
    s->shutdown();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    ASSERT_TRUE(result);
    EXPECT_EQ(12, result->code);
    EXPECT_EQ("session shutdown", result->message);
}

TEST_F(ProxySessionTest, SpeedSamples) {
    auto s = session(10 * 524288);
    auto& d = s->downloads();
    const std::chrono::steady_clock::time_point at{};
    sp::ProxySessionPeer::recordDownloadSpeed(d, 1000, at + 100s);
    EXPECT_EQ(0, d.stats().downloadSpeedBytesPerSec);  // the first chunk only sets the sample point
    sp::ProxySessionPeer::recordDownloadSpeed(d, 1000, at + 100400ms);
    EXPECT_EQ(0, d.stats().downloadSpeedBytesPerSec);
    sp::ProxySessionPeer::recordDownloadSpeed(d, 1000, at + 101s);  // 2000 bytes in 1 s
    EXPECT_DOUBLE_EQ(2000, d.stats().downloadSpeedBytesPerSec);
    sp::ProxySessionPeer::recordDownloadSpeed(d, 4000, at + 102s);
    EXPECT_DOUBLE_EQ(0.35 * 4000 + 0.65 * 2000, d.stats().downloadSpeedBytesPerSec);
    EXPECT_EQ(7000, d.stats().downloadedBytesTotal);
}

TEST_F(ProxySessionTest, ContentTypesAndEstimates) {
    struct Case {
        std::optional<std::string> fileName;
        const char* url;
        const char* type;
    };
    const Case cases[] = {
        {"Movie.MKV", "http://h/a.mp4", "video/x-matroska"},
        {"notes.txt", "http://h/a.webm", "video/webm"},
        {std::nullopt, "http://h/a.M4V", "video/mp4"},
        {std::nullopt, "http://h/a?x=.ts", "video/mp2t"},
        {std::nullopt, "http://h/a.mov", "video/quicktime"},
        {std::nullopt, "http://h/a.flv", "video/x-flv"},
        {std::nullopt, "http://h/stream", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        auto o = options("ct", c.url, 1, 524288);
        o.mediaFileName = c.fileName;
        sp::ProxySession s(std::move(o));
        EXPECT_EQ(c.type, s.detectContentType()) << c.url;
    }
    sp::ProxySession s(options("est", "http://h/a.mp4", 1, 524288));
    EXPECT_EQ(5050000, s.estimateByteForPosition(10000000, "video/mp4", 0));
    EXPECT_EQ(5000000, s.estimateByteForPosition(10000000, "video/webm", 0.5));
    EXPECT_EQ(2000000, s.estimateByteForPosition(4000000, "video/mp4", 0.5));
    EXPECT_EQ(10000000, s.estimateByteForPosition(10000000, "video/mp4", 1.7));
    EXPECT_EQ(0, s.estimateByteForPosition(0, "video/mp4", 0.5));
    EXPECT_EQ(1, s.effectiveDurationSec(0.05));
    auto hintedOptions = options("est2", "http://h/a.mp4", 1, 524288);
    hintedOptions.durationSecHint = 100000;
    sp::ProxySession hinted(std::move(hintedOptions));
    EXPECT_EQ(86400, hinted.effectiveDurationSec(0.05));
    EXPECT_EQ(134217728, s.prefetchCapBytes());
}

TEST_F(ProxySessionTest, BodiesComeFromReadyChunksOnly) {
    const int chunk = 1000;
    auto s = session(3500, "http://up.test/v.bin", chunk);
    std::string content;
    for (int i = 0; i < 3500; ++i) content.push_back(char('a' + i % 26));
    ASSERT_EQ(3500, ::pwrite(fdOf(*s), content.data(), content.size(), 0));
    for (int c = 0; c < 4; ++c) markReady(*s, c);

    std::string reply = exchange(*s, std::nullopt, false);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(content, reply.substr(reply.find("\r\n\r\n") + 4));
    reply = exchange(*s, "bytes=1500-", false);
    EXPECT_EQ(content.substr(1500), reply.substr(reply.find("\r\n\r\n") + 4));

    // A chunk that never arrives ends the reply short at the block's deadline.
    sp::ProxySessionTimings shortBlocks;
    shortBlocks.blockDeadline = 300ms;
    auto gap = session(3500, "http://up.test/v.bin", chunk, shortBlocks);
    ASSERT_EQ(3500, ::pwrite(fdOf(*gap), content.data(), content.size(), 0));
    markReady(*gap, 0);
    f::LogCapture log;
    reply = exchange(*gap, "bytes=0-", false);
    EXPECT_EQ(content.substr(0, 1000), reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_TRUE(log.contains("streamData error for session " + gap->sessionId() + ": timeout waiting for chunk 1"));

    // A chunk reported ready whose bytes cannot be read ends at the deadline too.
    auto empty = session(3500, "http://up.test/v.bin", chunk, shortBlocks);
    ASSERT_EQ(0, ::ftruncate(fdOf(*empty), 0));
    markReady(*empty, 0);
    auto before = std::chrono::steady_clock::now();
    reply = exchange(*empty, "bytes=0-99", false);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(reply.size(), reply.find("\r\n\r\n") + 4);
}

// Downloads that end in any order: what is ready is what was downloaded, whether asked chunk by
// chunk or for a span, before and after the chunks from the first on are all there.
TEST_F(ProxySessionTest, ChunkMapFollowsDownloadsInAnyOrder) {
    struct Case {
        const char* name;
        std::vector<int64_t> downloaded;  // in the order their downloads end
        std::vector<int64_t> failed;      // downloads that end without their bytes
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5}, {}},
        {"backwards", {5, 4, 3, 2, 1, 0}, {}},
        {"a gap filled last", {0, 1, 3, 4, 2}, {}},
        {"a gap left", {0, 1, 3, 4, 5}, {2}},
        {"later ones first, a gap after the first", {3, 4, 0}, {}},
        {"not from the start", {2, 3, 4}, {0}},
        {"the first failing, then coming", {1, 2}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = session(6 * 1000, "http://up.test/v.bin", 1000);
        auto& cache = s->cacheFile();
        std::set<int64_t> ready;
        auto check = [&] {
            std::vector<int64_t> notReady;
            for (int64_t i = 0; i < 6; ++i) {
                EXPECT_EQ(cache.isReady(i), ready.count(i) > 0) << "chunk " << i;
                if (!ready.count(i)) notReady.push_back(i);
            }
            EXPECT_EQ(cache.chunksNotReady(0, 5), notReady);
            int64_t run = 0;
            while (ready.count(run)) ++run;
            EXPECT_EQ(cache.readyRunFromStart(), run);
            for (int64_t first = 0; first < 6; ++first)
                for (int64_t last = first; last < 6; ++last) {
                    std::vector<int64_t> expected;
                    for (int64_t i = first; i <= last; ++i)
                        if (!ready.count(i)) expected.push_back(i);
                    EXPECT_EQ(cache.chunksNotReady(first, last), expected) << first << "-" << last;
                }
        };
        for (int64_t i : c.failed) {
            ASSERT_TRUE(cache.claim(i));
            cache.finishDownload(i, false);
            check();
        }
        for (int64_t i : c.downloaded) {
            ASSERT_TRUE(cache.claim(i));
            cache.finishDownload(i, true);
            ready.insert(i);
            EXPECT_FALSE(cache.claim(i)) << "a ready chunk is claimed again";
            check();
        }
        if (std::string(c.name) == "the first failing, then coming") {
            ASSERT_TRUE(cache.claim(0));
            cache.finishDownload(0, true);
            ready.insert(0);
            check();
        }
    }
}

TEST_F(ProxySessionTest, LongRangedRepliesCarryEveryByteAndFollowEachWindow) {
    // 40 MiB in 512 KiB chunks, all cached: each reply must carry the whole range, and the anchor
    // must move with every window the reply passes, as a client asking for each window would.
    const int64_t len = 40 << 20;
    std::string content(size_t(len), '\0');
    uint32_t x = 12345;  // a sequence that shows any shifted or repeated block
    for (auto& ch : content) ch = char((x = x * 1103515245u + 12345u) >> 24);
    struct Case {
        const char* range;
        int64_t first, last;
        int64_t anchorAfter;  // the last window start before the 16 MiB tail zone
    };
    const Case cases[] = {
        {"bytes=1000-", 1000, len - 1, 1000 + 2 * 8388608},
        {"bytes=3000000-20000000", 3000000, 20000000, 3000000 + 2 * 8388608},
        {"bytes=0-", 0, len - 1, 7340032 + 2 * 8388608},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto s = session(len, "http://up.test/v.mp4");
        ASSERT_EQ(len, ::pwrite(fdOf(*s), content.data(), content.size(), 0));
        for (int64_t i = 0; i < len / 524288; ++i) markReady(*s, i);
        std::string reply = exchange(*s, c.range, false);
        EXPECT_EQ("bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(len),
                  headerOf(reply, "Content-Range"));
        const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(size_t(c.last - c.first + 1), body.size());
        EXPECT_TRUE(body == content.substr(size_t(c.first), size_t(c.last - c.first + 1)));
        EXPECT_EQ(c.anchorAfter, anchor(*s));
    }
}

TEST_F(ProxySessionTest, ClientThatStopsReadingIsDropped) {
    const int64_t len = 64 << 20;
    sp::ProxySessionTimings timings;
    timings.replySendTimeout = 300ms;
    auto s = session(len, "http://up.test/v.bin", 2097152, timings);
    for (int c = 0; c < 32; ++c) markReady(*s, c);
    // The client reads nothing for two seconds: the reply gives up instead of waiting for it.
    std::string reply = exchange(*s, std::nullopt, false, 2000ms);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(reply.size(), size_t(len));
}

}  // namespace
