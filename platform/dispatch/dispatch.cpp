#include "platform/dispatch/dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/thread_annotations.h"

namespace quilm::dispatch {
namespace {

// The queues whose tasks the calling thread is running, innermost first. A sync onto another
// queue that runs inline pushes a link, so the outer queue stays "current" as well.
struct CurrentLink {
    const Queue* queue;
    const CurrentLink* outer;
};
thread_local const CurrentLink* tlsCurrent = nullptr;

class CurrentScope {
public:
    explicit CurrentScope(const Queue* q) : link_{q, tlsCurrent} { tlsCurrent = &link_; }
    ~CurrentScope() { tlsCurrent = link_.outer; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    CurrentLink link_;
};

bool inCurrentChain(const Queue* q) {
    for (const CurrentLink* l = tlsCurrent; l; l = l->outer)
        if (l->queue == q) return true;
    return false;
}

// Posts the task to the queue and blocks until it has run there.
void asyncAndWait(Queue& queue, const Task& task) {
    foundation::Mutex m;
    std::condition_variable cv;
    bool done = false;  // guarded by m
    queue.async([&] {
        task();
        foundation::MutexLock g(m);
        done = true;
        cv.notify_one();
    });
    foundation::UniqueLock lock(m);
    cv.wait(lock.native(), [&] { return done; });
}

// ---- elastic pool -------------------------------------------------------------------------
// Every task gets a thread at once: an idle thread when one is waiting, a new thread otherwise.
// A task goes to the thread that became idle last, so after a burst a trickle of tasks keeps
// only as many threads busy as it needs, and the others stay idle until they leave (after the
// pool's idle lifetime): handing tasks round all idle threads would keep every thread of the
// burst alive for as long as the trickle lasts.
class ElasticPool : public std::enable_shared_from_this<ElasticPool> {
public:
    static constexpr Duration kIdleExit = std::chrono::seconds(5);

    explicit ElasticPool(Duration idleLifetime = kIdleExit) : idleLifetime_(idleLifetime) {}

    void submit(Task task) {
        {
            foundation::MutexLock lock(mutex_);
            if (!idle_.empty()) {
                IdleThread* woken = idle_.back();
                idle_.pop_back();
                woken->task = std::move(task);
                woken->handed = true;
                // Woken under the lock: the idle thread's place lives on its own stack, and once the
                // lock is free it could take the task (a spurious wake-up), go idle again, leave and
                // take its place with it before a wake-up sent after the lock arrived.
                woken->cv.notify_one();
                return;
            }
            tasks_.push_back(std::move(task));
            if (tasks_.size() <= starting_) return;  // a thread on its way takes it
            ++starting_;
        }
        try {
            std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
        } catch (const std::system_error&) {
            // Out of threads: the task stays queued for the next thread that comes free.
            foundation::MutexLock g(mutex_);
            --starting_;
        }
    }

private:
    // An idle thread's place in the list; `task` and `handed` are guarded by the pool's lock.
    struct IdleThread {
        std::condition_variable cv;
        Task task;
        bool handed = false;
    };

    void workerLoop() {
        IdleThread self;
        bool arrived = false;
        for (;;) {
            Task t;
            {
                foundation::UniqueLock lock(mutex_);
                if (!arrived) {
                    --starting_;
                    arrived = true;
                }
                if (!tasks_.empty()) {
                    t = std::move(tasks_.front());
                    tasks_.pop_front();
                } else {
                    idle_.push_back(&self);
                    if (!self.cv.wait_for(lock.native(), idleLifetime_, [&] { return self.handed; })) {
                        // Still idle: no task was handed over, so this thread is still in the
                        // list, near its oldest end.
                        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
                        return;
                    }
                    self.handed = false;
                    t = std::move(self.task);
                }
            }
            t();
            t = nullptr;  // release captures outside the lock
        }
    }

