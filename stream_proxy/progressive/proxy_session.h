// One progressive source behind the proxy (MP4, Matroska, WebM, anything served with byte
// ranges): the upstream probe, a sparse cache file of the upstream's length filled one chunk at a
// time by worker loops, the priority download queue, and range serving out of the cache file.
//
// The session is built from parts that keep their state and locks to themselves:
// - CacheFile (cache_file.h): the cache file, its chunk map and the cache-path owner table;
// - DownloadQueue (download_queue.h): the queue, the worker loops, the upstream slots, the
//   background download and the download speed;
// - RangeServer (range_server.h): reply plans, serving and the replies still running;
// - Mp4IndexState (mp4_index_state.h): the MP4 index and what the layout probe found;
// - PlaybackAnchor (below): the byte the player is taken to be playing from.
// The session holds what they share (the record given at construction, the length and content
// type fixed before it turns initialized, the shutdown flag) and runs the probe, the warm-up and
// the playback operations over them.
//
// Ownership and threads
// - Sessions are owned by shared pointers. Build one with ProxySession::create() (or
//   std::make_shared followed by warmUp(), which starts the worker loops the first time). Each
//   worker loop keeps its session alive until shutdown() is called, so a registered session must
//   always be shut down when it is removed.
// - Every method may be called from any thread. contentLength() and detectedContentType() are
//   written before the session turns initialized and never afterwards: read them only once
//   isInitialized() was seen true (the warm-up's own thread aside).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/net/net.h"
#include "stream_proxy/http/upstream_sessions.h"
#include "stream_proxy/progressive/cache_file.h"
#include "stream_proxy/progressive/container_profile.h"
#include "stream_proxy/progressive/download_queue.h"
#include "stream_proxy/progressive/mp4_index_state.h"
#include "stream_proxy/progressive/proxy_session_timings.h"
#include "stream_proxy/progressive/range_server.h"
#include "stream_proxy/source/proxied_source.h"

