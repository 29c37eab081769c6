// One HLS source behind the proxy, composed of parts that keep their state and locks to
// themselves: the playlist model (registry, timeline, active playlist), the segment cache with
// its downloads, the upstream fetches and the transfer statistics. The session runs the
// operations over them: warm-up, windows, the rewrite, the local playlist and serving.
//
// Thread safety: every public method may be called from any thread, concurrently. The session
// holds no lock of its own besides the warm-up's (held through warm(), taken before any part's);
// each part's locks are taken alone, and no part calls out while holding one, so no two locks of
// the parts are ever held together. No lock is held while a thread fetches, sleeps or waits.
// Methods that fetch or wait block their caller.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "stream_proxy/hls/hls_playlist.h"
#include "stream_proxy/hls/hls_playlist_reader.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_playlist_model.h"
#include "stream_proxy/hls_session/hls_segment_cache.h"
#include "stream_proxy/hls_session/hls_session_snapshot.h"
#include "stream_proxy/hls_session/hls_session_timings.h"
#include "stream_proxy/hls_session/hls_transfer_stats.h"
#include "stream_proxy/hls_session/hls_upstream.h"
#include "stream_proxy/source/proxied_source.h"

namespace quilm::stream_proxy {

namespace hls_detail {
struct LocalSegment;
struct LocalSource;
struct LocalBody;
}  // namespace hls_detail

// What an HLS session is built with.
struct HlsProxySessionOptions {
    std::string sessionId;
    std::string originUrl;                       // the source playlist
    std::map<std::string, std::string> headers;  // sent with every upstream fetch
    int port = 0;                                // the local server's, in the resource URLs
    bool lanAccessible = false;
    int concurrentWorkers = 1;  // segment downloads at once, 1 to 8
    std::string cacheRoot;      // the session's cache directory goes under it
    // The process-wide one of chunk downloads if none.
    std::shared_ptr<http::URLSession> upstream;
    // The fetch time-out and the body caps.
    HlsUpstream::Settings fetch;
    // The cloud drive's media host, matched in lowercase (empty: the default).
    std::string cloudDriveMediaHost = kDefaultCloudDriveMediaHost;
    // How long the session waits for its segments.
    HlsSessionTimings timings;
};

class HlsProxySession : public ProxiedSource, public std::enable_shared_from_this<HlsProxySession> {
public:
    explicit HlsProxySession(HlsProxySessionOptions options);

    // ---- how playback starts ----------------------------------------------------------------------
    // A start at or before this position is a start at the beginning.
    static constexpr std::chrono::milliseconds kStartAtBeginningUpTo{500};
    // The head: its first segments are queued first and awaited, within kHeadBlockAhead.
    static constexpr int kHeadSegments = 3;
    static constexpr std::chrono::seconds kHeadBlockAhead{12};
    // The window queued from the start: a fifth of the video, within these bounds.
    static constexpr double kPrefetchWindowShare = 0.2;
    static constexpr std::chrono::seconds kMinPrefetchWindow{18};
    static constexpr std::chrono::seconds kMaxPrefetchWindow{45};
    // A start later in the video waits for the window there: a twentieth of the video, within
    // these bounds, for the timings' laterStartWait (startWait when it starts within kNearStart).
    static constexpr double kSeekAheadShare = 0.05;
    static constexpr std::chrono::seconds kMinSeekAhead{30};
    static constexpr std::chrono::seconds kMaxSeekAhead{240};
    static constexpr std::chrono::seconds kNearStart{30};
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
    // Queues the head's downloads and waits up to headWait for its first segments.
    bool coldStartHead(dispatch::Duration headWait);
    void prefetch(const PlaybackWindow& window) override;
    bool pumpPlaybackAt(const PlaybackWindow& window, bool lightweight) override;
    bool prepareSeek(const PlaybackWindow& window, SeekTimeout timeout) override;
    void shutdown() override;

    // None while there is nothing to report (no segment indexed, nothing downloaded).
    std::optional<HlsStats> hlsStats();
    BufferProgress bufferProgress() override { return {std::nullopt, hlsStats()}; }
    std::optional<std::string> localPlaybackPath() override;
    // Answers one request of the local server and closes the connection.
    void serve(std::shared_ptr<net::Connection> connection, const RequestHead& request) override;

    const std::string& sessionId() const { return sessionId_; }

private:
    friend class HlsProxySessionPeer;
    // A copy of the parts' state.
    HlsSessionSnapshot snapshot() const;
    struct BinaryServe;
    using ResolvedReference = HlsPlaylistModel::ResolvedReference;

