#include "stream_proxy/source/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace sp = quilm::stream_proxy;
using Workers = sp::WorkerPool::Workers;

namespace {

// A source of numbered pieces of work with its own queue, as the sessions keep theirs: the pool's
// step takes one piece and notes how many steps run at once.
struct CountingSource {
    std::mutex lock;
    std::deque<int> queued;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> done{0};
    std::atomic<int> looks{0};
    // How long a look that finds nothing takes to come back: the time between a worker's look and
    // its end, where work offered meanwhile must not be lost.
    std::chrono::microseconds emptyLook{0};

    bool step() {
        looks.fetch_add(1);
        bool empty = false;
        {
            std::lock_guard<std::mutex> g(lock);
            empty = queued.empty();
            if (!empty) queued.pop_front();
        }
        if (empty) {
            if (emptyLook.count() > 0) std::this_thread::sleep_for(emptyLook);
            return false;
        }
        const int now = running.fetch_add(1) + 1;
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
        }
        std::this_thread::yield();
        running.fetch_sub(1);
        done.fetch_add(1);
        return true;
    }
    void queue(sp::WorkerPool& pool, int n) {
        for (int i = 0; i < n; ++i) {
            {
                std::lock_guard<std::mutex> g(lock);
                queued.push_back(i);
            }
            pool.wake();
        }
    }
};

bool eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Work offered from several threads while on-demand workers come and go: every piece is done (a
// wake that lands while the last worker is ending is taken by it, not lost), no more than the bound
// run at once, and once the work is done every worker has ended and given its owner back, so the
// next piece starts a worker again.
TEST(WorkerPool, OnDemandWorkersStayWithinTheBoundLoseNoWorkAndEnd) {
    constexpr int kBound = 3;
    constexpr int kRounds = 50;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 25;
    CountingSource source;
    auto owner = std::make_shared<int>(0);
    sp::WorkerPool pool("test.workers", Workers::OnDemand, kBound, [&] { return source.step(); });
    pool.start(owner);
    int expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) producers.emplace_back([&] { source.queue(pool, kPerProducer); });
        for (auto& t : producers) t.join();
        expected += kProducers * kPerProducer;
        ASSERT_TRUE(eventually([&] { return source.done.load() == expected; }))
            << "round " << round << ": " << source.done.load() << " of " << expected << " done";
        ASSERT_TRUE(eventually([&] { return owner.use_count() == 1; })) << "round " << round;
    }
    EXPECT_LE(source.mostAtOnce.load(), kBound);
    EXPECT_GE(source.mostAtOnce.load(), 1);
}

// One worker at most, and each piece offered just after the last one is done, while the worker
// that did it is between finding nothing and ending: the worker that counts as running takes it.
TEST(WorkerPool, WorkOfferedWhileTheLastWorkerEndsIsTaken) {
    CountingSource source;
    source.emptyLook = 2ms;
    auto owner = std::make_shared<int>(0);
    sp::WorkerPool pool("test.ending", Workers::OnDemand, 1, [&] { return source.step(); });
    pool.start(owner);
    for (int round = 1; round <= 40; ++round) {
        source.queue(pool, 1);
        ASSERT_TRUE(eventually([&] { return source.done.load() == round; })) << "piece " << round << " lost";
    }
    EXPECT_EQ(source.mostAtOnce.load(), 1);
    EXPECT_TRUE(eventually([&] { return owner.use_count() == 1; }));
}

// Resident workers all start at once, keep the owner until the stop, look for work once and then
// sleep: with nothing queued nobody looks again. A wake makes each look once more; the stop ends
// the waits and hands the owner back.
TEST(WorkerPool, ResidentWorkersSleepWhileIdleAndEndAtTheStop) {
    constexpr int kBound = 3;
    CountingSource source;
    auto owner = std::make_shared<int>(0);
    sp::WorkerPool pool("test.resident", Workers::Resident, kBound, [&] { return source.step(); });
    pool.start(owner);
    pool.start(owner);  // only the first start counts
    ASSERT_TRUE(eventually([&] { return source.looks.load() == kBound; }));
    EXPECT_EQ(owner.use_count(), 1 + kBound);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source.looks.load(), kBound) << "idle workers looked again with nothing woken";

    source.queue(pool, 1);
    ASSERT_TRUE(eventually([&] { return source.done.load() == 1; }));
    ASSERT_TRUE(eventually([&] { return source.looks.load() >= 2 * kBound + 1; }));

    pool.stop();
    ASSERT_TRUE(eventually([&] { return owner.use_count() == 1; }));
    const int looks = source.looks.load();
    pool.wake();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(source.looks.load(), looks);
}

// A worker whose owner is gone ends without a step: the pool may be gone with it.
TEST(WorkerPool, NoStepOnceTheOwnerIsGone) {
    for (Workers kind : {Workers::Resident, Workers::OnDemand}) {
        CountingSource source;
        auto owner = std::make_shared<int>(0);
        sp::WorkerPool pool("test.gone", kind, 2, [&] { return source.step(); });
        std::weak_ptr<int> weak = owner;
        owner.reset();
        pool.start(weak);
        source.queue(pool, 4);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(source.looks.load(), 0);
    }
}

}  // namespace
