/*
 * Runs one HLS source's work over its parts. Warm-up fetches the source playlist, following one
 * variant of a master, and makes it the active playlist with a parsed timeline. It then queues
 * segments, either from the start or around a later start position, and may wait for them. The
 * cache's download workers call back into downloadSegment, which fetches each resource and stores
 * it. Window waits turn seconds into timeline ids and block on the cache's write counter.
 * Statistics and the local playlist read state from the parts, and shutdown sets the flag that the
 * enqueue paths and waits check before it closes the parts.
 */
#include "stream_proxy/hls_session/hls_proxy_session.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_session_internal.h"
#include "stream_proxy/http/local_server.h"

namespace quilm::stream_proxy {

using namespace hls_detail;
using foundation::Error;

namespace {

// An empty dir yields the name alone, and a slash is added only when missing: "cache" or "cache/"
// with "hls_x" both give "cache/hls_x".
std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

HlsProxySession::HlsProxySession(HlsProxySessionOptions options)
    : sessionId_(std::move(options.sessionId)),
      originUrl_(std::move(options.originUrl)),
      port_(options.port),
      lanAccessible_(options.lanAccessible),
      mediaHost_(normalizedCloudDriveMediaHost(options.cloudDriveMediaHost)),
      timings_(options.timings),
      playlist_(mediaHost_),
      stats_(std::make_shared<HlsTransferStats>()),
      upstream_(std::move(options.headers), std::move(options.upstream), stats_, options.fetch),
      cache_(joinPath(options.cacheRoot, "hls_" + sessionId_), sessionId_, std::clamp(options.concurrentWorkers, 1, 8),
             [this](const std::string& id) { return downloadSegment(id); }) {}

// returnFreedMemory_ is declared before every other member, so it is destroyed after all of them;
// setting the flag here makes the trim run once the playlist registry is freed.
HlsProxySession::~HlsProxySession() {
    if (playlist_.resourceCount() >= kLongPlaylistResources) returnFreedMemory_.wanted.store(true);
}

// malloc_trim(0) asks glibc to hand free heap pages back to the system; it runs only when a long
// playlist set the flag here or in shutdown.
HlsProxySession::ReturnFreedMemory::~ReturnFreedMemory() {
    if (wanted.load()) malloc_trim(0);
}

// ---- warm-up -------------------------------------------------------------------------------

bool HlsProxySession::isWarm() const { return playlist_.hasActive(); }

namespace {
// Turns the chrono constants into plain seconds, e.g. kStartAtBeginningUpTo of 500 ms becomes 0.5.
double secondsOf(std::chrono::duration<double> d) { return d.count(); }
}  // namespace

void HlsProxySession::reopen(const SessionOptions& options) {
    // Only a start at or before 0.5 s queues the head again; any later start does nothing here.
    if (options.initialPlaybackSec <= secondsOf(kStartAtBeginningUpTo)) initialWarm();
}

std::optional<Error> HlsProxySession::warm(const SessionOptions& options) {
    // Held for the whole warm-up, including the playlist fetch and the window wait, so concurrent
    // callers run one after another and a later one finds the session already warm.
    foundation::MutexLock warming(warmLock_);
    cache_.hold();
    // An already loaded playlist is never fetched again; only the head is re-queued, for a start
    // at the beginning.
    if (isWarm()) {
        reopen(options);
        return std::nullopt;
    }
    // Its playlist never loaded: load it now rather than hand out a URL that serves nothing.
    if (warmUpAttempted_)
        QUILM_LOG(Hls, Info, "VideoStreamProxy createHlsSession session=" + sessionId_ + " retrying playlist load");
    // Set before the load, so a load that fails leaves the session cold and the next warm() logs
    // its retry.
    warmUpAttempted_ = true;
    if (auto error = loadPlaylist()) return error;
    const double initialPlaybackSec = options.initialPlaybackSec, durationSec = options.durationSec;
    // Example: a start at 600 s of a 3600 s video gives 3600 × 0.05 = 180 s ahead (within
    // 30..240), waited for with laterStartWait because 600 > 30, at position 600/3600 ≈ 0.167. A
    // 300 s video would give 15 s, raised to 30.
    if (initialPlaybackSec > secondsOf(kStartAtBeginningUpTo) && durationSec > 0.5) {
        const double aheadSec = std::clamp(durationSec * kSeekAheadShare, secondsOf(kMinSeekAhead),
                                           secondsOf(kMaxSeekAhead));
        const auto timeout = initialPlaybackSec > secondsOf(kNearStart) ? timings_.laterStartWait : timings_.startWait;
        prepareSeek({initialPlaybackSec / durationSec, aheadSec, durationSec}, timeout);
    } else {
        // A start at the beginning, or a duration of 0.5 s or less, waits for the head instead;
        // loadPlaylist has already queued the head through initialWarm.
        coldStartHead(timings_.headWait);
    }
    return std::nullopt;
}

// ---- playlist loading ----------------------------------------------------------------------

std::optional<Error> HlsProxySession::loadPlaylist() {
    // Playlist bodies are capped at maxPlaylistBytes, not the larger resource cap.
    auto result = upstream_.fetch(originUrl_, std::nullopt, {.maxBodyBytes = upstream_.settings().maxPlaylistBytes});
    if (!result) return std::move(result).error();
    std::string text = utf8OrEmpty(std::move(result->body));
    // Any text with no "#EXTM3U" anywhere in it, an empty one included, is refused before anything
    // becomes active.
    if (text.find("#EXTM3U") == std::string::npos) return hlsError(ProxyErrorCode::NotAPlaylist, "Invalid m3u8");
    if (auto e = resolveActiveMediaPlaylist(text, originUrl_)) return e;
    initialWarm();
    return std::nullopt;
}

std::optional<Error> HlsProxySession::resolveActiveMediaPlaylist(const std::string& text, const std::string& playlistUrl) {
    // A text without a "#EXT-X-STREAM-INF" tag in any case is taken as a media playlist and made
    // active as it stands.
    if (!foundation::containsNoCase(text, "#EXT-X-STREAM-INF")) {
        playlist_.setActive(playlistUrl, text);
        playlist_.parseTimeline(text, playlistUrl);
        return std::nullopt;
    }
    auto variant = pickVariantUrl(text, playlistUrl);
    // A master with no usable variant returns no error but sets nothing active, so isWarm stays
    // false and the warm-up's waits find an empty timeline.
    if (!variant) return std::nullopt;
    auto result = upstream_.fetch(*variant, std::nullopt, {.maxBodyBytes = upstream_.settings().maxPlaylistBytes});
    if (!result) return std::move(result).error();
    std::string variantText = utf8OrEmpty(std::move(result->body));
    // The variant's text is made active without the #EXTM3U check applied to the source.
    playlist_.setActive(*variant, variantText);
    playlist_.parseTimeline(variantText, *variant);
    return std::nullopt;
}

// Returns the first variant in playlist order whose resolved URL is both followable and HLS, not
// the one with the best bandwidth.
std::optional<std::string> HlsProxySession::pickVariantUrl(const std::string& text, const std::string& playlistUrl) {
    HlsPlaylistReader reader(text);
    for (HlsPlaylistLine l; reader.next(l);) {
        if (l.role != HlsReferenceRole::Variant) continue;
        std::string url = resolveUrl(playlistUrl, l.reference, mediaHost_);
        if (isFollowableScheme(url) && isHlsUrl(url)) return url;
    }
    return std::nullopt;
}

// ---- segment cache and downloads -------------------------------------------------------------

foundation::Result<std::string> HlsProxySession::fetchSegment(const std::string& url, const std::string& id) {
    // A resource registered with a byte range is fetched as that slice only.
    std::optional<HlsByteRangeSpec> range = playlist_.byteRange(id);
    std::string body;
    if (range) {
        auto sliced = upstream_.fetchByteRange(url, *range);
        if (!sliced) return std::move(sliced).error();
        // The total size from the range response is kept for the resource when upstream reports
        // one.
        if (sliced->totalSize) playlist_.setTotalSize(id, *sliced->totalSize);
        body = std::move(sliced->bytes);
    } else {
        auto result = upstream_.fetch(url, std::nullopt, {.maxBodyBytes = upstream_.settings().maxResourceBytes});
        if (!result) return std::move(result).error();
        if (result->status == 206) {
            // Asked for the whole resource: only a 206 that covers all of it is the resource.
            auto cr = parseContentRange(result->contentRange.value_or(""));
            // A 206 answer is accepted only when it spans the whole resource: "bytes 0-999/1000"
            // with a 1000-byte body passes, while "bytes 0-499/1000", an unknown total or a
            // missing header fails.
            if (!cr || cr->start != 0 || !cr->total || *cr->total != cr->end + 1 ||
                result->body.size() != static_cast<size_t>(*cr->total))
                return hlsError(ProxyErrorCode::ByteRangeMismatch,
                                "byte range mismatch for " + firstChars(logSafeUrl(url), 160));
        }
        body = std::move(result->body);
    }
    if (auto error = cache_.store(id, body)) return *std::move(error);
    // Marked cached only after the store succeeded, so a cached id always has its file written.
    cache_.markCached(id);
    cache_.noteWrite();  // once the segment is recorded as cached, not just on disk
    return body;
}

void HlsProxySession::enqueueSegmentDownload(const std::string& id) {
    // After shutdown nothing more is queued.
    if (shutdownFlag_.load()) return;
    // The queue gets a weak reference, which does not keep the session alive; this needs the
    // session to be owned by a shared_ptr.
    cache_.enqueue(id, weak_from_this());
}

// This is the worker callback handed to the cache in the constructor; it returns whether the
// resource was fetched and stored.
bool HlsProxySession::downloadSegment(const std::string& id) {
    HlsPlaylistModel::Resource r = playlist_.resource(id);
    const std::optional<std::string>& url = r.url;
    // (As served: a segment on a playlist's path, list.m3u8?seg=0, is still a segment.)
    bool fetch = url && (r.isTimelineSegment || r.isKeyOrMap || !isHlsPlaylistUrl(*url)) &&
                 !(isCloudDriveMediaUrl(*url, mediaHost_) && !r.byteRange);
    // A resource is fetched only when its URL is known and it is a timeline segment, a key or map,
    // or not at a playlist URL. A cloud-drive media URL without a byte range is never fetched, and
    // shutdown or a failed fetch gives false.
    return fetch && !shutdownFlag_.load() && fetchSegment(*url, id).ok();
}

// ---- windows ---------------------------------------------------------------------------------

void HlsProxySession::scheduleWindow(double startSec, double endSec) {
    if (shutdownFlag_.load()) return;
    for (const auto& e : timelineIdsInWindow(startSec, endSec)) enqueueSegmentDownload(e.resourceId);
}

bool HlsProxySession::waitForWindow(int minCount, WindowWait until, double startSec, double aheadSec, double durationSec,
                                    dispatch::Duration timeout) {
    // The negated form also rejects a NaN duration.
    if (!(durationSec > 0.1)) return false;
    // When no segment covers the start time there is nothing to wait for, which counts as success.
    if (!segmentIdAtTime(startSec)) return true;
    double total = playlist_.totalDurationSec();
    double endBound = total > 0 ? total : durationSec;
    // At least one second is waited for: a NaN ahead, or one of 0.3 s, gives a window of start to
    // start + 1.
    double ahead = std::isnan(aheadSec) ? 1.0 : std::max(aheadSec, 1.0);
    auto window = timelineIdsInWindow(startSec, std::min(startSec + ahead, endBound));
    if (window.empty()) return true;
    for (const auto& e : window) enqueueSegmentDownload(e.resourceId);
    std::vector<HlsSegmentTimeline> awaited = window;
    // With MinCount 3 over a 5-segment window only the first 3 are awaited; the whole window stays
    // queued. A minCount below 1, or not below the window's size, awaits all of them.
    if (until == WindowWait::MinCount && minCount >= 1 && static_cast<size_t>(minCount) < window.size())
        awaited.resize(static_cast<size_t>(minCount));
    // The caller's time-out comes from the JavaScript: bounded before it becomes a deadline.
    auto deadline = dispatch::Clock::now() +
                    std::clamp<dispatch::Duration>(timeout, timings_.shortestWindowWait, timings_.longestWindowWait);
    // The segments are awaited in order against one shared deadline, so a slow early segment
    // leaves less time for the later ones.
    for (const auto& e : awaited) {
        const std::string& id = e.resourceId;
        if (isSegmentSettled(id)) continue;
        if (dispatch::Clock::now() >= deadline || shutdownFlag_.load()) return false;
        enqueueSegmentDownload(id);
        bool cached = false;
        while (dispatch::Clock::now() < deadline) {
            if (shutdownFlag_.load()) return false;
            // Counted before the look: a segment written in between ends the wait at once.
            const uint64_t seen = segmentWriteCount();
            if (isSegmentSettled(id)) {
                cached = true;
                break;
            }
            // Every download of this session that ends, and shutdown, wakes the wait.
            waitForSegmentWrite(seen, deadline);
        }
        // After the deadline, one last isSegmentCached check decides, so a segment finished just
        // in time still counts.
        if (!cached && !isSegmentCached(id)) return false;
    }
    return true;
}

namespace {
// Example: 60 s gives 12, raised to 18; 150 s gives 30; 600 s gives 120, lowered to 45.
double prefetchWindowFor(double totalSec) {
    return std::clamp(totalSec * HlsProxySession::kPrefetchWindowShare, secondsOf(HlsProxySession::kMinPrefetchWindow),
                      secondsOf(HlsProxySession::kMaxPrefetchWindow));
}
}  // namespace

void HlsProxySession::initialWarm() {
    double total = playlist_.totalDurationSec();
    bool empty = playlist_.timelineSize() == 0;
    // A timeline of 0.1 s or less, or with no entries, queues nothing.
    if (total <= 0.1 || empty) return;
    double p = prefetchWindowFor(total);
    scheduleWindow(0, std::min(p, total));
    // After the whole window, the first kHeadSegments ids within the first 12 s (or the shorter
    // window) are enqueued again.
    auto head = timelineIdsInWindow(0, std::min(p, secondsOf(kHeadBlockAhead)));
    for (size_t i = 0; i < head.size() && i < static_cast<size_t>(kHeadSegments); ++i)
        enqueueSegmentDownload(head[i].resourceId);
}

bool HlsProxySession::coldStartHead(dispatch::Duration headWait) {
    double total = playlist_.totalDurationSec();
    size_t count = playlist_.timelineSize();
    if (total <= 0.1 || count == 0) return false;
    double p = prefetchWindowFor(total);
    scheduleWindow(0, std::min(p, total));
    // Example: a 600 s video has a prefetch window of 45 s, so the head block is 12 s.
    double b = std::min(p, secondsOf(kHeadBlockAhead));
    // The head wait is the smaller of headWait and maxHeadWait, then clamped again inside
    // waitForWindow.
    bool ok = waitForWindow(kHeadSegments, WindowWait::MinCount, 0, b, total,
                            std::min<dispatch::Duration>(headWait, timings_.maxHeadWait));
    if (ok) {
        QUILM_LOG(Hls, Debug, [&] {
            auto entries = timelineIdsInWindow(0, std::min(b, total));
            std::string ids = "[";
            // The log lists at most four of the warmed ids.
            for (size_t i = 0; i < entries.size() && i < 4; ++i) {
                if (i) ids += ", ";
                ids += "\"" + entries[i].resourceId + "\"";
            }
            ids += "]";
            return "[HlsProxyDiag] cold-start head ready session=" + sessionId_ + " blockAheadSec=" + formatSeconds(b) +
                   " prefetchAheadSec=" + formatSeconds(p) + " timeline=" + std::to_string(count) + " warmedIds=" + ids;
        }());
    } else {
        QUILM_LOG(Hls, Debug,
                  "[HlsProxyDiag] cold-start head incomplete session=" + sessionId_ + " blockAheadSec=" + formatSeconds(b) +
                      " prefetchAheadSec=" + formatSeconds(p));
    }
    return ok;
}

void HlsProxySession::prefetch(const PlaybackWindow& window) {
    const double position01 = window.position01, aheadSec = window.aheadSec, durationSec = window.durationSec;
    if (!(durationSec > 0.1) || !std::isfinite(durationSec)) return;
    double s = positionSeconds(position01, durationSec);
    double total = playlist_.totalDurationSec();
    bool empty = playlist_.timelineSize() == 0;
    double e = total > 0 ? total : durationSec;
    // With a NaN ahead the window shrinks to the position itself.
    double ahead = std::isnan(aheadSec) ? 0 : aheadSec;
    if (!empty) scheduleWindow(s, std::min(s + ahead, e));
}

bool HlsProxySession::pumpPlaybackAt(const PlaybackWindow& window, bool lightweight) {
    const double position01 = window.position01, aheadSec = window.aheadSec, durationSec = window.durationSec;
    // An unusable duration reports success here, whereas prepareSeek reports failure for the same
    // input.
    if (!(durationSec > 0.1) || !std::isfinite(durationSec)) return true;
    prefetch(window);
    // Lightweight calls only queue the downloads and never block.
    if (lightweight) return true;
    double ahead = std::isnan(aheadSec) ? 0 : aheadSec;
    // With no ahead given, the prefetch window of the whole duration is waited for, e.g. 45 s for
    // a 600 s video.
    if (ahead <= 0) ahead = prefetchWindowFor(durationSec);
    return waitForWindow(0, WindowWait::All, positionSeconds(position01, durationSec), ahead, durationSec,
                         timings_.pumpWait);
}

bool HlsProxySession::prepareSeek(const PlaybackWindow& window, SeekTimeout timeout) {
    const double position01 = window.position01, aheadSec = window.aheadSec, durationSec = window.durationSec;
    if (!(durationSec > 0.1) || !std::isfinite(durationSec)) return false;
    prefetch(window);
    // aheadSec is passed on unchanged, so a NaN becomes a one-second window inside waitForWindow;
    // with no timeout given the shortest window wait is used.
    return waitForWindow(0, WindowWait::All, positionSeconds(position01, durationSec), aheadSec, durationSec,
                         timeout.value_or(timings_.shortestWindowWait));
}

void HlsProxySession::prefetchNextSegments(const std::string& id) {
    if (shutdownFlag_.load()) return;
    // Queues at most the four ids that follow this one.
    for (const auto& n : playlist_.segmentIdsAfter(id, 4)) enqueueSegmentDownload(n);
}

void HlsProxySession::shutdown() {
    // Set first, so enqueues and waits stop before the parts are closed.
    shutdownFlag_.store(true);
    if (playlist_.resourceCount() >= kLongPlaylistResources) returnFreedMemory_.wanted.store(true);
    upstream_.close();
    cache_.close();  // waits for segments end now
    playlist_.close();
}

// ---- statistics -------------------------------------------------------------------------------

std::optional<HlsStats> HlsProxySession::hlsStats() {
    HlsTransferStats::Figures figures = stats_->figures();
    double speed = figures.downloadSpeedBytesPerSec;
    int64_t bytes = figures.downloadedBytesTotal;
    // Only ids the cache reports as downloaded become timeline entries for the buffered ranges.
    std::vector<HlsSegmentTimeline> downloaded = playlist_.timelineEntries(cache_.downloadedIds());
    double total = playlist_.totalDurationSec();
    size_t indexed = playlist_.timelineSize();
    size_t downloadedCount = cache_.downloadedCount(), cachedCount = cache_.cachedCount();
    // Sorted by start time so timelineSegments comes out in ascending order.
    std::sort(downloaded.begin(), downloaded.end(), [](const auto& a, const auto& b) { return a.startSec < b.startSec; });
    // None only when nothing has been downloaded, no speed or bytes have been recorded, and no
    // segment is indexed.
    if (downloaded.empty() && speed <= 0 && bytes < 1 && indexed == 0) return std::nullopt;
    HlsStats stats;
    for (const auto& e : downloaded) {
        // bufferedEndSec is the furthest end among downloaded segments, even when there are gaps
        // before it.
        stats.bufferedEndSec = std::max(stats.bufferedEndSec, e.endSec);
        stats.timelineSegments.push_back({e.startSec, e.endSec});
    }
    stats.durationSec = total;
    stats.indexedSegmentCount = static_cast<int64_t>(indexed);
    stats.downloadedSegmentCount = static_cast<int64_t>(downloadedCount);
    stats.cachedSegmentCount = static_cast<int64_t>(cachedCount);
    stats.downloadedBytesTotal = bytes;
    stats.downloadBytesPerSec = speed;
    // Checking readiness writes the local playlist file as a side effect.
    stats.localPlaybackReady = localPlaybackPath().has_value();
    return stats;
}

std::optional<std::string> HlsProxySession::localPlaybackPath() {
    size_t n = cache_.cachedCount();
    std::optional<HlsPlaylistModel::ActivePlaylist> active = playlist_.active();
    // Needs more than two cached segments (three or more), an active playlist, and a successful
    // write of local.m3u8.
    if (n > 2 && active && writeLocalPlaylist(active->text, active->url)) return cache_.localPlaylistFile();
    return std::nullopt;
}

HlsSessionSnapshot HlsProxySession::snapshot() const {
    HlsSessionSnapshot s;
    // Each part copies its own state in turn, so the parts may reflect slightly different moments.
    playlist_.copyTo(s);
    cache_.copyTo(s);
    stats_->copyTo(s);
    return s;
}

std::string HlsProxySession::proxyBase() const {
    std::string host = "127.0.0.1";
    if (lanAccessible_) {
        if (auto lan = lanIPv4Address()) host = *lan;
    }
    return "http://" + host + ":" + std::to_string(port_) + "/v/" + sessionId_;
}

}  // namespace quilm::stream_proxy