    // ---- playlists -----------------------------------------------------------------------------
    std::optional<foundation::Error> resolveActiveMediaPlaylist(const std::string& text, const std::string& playlistUrl);
    std::optional<std::string> pickVariantUrl(const std::string& text, const std::string& playlistUrl);
    // Points every URI of the playlist at this session's resource URLs and registers them.
    std::string rewritePlaylist(const std::string& text, const std::string& playlistUrl);
    struct RewriteScan;
    std::string rewriteScan(const std::string& text, const std::string& playlistUrl, const std::string& base);
    void logRewriteDiagnostics(const std::string& upstreamText, const std::string& rewrittenText,
                               const std::string& playlistUrl);
    // Writes "local.m3u8" from the cached run of the playlist; false when nothing was written.
    bool writeLocalPlaylist(const std::string& text, const std::string& playlistUrl);
    // The steps of the local playlist: the first run of cached segments, the local forms of the
    // key and map tags it names (fetching those not cached), and its lines.
    using LocalTags = std::map<std::string, std::optional<std::string>>;
    std::pair<size_t, size_t> cachedRun(const std::vector<hls_detail::LocalSegment>& segments) const;
    std::optional<std::string> localTagFor(const std::string& line, const std::string& playlistUrl);
    LocalTags localTagsOfRun(const std::vector<hls_detail::LocalSegment>& segments, std::pair<size_t, size_t> run,
                             const std::string& playlistUrl);
    hls_detail::LocalBody localBody(const hls_detail::LocalSource& source, std::pair<size_t, size_t> run,
                                    const LocalTags& tags);
    std::string proxyBase() const;

    // ---- segments and windows ------------------------------------------------------------------
    // Fetches the resource (its stored byte range when it has one) and stores it in the cache.
    foundation::Result<std::string> fetchSegment(const std::string& url, const std::string& id);
    // What a download worker runs for an id: fetches it when it is media this session may fetch.
    bool downloadSegment(const std::string& id);
    bool isSegmentCached(const std::string& id) const { return cache_.isCached(id); }
    bool isSegmentSettled(const std::string& id) { return cache_.isSettled(id); }
    uint64_t segmentWriteCount() { return cache_.writeCount(); }
    // Blocks until a segment file is written after the count seen, shutdown, or until.
    void waitForSegmentWrite(uint64_t seen, dispatch::Clock::time_point until) { cache_.waitForWrite(seen, until); }
    void enqueueSegmentDownload(const std::string& id);
    void initialWarm();
    void scheduleWindow(double startSec, double endSec);
    // Whether a wait for a window ends once minCount of its segments are cached, or only once all are.
    enum class WindowWait { MinCount, All };
    bool waitForWindow(int minCount, WindowWait until, double startSec, double aheadSec, double durationSec,
                       dispatch::Duration timeout);
    void prefetchNextSegments(const std::string& id);
    std::optional<std::string> segmentIdAtTime(double t) { return playlist_.segmentIdAtTime(t); }
    std::vector<HlsSegmentTimeline> timelineIdsInWindow(double startSec, double endSec) {
        return playlist_.timelineIdsInWindow(startSec, endSec);
    }

    // ---- serving --------------------------------------------------------------------------------
    void servePlaylist(const std::shared_ptr<net::Connection>& connection, const std::string& url, bool isHead);
    void serveBinary(const std::shared_ptr<net::Connection>& connection, const std::string& url, const std::string& id,
                     const std::optional<std::string>& rangeHeader, bool isHead);

    // Destroyed last: gives the heap's free pages back to the system once everything else of the
    // session is freed, when it held a long playlist (whose registry is hundreds of megabytes of
    // small pieces, which the allocator would otherwise keep).
    static constexpr size_t kLongPlaylistResources = 10000;
    struct ReturnFreedMemory {
        std::atomic<bool> wanted{false};
        ~ReturnFreedMemory();
    } returnFreedMemory_;

    // Given at construction.
    const std::string sessionId_;
    const std::string originUrl_;
    const int port_;
    const bool lanAccessible_;
    const std::string mediaHost_;  // the cloud drive's, lowercase
    const HlsSessionTimings timings_;

    // The parts. The statistics are shared with the fetches' completions, which may outlive a
    // fetch that timed out.
    HlsPlaylistModel playlist_;
    std::shared_ptr<HlsTransferStats> stats_;
    HlsUpstream upstream_;
    HlsSegmentCache cache_;

    std::atomic<bool> shutdownFlag_{false};
    // Held through warm(): one warm-up of this source at a time.
    foundation::Mutex warmLock_;
    bool warmUpAttempted_ GUARDED_BY(warmLock_) = false;
};

}  // namespace quilm::stream_proxy
