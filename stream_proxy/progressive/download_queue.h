// The progressive session's download queue: the priority queue of chunk downloads, the workers
// of its pool that take from it (started on demand), the upstream slots they download through, the
// background full download's bounded batches, the waits for chunks and the download speed.
//
// Threads: every method may be called from any thread. The queue, its pending priorities, the
// background download's state and its generation are guarded by one lock (taken after the feed's
// lock and never together with the chunk map's); the upstream slots, the background admission
// count and the speed counters by one lock each. Waits block their caller; they end as soon as
// what they wait for happens (a chunk turns ready, work is queued, a background download ends, the
// session shuts down) and wake otherwise only where a rule needs a fresh look: a waiting reader
// queues its chunk again every re-queue interval, a worker waiting for an upstream slot looks at
// the slots every poll interval, and a wait ends at its deadline. An idle queue wakes nobody.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/http/http.h"
#include "stream_proxy/http/speed_meter.h"
#include "stream_proxy/http/upstream_sessions.h"
#include "stream_proxy/progressive/proxy_session_timings.h"
#include "stream_proxy/source/worker_pool.h"

namespace quilm::stream_proxy {

class CacheFile;

// What the download queue needs of the session that owns it: the source's record, the state the
// session keeps for it (its length, its shutdown, its failure) and the cache file it fills. The
// session outlives its queue; every method may be called from any thread.
class DownloadSession {
public:
    using Headers = std::map<std::string, std::string>;

    virtual const std::string& sessionId() const = 0;
    virtual const std::string& originUrl() const = 0;
    virtual const Headers& upstreamHeaders() const = 0;  // sent with every chunk request
    virtual int concurrentWorkers() const = 0;
    virtual int chunkSize() const = 0;
    virtual const ProxySessionTimings& timings() const = 0;
    virtual const UpstreamSessions& upstream() const = 0;
    virtual int64_t contentLength() const = 0;  // -1 until probed

    virtual bool isShutdown() const = 0;
    // Sleeps for the time or until the session is shut down; false when it was shut down.
    virtual bool sleepUnlessShutdown(std::chrono::steady_clock::duration duration) const = 0;
    virtual bool sourceFailed() const = 0;
    virtual std::optional<foundation::Error> sourceFailure() const = 0;
    // Ends the source: nothing more is fetched, and waits fail with the cause.
    virtual void failSource(const foundation::Error& cause) = 0;

    virtual CacheFile& cacheFile() = 0;
    virtual const CacheFile& cacheFile() const = 0;
    virtual int64_t playbackAnchorByte() const = 0;  // for diagnostics
    // The session's lifetime, for work that outlives a call (timers hold it weakly).
    virtual std::weak_ptr<const void> lifetime() const = 0;

protected:
    ~DownloadSession() = default;
};

// Priorities of queued chunk downloads; a lower number is more urgent.
inline constexpr int kAwaitedChunkPriority = -2000;  // the chunk a reader waits on now
inline constexpr int kAwaitedRangePriority = -1500;  // the rest of the range a reader waits on
inline constexpr int kNeededForPlaybackPriority = -1000;
inline constexpr int kRetryPriority = kNeededForPlaybackPriority;  // a chunk whose download failed, queued again
// Downloads at this priority or less urgent count as background ones, of which a worker of two
// or more is kept free.
inline constexpr int kBackgroundFloor = -1099;
inline constexpr int kAheadOfMidFilePriority = -800;  // the window ahead of a mid-file anchor
inline constexpr int kAheadNearAnEndPriority = -110;  // the window ahead of an anchor near either end
// What nobody waits for yet: read-ahead, and the full download, whose runs count up from it.
inline constexpr int kReadAheadPriority = 1000;
inline constexpr int kBackgroundRunsPriority = kReadAheadPriority;
// The full download's first chunks after its start, before the rest.
inline constexpr int kBackgroundNearPriority = -100;

// A count of running things with a cap on admissions; each admission and release is one step.
class CappedCount {
public:
    // Counts one more unless the count has reached cap; whether it was counted.
    bool tryAdmit(long cap) {
        foundation::MutexLock g(lock_);
        if (value_ >= cap) return false;
        value_ += 1;
        return true;
    }
    void release() {
        foundation::MutexLock g(lock_);
        value_ -= 1;
    }

private:
    foundation::Mutex lock_;
    long value_ GUARDED_BY(lock_) = 0;
};

class DownloadQueue {
public:
    using Error = foundation::Error;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Entry {
        int64_t index = 0;
        int priority = 0;                 // a lower number is more urgent
        bool fromBackgroundFeed = false;  // queued by the background full download's feed
    };

