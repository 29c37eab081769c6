// One HLS source behind the proxy: its playlists, segment cache, downloads and serving.
//
// Thread safety: every public method may be called from any thread, concurrently. The playlist
// maps, the id sets and the active playlist are guarded by one lock (mapLock_), the byte and
// speed counters by another (statsLock_); neither is held while a thread fetches, sleeps, waits
// or touches the disk. Methods that fetch or wait block their caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "stream_proxy/hls/hls_playlist.h"
#include "stream_proxy/source/proxied_source.h"

namespace quilm::stream_proxy {

class HlsProxySession : public ProxiedSource, public std::enable_shared_from_this<HlsProxySession> {
public:
    HlsProxySession(std::string sessionId, std::string originUrl, std::map<std::string, std::string> headers, int port,
                    bool lanAccessible, int workerCount, std::string cacheRoot,
                    std::shared_ptr<http::URLSession> upstream = nullptr);
    ~HlsProxySession() override;

    // Its media playlist is loaded.
    bool isWarm() const override;
    // Loads the playlist, then waits for the head (or, for a start later in the video, for the
    // window there), once at a time.
    std::optional<foundation::Error> warm(const SessionOptions& options) override;
    // Starts the head's downloads again for a start at the beginning.
    void reopen(const SessionOptions& options) override;
    // Fetches the source playlist (following the first variant of a master playlist); an error
    // when it cannot be had.
    std::optional<foundation::Error> loadPlaylist();
    void initialWarm();
    bool coldStartHead(double headWaitSec);
    void prefetch(const PlaybackWindow& window) override;
    bool pumpPlaybackAt(const PlaybackWindow& window, bool lightweight) override;
    bool prepareSeek(const PlaybackWindow& window, double timeoutSec) override;
    void shutdown() override;

    // None while there is nothing to report (no segment indexed, nothing downloaded).
    std::optional<HlsStats> hlsStats();
    BufferProgress bufferProgress() override { return {std::nullopt, hlsStats()}; }
    std::optional<std::string> localPlaybackPath() override;
    // Answers one request of the local server and closes the connection.
    void serve(std::shared_ptr<net::Connection> connection, const RequestHead& request) override;

    const std::string& sessionId() const { return sessionId_; }

    // ---- playlist model (used by serving; public so it can be exercised directly) -----------
    std::optional<foundation::Error> resolveActiveMediaPlaylist(const std::string& text, const std::string& playlistUrl);
    std::optional<std::string> pickVariantUrl(const std::string& text, const std::string& playlistUrl);
    void parseTimeline(const std::string& text, const std::string& playlistUrl);
    std::string registerTimelineSegment(const std::string& url, const std::optional<HlsByteRangeSpec>& byteRange,
                                        std::optional<double> durationSec, double& start);
    std::string registerResource(const std::string& url, const std::optional<HlsByteRangeSpec>& byteRange);
    // Points every URI of the playlist at this session's resource URLs and registers them.
    std::string rewritePlaylist(const std::string& text, const std::string& playlistUrl);
    void logRewriteDiagnostics(const std::string& upstreamText, const std::string& rewrittenText,
                               const std::string& playlistUrl);
    // Writes "local.m3u8" from the cached run of the playlist; false when nothing was written.
    bool writeLocalPlaylist(const std::string& text, const std::string& playlistUrl);
    // The route ("media", "r/<id>...") of a request target, or none.
    std::optional<std::string> routeFromPath(const std::string& path) const;

    // ---- segment cache and downloads --------------------------------------------------------
    struct FetchResult {
        std::string body;
        long status = 200;
        std::optional<std::string> contentRange;
        bool truncated = false;  // the body reached the cap (only when the caller allows it)
    };
    // A blocking GET with the session's headers; rangeValue must already be a valid single range.
    std::optional<FetchResult> fetchUpstream(const std::string& url, const std::optional<std::string>& rangeValue,
                                             foundation::Error& error, uint64_t maxBodyBytes = 0);
    // Fetches the resource (its stored byte range when it has one) and stores it in the cache.
    std::optional<std::string> fetchSegment(const std::string& url, const std::string& id, foundation::Error& error);
    bool isSegmentCached(const std::string& id) const;
    std::string segmentFilePath(const std::string& id) const;
    const std::string& segmentCacheDir() const { return segmentCacheDir_; }
    const std::string& localPlaylistFile() const { return localPlaylistFile_; }
    void enqueueSegmentDownload(const std::string& id);
    void scheduleWindow(double startSec, double endSec);
    bool waitForWindow(int minCount, bool awaitAll, double startSec, double aheadSec, double durationSec, double timeoutSec);
    void prefetchNextSegments(const std::string& id);
    std::optional<std::string> segmentIdAtTime(double t);
    std::vector<HlsSegmentTimeline> timelineIdsInWindow(double startSec, double endSec);
    void recordHlsDownloadSpeed(int64_t bytes);
    // The same with an explicit clock reading (milliseconds of a monotonic clock).
    void recordHlsDownloadSpeed(int64_t bytes, int64_t nowMs);
    int concurrentWorkers() const { return concurrentWorkers_; }

