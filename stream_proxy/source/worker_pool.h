// The workers a source downloads with, whatever its kind: the session's concurrent queue they run
// on, the bound on how many run, their start, the owner they keep alive, the waking of idle ones
// and their stop. What they do is the source's: each worker runs the source's step over and over,
// and the step takes its work from the source's own queue under the source's own rules.
//
// Wakes are counted: a worker reads the count before it looks for work and, finding none, waits
// for the count to move from what it read, so a wake that comes between its look and its wait is
// not missed. A pool with nothing to do wakes nobody.
//
// Threads: every method may be called from any thread. The pool's lock is taken last, after any
// lock of the source's, and nothing is called while it is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/thread_annotations.h"

namespace quilm::stream_proxy {

class WorkerPool {
public:
    // Runs one piece of the source's work; false when the source had none to give.
    using Step = std::function<bool()>;

    // How the workers come and go.
    enum class Workers {
        // All of them start at once and stay until the stop; one that finds no work sleeps until a
        // wake. Each keeps the owner alive from its start until it ends.
        Resident,
        // One starts at a wake while fewer than the bound run, and ends once it finds no work (the
        // threads of a burst retire with it). Each keeps the owner alive only while it runs one step.
        OnDemand,
    };

    // The queue is a concurrent one labelled label; at most bound workers run at once.
    WorkerPool(std::string label, Workers workers, int bound, Step step);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int bound() const { return bound_; }
    // The queue the workers run on, for other work of the same session.
    const dispatch::QueuePtr& queue() const { return queue_; }

    // Gives the pool the owner its workers hold (what the source belongs to, which keeps the pool
    // alive); a worker that finds the owner gone ends without touching the pool again. Only the
    // first call counts. A resident pool starts all its workers here.
    void start(const std::weak_ptr<const void>& owner);
    // Work may be there: idle and waiting workers look again, and an on-demand pool with fewer than
    // the bound running starts one more (once it has its owner and until the stop).
    void wake();
    // The wakes so far; read before looking for work, for waitForWake.
    uint64_t wakes() const;
    // Blocks until a wake after seen, the stop, or until.
    void waitForWake(uint64_t seen, std::optional<dispatch::Clock::time_point> until = std::nullopt);
    // No worker starts any more and every waiting one returns; running ones end after their step.
    void stop();
    bool stopped() const;

private:
    void runResident(const std::weak_ptr<const void>& owner);
    void runOnDemand(const std::weak_ptr<const void>& owner);

    const Workers workers_;
    const int bound_;
    const Step step_;
    const dispatch::QueuePtr queue_;

    mutable foundation::Mutex lock_;
    bool started_ GUARDED_BY(lock_) = false;
    std::weak_ptr<const void> owner_ GUARDED_BY(lock_);
    bool stopped_ GUARDED_BY(lock_) = false;
    uint64_t wakes_ GUARDED_BY(lock_) = 0;
    int running_ GUARDED_BY(lock_) = 0;  // on-demand workers started and not ended
    std::condition_variable woken_;      // with lock_: wakes_ moved, or the stop
};

}  // namespace quilm::stream_proxy
