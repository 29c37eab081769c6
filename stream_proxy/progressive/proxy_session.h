// One progressive source behind the proxy (MP4, Matroska, WebM, anything served with byte
// ranges): the upstream probe, a sparse cache file of the upstream's length filled one chunk at a
// time by worker loops, the priority download queue, and range serving out of the cache file.
//
// Ownership and threads
// - Sessions are owned by shared pointers. Build one with ProxySession::create() (or
//   std::make_shared followed by warmUp(), which starts the worker loops the first time). Each
//   worker loop keeps its session alive until shutdown() is called, so a registered session must
//   always be shut down when it is removed.
// - Every method may be called from any thread. The fields are public because the engine and the
//   playback code read them; each is guarded by the lock named beside it. Fields marked
//   "set before initialized" are written by ensureInitialized() before `initialized` turns true
//   and only read afterwards.
// - What the engine reads: sessionId, cacheFileURL, initialized, contentLength, chunkSize,
//   chunkReady (under chunkLock), downloadedBytesTotal and downloadSpeedBytesPerSec (under
//   downloadStatsLock), mdatStartByte, fastStartMp4. What it calls: create()/the constructor,
//   warmUp(), serve(), shutdown() and the playback operations.
//
// Cache file ownership
// - The session opens its cache file once (ensureInitialized) and does every read and write
//   through that one descriptor with positioned I/O; the descriptor lives as long as the session
//   object. A process-wide table records which session owns each cache path: a new session of the
//   same source that finds the path owned by an older session (released but still finishing)
//   makes a fresh file there, and the older session's shutdown removes the path only while it
//   still owns it. So a released session never deletes, or writes into, its successor's file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/net/net.h"

namespace quilm::stream_proxy {

class Mp4Parser;  // stream_proxy/mp4/mp4_parser.h

// Waits, polls and back-offs of one session, in seconds. The defaults are the designed values;
// tests shorten them through defaults() before they create sessions.
struct ProxySessionTimings {
    double chunkRequestTimeoutSec = 120;  // one chunk request upstream
    double probeRequestTimeoutSec = 120;  // bound on each probe request (the URL session ends it sooner)
    double idleWorkerPollSec = 0.05;      // idle worker loop, and background admission refused
    double failedChunkPauseSec = 0.5;     // worker pause after a failed download
    double upstreamSlotPollSec = 0.04;
    double throttledBackoffStepSec = 0.25;  // 0.25 s × attempt for 429/503 and transport errors
    double otherRetryBackoffSec = 0.2;
    double chunkWaitPollSec = 0.02;
    double requeueIntervalSec = 0.25;
    double blockDeadlineSec = 90;         // chunks of one body block must be ready by then
    double emptyReadPauseSec = 0.05;
    // A client that takes in nothing for this long is dropped; 0 keeps the server's setting.
    double replySendTimeoutSec = 0;

    // Copied into every session at construction.
    static ProxySessionTimings& defaults();
};

// A counter whose every read and change happens under its own lock.
class AtomicInteger {
public:
    long value = 0;
    std::mutex lock;
};

class ProxySession : public std::enable_shared_from_this<ProxySession> {
public:
    using Headers = std::map<std::string, std::string>;
    using Error = foundation::Error;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct QueueEntry {
        int64_t index = 0;
        int priority = 0;
        bool fromBackgroundFeed = false;  // queued by the background full download's feed
    };

    // The background full download's runs of chunks not queued yet. The download queue holds a
    // bounded batch of them at a time and is topped up as workers take entries, so the queue's
    // size does not follow the length an upstream claims.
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

    enum class RangeKind { Closed, OpenEnded, Suffix, Invalid };
    struct ParsedRange {
        int64_t start = 0;
        int64_t end = 0;  // inclusive
        RangeKind kind = RangeKind::Invalid;
        bool openEnded() const { return kind == RangeKind::OpenEnded || kind == RangeKind::Suffix; }
    };

    // What one request is answered with; computed from the request alone (no side effects).
    struct ReplyPlan {
        int status = 0;            // 200, 206, 416 or 503
        int64_t start = 0;         // the bytes the reply carries, inclusive
        int64_t end = -1;
        // The end of the first window of the reply: the region the queue and the anchor are
        // planned for when the reply starts (the reply plans each later window as it gets there).
        int64_t windowEnd = -1;
        int64_t reqStart = 0;      // what the request asked for
        int64_t reqEnd = -1;
        bool openEnded = false;
        bool truncated = false;    // the first window holds fewer bytes than asked for
        int64_t windowBytes = 0;   // the window size of the row that applied
        std::string windowType;    // type used for the window rules
        // The wider tail window the end-of-file rule would have served; queued as a prefetch.
        std::optional<std::pair<int64_t, int64_t>> tailPrefetch;
    };

