// Work queues, semaphores, delayed work and repeating timers.
//
// Global and concurrent queues are elastic: every task submitted gets a thread as soon as no idle
// thread is free, so a task never waits behind a blocked one (the proxy blocks threads for
// seconds by design). A thread that stays idle for a while (5 s) leaves, so the threads a burst
// needed are gone soon after it, even while a few tasks keep coming. Serial queues run one task at a time in submission
// order. The main queue is run by the thread that calls runMainLoop() (the process's main thread in the application, a
// test's own thread in tests).
//
// All functions and methods here are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quilm::dispatch {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Task = std::function<void()>;

enum class Qos { UserInteractive, UserInitiated, Default, Utility, Background };

// Queues are always owned by shared pointers (the factories below make them so); asyncAfter keeps
// the queue alive until its task has been handed over.
class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;
    // Runs the task later, never on the caller's stack.
    virtual void async(Task task) = 0;
    // Runs the task and returns once it has finished. On a serial queue called from that same
    // queue it runs the task inline instead of deadlocking.
    virtual void sync(const Task& task) = 0;
    // Runs the task once, after the delay, on this queue.
    void asyncAfter(Duration delay, Task task);
    // True when the calling thread is running a task of this queue.
    virtual bool isCurrent() const = 0;
    const std::string& label() const { return label_; }

protected:
    explicit Queue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

using QueuePtr = std::shared_ptr<Queue>;

// The process-wide concurrent queue of a quality of service.
QueuePtr globalQueue(Qos qos);
QueuePtr makeConcurrentQueue(std::string label, Qos qos = Qos::Default);
// A concurrent queue with threads of its own, which leave once idle for idleThreadLifetime.
QueuePtr makeConcurrentQueue(std::string label, Qos qos, Duration idleThreadLifetime);
QueuePtr makeSerialQueue(std::string label, Qos qos = Qos::Default);

// The main queue. Tasks posted to it run on the thread inside runMainLoop().
QueuePtr mainQueue();
// Runs the main queue until quitMainLoop() is called; returns the code given there.
int runMainLoop();
void quitMainLoop(int code);
// Runs queued main-queue tasks on the calling thread until pred() holds or the timeout passes;
// returns pred(). For tests and for code that must wait for the main thread without a loop.
bool runMainLoopUntil(const std::function<bool()>& pred, Duration timeout);
// True on the thread that currently runs the main queue.
bool isMainThread();

// Runs the task once after the delay on the given queue (on the main queue when none is given).
void after(Duration delay, Task task, QueuePtr queue = nullptr);

// Blocks the calling thread for the duration; the polling waits of the proxy use it.
void sleepFor(Duration d);

class Semaphore {
public:
    explicit Semaphore(long initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void signal();
    void wait();
    // Returns false when the timeout passed without a signal.
    bool waitFor(Duration timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A repeating timer. The handler runs on the given queue every interval until cancel() or the
// last reference to the timer goes away. cancel() is idempotent; after it returns no new tick
// starts (a tick already running may finish).
class Timer {
public:
    static std::shared_ptr<Timer> scheduled(Duration interval, QueuePtr queue, std::function<void()> handler);
    ~Timer();
    void cancel();
    bool isValid() const;

private:
    Timer() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilm::dispatch