    // The background full download's runs of chunks not queued yet. The queue holds a bounded
    // batch of them at a time and is topped up as workers take entries, so the queue's size does
    // not follow the length an upstream claims.
    struct BackgroundRun {
        int64_t next = 0;  // first chunk not queued yet
        int64_t last = 0;  // inclusive
        int priority = 0;
    };
    struct BackgroundFeed {
        int version = 0;
        std::vector<BackgroundRun> runs;  // in queueing order; exhausted runs are dropped
        bool empty() const { return runs.empty(); }
    };
    // Chunks of the background download kept queued at most at once, and the level below which
    // a worker tops the queue up again.
    static constexpr size_t kBackgroundBatch = 4096;
    static constexpr size_t kBackgroundRefillBelow = kBackgroundBatch / 2;

    struct Sizes {
        size_t queued = 0;   // entries of the queue
        size_t pending = 0;  // chunks queued at least once
    };
    struct Stats {
        int64_t downloadedBytesTotal = 0;
        double downloadSpeedBytesPerSec = 0;
    };

    // The session owns the queue and outlives it; the worker queue is labelled with its id.
    explicit DownloadQueue(DownloadSession& session);
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

    // Lets the worker loops start, once: they start on demand, one when work is queued while fewer
    // than the session's workers run, and end when they find the queue empty, so that a session
    // with nothing to download holds no thread. Each holds the session only while it runs a step.
    void startWorkerLoops(const std::weak_ptr<const void>& session);

    void enqueueChunk(int64_t index, int priority);
    void enqueueRange(int64_t start, int64_t end, int priority);
    // Removes and returns the most urgent queued entry (none when the queue is empty), topping up
    // the background download's batch first. What a worker loop does at the start of each step.
    std::optional<Entry> takeNextQueued();
    std::optional<Error> downloadChunk(int64_t index);
    std::optional<Error> waitForChunk(int64_t index, TimePoint deadline);
    std::optional<Error> waitForRange(int64_t start, int64_t end, dispatch::Duration timeout);
    void recordDownloadSpeed(int64_t bytes);

    // ---- the background full download -------------------------------------------------------
    // Marks the full download started; false when it was already.
    bool claimFullDownload();
    bool fullDownloadStarted() const;
    // Starts a new generation of the background download and returns its number; the older
    // generation's feed stops for good.
    int newBackgroundGeneration();
    int backgroundGeneration() const;
    // Hands the runs of a generation to the feed and queues its first batch, unless the session is
    // shut down or the generation moved on meanwhile.
    void runBackgroundFeed(BackgroundFeed feed);
    // Whether runs of the background download are still waiting to be queued.
    bool feedingBackground() const;
    // A fast seek's reset: a new generation, and nothing queued any more. Downloads already
    // running go on.
    void reset();
    // Wakes every idle or waiting worker loop and cancels the chunk requests under way, so a
    // shutdown is seen at once.
    void wakeWorkers();
    // The source failed: every queued entry goes, and so does what waits out a retry pause.
    // Downloads already running end at their next attempt.
    void dropQueued();
    // The source is tried again: the failures so far no longer count (their pauses and their
    // runs of one failure), and the background full download may start anew.
    void forgetFailures();
    // A chunk that fails the same deterministic way this many attempts in a row ends its source.
    static constexpr int kDeterministicFailuresToEnd = 3;
    // The upstream delivers nothing: chunk attempts have failed since `since` (the start of the
    // first attempt that failed after the last download that worked) and none worked since.
    // Such a source may come back, so it is retried; `cause` names its last failure.
    struct Failing {
        TimePoint since;
        Error cause;
    };
    std::optional<Failing> failing() const;
    // When a chunk download last worked (TimePoint::min() before the first).
    TimePoint lastDeliveredAt() const;
    // What a reader waiting for bytes is told at now: the cause, once the source has delivered
    // nothing for the give-up time of the session's timings; none while it may still deliver.
    std::optional<Error> givenUpAt(TimePoint now) const;
    // The session's concurrent queue that runs the background download.
    const dispatch::QueuePtr& workersQueue() const { return workers_.queue(); }