    // The URL under which the player asks for a resource: proxyBase + "/r/" + id + extension.
    std::string resourceUrl(const std::string& id, const std::string& extension) const;

    // Time-outs fixed by the design, shortened by tests.
    void setFetchTimeoutForTesting(dispatch::Duration timeout) { fetchTimeout_ = timeout; }
    void setBodyCapsForTesting(uint64_t playlistBytes, uint64_t resourceBytes) {
        maxPlaylistBytes_ = playlistBytes;
        maxResourceBytes_ = resourceBytes;
    }

    // A copy of the session's state, for statistics and tests.
    struct Snapshot {
        std::map<std::string, std::string> resourceMap;
        std::map<std::string, HlsByteRangeSpec> resourceByteRange;
        std::set<std::string> playlistResourceIds;
        std::map<std::string, HlsSegmentTimeline> segmentTimeline;
        double totalDurationSec = 0;
        std::optional<std::string> activeMediaPlaylistUrl;
        std::optional<std::string> activeMediaPlaylistContent;
        std::set<std::string> downloadedSegmentIds;
        std::set<std::string> cachedSegmentIds;
        std::set<std::string> inflightDownloads;
        int64_t downloadedBytesTotal = 0;
        double downloadSpeedBytesPerSec = 0;
    };
    Snapshot snapshot() const;

private:
    struct Reply;
    void sendHlsResponse(const std::shared_ptr<net::Connection>& connection, int status, const std::string& reason,
                         std::string body, const std::vector<std::pair<std::string, std::string>>& headers, bool isHead);
    void sendError(const std::shared_ptr<net::Connection>& connection, int status);
    void servePlaylist(const std::shared_ptr<net::Connection>& connection, const std::string& url, bool isHead);
    void serveBinary(const std::shared_ptr<net::Connection>& connection, const std::string& url, const std::string& id,
                     const std::optional<std::string>& rangeHeader, bool isHead);
    // Fetches a byte range and checks that the bytes are the ones asked for; an upstream that
    // ignored the Range is sliced when its body holds them.
    // When the upstream refuses the range (416), its Content-Range (the resource's length) goes to
    // *refusedRange.
    std::optional<FetchResult> fetchUpstreamImpl(const std::string& url, const std::optional<std::string>& rangeValue,
                                                 foundation::Error& error, uint64_t maxBodyBytes, bool allowTruncated,
                                                 std::optional<std::string>* refusedRange = nullptr);
    std::optional<std::string> fetchByteRange(const std::string& url, const std::string& id, const HlsByteRangeSpec& range,
                                              foundation::Error& error);
    bool storeSegmentFile(const std::string& id, const std::string& body, foundation::Error& error);
    void downloadSegmentTask(const std::string& id);
    static void downloadWorker(std::weak_ptr<HlsProxySession> weak);
    const std::vector<HlsSegmentTimeline>& sortedTimelineLocked();
    // A reference of a playlist resolved to its upstream URL and resource key. Served playlists are
    // scanned again on every request, so the results are kept (bounded) per playlist URL.
    struct ResolvedReference {
        std::string url;
        std::string key;
        std::string extension;  // the URL's own media extension, or empty
        std::string id;         // the resource id of the whole resource (no byte range)
    };
    std::string rewriteScan(const std::string& text, const std::string& playlistUrl, const std::string& base);
    ResolvedReference resolveReference(const std::string& playlistUrl, std::string_view reference);
    std::string registerKeyed(const std::string& url, const std::string& key,
                              const std::optional<HlsByteRangeSpec>& byteRange, std::optional<double> durationSec,
                              double* start, const std::string* wholeId);
    std::string registerKeyed(const std::string& url, const std::string& key,
                              const std::optional<HlsByteRangeSpec>& byteRange, std::optional<double> durationSec,
                              double* start);
    std::string proxyBase() const;
    // Links "seg_<id><ext>" beside the cache file, for players that open local files only by
    // media extension; false when the link cannot be made.
    bool ensureCacheLink(const std::string& id, const std::string& extension) const;

