// The engine under load, over real sockets with nginx as the upstream: 200 concurrent range
// readers on one session, 20 sessions read whole at once, a flood of connections that never finish
// their heads, a reader that stops reading, and release while replies stream. Through all of it
// the server keeps serving other clients with the source's exact bytes, memory stays bounded and
// the process's threads and descriptors come back once the load is gone. Each test prints the
// figures it held (connections, sessions, bytes) on its last line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/reliability/reliability_util.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/proxy_engine_peer.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace rl = quilm::reliability;
using namespace std::chrono_literals;

namespace {

constexpr size_t kFileSize = 6 * 524288 + 777;
// How long the process may take to let go of threads and descriptors after the load: lingering
// closes and idle pool threads end within seconds, many times that under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr auto kSettleTime = std::chrono::seconds(150);
#else
constexpr auto kSettleTime = std::chrono::seconds(30);
#endif

class LoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rlimit nofile{};
        ::getrlimit(RLIMIT_NOFILE, &nofile);
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
        caches_ = new std::string(ts::makeTempDir("load-caches"));
        ::setenv("QUILM_CACHES_DIR", caches_->c_str(), 1);
        root_ = new std::string(ts::makeTempDir("load-root"));
        for (int i = 0; i < 20; ++i) {
            sources_.push_back(ts::patterned(kFileSize, unsigned(1000 + i)));
            ts::writeFile(*root_ + "/f" + std::to_string(i) + ".mp4", sources_.back());
        }
        // Larger than what the kernel's socket buffers on both sides hold, so a reader that stops
        // reading really holds up its reply.
        big_ = new std::string(ts::patterned(48 << 20, 77));
        ts::writeFile(*root_ + "/big.mp4", *big_);
        nginx_ = new ts::NginxFixture(*root_);
        sp::EngineConfiguration c;
        c.port = ts::freeTcpPort();
        c.headReadTimeout = 2000ms;
        c.progressiveTimings.replySendTimeout = 3s;
        engine_ = new std::shared_ptr<sp::VideoStreamProxyEngine>(std::make_shared<sp::VideoStreamProxyEngine>(c));
    }
    static void TearDownTestSuite() {
        (*engine_)->stop();
        delete engine_;
        delete nginx_;
    }
    static sp::VideoStreamProxyEngine& engine() { return **engine_; }
    static int port() { return engine().configuration().port; }

    static std::string open(int i, const std::string& query = "") {
        auto r = engine().createSession(nginx_->url("/f" + std::to_string(i) + ".mp4" + query), {},
                                        {.concurrentWorkers = 6});
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
        return r.valueOr("");
    }
    // A ranged GET by the raw client; true when it is the source's bytes for the range, whole.
    static bool rangeIsExact(const std::string& url, const std::string& source, int64_t first, int64_t last,
                             std::atomic<int64_t>& bytes) {
        ts::HttpRequestOptions o;
        o.headers = {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
        o.timeout = 60s;
        auto reply = ts::httpRequest(url, o);
        bytes += int64_t(reply.body.size());
        if (!reply.ok || reply.status != 206 || reply.closedEarly) return false;
        auto cr = reply.header("Content-Range");
        if (!cr) return false;
        int64_t start = std::stoll(cr->substr(6));
        if (start != first) return false;
        return source.compare(size_t(start), reply.body.size(), reply.body) == 0 &&
               int64_t(reply.body.size()) <= last - first + 1 && !reply.body.empty();
    }

    // Threads come back to the count before the load; descriptors too, but for the idle upstream
    // connections libcurl keeps: none on the proxy's port and no cache file is left open.
    static void expectResourcesBack(const rl::ProcessResources& base) {
        rl::ProcessResources slack = base;
        slack.fds += rl::kUpstreamConnectionCacheSlack;
        auto after = rl::waitForResources(slack, kSettleTime);
        EXPECT_LE(after.threads, base.threads);
        EXPECT_LE(after.fds, slack.fds);
        EXPECT_EQ(rl::connectedSocketsOnPort(port()), 0);
        EXPECT_EQ(rl::openFilesUnder(*caches_), 0);
    }

    static inline std::string* caches_ = nullptr;
    static inline std::string* root_ = nullptr;
    static inline std::vector<std::string> sources_;
    static inline std::string* big_ = nullptr;
    static inline ts::NginxFixture* nginx_ = nullptr;
    static inline std::shared_ptr<sp::VideoStreamProxyEngine>* engine_ = nullptr;
};