    // ---- what is queued, and what was downloaded --------------------------------------------
    std::optional<int> pendingPriority(int64_t index) const;
    std::vector<Entry> queuedEntries() const;
    Sizes sizes() const;
    Stats stats() const;

private:
    friend class ProxySessionPeer;  // tests/support/progressive_session_peer.h

    // recordDownloadSpeed with the clock reading given.
    void recordDownloadSpeed(int64_t bytes, TimePoint now);
    // One step of a worker loop: takes the most urgent entry and downloads its chunk; false when
    // nothing was queued.
    bool workerStep();
    // Queues the background download's next chunks until the batch is full or the feed is done.
    // One feeder at a time, so the chunks are queued in their order: a call that finds another
    // feeder at work waits for it, or leaves the feeding to it.
    enum class BusyFeeder { Wait, Leave };
    void feedBackgroundDownload(BusyFeeder busy);
    void feedBackgroundDownloadLocked() REQUIRES(feedLock_);
    // enqueueChunk's rules for any entry; with a version, the entry is queued only while that
    // generation of the background download is current and the session is not shut down.
    // An entry queued wakes a waiting worker, or none (a refused background entry put back: the
    // workers waiting for a background place would only take it and be refused again).
    enum class Wake { Worker, Nobody };
    bool enqueueEntry(const Entry& entry, std::optional<int> version, Wake wake = Wake::Worker);
    // The queueing rules for an entry not ready; false when an entry as urgent was queued already.
    bool insertLocked(const Entry& entry) REQUIRES(queueLock_);
    void releaseUpstreamSlot();
    class UpstreamSlot;
    // Waits for a free upstream slot; one that holds none once the session is shut down.
    UpstreamSlot takeUpstreamSlot();
    class ChunkDownload;  // the attempts of one downloadChunk()
    // The chunk requests under way, which a shutdown or an unusable source cancels; false
    // (nothing kept, nothing to send) once the session is shut down or its source unusable.
    bool trackRequest(const std::shared_ptr<http::URLSessionDataTask>& task);
    void untrackRequest(const std::shared_ptr<http::URLSessionDataTask>& task);

