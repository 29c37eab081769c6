// A source's workers: their start, their wakes and their stop.

#include "stream_proxy/source/worker_pool.h"

#include <utility>

namespace quilm::stream_proxy {

WorkerPool::WorkerPool(std::string label, Workers workers, int bound, Step step)
    : workers_(workers),
      bound_(bound),
      step_(std::move(step)),
      queue_(dispatch::makeConcurrentQueue(std::move(label), dispatch::Qos::UserInitiated)) {}

void WorkerPool::start(const std::weak_ptr<const void>& owner) {
    {
        foundation::MutexLock g(lock_);
        if (started_) return;
        started_ = true;
        owner_ = owner;
        if (workers_ != Workers::Resident || stopped_) return;
    }
    for (int i = 0; i < bound_; ++i) queue_->async([this, owner] { runResident(owner); });
}

void WorkerPool::wake() {
    std::optional<std::weak_ptr<const void>> startWith;
    {
        foundation::MutexLock g(lock_);
        ++wakes_;
        if (workers_ == Workers::OnDemand && started_ && !stopped_ && running_ < bound_) {
            ++running_;
            startWith = owner_;
        }
    }
    woken_.notify_all();
    if (startWith) queue_->async([this, owner = std::move(*startWith)] { runOnDemand(owner); });
}

uint64_t WorkerPool::wakes() const {
    foundation::MutexLock g(lock_);
    return wakes_;
}

void WorkerPool::waitForWake(uint64_t seen, std::optional<dispatch::Clock::time_point> until) {
    foundation::UniqueLock g(lock_);
    auto woken = [&] {
        lock_.assertHeld();
        return wakes_ != seen || stopped_;
    };
    if (until) {
        woken_.wait_until(g.native(), *until, woken);
    } else {
        woken_.wait(g.native(), woken);
    }
}

void WorkerPool::stop() {
    {
        foundation::MutexLock g(lock_);
        stopped_ = true;
    }
    woken_.notify_all();
}

bool WorkerPool::stopped() const {
    foundation::MutexLock g(lock_);
    return stopped_;
}

// The owner keeps the pool alive for the whole run.
void WorkerPool::runResident(const std::weak_ptr<const void>& owner) {
    auto keep = owner.lock();
    if (!keep) return;
    while (!stopped()) {
        const uint64_t seen = wakes();
        if (!step_()) waitForWake(seen);
    }
}

// The owner, and with it the pool, is held for one step at a time.
void WorkerPool::runOnDemand(const std::weak_ptr<const void>& owner) {
    for (;;) {
        auto keep = owner.lock();
        if (!keep) return;
        const uint64_t seen = wakes();
        if (!stopped() && step_()) continue;
        foundation::MutexLock g(lock_);
        // Work offered after its look, while this worker still counted as running, started no
        // other worker: this one takes it.
        if (!stopped_ && wakes_ != seen) continue;
        --running_;
        return;
    }
}

}  // namespace quilm::stream_proxy