    const Duration idleLifetime_;
    foundation::Mutex mutex_;
    std::deque<Task> tasks_ GUARDED_BY(mutex_);         // tasks no thread has taken yet
    std::vector<IdleThread*> idle_ GUARDED_BY(mutex_);  // idle threads, the one idle longest first
    size_t starting_ GUARDED_BY(mutex_) = 0;            // threads spawned that have not yet taken the lock
};

ElasticPool& poolFor(Qos qos) {
    // Never destroyed: detached workers may still be running at exit.
    static auto* pools = [] {
        auto* p = new std::shared_ptr<ElasticPool>[5];
        for (int i = 0; i < 5; ++i) p[i] = std::make_shared<ElasticPool>();
        return p;
    }();
    return *pools[static_cast<int>(qos)];
}

// ---- queues -------------------------------------------------------------------------------
class ConcurrentQueue final : public Queue {
public:
    ConcurrentQueue(std::string label, Qos qos, std::shared_ptr<ElasticPool> ownPool = nullptr)
        : Queue(std::move(label)), qos_(qos), ownPool_(std::move(ownPool)) {}

    void async(Task task) override {
        auto self = shared_from_this();
        ElasticPool& pool = ownPool_ ? *ownPool_ : poolFor(qos_);
        pool.submit([self, task = std::move(task)] {
            CurrentScope scope(self.get());
            task();
        });
    }
    void sync(const Task& task) override {
        // A concurrent queue never has to wait for another task, so the caller's thread runs it.
        CurrentScope scope(this);
        task();
    }
    bool isCurrent() const override { return inCurrentChain(this); }

private:
    Qos qos_;
    std::shared_ptr<ElasticPool> ownPool_;  // none: the global pool of its quality of service
};

class SerialQueue final : public Queue {
public:
    SerialQueue(std::string label, Qos qos) : Queue(std::move(label)), qos_(qos) {}

    void async(Task task) override {
        {
            foundation::MutexLock lock(mutex_);
            tasks_.push_back(std::move(task));
            if (draining_) return;
            draining_ = true;
        }
        auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
        poolFor(qos_).submit([self] { self->drain(); });
    }

    void sync(const Task& task) override {
        if (isCurrent()) {
            task();
            return;
        }
        asyncAndWait(*this, task);
    }

    bool isCurrent() const override { return inCurrentChain(this); }

private:
    void drain() {
        CurrentScope scope(this);
        for (;;) {
            Task t;
            {
                foundation::MutexLock lock(mutex_);
                if (tasks_.empty()) {
                    draining_ = false;
                    return;
                }
                t = std::move(tasks_.front());
                tasks_.pop_front();
            }
            t();
            t = nullptr;
        }
    }

    Qos qos_;
    foundation::Mutex mutex_;
    std::deque<Task> tasks_ GUARDED_BY(mutex_);
    bool draining_ GUARDED_BY(mutex_) = false;
};

const std::thread::id kProcessMainThread = std::this_thread::get_id();

class MainQueue final : public Queue {
public:
    MainQueue() : Queue("main") {}

