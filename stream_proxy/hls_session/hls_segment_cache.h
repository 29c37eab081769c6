// An HLS session's segment cache and its downloads: the cache files (one per resource id, under
// the session's directory), which ids were downloaded, cached or are being downloaded, the queue
// of downloads with the workers that run them, and the count of segment writes that ends waits.
//
// Thread safety: every method may be called from any thread. The id sets and the queue are
// guarded by one lock; the write count by a second, taken alone; the workers' pool has its own.
// Neither is held while a worker downloads or while the disk is touched.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/caches.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "stream_proxy/hls_session/hls_session_snapshot.h"
#include "stream_proxy/source/worker_pool.h"

namespace quilm::stream_proxy {

class HlsSegmentCache {
public:
    // Downloads one resource into the cache; true when it was stored.
    using Download = std::function<bool(const std::string& id)>;

    // The cache files go under directory; at most concurrentWorkers downloads run at once, each through
    // download.
    HlsSegmentCache(std::string directory, const std::string& label, int concurrentWorkers, Download download);
    HlsSegmentCache(const HlsSegmentCache&) = delete;
    HlsSegmentCache& operator=(const HlsSegmentCache&) = delete;

    // ---- the files ---------------------------------------------------------------------------
    // Holds the directory (making it when missing) while the cache lives, so that the caches
    // folder's purge leaves it alone; when little space is left, room is made first. Taken when
    // the session warms up and before each write; idempotent.
    void hold();
    const std::string& directory() const { return directory_; }
    const std::string& localPlaylistFile() const { return localPlaylistFile_; }
    std::string filePath(const std::string& id) const;
    // A non-empty regular file is on disk for the id.
    bool isCached(const std::string& id) const;
    std::optional<foundation::Error> store(const std::string& id, const std::string& body);
    // Links "seg_<id><ext>" beside the cache file, for players that open local files only by
    // media extension; false when the link cannot be made.
    bool ensureLink(const std::string& id, const std::string& extension) const;

    // ---- what was downloaded and cached ----------------------------------------------------------
    void markDownloaded(const std::string& id);
    void markCached(const std::string& id);
    void markCachedAndDownloaded(const std::string& id);
    // On disk and not being downloaded by a worker: a file that has just appeared under a
    // worker's download is not recorded as cached until that download has ended.
    bool isSettled(const std::string& id);
    std::vector<std::string> downloadedIds() const;
    size_t downloadedCount() const;
    size_t cachedCount() const;

    // ---- downloads --------------------------------------------------------------------------------
    int concurrentWorkers() const { return workers_.bound(); }
    // Queues a download of the id unless it is cached or queued already. Workers start on demand
    // and end once nothing is queued; each holds owner (what this cache belongs to) only while it
    // downloads one id, and ends when owner is gone.
    void enqueue(const std::string& id, const std::weak_ptr<const void>& owner);

    // ---- segment writes ------------------------------------------------------------------------------
    // Segment files written and segment downloads ended so far, counted so a wait for a segment
    // ends when one is, rather than at its next look; also moved by close.
    uint64_t writeCount();
    void noteWrite();
    // Blocks until a write is noted after the count seen, the cache is closed, or until.
    void waitForWrite(uint64_t seen, dispatch::Clock::time_point until);

    // Forgets the id sets and the queue, queues nothing more and ends the waits.
    void close();
    void copyTo(HlsSessionSnapshot& snapshot) const;

private:
    // A worker's step: takes the first queued id and downloads it; false when none is queued.
    bool downloadNext();
    void runDownload(const std::string& id);

    const std::string directory_;
    const std::string localPlaylistFile_;
    const Download download_;
    std::atomic<bool> closed_{false};

    mutable foundation::Mutex lock_;
    std::unordered_set<std::string> downloadedSegmentIds_ GUARDED_BY(lock_);
    std::unordered_set<std::string> cachedSegmentIds_ GUARDED_BY(lock_);
    std::unordered_set<std::string> inflightDownloads_ GUARDED_BY(lock_);
    std::deque<std::string> pendingDownloads_ GUARDED_BY(lock_);

    foundation::Mutex holdLock_;
    foundation::CacheHold hold_ GUARDED_BY(holdLock_);

    foundation::Mutex writesLock_;
    uint64_t writes_ GUARDED_BY(writesLock_) = 0;
    std::condition_variable written_;

    // At most concurrentWorkers at once, on the session's queue.
    WorkerPool workers_;
};

}  // namespace quilm::stream_proxy