    ProxySession(std::string sessionId, std::string originUrl, Headers headers, int concurrentWorkers, int chunkSize,
                 std::optional<std::string> mediaFileName, double initialPlaybackSec, double durationSecHint);
    ~ProxySession();
    ProxySession(const ProxySession&) = delete;
    ProxySession& operator=(const ProxySession&) = delete;

    // Constructs the session and starts its worker loops.
    static std::shared_ptr<ProxySession> create(std::string sessionId, std::string originUrl, Headers headers,
                                                int concurrentWorkers, int chunkSize,
                                                std::optional<std::string> mediaFileName, double initialPlaybackSec,
                                                double durationSecHint);
    // Starts the worker loops once; needs the session to be owned by a shared pointer.
    void startWorkerLoops();

    // ---- probe and cache file (proxy_session.cpp) ------------------------------------------
    std::optional<Error> ensureInitialized();
    // The upstream length, or the probe's error.
    std::optional<Error> probe(const Headers& probeHeaders, int64_t& lengthOut);
    std::string detectContentType() const;
    int64_t estimateByteForPosition(int64_t length, const std::optional<std::string>& contentType,
                                    double fraction) const;
    int64_t prefetchCapBytes() const;
    double effectiveDurationSec(double duration) const;
    // Sets shutdownFlag, waits for a write in progress, removes the cache file while this session
    // still owns it, and drops the connections of replies still running.
    void shutdown();
    // Reads cached bytes through the session's descriptor (the caller checks the chunks are
    // ready); none on a read error. Short only at the end of the file.
    std::optional<std::string> readCache(int64_t offset, size_t length) const;

    // ---- download queue and chunk downloads (proxy_session_download.cpp) --------------------
    bool isChunkReady(int64_t index);
    void enqueueChunk(int64_t index, int priority);
    void enqueueRange(int64_t start, int64_t end, int priority);
    // Removes and returns the most urgent queued entry (none when the queue is empty), topping up
    // the background download's batch first. What a worker loop does at the start of each step.
    std::optional<QueueEntry> takeNextQueued();
    std::optional<Error> downloadChunk(int64_t index);
    std::optional<Error> waitForChunk(int64_t index, TimePoint deadline);
    std::optional<Error> waitForRange(int64_t start, int64_t end, double timeoutSec);
    void recordDownloadSpeed(int64_t bytes);
    void recordDownloadSpeed(int64_t bytes, double now);  // with the clock reading given (tests)
    // First byte and inclusive last byte of a chunk.
    int64_t chunkStart(int64_t index) const { return index * chunkSize; }
    int64_t chunkEnd(int64_t index) const;

    // ---- range serving (proxy_session_serve.cpp) --------------------------------------------
    // Answers one request on the connection and closes it; returns once the head is handed over.
    void serve(std::shared_ptr<net::Connection> connection, std::optional<std::string> rangeHeader, bool headOnly);
    ParsedRange parseRangeHeader(const std::optional<std::string>& rangeHeader) const;
    ReplyPlan planReply(const std::optional<std::string>& rangeHeader) const;
    // The anchor, priorities and plan-ahead for a served region starting at start (steps that a
    // request for start would cause); used by serve and by a long reply as it moves on.
    void applyServedRegion(int64_t start, int64_t end, const ReplyPlan& plan);

    // ---- warm-up and playback (proxy_session_warmup.cpp, proxy_session_playback.cpp) ---------
    std::optional<Error> warmUp();
    void startBackgroundDownload(int64_t from);
    void backgroundDownloadLoop(int64_t start, int64_t length, int version);
    void planAheadPrefetch(int64_t anchor);
    bool performFastSeek(int64_t start, int64_t end, bool resetQueue, double timeoutSec);
    void prefetchForPlayback(double position01, double aheadSec, double durationSec);
    bool pumpPlaybackAt(bool lightweight, double position01, double aheadSec, double durationSec);
    bool prepareSeekForPlayback(double position01, double aheadSec, double durationSec, double timeoutSec);
    // The MP4 index (built with mp4_parser.h).
    bool probeMp4Layout();
    void loadMoovFromCache();
    int64_t byteOffsetForTime(const Mp4Parser& parser, double timeSec, double durationSec) const;
    // -- MP4 index additions (proxy_session_warmup.cpp) --
    // Builds the parser from bytes that begin at a top-level box (the cached head) and stores it.
    bool tryParseMoov(const std::string& bytes);
    // The parser as stored now (read under mp4ParserLock).
    std::shared_ptr<Mp4Parser> currentMp4Parser();
    // Waits up to timeoutSec for the index build, returning as soon as it finished either way.
    void waitForMp4Index(double timeoutSec);
    int64_t moovEndByte = -1;             // end of the moov box the layout probe saw first; -1 unknown
    bool mp4IndexBuildFinished = false;   // mp4ParserLock: loadMoovFromCache ran, with or without an index