    // One chunk's failures: the pause before its next download, and the deterministic failure
    // its last attempts repeated.
    struct ChunkFailures {
        int failedDownloads = 0;    // downloads of it in a row that failed
        TimePoint retryAt{};        // no download of it before this
        std::optional<int> parked;  // the most urgent priority it was queued at meanwhile
        bool timerArmed = false;    // a timer queues it again at retryAt
        std::string signature;      // how its last attempt failed, when that repeats ("": transient)
        int sameInARow = 0;         // attempts in a row that failed that way
    };
    // Holds an entry back while its chunk waits out a pause; true when it was held.
    bool parkLocked(const Entry& entry, TimePoint now) REQUIRES(queueLock_);
    void armRetryLocked(int64_t index, ChunkFailures& failures, TimePoint now) REQUIRES(queueLock_);
    // The timer of a held chunk: queues it at the priority it was last asked for.
    void retryParked(int64_t index);
    // After a download of a chunk that began at startedAt: a success forgets the failures (the
    // chunk's and the source's), a failure doubles the chunk's pause and, once per round of
    // downloads that failed together, the source's.
    void recordDownloadOutcome(int64_t index, bool failed, TimePoint startedAt);
    // The pause after this many failures in a row: doubling from the first value to the cap.
    std::chrono::milliseconds backoffPause(int failures) const;
    // Counts a failed attempt that began at startedAt with its error (signature empty for a
    // transient one); the error with endMessage that ends the source once one deterministic
    // failure came kDeterministicFailuresToEnd times in a row.
    std::optional<Error> recordAttemptFailure(int64_t index, const std::string& signature, const std::string& endMessage,
                                              TimePoint startedAt, const Error& error);
    // An attempt delivered its chunk: the chunk's run of failures and the source's failing end.
    void recordAttemptSuccess(int64_t index);

    DownloadSession& session_;

    // Held while feeding; taken before queueLock_ and the chunk map's lock.
    foundation::Mutex feedLock_ ACQUIRED_BEFORE(queueLock_);
    mutable foundation::Mutex queueLock_;
    std::deque<Entry> downloadQueue_ GUARDED_BY(queueLock_);  // ascending priority, stable
    std::unordered_map<int64_t, int> pendingTasks_ GUARDED_BY(queueLock_);
    bool fullDownloadStarted_ GUARDED_BY(queueLock_) = false;
    int backgroundDownloadVersion_ GUARDED_BY(queueLock_) = 0;
    BackgroundFeed backgroundFeed_ GUARDED_BY(queueLock_);
    size_t backgroundFeedQueued_ GUARDED_BY(queueLock_) = 0;  // entries of the queue from the feed
    std::unordered_map<int64_t, ChunkFailures> failures_ GUARDED_BY(queueLock_);
    // Rounds of failed downloads since the last download that worked: while there are any, a
    // download starts only at sourceRetryAt_, one per pause.
    int failingRounds_ GUARDED_BY(queueLock_) = 0;
    TimePoint sourceRetryAt_ GUARDED_BY(queueLock_){};
    TimePoint lastFailureAt_ GUARDED_BY(queueLock_) = TimePoint::min();
    // Attempts failing since the last that worked (see failing()), and when one last worked.
    std::optional<Failing> failing_ GUARDED_BY(queueLock_);
    // The failure about the file itself that the source's last attempts repeated, and how often.
    std::string sourceSignature_ GUARDED_BY(queueLock_);
    int sourceSameInARow_ GUARDED_BY(queueLock_) = 0;
    TimePoint lastDeliveredAt_ GUARDED_BY(queueLock_) = TimePoint::min();

    CappedCount backgroundTaskCount_;  // background-priority downloads running now

    foundation::Mutex upstreamFlightLock_;
    int upstreamInFlight_ GUARDED_BY(upstreamFlightLock_) = 0;
    std::condition_variable slotFreed_;  // with upstreamFlightLock_: a slot released, or shutdown

    foundation::Mutex runningRequestsLock_;
    std::vector<std::shared_ptr<http::URLSessionDataTask>> runningRequests_ GUARDED_BY(runningRequestsLock_);

    mutable foundation::Mutex downloadStatsLock_;
    SpeedMeter speed_ GUARDED_BY(downloadStatsLock_){std::chrono::milliseconds(500)};
    std::optional<TimePoint> lastSpeedDiagLogAt_ GUARDED_BY(downloadStatsLock_);

    // The worker loops, on the session's queue. Its wakes count the work that came: entries queued,
    // background downloads ended, failing downloads over; each starts a loop while fewer than the
    // session's workers run, and the waits of the running ones (refused a background place, or
    // pausing while downloads fail) end at the next one or at the shutdown.
    WorkerPool workers_;
};

}  // namespace quilm::stream_proxy