    void async(Task task) override {
        {
            foundation::MutexLock g(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }

    void sync(const Task& task) override {
        if (isMainThread() || isCurrent()) {
            CurrentScope scope(this);
            task();
            return;
        }
        asyncAndWait(*this, task);
    }

    bool isCurrent() const override { return inCurrentChain(this); }

    int run() {
        RunnerScope runner(this);
        for (;;) {
            Task t;
            {
                foundation::UniqueLock lock(mutex_);
                cv_.wait(lock.native(), [this] {
                    mutex_.assertHeld();
                    return quitRequested_ || !tasks_.empty();
                });
                if (quitRequested_) {
                    quitRequested_ = false;
                    return quitCode_;
                }
                t = takeFirst();
            }
            runTask(std::move(t));
        }
    }

    bool runUntil(const std::function<bool()>& pred, Duration timeout) {
        RunnerScope runner(this);
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (pred()) return true;
            Task t;
            {
                foundation::UniqueLock lock(mutex_);
                if (Clock::now() >= deadline) break;
                if (tasks_.empty()) {
                    // The predicate may change without a main-queue task: look again every few ms.
                    auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
                    cv_.wait_until(lock.native(), wake, [this] {
                        mutex_.assertHeld();
                        return !tasks_.empty();
                    });
                    continue;
                }
                t = takeFirst();
            }
            runTask(std::move(t));
        }
        return pred();
    }

    void quit(int code) {
        {
            foundation::MutexLock g(mutex_);
            quitRequested_ = true;
            quitCode_ = code;
        }
        cv_.notify_all();
    }

    bool runnerIsCaller() const {
        std::thread::id r = runner_.load();
        if (r == std::thread::id()) return std::this_thread::get_id() == kProcessMainThread;
        return r == std::this_thread::get_id();
    }

private:
    class RunnerScope {
    public:
        explicit RunnerScope(MainQueue* q) : q_(q), previous_(q->runner_.exchange(std::this_thread::get_id())) {}
        ~RunnerScope() { q_->runner_.store(previous_); }

    private:
        MainQueue* q_;
        std::thread::id previous_;
    };

    Task takeFirst() REQUIRES(mutex_) {
        Task t = std::move(tasks_.front());
        tasks_.pop_front();
        return t;
    }

    // Runs a task taken from the queue, outside the lock.
    void runTask(Task t) EXCLUDES(mutex_) {
        CurrentScope scope(this);
        t();
        t = nullptr;
    }

    foundation::Mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_ GUARDED_BY(mutex_);
    bool quitRequested_ GUARDED_BY(mutex_) = false;
    int quitCode_ GUARDED_BY(mutex_) = 0;
    std::atomic<std::thread::id> runner_{};
};

MainQueue& theMainQueue() {
    static std::shared_ptr<MainQueue>* q = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
    return **q;
}

// ---- delayed work -------------------------------------------------------------------------
// One thread holds every pending delayed task and hands each to its queue when it is due.
class TimerThread {
public:
    void schedule(Clock::time_point when, std::function<void()> fire) {
        {
            foundation::MutexLock lock(mutex_);
            if (!started_) {
                started_ = true;
                std::thread([this] { loop(); }).detach();
            }
            entries_.emplace(std::make_pair(when, seq_++), std::move(fire));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> fire;
            {
                foundation::UniqueLock lock(mutex_);
                for (;;) {
                    if (entries_.empty()) {
                        cv_.wait(lock.native(), [this] {
                            mutex_.assertHeld();
                            return !entries_.empty();
                        });
                        continue;
                    }
                    auto first = entries_.begin();
                    if (Clock::now() < first->first.first) {
                        cv_.wait_until(lock.native(), first->first.first);
                        continue;
                    }
                    fire = std::move(first->second);
                    entries_.erase(first);
                    break;
                }
            }
            fire();
            fire = nullptr;
        }
    }