    // Given at construction.
    std::string sessionId_;
    std::string originUrl_;
    std::map<std::string, std::string> headers_;
    int port_;
    bool lanAccessible_;
    int concurrentWorkers_;
    std::string cacheRoot_;
    // Its fetches go through this URL session (the process-wide one of chunk downloads if none).
    std::shared_ptr<http::URLSession> upstream_;
    std::string segmentCacheDir_;
    std::string localPlaylistFile_;

    // Segment files written and segment downloads ended so far, counted so a wait for a segment
    // ends when one is, rather than at its next look; also moved by shutdown. Its lock is taken
    // alone.
    std::mutex segmentWritesLock_;
    uint64_t segmentWrites_ = 0;  // segmentWritesLock_
    std::condition_variable segmentWritten_;
    uint64_t segmentWriteCount();
    // Blocks until a segment file is written after the count seen, shutdown, or until.
    void waitForSegmentWrite(uint64_t seen, dispatch::Clock::time_point until);
    void noteSegmentWrite();
    // On disk and not being downloaded by a worker: a file that has just appeared under a
    // worker's download is not recorded as cached until that download has ended.
    bool isSegmentSettled(const std::string& id);

    // Playlist side, guarded by mapLock_.
    mutable std::mutex mapLock_;
    std::unordered_map<std::string, std::string> resourceMap_;
    std::unordered_map<std::string, HlsByteRangeSpec> resourceByteRange_;
    std::unordered_set<std::string> playlistResourceIds_;
    std::unordered_map<std::string, HlsSegmentTimeline> segmentTimeline_;
    uint64_t timelineVersion_ = 0;
    uint64_t sortedVersion_ = ~uint64_t{0};
    std::vector<HlsSegmentTimeline> sortedTimeline_;
    double totalDurationSec_ = 0;
    std::optional<std::string> activeMediaPlaylistUrl_;
    std::optional<std::string> activeMediaPlaylistContent_;
    std::mutex resolveLock_;
    // The last rewrite of each playlist URL: an unchanged text (a VOD list, served again) gives the
    // same output and registers nothing new, so it is answered without a second scan.
    struct RewriteMemo {
        std::string base;
        std::string text;
        std::string output;
    };
    std::map<std::string, std::shared_ptr<const RewriteMemo>> rewriteMemo_;
    std::unordered_map<std::string, ResolvedReference> resolveCache_;
    // Upstream sizes learnt from Content-Range, for the replies to ranged requests.
    std::unordered_map<std::string, int64_t> resourceTotalSize_;

    // Download side, guarded by mapLock_.
    std::unordered_set<std::string> downloadedSegmentIds_;
    std::unordered_set<std::string> cachedSegmentIds_;
    std::unordered_set<std::string> inflightDownloads_;
    std::deque<std::string> pendingDownloads_;
    int runningWorkers_ = 0;
    dispatch::QueuePtr downloadQueue_;

    // Counters, guarded by statsLock_.
    mutable std::mutex statsLock_;
    int64_t downloadedBytesTotal_ = 0;
    double downloadSpeedBytesPerSec_ = 0;
    int64_t lastDownloadSpeedSampleMs_ = 0;
    int64_t lastDownloadSpeedSampleBytes_ = 0;
    bool hasSpeedSample_ = false;

    std::atomic<bool> shutdownFlag_{false};
    // Held through warm(): one warm-up of this source at a time.
    std::mutex warmLock_;
    bool warmUpAttempted_ = false;  // warmLock_
    dispatch::Duration fetchTimeout_ = std::chrono::seconds(120);
    // Bodies are held in memory whole; these caps bound what one upstream reply may cost.
    uint64_t maxPlaylistBytes_ = 16ull << 20;
    uint64_t maxResourceBytes_ = 128ull << 20;
};

}  // namespace quilm::stream_proxy