TEST_F(LoadTest, TwoHundredRangeReadersOnOneSession) {
    const std::string url = open(0);
    ASSERT_FALSE(url.empty());
    const rl::ProcessResources base = rl::currentResources();
    std::atomic<int> exact{0};
    std::atomic<int64_t> bytes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 200; ++i) {
        readers.emplace_back([&, i] {
            std::mt19937_64 rng(uint64_t(i) * 7919);
            int64_t first = int64_t(rng() % (kFileSize - 1));
            int64_t last = std::min<int64_t>(first + int64_t(rng() % 300000), kFileSize - 1);
            if (rangeIsExact(url, sources_[0], first, last, bytes)) ++exact;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(exact.load(), 200);
    // The server still answers a fresh client in full afterwards.
    auto whole = rl::curlGet(url, std::nullopt, 60);
    EXPECT_TRUE(whole.body == sources_[0]);
    engine().destroySession(url);
    expectResourcesBack(base);
    std::fprintf(stderr, "load: 200 concurrent range readers, 1 session, %lld bytes served exact\n",
                 static_cast<long long>(bytes.load()));
}

TEST_F(LoadTest, TwentySessionsReadWholeAtOnce) {
    const rl::ProcessResources base = rl::currentResources();
    std::vector<std::string> urls(20);
    {
        std::vector<std::thread> creators;
        for (int i = 0; i < 20; ++i) creators.emplace_back([&, i] { urls[size_t(i)] = open(i); });
        for (auto& t : creators) t.join();
    }
    EXPECT_EQ(sp::VideoStreamProxyEnginePeer::count<sp::ProxySession>(engine()), 20u);
    std::atomic<int> whole{0};
    std::atomic<int64_t> bytes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 20; ++i) {
        // Two readers per session: the whole file and its second half.
        readers.emplace_back([&, i] {
            auto r = rl::curlGet(urls[size_t(i)], std::nullopt, 90);
            bytes += int64_t(r.body.size());
            if (r.exitCode == 0 && r.body == sources_[size_t(i)]) ++whole;
        });
        readers.emplace_back([&, i] {
            if (rangeIsExact(urls[size_t(i)], sources_[size_t(i)], kFileSize / 2, kFileSize - 1, bytes)) ++whole;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(whole.load(), 40);
    for (const auto& u : urls) engine().destroySession(u);
    EXPECT_EQ(sp::VideoStreamProxyEnginePeer::count<sp::ProxySession>(engine()), 0u);
    expectResourcesBack(base);
    std::fprintf(stderr, "load: 20 sessions, 40 concurrent readers, %lld bytes served exact\n",
                 static_cast<long long>(bytes.load()));
}

// Connections that open and send half a head (or nothing) hold slots until the head time-out; the
// server below its connection cap keeps serving others meanwhile, then drops every one of them.
TEST_F(LoadTest, FloodOfUnfinishedHeadsDoesNotStopService) {
    const std::string url = open(1);
    ASSERT_FALSE(url.empty());
    const rl::ProcessResources base = rl::currentResources();
    const int kFlood = 400;
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
        int fd = ts::connectLoopback(port());
        ASSERT_GE(fd, 0);
        std::string partial = i % 2 ? "GET /v/" : "";
        if (!partial.empty()) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        flood.push_back(fd);
    }
    std::atomic<int64_t> bytes{0};
    for (int i = 0; i < 5; ++i) {
        int64_t first = int64_t(i) * 500000;
        EXPECT_TRUE(rangeIsExact(url, sources_[1], first, first + 99999, bytes)) << i;
    }
    // Every flood connection is closed by the server after its head time-out.
    int closed = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int fd : flood) {
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::recv(fd, &c, 1, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ++closed;
                break;
            }
        }
        ::close(fd);
    }
    EXPECT_EQ(closed, kFlood);
    EXPECT_TRUE(rangeIsExact(url, sources_[1], 0, 1000, bytes));
    engine().destroySession(url);
    expectResourcesBack(base);
    std::fprintf(stderr, "load: %d unfinished heads held and dropped, %lld bytes served exact meanwhile\n", kFlood,
                 static_cast<long long>(bytes.load()));
}

// A reader that asks for the whole file and stops reading is dropped after the send time-out;
// releasing a session while replies stream ends them early, with only the source's bytes sent.
TEST_F(LoadTest, StalledReaderAndReleaseWhileStreaming) {
    auto created = engine().createSession(nginx_->url("/big.mp4"), {}, {.concurrentWorkers = 6});
    ASSERT_TRUE(created.ok());
    const std::string url = *created;
    const std::string& source = *big_;
    ASSERT_FALSE(url.empty());
    const rl::ProcessResources base = rl::currentResources();
    std::string host, target;
    int p = 0;
    ASSERT_TRUE(ts::splitHttpUrl(url, host, p, target));

    const int small = 4096;
    int stalled = ts::connectLoopback(p, small);
    ASSERT_GE(stalled, 0);
    std::string get = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(stalled, get.data(), get.size(), MSG_NOSIGNAL);

    std::atomic<int64_t> bytes{0};
    // Others are served in full while that reader sits there.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rangeIsExact(url, source, i * 100000, i * 100000 + 65535, bytes));
    std::this_thread::sleep_for(4s);  // past the send time-out of 3 s
    // The server gave up on it: reading now ends at a close before the whole file arrived.
    std::string got;
    char buf[65536];
    timeval tv{10, 0};
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
        ssize_t n = ::recv(stalled, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    ::close(stalled);
    auto reply = ts::parseHttpReply(got);
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(reply.body.size(), source.size());
    EXPECT_EQ(source.compare(0, reply.body.size(), reply.body), 0);

    // Twenty readers streaming slowly (small receive buffers, paced reads), released mid-way.
    std::vector<std::thread> readers;
    std::atomic<int> exactPrefix{0};
    std::atomic<bool> released{false};
    for (int i = 0; i < 20; ++i) {
        readers.emplace_back([&] {
            int fd = ts::connectLoopback(p, small);
            if (fd < 0) return;
            ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
            std::string raw;
            char b[8192];
            timeval t{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            for (;;) {
                ssize_t n = ::recv(fd, b, sizeof b, 0);
                if (n <= 0) break;
                raw.append(b, size_t(n));
                if (!released) std::this_thread::sleep_for(5ms);
            }
            ::close(fd);
            auto r = ts::parseHttpReply(raw);
            bytes += int64_t(r.body.size());
            if (r.status == 200 && source.compare(0, r.body.size(), r.body) == 0) ++exactPrefix;
        });
    }
    std::this_thread::sleep_for(500ms);
    engine().destroySession(url);
    released = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(exactPrefix.load(), 20);
    EXPECT_EQ(ts::httpGet(url).status, 404);
    expectResourcesBack(base);
    std::fprintf(stderr, "load: 1 stalled reader dropped, 20 streaming replies ended by release, %lld bytes exact\n",
                 static_cast<long long>(bytes.load()));
}

// Memory after the load is close to before it: nothing of the replies or sessions stays behind.
TEST_F(LoadTest, MemoryStaysBounded) {
    const long before = rl::currentResources().rssKiB;
    for (int round = 0; round < 3; ++round) {
        const std::string url = open(3, "?round=" + std::to_string(round));
        std::atomic<int64_t> bytes{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 50; ++i)
            readers.emplace_back([&, i] { rangeIsExact(url, sources_[3], i * 60000, i * 60000 + 200000, bytes); });
        for (auto& t : readers) t.join();
        engine().destroySession(url);
    }
    const long after = rl::currentResources().rssKiB;
    EXPECT_LT(after - before, 64 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
