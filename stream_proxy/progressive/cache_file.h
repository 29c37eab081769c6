// The progressive session's cache file and its chunk map.
//
// The session opens its cache file once (open(), from ensureInitialized) and does every read and
// write through that one descriptor with positioned I/O; the descriptor lives as long as the
// session. A process-wide table records which cache file owns each path: a new session of the
// same source that finds the path owned by an older session (released but still finishing) makes
// a fresh file there, and the older session's shutdown removes the path only while it still owns
// it. So a released session never deletes, or writes into, its successor's file.
//
// While a session lives it holds its file (foundation::CacheHold), so the purge of the caches
// folder never takes it, in this process or another. The purge runs when a write finds the disk
// full (the write is tried once more after it) and when the file is opened for a source larger
// than the space left.
//
// Threads: every method may be called from any thread. The chunk map (which chunks are ready,
// which are being downloaded) is guarded by its own lock, and writes by another; reads take
// neither, as a chunk is read only after it was reported ready and its bytes never change then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/caches.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"

namespace quilm::stream_proxy {

class CacheFile {
public:
    using Error = foundation::Error;

    // shutdownFlag is the session's: once it is set nothing more is written or marked ready.
    // sourceFailedFlag is the session's too: while it is set, waits for chunks end at once.
    CacheFile(std::string path, const std::atomic<bool>& shutdownFlag, const std::atomic<bool>& sourceFailedFlag);
    // Drops this file's entry in the owner table and closes the descriptor.
    ~CacheFile();
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    const std::string& path() const { return path_; }

    // Opens the file for a source of the given length and records it as its path's owner: a file
    // left from an earlier run is reused as storage, unchanged; otherwise, or when an older session
    // still owns the path, a new sparse file of that length is made. "session shutdown" when the
    // session was shut down before. Called before the session turns initialized, and again once
    // the file was discarded, to make it anew (the descriptor number stays the same).
    std::optional<Error> open(int64_t length);
    // Removes the file while this session still owns its path.
    void removeIfOwned();
    // Gives the file's space back: no chunk is ready any more, the file is removed (its bytes
    // freed at once, though the descriptor stays open for readers, who now read nothing) and
    // nothing more is written until open() makes it again. For a source whose cache cannot be
    // written.
    void discard();
    // discard() ran and open() did not make the file again since.
    bool isDiscarded() const { return discarded_; }
    // Returns once a write in progress has finished.
    void waitForWrites();
    // Writes the bytes at offset unless the session is shut down ("session shutdown", nothing
    // written); afterWrite runs once they are all written, while the write lock is still held.
    std::optional<Error> write(int64_t offset, const std::string& bytes, const std::function<void()>& afterWrite);
    // Runs f with writes held off; f learns whether the file is open.
    void whileWritesHeld(const std::function<void(bool isOpen)>& f);
    // Reads cached bytes (the caller checks the chunks are ready); none on a read error. Short
    // only at the end of the file.
    std::optional<std::string> read(int64_t offset, size_t length) const;
    // The same, appended to out (no copy of the block); how many bytes were read, 0 on an error.
    size_t readAppending(std::string& out, int64_t offset, size_t length) const;

    // ---- the chunk map ------------------------------------------------------------------------
    bool isReady(int64_t index) const;
    // Claims a chunk for one download: false when it is ready or being downloaded already. The
    // readiness test and the claim are one step, so a chunk finished by another worker in between
    // is never downloaded and rewritten again while readers read it.
    bool claim(int64_t index);
    // Ends a claim; a downloaded chunk is marked ready unless the session is shut down, and the
    // threads waiting for chunks are woken.
    void finishDownload(int64_t index, bool downloaded);
    // Blocks until the chunk is ready, the session is shut down or its source failed (after
    // wakeWaiters) or the time has come; whether the chunk is ready.
    bool waitUntilReady(int64_t index, std::chrono::steady_clock::time_point until) const;
    // Wakes every waitUntilReady, so a shutdown is seen at once.
    void wakeWaiters();
    // The chunks from first to last (inclusive) that are not ready, ascending, read in one step.
    std::vector<int64_t> chunksNotReady(int64_t first, int64_t last) const;
    size_t activeDownloadCount() const;
    // Whether a worker is downloading the chunk now.
    bool isDownloading(int64_t index) const;
    // How many chunks are ready in a row from chunk 0 (readyPrefix_).
    int64_t readyRunFromStart() const;
    // The first chunk of the ready run that ends at chunk last, looking no lower than chunk
    // floor; -1 when chunk last is not ready.
    int64_t readyRunStartingAtOrAbove(int64_t last, int64_t floor) const;
    // The ready chunks, ascending.
    std::vector<int64_t> readyChunks() const;
    // The open cache file (-1 before open()), for handing ready bytes to a socket directly; it
    // stays open for the life of this object.
    int descriptor() const { return fd_; }

private:
    friend class ProxySessionPeer;  // tests/support/progressive_session_peer.h

    const std::string path_;
    const std::atomic<bool>& shutdownFlag_;
    const std::atomic<bool>& sourceFailedFlag_;
    int fd_ = -1;  // set by open() before the session turns initialized; closed by the destructor
    // The session's hold on its file, and whether the file was discarded; under the owner table's
    // lock.
    foundation::CacheHold hold_;
    std::atomic<bool> discarded_{false};
    foundation::Mutex fileWriteLock_ ACQUIRED_BEFORE(chunkLock_);
    mutable foundation::Mutex chunkLock_;
    std::map<int64_t, bool> chunkReady_ GUARDED_BY(chunkLock_);
    // Chunk index to the file generation its download began in: a download that began before
    // the file was discarded marks nothing ready in the new one.
    std::map<int64_t, uint64_t> activeDownloads_ GUARDED_BY(chunkLock_);
    uint64_t generation_ GUARDED_BY(chunkLock_) = 0;
    // Chunks 0 to readyPrefix_ - 1 are all ready: a request inside that run (every request once the
    // whole file is cached) is answered without the chunk map's lock. Chunks turn unready only
    // when the file is discarded (it goes back to 0 then); it moves under chunkLock_.
    std::atomic<int64_t> readyPrefix_{0};
    // Moves readyPrefix_ over the ready chunks that follow it; from chunk 0 when the map was
    // changed otherwise than by a chunk turning ready.
    enum class PrefixScan { FromLastEnd, FromStart };
    void advanceReadyPrefixLocked(PrefixScan scan = PrefixScan::FromLastEnd) REQUIRES(chunkLock_);
    mutable std::condition_variable readyChanged_;  // with chunkLock_: a chunk turned ready, shutdown, a failed source
};

}  // namespace quilm::stream_proxy