namespace quilm::stream_proxy {

class Mp4Parser;  // stream_proxy/mp4/mp4_parser.h

// The playback anchor: the byte the player is taken to be playing from (0: none yet), and the
// position and time of the last accepted pump. Each call is one section under the anchor's lock.
class PlaybackAnchor {
public:
    int64_t byte() const;
    void set(int64_t byte);
    // Replaces the anchor with what rule gives for it, in one section.
    template <class Rule>
    void update(Rule rule) {
        foundation::MutexLock g(lock_);
        lastPlaybackByte_ = rule(lastPlaybackByte_);
    }
    // A pump at the same position within half a second of the last accepted one.
    bool isRepeatedPump(double position01, dispatch::Clock::time_point now) const;
    void recordPump(double position01, dispatch::Clock::time_point now);

private:
    mutable foundation::Mutex lock_;
    int64_t lastPlaybackByte_ GUARDED_BY(lock_) = 0;
    double lastSeekPos_ GUARDED_BY(lock_) = -1;
    dispatch::Clock::time_point lastSeekTime_ GUARDED_BY(lock_){};
};

// What a session is built with.
struct ProxySessionOptions {
    std::string sessionId;
    std::string originUrl;
    std::map<std::string, std::string> headers;  // sent with the probe and every chunk request
    int concurrentWorkers = 1;
    int chunkSize = 1;  // bytes
    std::optional<std::string> mediaFileName;
    double initialPlaybackSec = 0;  // where playback is to start
    double durationSecHint = 0;     // the duration the player reported, 0 when unknown
    // The URL sessions of its probes and chunk downloads (the process-wide ones where empty).
    UpstreamSessions upstream;
    ProxySessionTimings timings;
};

// Its parts reach it through the narrow interfaces they declare (DownloadSession, RangeSession).
class ProxySession : public ProxiedSource,
                     public DownloadSession,
                     public RangeSession,
                     public std::enable_shared_from_this<ProxySession> {
public:
    using Headers = std::map<std::string, std::string>;
    using Error = foundation::Error;

    // What the engine reports of a session (its buffer statistics).
    struct Statistics {
        bool initialized = false;
        int64_t contentLength = -1;
        int64_t chunkSize = 0;
        std::vector<int64_t> readyChunks;  // ascending; read only once initialized with a length
        int64_t downloadedBytesTotal = 0;
        double downloadSpeedBytesPerSec = 0;
        int64_t mdatStartByte = -1;
        bool fastStartMp4 = false;
    };

    explicit ProxySession(ProxySessionOptions options);
    ~ProxySession() override;
    ProxySession(const ProxySession&) = delete;
    ProxySession& operator=(const ProxySession&) = delete;

    // Constructs the session and starts its worker loops.
    static std::shared_ptr<ProxySession> create(ProxySessionOptions options);
    // Starts the worker loops once; needs the session to be owned by a shared pointer.
    void startWorkerLoops();

    // ---- the session record ----------------------------------------------------------------
    const std::string& sessionId() const override { return sessionId_; }
    const std::string& originUrl() const override { return originUrl_; }
    const Headers& headers() const { return headers_; }
    const Headers& upstreamHeaders() const override { return upstreamHeaders_; }  // sent with every chunk request
    int concurrentWorkers() const override { return concurrentWorkers_; }
    int chunkSize() const override { return chunkSize_; }
    double initialPlaybackSec() const { return initialPlaybackSec_; }
    double durationSecHint() const { return durationSecHint_; }
    bool isInitialized() const override { return initialized_; }
    int64_t contentLength() const override { return contentLength_; }  // -1 until probed; see the header
    const std::optional<std::string>& detectedContentType() const override { return detectedContentType_; }
    bool isShutdown() const override { return shutdownFlag_; }
    const std::string& cacheFilePath() const { return cacheFile_.path(); }
    const ProxySessionTimings& timings() const override { return timings_; }
    // The URL sessions of its probes and chunk downloads (the process-wide ones where empty).
    const UpstreamSessions& upstream() const override { return upstream_; }
    std::weak_ptr<const void> lifetime() const override { return weak_from_this(); }

    // ---- its parts ---------------------------------------------------------------------------
    CacheFile& cacheFile() override { return cacheFile_; }
    const CacheFile& cacheFile() const override { return cacheFile_; }
    DownloadQueue& downloads() override { return downloads_; }
    const DownloadQueue& downloads() const { return downloads_; }
    RangeServer& ranges() { return ranges_; }
    const RangeServer& ranges() const { return ranges_; }
    Mp4IndexState& mp4Index() { return mp4Index_; }
    const Mp4IndexState& mp4Index() const { return mp4Index_; }
    PlaybackAnchor& anchor() override { return anchor_; }
    const PlaybackAnchor& anchor() const { return anchor_; }
    int64_t playbackAnchorByte() const override { return anchor_.byte(); }

    // ---- probe and cache file (proxy_session.cpp) ------------------------------------------
    std::optional<Error> ensureInitialized();
    // The upstream length, or the probe's error.
    foundation::Result<int64_t> probe(const Headers& probeHeaders);
    std::string detectContentType() const override;
    int64_t estimateByteForPosition(int64_t length, const std::optional<std::string>& contentType, double fraction) const;
    int64_t prefetchCapBytes() const;
    double effectiveDurationSec(double duration) const;
    // ---- a source that can never be used ----------------------------------------------------
    // An upstream that fails the same deterministic way on every attempt (or a cache file that
    // cannot be written) ends the source: nothing more is requested upstream, waits for chunks
    // fail at once with the cause, serving answers with an error, and the warm-up fails with it.
    // The first cause stays; a later warm-up clears it and tries the source again.
    void failSource(const Error& cause) override;
    void clearSourceFailure();
    // Also while a cache file given up for a full disk waits to be made again: from the moment
    // the write failed, before failSource has run.
    bool sourceFailed() const override { return sourceFailed_ || cacheFile_.isDiscarded(); }
    std::optional<Error> sourceFailure() const override;

    // Sets the shutdown flag, waits for a write in progress, removes the cache file while this
    // session still owns it, and drops the connections of replies still running.
    void shutdown() override;
    bool isChunkReady(int64_t index) const { return cacheFile_.isReady(index); }
    // First byte and inclusive last byte of a chunk.
    int64_t chunkStart(int64_t index) const { return index * chunkSize_; }
    int64_t chunkEnd(int64_t index) const;
    // Sleeps for the time or until the session is shut down; false when it was shut down.
    bool sleepUnlessShutdown(std::chrono::steady_clock::duration duration) const override;
    Statistics statistics() const;
    // The statistics as the engine reports them; none while there is nothing to report.
    BufferProgress bufferProgress() override;
    // The cache file, which holds the downloaded chunks at their offsets.
    std::optional<std::string> localPlaybackPath() override { return cacheFilePath(); }

    // ---- range serving (range_server.h) -----------------------------------------------------
    // Answers one request on the connection and closes it; returns once the head is handed over.
    void serve(std::shared_ptr<net::Connection> connection, const RequestHead& request) override;

    // ---- warm-up and playback (proxy_session_warmup.cpp, proxy_session_playback.cpp) ---------
    // Initialized, no warm-up running, and its source not found unusable.
    bool isWarm() const override { return initialized_ && !warmUpRunning_ && !sourceFailed_; }
    // warmUp() once at a time, until the session is initialized; the options were given at
    // construction.
    std::optional<Error> warm(const SessionOptions& options) override;
    void reopen(const SessionOptions&) override {}
    std::optional<Error> warmUp();
    // The warm-ups by container (container_profile.h), of an initialized session.
    std::optional<Error> warmUpMatroska(std::chrono::steady_clock::time_point startedAt);
    std::optional<Error> warmUpMp4(std::chrono::steady_clock::time_point startedAt);
    std::optional<Error> warmUpOther(std::chrono::steady_clock::time_point startedAt);
    void startBackgroundDownload(int64_t from);
    void backgroundDownloadLoop(int64_t start, int64_t length, int version);
    void planAheadPrefetch(int64_t anchor) override;
    // Whether a fast seek first empties the download queue of what was queued for elsewhere.
    enum class QueueReset { Reset, Keep };
    bool performFastSeek(int64_t start, int64_t end, QueueReset queue, dispatch::Duration timeout);
    void prefetch(const PlaybackWindow& window) override;
    bool pumpPlaybackAt(const PlaybackWindow& window, bool lightweight) override;
    bool prepareSeek(const PlaybackWindow& window, SeekTimeout timeout) override;
    // The MP4 index (built with mp4_parser.h).
    bool probeMp4Layout();
    void loadMoovFromCache();
    int64_t byteOffsetForTime(const Mp4Parser& parser, double timeSec, double durationSec) const;
    // Builds the parser from bytes that begin at a top-level box (the cached head) and stores it.
    bool tryParseMoov(const std::string& bytes);
    std::shared_ptr<Mp4Parser> currentMp4Parser() const { return mp4Index_.parser(); }
    // Waits up to the time-out for the index build, returning as soon as it finished either way.
    void waitForMp4Index(dispatch::Duration timeout) { mp4Index_.waitForIndex(timeout); }

private:
    friend class ProxySessionPeer;  // tests/support/progressive_session_peer.h

    // The failure that ends a warm-up begun at startedAt, after a wait that ended with waitError.
    std::optional<Error> warmUpEndsWith(std::chrono::steady_clock::time_point startedAt,
                                        const std::optional<Error>& waitError);

    // Given at construction.
    const std::string sessionId_;
    const std::string originUrl_;
    const Headers headers_;
    const int concurrentWorkers_;
    const int chunkSize_;
    const std::optional<std::string> mediaFileName_;
    const double initialPlaybackSec_;
    const Headers upstreamHeaders_;
    const double durationSecHint_;
    const ProxySessionTimings timings_;
    const UpstreamSessions upstream_;
    // The type the media file name or the URL names, worked out once: neither changes.
    const std::string typeByName_;

    // Set before initialized, read afterwards.
    int64_t contentLength_ = -1;
    std::optional<std::string> detectedContentType_;  // set by the warm-up
    std::atomic<bool> initialized_{false};
    foundation::Mutex initLock_;
    // Held through warm(): one warm-up of this source at a time.
    foundation::Mutex warmLock_ ACQUIRED_BEFORE(initLock_);
    bool warmUpAttempted_ GUARDED_BY(warmLock_) = false;
    std::atomic<bool> warmUpRunning_{false};
    std::atomic<bool> shutdownFlag_{false};
    std::atomic<bool> sourceFailed_{false};
    mutable foundation::Mutex sourceFailureLock_;
    std::optional<Error> sourceFailure_ GUARDED_BY(sourceFailureLock_);
    mutable foundation::Mutex shutdownLock_;
    mutable std::condition_variable shutdownSignal_;  // with shutdownLock_: the flag was set

    CacheFile cacheFile_;
    Mp4IndexState mp4Index_;
    PlaybackAnchor anchor_;
    DownloadQueue downloads_;
    RangeServer ranges_;
};

}  // namespace quilm::stream_proxy
