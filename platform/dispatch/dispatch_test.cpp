#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace d = quilm::dispatch;

namespace {

// Blocked tasks must not hold up later ones: with N tasks parked on a semaphore, task N+1 still
// runs (it is the one that releases them).
TEST(ElasticQueues, TaskNeverWaitsBehindBlockedTasks) {
    for (auto queue : {d::globalQueue(d::Qos::UserInitiated), d::makeConcurrentQueue("test.concurrent")}) {
        constexpr int kBlocked = 64;
        d::Semaphore gate;
        d::Semaphore finished;
        for (int i = 0; i < kBlocked; ++i)
            queue->async([&] {
                gate.wait();
                finished.signal();
            });
        d::Semaphore ran;
        queue->async([&] { ran.signal(); });
        ASSERT_TRUE(ran.waitFor(10s)) << queue->label();
        for (int i = 0; i < kBlocked; ++i) gate.signal();
        for (int i = 0; i < kBlocked; ++i) ASSERT_TRUE(finished.waitFor(10s));
    }
}

size_t processThreads() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// After a burst of blocked tasks, a trickle of short ones (one at a time, faster than the idle
// lifetime) is run by the same few threads, and the burst's threads leave: tasks handed round
// every idle thread in turn would keep them all alive for as long as the trickle lasts.
TEST(ElasticQueues, ThreadsOfABurstLeaveWhileATrickleGoesOn) {
    auto queue = d::makeConcurrentQueue("test.burst", d::Qos::Default, 300ms);
    const size_t before = processThreads();
    constexpr int kBurst = 64;
    d::Semaphore gate, finished;
    for (int i = 0; i < kBurst; ++i)
        queue->async([&] {
            gate.wait();
            finished.signal();
        });
    for (int i = 0; i < kBurst; ++i) gate.signal();
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(finished.waitFor(10s));
    EXPECT_GE(processThreads(), before + kBurst / 2);

    std::mutex m;
    std::set<std::thread::id> late;  // threads that ran a task in the trickle's last half second
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 1500ms) {
        const bool isLate = std::chrono::steady_clock::now() - start > 1000ms;
        d::Semaphore ran;
        queue->async([&] {
            if (isLate) {
                std::lock_guard g(m);
                late.insert(std::this_thread::get_id());
            }
            ran.signal();
        });
        ASSERT_TRUE(ran.waitFor(10s));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_LE(late.size(), 2u);
    EXPECT_LE(processThreads(), before + 2);
}

TEST(ElasticQueues, IsCurrentInsideTasksAndInlineSync) {
    auto queue = d::makeConcurrentQueue("test.current");
    auto serial = d::makeSerialQueue("test.serial-current");
    EXPECT_FALSE(queue->isCurrent());
    d::Semaphore done;
    std::atomic<bool> inside{false}, nested{false}, other{true};
    serial->async([&] {
        inside = serial->isCurrent();
        queue->sync([&] { nested = serial->isCurrent() && queue->isCurrent(); });
        other = queue->isCurrent();
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(5s));
    EXPECT_TRUE(inside);
    EXPECT_TRUE(nested);
    EXPECT_FALSE(other);
}

TEST(SerialQueue, RunsOneAtATimeInSubmissionOrder) {
    auto serial = d::makeSerialQueue("test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    constexpr int kTasks = 2000;
    for (int i = 0; i < kTasks; ++i)
        serial->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            if (i % 100 == 0) std::this_thread::yield();
            running.fetch_sub(1);
        });
    // sync waits behind everything queued before it; a nested sync runs inline.
    bool nestedRan = false;
    serial->sync([&] { serial->sync([&] { nestedRan = true; }); });
    EXPECT_TRUE(nestedRan);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), size_t(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialQueue, StaysAliveUntilQueuedTasksRan) {
    d::Semaphore ran;
    {
        auto serial = d::makeSerialQueue("test.dropped");
        serial->async([] { std::this_thread::sleep_for(20ms); });
        serial->async([&] { ran.signal(); });
    }
    EXPECT_TRUE(ran.waitFor(5s));
}

TEST(MainQueue, LoopRunsPostedTasksOnItsThreadAndReturnsQuitCode) {
    EXPECT_TRUE(d::isMainThread());
    std::atomic<bool> onMain{false}, currentOnMain{false}, mainFromGlobal{true};
    d::globalQueue(d::Qos::Default)->async([&] {
        mainFromGlobal = d::isMainThread();
        // sync from another thread waits for the loop to run it.
        d::mainQueue()->sync([&] {
            onMain = d::isMainThread();
            currentOnMain = d::mainQueue()->isCurrent();
        });
        d::mainQueue()->async([] { d::quitMainLoop(7); });
    });
    EXPECT_EQ(d::runMainLoop(), 7);
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(currentOnMain);
    EXPECT_FALSE(mainFromGlobal);

    // The loop can be run again; a quit before the loop starts makes it return at once.
    d::quitMainLoop(3);
    EXPECT_EQ(d::runMainLoop(), 3);
}

TEST(MainQueue, RunUntilDrainsTasksAndHonoursTimeout) {
    int count = 0;
    for (int i = 0; i < 5; ++i) d::mainQueue()->async([&] { ++count; });
    EXPECT_TRUE(d::runMainLoopUntil([&] { return count == 5; }, 5s));
    // A predicate changed by another thread without any main-queue task is still noticed.
    std::atomic<bool> flag{false};
    d::globalQueue(d::Qos::Default)->async([&] { flag = true; });
    EXPECT_TRUE(d::runMainLoopUntil([&] { return flag.load(); }, 5s));
    EXPECT_FALSE(d::runMainLoopUntil([] { return false; }, 30ms));
}

TEST(DelayedWork, RunsInDeadlineOrderOnTheGivenQueue) {
    auto serial = d::makeSerialQueue("test.after");
    std::mutex m;
    std::vector<int> order;
    d::Semaphore all;
    auto record = [&](int v) {
        return [&, v] {
            EXPECT_TRUE(serial->isCurrent());
            std::lock_guard g(m);
            order.push_back(v);
            all.signal();
        };
    };
    d::after(60ms, record(3), serial);
    serial->asyncAfter(0ms, record(1));
    d::after(30ms, record(2), serial);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(all.waitFor(5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Without a queue the task goes to the main queue.
    bool ranOnMain = false;
    d::after(1ms, [&] { ranOnMain = d::isMainThread(); });
    EXPECT_TRUE(d::runMainLoopUntil([&] { return ranOnMain; }, 5s));
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
    d::Semaphore s(1);
    EXPECT_TRUE(s.waitFor(0ms));
    EXPECT_FALSE(s.waitFor(10ms));
    s.signal();
    s.signal();
    s.wait();
    EXPECT_TRUE(s.waitFor(0ms));
    EXPECT_FALSE(s.waitFor(0ms));
}

TEST(Timer, TicksUntilCancelledAndCancelIsIdempotent) {
    auto serial = d::makeSerialQueue("test.timer");
    std::atomic<int> ticks{0};
    std::shared_ptr<d::Timer> timer;
    d::Semaphore third;
    serial->sync([&] {
        timer = d::Timer::scheduled(2ms, serial, [&] {
            if (++ticks == 3) {
                timer->cancel();
                third.signal();
            }
        });
    });
    ASSERT_TRUE(third.waitFor(5s));
    EXPECT_FALSE(timer->isValid());
    timer->cancel();
    std::this_thread::sleep_for(30ms);
    serial->sync([] {});
    EXPECT_EQ(ticks.load(), 3);
}

TEST(Timer, StopsWhenLastReferenceGoes) {
    auto queue = d::globalQueue(d::Qos::Default);
    std::atomic<int> ticks{0};
    d::Semaphore first;
    auto timer = d::Timer::scheduled(2ms, queue, [&] {
        if (ticks++ == 0) first.signal();
    });
    ASSERT_TRUE(first.waitFor(5s));
    timer.reset();
    std::this_thread::sleep_for(20ms);  // a tick already running may still finish
    int seen = ticks.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), seen);
}

}  // namespace