    foundation::Mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> entries_ GUARDED_BY(mutex_);
    uint64_t seq_ GUARDED_BY(mutex_) = 0;
    bool started_ GUARDED_BY(mutex_) = false;
};

TimerThread& timerThread() {
    static TimerThread* t = new TimerThread;
    return *t;
}

}  // namespace

void Queue::asyncAfter(Duration delay, Task task) {
    QueuePtr self = weak_from_this().lock();
    if (self) {
        after(delay, std::move(task), std::move(self));
    } else {
        // A queue not owned by a shared pointer: the caller keeps it alive.
        Queue* raw = this;
        timerThread().schedule(Clock::now() + delay,
                               [raw, task = std::move(task)]() mutable { raw->async(std::move(task)); });
    }
}

QueuePtr globalQueue(Qos qos) {
    static QueuePtr* queues = [] {
        static const char* labels[] = {"global.user-interactive", "global.user-initiated", "global.default",
                                       "global.utility", "global.background"};
        auto* qs = new QueuePtr[5];
        for (int i = 0; i < 5; ++i) qs[i] = std::make_shared<ConcurrentQueue>(labels[i], static_cast<Qos>(i));
        return qs;
    }();
    return queues[static_cast<int>(qos)];
}

QueuePtr makeConcurrentQueue(std::string label, Qos qos) { return std::make_shared<ConcurrentQueue>(std::move(label), qos); }

QueuePtr makeConcurrentQueue(std::string label, Qos qos, Duration idleThreadLifetime) {
    return std::make_shared<ConcurrentQueue>(std::move(label), qos, std::make_shared<ElasticPool>(idleThreadLifetime));
}

QueuePtr makeSerialQueue(std::string label, Qos qos) { return std::make_shared<SerialQueue>(std::move(label), qos); }

QueuePtr mainQueue() { return theMainQueue().shared_from_this(); }

int runMainLoop() { return theMainQueue().run(); }

void quitMainLoop(int code) { theMainQueue().quit(code); }

bool runMainLoopUntil(const std::function<bool()>& pred, Duration timeout) { return theMainQueue().runUntil(pred, timeout); }

bool isMainThread() { return theMainQueue().runnerIsCaller(); }

void after(Duration delay, Task task, QueuePtr queue) {
    if (!queue) queue = mainQueue();
    timerThread().schedule(Clock::now() + delay,
                           [queue = std::move(queue), task = std::move(task)]() mutable { queue->async(std::move(task)); });
}

void sleepFor(Duration d) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

// ---- Semaphore ----------------------------------------------------------------------------
struct Semaphore::Impl {
    foundation::Mutex mutex;
    std::condition_variable cv;
    long count GUARDED_BY(mutex);
};

Semaphore::Semaphore(long initial) : impl_(std::make_unique<Impl>()) {
    foundation::MutexLock g(impl_->mutex);
    impl_->count = initial;
}
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    // Notify under the lock: a waiter commonly destroys the semaphore as soon as it wakes.
    foundation::MutexLock g(impl_->mutex);
    ++impl_->count;
    impl_->cv.notify_one();
}

void Semaphore::wait() {
    foundation::UniqueLock lock(impl_->mutex);
    impl_->cv.wait(lock.native(), [this] {
        impl_->mutex.assertHeld();
        return impl_->count > 0;
    });
    --impl_->count;
}

bool Semaphore::waitFor(Duration timeout) {
    foundation::UniqueLock lock(impl_->mutex);
    if (!impl_->cv.wait_until(lock.native(), Clock::now() + timeout, [this] {
            impl_->mutex.assertHeld();
            return impl_->count > 0;
        }))
        return false;
    --impl_->count;
    return true;
}

// ---- Timer --------------------------------------------------------------------------------
struct Timer::Impl : std::enable_shared_from_this<Timer::Impl> {
    Duration interval;
    QueuePtr queue;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    // A tick is posted to the queue and not yet finished; later ticks are dropped meanwhile, so
    // a slow handler is not run several times at once.
    std::atomic<bool> inFlight{false};

    static void arm(const std::weak_ptr<Impl>& weak, Clock::time_point when) {
        timerThread().schedule(when, [weak, when] {
            auto self = weak.lock();
            if (!self || self->cancelled.load()) return;
            self->fire();
            auto next = when + self->interval;
            auto now = Clock::now();
            if (next <= now) next = now + self->interval;  // fell behind: skip the missed ticks
            arm(weak, next);
        });
    }

    void fire() {
        if (inFlight.exchange(true)) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        queue->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            if (!self->cancelled.load()) self->handler();
            self->inFlight.store(false);
        });
    }
};

std::shared_ptr<Timer> Timer::scheduled(Duration interval, QueuePtr queue, std::function<void()> handler) {
    std::shared_ptr<Timer> timer(new Timer());
    auto impl = std::make_shared<Impl>();
    if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
    impl->interval = interval;
    impl->queue = queue ? std::move(queue) : mainQueue();
    impl->handler = std::move(handler);
    timer->impl_ = impl;
    Impl::arm(impl, Clock::now() + interval);
    return timer;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
    if (impl_) impl_->cancelled.store(true);
}

bool Timer::isValid() const { return impl_ && !impl_->cancelled.load(); }

}  // namespace quilm::dispatch
