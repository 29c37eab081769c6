// What the progressive sessions cost while nothing happens, seen from the process's threads
// (/proc/self/task): cached sessions that nobody reads wake no thread; a reader waiting on a
// chunk that does not come wakes only to queue it again, and shutdown still ends its wait and the
// request under way at once; the threads a burst of clients took leave soon after it, although
// a few requests keep coming.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/progressive_session_peer.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
using namespace std::chrono_literals;

namespace {

constexpr size_t kFileSize = 4u << 20;

long currentTid() { return long(::syscall(SYS_gettid)); }

std::vector<long> threadIds() {
    std::vector<long> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ids.push_back(std::atol(e->d_name));
        ::closedir(d);
    }
    return ids;
}

// Times each thread was put on a CPU so far (third field of its schedstat), by thread id.
std::map<long, uint64_t> threadRuns() {
    std::map<long, uint64_t> runs;
    for (long tid : threadIds()) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        uint64_t cpu = 0, wait = 0, n = 0;
        if (in >> cpu >> wait >> n) runs[tid] = n;
    }
    return runs;
}

// Wake-ups of every thread of the process but the calling one while it sleeps for the time.
uint64_t wakeupsOfOthersDuring(std::chrono::milliseconds window) {
    const long self = currentTid();
    auto before = threadRuns();
    std::this_thread::sleep_for(window);
    uint64_t woken = 0;
    for (const auto& [tid, n] : threadRuns()) {
        if (tid == self) continue;
        auto it = before.find(tid);
        woken += n - std::min(n, it == before.end() ? uint64_t(0) : it->second);
    }
    return woken;
}

class ProgressiveIdle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        caches_ = new std::string(ts::makeTempDir("idle-caches"));
        ::setenv("QUILM_CACHES_DIR", caches_->c_str(), 1);
        root_ = new std::string(ts::makeTempDir("idle-root"));
        for (int k = 0; k < 4; ++k) ts::writeFile(*root_ + "/f" + std::to_string(k) + ".bin", ts::patterned(kFileSize, k));
        nginx_ = new ts::NginxFixture(*root_);
    }
    static void TearDownTestSuite() {
        delete nginx_;
        ts::removeTree(*root_);
        ts::removeTree(*caches_);
        delete root_;
        delete caches_;
    }

    static std::shared_ptr<sp::VideoStreamProxyEngine> makeEngine() {
        sp::EngineConfiguration c;
        c.port = ts::freeTcpPort();
        return std::make_shared<sp::VideoStreamProxyEngine>(c);
    }
    // A session of file k whose whole file is cached (its background download has ended).
    static std::string cachedSession(sp::VideoStreamProxyEngine& engine, int k) {
        auto r = engine.createSession(nginx_->url("/f" + std::to_string(k) + ".bin"), {});
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return "";
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            auto p = engine.bufferProgress(*r);
            if (p.progressive && p.progressive->downloadedBytesTotal >= int64_t(kFileSize)) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(ts::httpGet(*r).body.size(), kFileSize);
        return *r;
    }

    static inline std::string* caches_ = nullptr;
    static inline std::string* root_ = nullptr;
    static inline ts::NginxFixture* nginx_ = nullptr;
};

// Four cached sessions, 16 worker loops: over two seconds the process's threads wake a handful
// of times at most (waits in short steps would wake them hundreds of times).
TEST_F(ProgressiveIdle, CachedSessionsNobodyReadsWakeNoThread) {
    auto engine = makeEngine();
    std::vector<std::string> urls;
    for (int k = 0; k < 4; ++k) urls.push_back(cachedSession(*engine, k));
    // The closing thread's quiet period after the last reply, and the last downloads' ends.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(wakeupsOfOthersDuring(2s), 8u);
    for (const auto& u : urls) engine->destroySession(u);
}

