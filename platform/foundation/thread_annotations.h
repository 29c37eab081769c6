// Locks the compiler checks: clang's thread-safety analysis (-Wthread-safety) proves at build
// time that a member marked GUARDED_BY(lock) is touched only with that lock held, that a function
// marked REQUIRES(lock) is called only with it held, and that locks are taken in the order
// ACQUIRED_BEFORE/ACQUIRED_AFTER give. Other compilers see plain code.
//
// std::mutex of the GNU library carries no annotations, so locks the analysis follows are a
// Mutex, held by a MutexLock for a scope (or a UniqueLock where a condition variable waits on it).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUILM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUILM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUILM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUILM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUILM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUILM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUILM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QUILM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUILM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quilm::foundation {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Tells the analysis that the calling thread holds the lock (where it cannot see it: inside a
    // callback run under the lock).
    void assertHeld() const QUILM_THREAD_ANNOTATION(assert_capability(this)) {}

private:
    friend class UniqueLock;
    std::mutex m_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds a Mutex for its scope, and lets a condition variable wait on it: the wait gives the lock
// up and takes it again before it returns, so to the analysis the lock stays held throughout.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.m_) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    // For std::condition_variable's waits.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace quilm::foundation