    // ---- the session record ----------------------------------------------------------------
    const std::string sessionId;
    const std::string originUrl;
    const Headers headers;
    const int concurrentWorkers;
    const int chunkSize;
    const std::optional<std::string> mediaFileName;
    const double initialPlaybackSec;
    int64_t contentLength = -1;                      // set before initialized
    std::optional<std::string> detectedContentType;  // set by the warm-up
    const Headers upstreamHeaders;
    std::atomic<bool> initialized{false};
    std::mutex initLock;
    std::string cacheFileURL;                  // path of the cache file
    std::map<int64_t, bool> chunkReady;        // chunkLock
    std::mutex chunkLock;
    std::deque<QueueEntry> downloadQueue;      // queueLock; ascending priority, stable
    std::unordered_map<int64_t, int> pendingTasks;  // queueLock
    std::set<int64_t> activeDownloads;         // chunkLock
    std::mutex queueLock;
    AtomicInteger backgroundTaskCount;
    std::shared_ptr<Mp4Parser> mp4Parser;      // mp4ParserLock while it is being set
    bool fullDownloadStarted = false;          // queueLock
    int backgroundDownloadVersion = 0;         // queueLock
    BackgroundFeed backgroundFeed;             // queueLock
    size_t backgroundFeedQueued = 0;           // queueLock: entries of downloadQueue from the feed
    std::mutex fileWriteLock;
    std::mutex downloadStatsLock;
    std::mutex playbackAnchorLock;
    int64_t lastPlaybackByte = 0;              // playbackAnchorLock
    double lastSeekPos = -1;                   // playbackAnchorLock
    double lastSeekTime = 0;                   // playbackAnchorLock
    // Set by the warm-up while statistics may already be read (the registry does not wait for it).
    std::atomic<bool> fastStartMp4{false};
    std::atomic<int64_t> mdatStartByte{-1};
    bool layoutProbed = false;
    int64_t downloadedBytesTotal = 0;          // downloadStatsLock
    double downloadSpeedBytesPerSec = 0;       // downloadStatsLock
    double lastDownloadSpeedSampleAt = 0;      // downloadStatsLock
    double lastSpeedDiagLogAt = 0;             // downloadStatsLock
    int64_t lastDownloadSpeedSampleBytes = 0;  // downloadStatsLock
    std::atomic<bool> shutdownFlag{false};
    dispatch::QueuePtr workers;
    const double durationSecHint;
    std::mutex upstreamFlightLock;
    int upstreamInFlight = 0;                  // upstreamFlightLock
    dispatch::Semaphore mp4ParserSemaphore{0};
    bool mp4ParserInitialized = false;         // mp4ParserLock
    mutable std::mutex mp4ParserLock;  // also guards mp4Parser

    ProxySessionTimings timings;
    int cacheFd = -1;  // set before initialized; closed by the destructor

private:
    void workerLoop();
    // Queues the background download's next chunks until the batch is full or the feed is done.
    // One feeder at a time, so the chunks are queued in their order; with wait false a call that
    // finds another feeder at work leaves the feeding to it.
    void feedBackgroundDownload(bool wait);
    // enqueueChunk's rules for any entry; with a version, the entry is queued only while that
    // generation of the background download is current and the session is not shut down.
    void enqueueEntry(const QueueEntry& entry, std::optional<int> version);
    // Sleeps in short steps; false when the session was shut down meanwhile.
    bool sleepUnlessShutdown(double seconds);
    void releaseUpstreamSlot();
    // Sends position..end; nextWindow is the first byte past the windows planned so far.
    void streamData(int64_t position, int64_t end, const std::shared_ptr<net::Connection>& connection,
                    size_t blockSize, int64_t nextWindow);
    void trackReply(const std::shared_ptr<net::Connection>& connection);
    void untrackReply(const std::shared_ptr<net::Connection>& connection);

    std::once_flag workersStarted_;
    std::mutex feedLock_;  // held while feeding; taken before queueLock and chunkLock
    std::mutex repliesLock_;
    std::vector<std::weak_ptr<net::Connection>> activeReplies_;  // repliesLock_
};

// Seconds of the steady clock, the session's "absolute time".
double absoluteTimeNow();
// Matroska or WebM by the content type string (case-sensitive substring tests).
bool isMatroskaOrWebm(const std::string& contentType);

inline constexpr const char* kVideoStreamProxyDomain = "VideoStreamProxy";

}  // namespace quilm::stream_proxy