// Cached sessions that nobody reads hold no thread: once the threads that downloaded and served
// their files have gone back and left the pool (after its idle lifetime), the process has as many
// threads as it had with no session. Resident worker loops would hold four threads per session.
TEST_F(ProgressiveIdle, CachedSessionsNobodyReadsHoldNoThread) {
    auto engine = makeEngine();
    // The process's own threads (the upstream session's, the closing thread) come with a first
    // session and stay after it.
    engine->destroySession(cachedSession(*engine, 0));
    std::this_thread::sleep_for(6s);
    const size_t none = threadIds().size();
    std::vector<std::string> urls;
    for (int k = 0; k < 4; ++k) urls.push_back(cachedSession(*engine, k));
    std::this_thread::sleep_for(6s);
    EXPECT_LE(threadIds().size(), none + 2) << "threads with no session: " << none;
    for (const auto& u : urls) engine->destroySession(u);
}

// A chunk whose request the upstream never answers (a socket that accepts nothing): the reader
// waiting on it wakes only to queue it again (every 0.25 s), the workers not at all; shutdown then
// ends the reader's wait and the request under way at once, and the worker loops let go of the
// session.
TEST_F(ProgressiveIdle, WaitingReaderWakesOnlyToQueueAgainAndShutdownEndsEverything) {
    int port = 0;
    int silent = ts::listenLoopback(16, &port);
    ASSERT_GE(silent, 0);
    constexpr int kChunk = 524288;
    auto session = sp::ProxySession::create(
        sp::ProxySessionPeer::options("idle-waiting", "http://127.0.0.1:" + std::to_string(port) + "/v.bin", 4, kChunk));
    sp::ProxySessionPeer::initialize(*session, 8 * kChunk);
    std::atomic<bool> waitEnded{false};
    std::optional<quilm::foundation::Error> waitError;
    std::thread reader([&] {
        waitError = session->downloads().waitForChunk(3, std::chrono::steady_clock::now() + 60s);
        waitEnded = true;
    });
    std::this_thread::sleep_for(300ms);  // the chunk is queued and its request sent
    const uint64_t woken = wakeupsOfOthersDuring(2s);
    EXPECT_LE(woken, 16u);  // the reader's 8 re-queues, and a few of the request's own

    std::weak_ptr<sp::ProxySession> weak = session;
    const auto shutdownAt = std::chrono::steady_clock::now();
    session->shutdown();
    session.reset();
    for (auto until = shutdownAt + 3s; std::chrono::steady_clock::now() < until && (!waitEnded || !weak.expired());)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(waitEnded);
    EXPECT_TRUE(weak.expired()) << "a worker still holds the session after its shutdown";
    reader.join();
    ASSERT_TRUE(waitError.has_value());
    EXPECT_EQ(waitError->code, 12);
    ::close(silent);
}

// 64 clients at once, then a request and a progress poll every 20 ms: the threads the burst took
// leave within a few seconds of idling (the pool's 5 s), as the trickle keeps a few busy instead
// of handing each task to another idle thread in turn.
TEST_F(ProgressiveIdle, ThreadsOfABurstOfClientsLeaveWhileAFewRequestsGoOn) {
    auto engine = makeEngine();
    const std::string url = cachedSession(*engine, 0);
    std::this_thread::sleep_for(6s);  // threads of the warm-up and the first read leave
    const size_t idle = threadIds().size();

    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 64; ++c)
        clients.emplace_back([&, c] {
            for (int i; (i = next++) < 64 * 8;) {
                const size_t off = (size_t(i) * 7919 + size_t(c)) % (kFileSize - 65536);
                auto reply = ts::httpGet(url,
                                         {{"Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + 65535)}});
                if (reply.body.size() != 65536) ++bad;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad, 0);
    const size_t afterBurst = threadIds().size();

    size_t now = afterBurst;
    for (auto until = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < until;) {
        ASSERT_EQ(ts::httpGet(url, {{"Range", "bytes=0-65535"}}).body.size(), 65536u);
        // What the JavaScript's progress polling does: a call on the queue the burst's requests
        // were served on.
        quilm::dispatch::Semaphore polled;
        quilm::dispatch::globalQueue(quilm::dispatch::Qos::UserInitiated)->async([&] {
            engine->bufferProgress(url);
            polled.signal();
        });
        ASSERT_TRUE(polled.waitFor(10s));
        now = threadIds().size();
        if (now <= idle + 3) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(now, idle + 3) << "idle " << idle << ", right after the burst " << afterBurst;
    engine->destroySession(url);
}

}  // namespace
