#include "stream_proxy/hls_session/hls_proxy_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/foundation/foundation.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_session_internal.h"
#include "stream_proxy/http/local_server.h"
#include "stream_proxy/http/upstream_sessions.h"

namespace quilm::stream_proxy {

using namespace hls_detail;
using foundation::Error;

namespace {

void setHeader(http::HeaderList& list, const std::string& name, const std::string& value) {
    for (auto& [n, v] : list) {
        if (foundation::equalsNoCase(n, name)) {
            n = name;
            v = value;
            return;
        }
    }
    list.emplace_back(name, value);
}

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(dispatch::Clock::now().time_since_epoch()).count();
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

HlsProxySession::HlsProxySession(std::string sessionId, std::string originUrl, std::map<std::string, std::string> headers,
                                 int port, bool lanAccessible, int workerCount, std::string cacheRoot,
                                 std::shared_ptr<http::URLSession> upstream)
    : sessionId_(std::move(sessionId)),
      originUrl_(std::move(originUrl)),
      headers_(std::move(headers)),
      port_(port),
      lanAccessible_(lanAccessible),
      concurrentWorkers_(std::clamp(workerCount, 1, 8)),
      cacheRoot_(std::move(cacheRoot)),
      upstream_(std::move(upstream)) {
    segmentCacheDir_ = joinPath(cacheRoot_, "hls_" + sessionId_);
    localPlaylistFile_ = joinPath(segmentCacheDir_, "local.m3u8");
    downloadQueue_ = dispatch::makeConcurrentQueue("HlsProxyDownload." + sessionId_, dispatch::Qos::UserInitiated);
}

HlsProxySession::~HlsProxySession() = default;

// ---- playlist loading and timeline ----------------------------------------------------------

std::optional<Error> HlsProxySession::loadPlaylist() {
    Error error;
    auto result = fetchUpstream(originUrl_, std::nullopt, error, maxPlaylistBytes_);
    if (!result) return error;
    std::string text = utf8OrEmpty(std::move(result->body));
    if (text.find("#EXTM3U") == std::string::npos) return hlsError(1, "Invalid m3u8");
    if (auto e = resolveActiveMediaPlaylist(text, originUrl_)) return e;
    initialWarm();
    return std::nullopt;
}

std::optional<Error> HlsProxySession::resolveActiveMediaPlaylist(const std::string& text, const std::string& playlistUrl) {
    if (!foundation::containsNoCase(text, "#EXT-X-STREAM-INF")) {
        {
            std::lock_guard<std::mutex> lock(mapLock_);
            activeMediaPlaylistUrl_ = playlistUrl;
            activeMediaPlaylistContent_ = text;
        }
        parseTimeline(text, playlistUrl);
        return std::nullopt;
    }
    auto variant = pickVariantUrl(text, playlistUrl);
    if (!variant) return std::nullopt;
    Error error;
    auto result = fetchUpstream(*variant, std::nullopt, error, maxPlaylistBytes_);
    if (!result) return error;
    std::string variantText = utf8OrEmpty(std::move(result->body));
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        activeMediaPlaylistUrl_ = *variant;
        activeMediaPlaylistContent_ = variantText;
    }
    parseTimeline(variantText, *variant);
    return std::nullopt;
}

std::optional<std::string> HlsProxySession::pickVariantUrl(const std::string& text, const std::string& playlistUrl) {
    bool afterStreamInf = false;
    for (std::string_view piece : splitPlaylistLines(text)) {
        std::string_view test = testForm(piece);
        if (test.empty()) continue;
        if (hasTagPrefix(test, "#EXT-X-STREAM-INF")) {
            afterStreamInf = true;
            continue;
        }
        if (test.front() == '#') continue;
        if (afterStreamInf) {
            std::string url = resolveUrl(playlistUrl, test);
            if (isFollowableScheme(url) && isHlsUrl(url)) return url;
        }
        afterStreamInf = false;
    }
    return std::nullopt;
}

void HlsProxySession::parseTimeline(const std::string& text, const std::string& playlistUrl) {
    double start = 0;
    int64_t nextOffset = 0;
    std::optional<HlsByteRangeSpec> pendingRange;
    std::optional<double> pendingDuration;
    std::optional<ResolvedReference> last;
    for (std::string_view piece : splitPlaylistLines(text)) {
        std::string_view test = testForm(piece);
        if (test.empty()) continue;
        if (auto d = extinfDuration(test)) {
            if (pendingRange && last) {
                registerKeyed(last->url, last->key, pendingRange, pendingDuration, &start);
                pendingRange.reset();
            }
            pendingDuration = *d;
            continue;
        }
        if (auto r = parseByteRangeTag(test, nextOffset)) {
            pendingRange = *r;
            continue;
        }
        if (test.front() == '#') continue;
        ResolvedReference ref = resolveReference(playlistUrl, test);
        registerKeyed(ref.url, ref.key, pendingRange, pendingDuration, &start, &ref.id);
        last = std::move(ref);
        pendingRange.reset();
        pendingDuration.reset();
    }
    if (pendingRange && last) registerKeyed(last->url, last->key, pendingRange, pendingDuration, &start);
    std::lock_guard<std::mutex> lock(mapLock_);
    if (start > totalDurationSec_) totalDurationSec_ = start;
}

HlsProxySession::ResolvedReference HlsProxySession::resolveReference(const std::string& playlistUrl,
                                                                     std::string_view reference) {
    std::string cacheKey;
    cacheKey.reserve(playlistUrl.size() + 1 + reference.size());
    cacheKey.append(playlistUrl).append(1, '\n').append(reference);
    {
        std::lock_guard<std::mutex> lock(resolveLock_);
        if (auto it = resolveCache_.find(cacheKey); it != resolveCache_.end()) return it->second;
    }
    ResolvedReference r;
    r.url = resolveUrl(playlistUrl, reference);
    r.key = resourceKeyForUrl(r.url);
    r.extension = mediaExtensionOfUrl(r.url);
    r.id = resourceIdForUrl(r.key);
    std::lock_guard<std::mutex> lock(resolveLock_);
    if (resolveCache_.size() >= 200000) resolveCache_.clear();  // a live list's old lines go eventually
    resolveCache_.emplace(std::move(cacheKey), r);
    return r;
}

std::string HlsProxySession::registerKeyed(const std::string& url, const std::string& key,
                                           const std::optional<HlsByteRangeSpec>& byteRange,
                                           std::optional<double> durationSec, double* start) {
    return registerKeyed(url, key, byteRange, durationSec, start, nullptr);
}

std::string HlsProxySession::registerKeyed(const std::string& url, const std::string& key,
                                           const std::optional<HlsByteRangeSpec>& byteRange,
                                           std::optional<double> durationSec, double* start, const std::string* wholeId) {
    std::string id = byteRange ? byteRangeResourceId(key, byteRange->offset, byteRange->length)
                     : wholeId ? *wholeId
                               : resourceIdForUrl(key);
    std::lock_guard<std::mutex> lock(mapLock_);
    if (byteRange) resourceByteRange_[id] = *byteRange;
    auto [it, inserted] = resourceMap_.try_emplace(id, url);
    if (!inserted && it->second != url) it->second = url;
    if (start && durationSec && *durationSec > 0 && std::isfinite(*durationSec)) {
        HlsSegmentTimeline entry{id, *start, *start + *durationSec};
        auto t = segmentTimeline_.find(id);
        if (t == segmentTimeline_.end() || !(t->second == entry)) {
            segmentTimeline_[id] = entry;
            ++timelineVersion_;
        }
        *start += *durationSec;
    }
    return id;
}

std::string HlsProxySession::registerTimelineSegment(const std::string& url,
                                                     const std::optional<HlsByteRangeSpec>& byteRange,
                                                     std::optional<double> durationSec, double& start) {
    return registerKeyed(url, resourceKeyForUrl(url), byteRange, durationSec, &start);
}

std::string HlsProxySession::registerResource(const std::string& url, const std::optional<HlsByteRangeSpec>& byteRange) {
    return registerKeyed(url, resourceKeyForUrl(url), byteRange, std::nullopt, nullptr);
}

// ---- upstream fetches -----------------------------------------------------------------------

namespace {
struct FetchRecord {
    std::mutex m;
    bool done = false;
    std::string data;
    std::optional<http::HTTPURLResponse> response;
    std::optional<Error> error;
};
}  // namespace

std::optional<HlsProxySession::FetchResult> HlsProxySession::fetchUpstream(const std::string& url,
                                                                           const std::optional<std::string>& rangeValue,
                                                                           Error& error, uint64_t maxBodyBytes) {
    return fetchUpstreamImpl(url, rangeValue, error, maxBodyBytes, false);
}

std::optional<HlsProxySession::FetchResult> HlsProxySession::fetchUpstreamImpl(const std::string& url,
                                                                               const std::optional<std::string>& rangeValue,
                                                                               Error& error, uint64_t maxBodyBytes,
                                                                               bool allowTruncated,
                                                                               std::optional<std::string>* refusedRange) {
    if (shutdownFlag_.load()) {
        error = hlsError(12, "session shutdown");
        return std::nullopt;
    }
    auto requestUrl = makeUpstreamUrl(url);
    if (!requestUrl) {
        error = hlsError(1, "invalid upstream url");
        return std::nullopt;
    }
    http::URLRequest request;
    request.url = *requestUrl;
    request.method = "GET";
    request.timeoutInterval = 60;
    request.maxBodyBytes = maxBodyBytes ? maxBodyBytes : maxResourceBytes_;
    setHeader(request.headers, "Accept-Encoding", "identity");
    for (const auto& [name, value] : headers_)
        if (!value.empty() && http::isSafeHeader(name, value)) setHeader(request.headers, name, value);
    if (rangeValue && !rangeValue->empty()) setHeader(request.headers, "Range", *rangeValue);

    auto record = std::make_shared<FetchRecord>();
    auto signal = std::make_shared<dispatch::Semaphore>(0);
    std::weak_ptr<HlsProxySession> weak = weak_from_this();
    auto task = (upstream_ ? upstream_ : sharedChunkSession())
                    ->dataTask(std::move(request),
                               [record, signal, weak](std::string data, std::optional<http::HTTPURLResponse> response,
                                                      std::optional<Error> err) {
                                   bool ok = response && response->statusCode >= 200 && response->statusCode <= 299;
                                   if (ok && !data.empty()) {
                                       if (auto self = weak.lock())
                                           self->recordHlsDownloadSpeed(static_cast<int64_t>(data.size()));
                                   }
                                   {
                                       std::lock_guard<std::mutex> lock(record->m);
                                       record->data = std::move(data);
                                       record->response = std::move(response);
                                       record->error = std::move(err);
                                       record->done = true;
                                   }
                                   signal->signal();
                               });
    task->resume();
    signal->waitFor(fetchTimeout_);

    std::string safeUrl = firstChars(logSafeUrl(url), 160);
    std::unique_lock<std::mutex> lock(record->m);
    if (!record->done) {
        // The completion may still arrive; it only writes into the record this fetch no longer reads.
        lock.unlock();
        task->cancel();
        error = hlsError(3, "empty body for " + safeUrl);
        return std::nullopt;
    }
    FetchResult result;
    bool truncated = false;
    if (record->error) {
        bool cut = record->error->code == foundation::kURLErrorDataLengthExceedsMaximum && record->response &&
                   record->response->statusCode >= 200 && record->response->statusCode <= 299;
        if (!(cut && allowTruncated)) {
            error = *record->error;
            return std::nullopt;
        }
        truncated = true;
    }
    if (!record->response) {
        error = hlsError(2, "no http response");
        return std::nullopt;
    }
    long status = record->response->statusCode;
    if (status < 200 || status > 299) {
        if (status == 416 && refusedRange) *refusedRange = record->response->value("Content-Range");
        error = hlsError(status, "HTTP " + std::to_string(status) + " for " + safeUrl);
        return std::nullopt;
    }
    if (record->data.empty()) {
        error = hlsError(3, "empty body for " + safeUrl);
        return std::nullopt;
    }
    result.body = std::move(record->data);
    result.status = status;
    result.contentRange = record->response->value("Content-Range");
    result.truncated = truncated;
    return result;
}

std::optional<std::string> HlsProxySession::fetchByteRange(const std::string& url, const std::string& id,
                                                           const HlsByteRangeSpec& range, Error& error) {
    std::string safeUrl = firstChars(logSafeUrl(url), 160);
    if (range.offset < 0 || range.length < 1 || static_cast<uint64_t>(range.length) > maxResourceBytes_) {
        error = hlsError(4, "byte range not served for " + safeUrl);
        return std::nullopt;
    }
    // An upstream that ignores Range sends the file from its start: allow just enough of it to
    // cut the asked bytes out.
    uint64_t end = static_cast<uint64_t>(range.offset) + static_cast<uint64_t>(range.length);
    uint64_t cap = std::min<uint64_t>(end, maxResourceBytes_);
    auto result = fetchUpstreamImpl(url, rangeHeaderValue(range.offset, range.length), error, cap, true);
    if (!result) return std::nullopt;
    if (result->status == 206) {
        auto cr = parseContentRange(result->contentRange.value_or(""));
        if (!cr || cr->start != range.offset || cr->end != range.offset + range.length - 1 ||
            result->body.size() != static_cast<size_t>(range.length) || result->truncated) {
            error = hlsError(4, "byte range mismatch for " + safeUrl);
            return std::nullopt;
        }
        if (cr->total) {
            std::lock_guard<std::mutex> lock(mapLock_);
            resourceTotalSize_[id] = *cr->total;
        }
        return std::move(result->body);
    }
    if (result->body.size() >= end) {
        if (!result->truncated) {
            std::lock_guard<std::mutex> lock(mapLock_);
            resourceTotalSize_[id] = static_cast<int64_t>(result->body.size());
        }
        return result->body.substr(static_cast<size_t>(range.offset), static_cast<size_t>(range.length));
    }
    error = hlsError(4, "byte range not served for " + safeUrl);
    return std::nullopt;
}

bool HlsProxySession::storeSegmentFile(const std::string& id, const std::string& body, Error& error) {
    std::error_code ec;
    std::filesystem::create_directories(segmentCacheDir_, ec);
    if (ec) {
        error = Error{"NSPOSIXErrorDomain", ec.value(), "cannot create segment directory: " + ec.message()};
        return false;
    }
    // Written under a temporary name and renamed: a reader, or a later session after a crash,
    // never takes a half-written file for a cached segment.
    return foundation::writeFileAtomically(segmentFilePath(id), body, &error);
}

uint64_t HlsProxySession::segmentWriteCount() {
    std::lock_guard<std::mutex> lock(segmentWritesLock_);
    return segmentWrites_;
}

void HlsProxySession::noteSegmentWrite() {
    {
        std::lock_guard<std::mutex> lock(segmentWritesLock_);
        ++segmentWrites_;
    }
    segmentWritten_.notify_all();
}

void HlsProxySession::waitForSegmentWrite(uint64_t seen, dispatch::Clock::time_point until) {
    std::unique_lock<std::mutex> lock(segmentWritesLock_);
    segmentWritten_.wait_until(lock, until, [&] { return segmentWrites_ != seen || shutdownFlag_.load(); });
}

std::optional<std::string> HlsProxySession::fetchSegment(const std::string& url, const std::string& id, Error& error) {
    std::optional<HlsByteRangeSpec> range;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        if (auto it = resourceByteRange_.find(id); it != resourceByteRange_.end()) range = it->second;
    }
    std::string body;
    if (range) {
        auto sliced = fetchByteRange(url, id, *range, error);
        if (!sliced) return std::nullopt;
        body = std::move(*sliced);
    } else {
        auto result = fetchUpstream(url, std::nullopt, error, maxResourceBytes_);
        if (!result) return std::nullopt;
        if (result->status == 206) {
            // Asked for the whole resource: only a 206 that covers all of it is the resource.
            auto cr = parseContentRange(result->contentRange.value_or(""));
            if (!cr || cr->start != 0 || !cr->total || *cr->total != cr->end + 1 ||
                result->body.size() != static_cast<size_t>(*cr->total)) {
                error = hlsError(4, "byte range mismatch for " + firstChars(logSafeUrl(url), 160));
                return std::nullopt;
            }
        }
        body = std::move(result->body);
    }
    if (!storeSegmentFile(id, body, error)) return std::nullopt;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        cachedSegmentIds_.insert(id);
    }
    noteSegmentWrite();  // once the segment is recorded as cached, not just on disk
    return body;
}

void HlsProxySession::recordHlsDownloadSpeed(int64_t bytes) { recordHlsDownloadSpeed(bytes, monotonicMs()); }

void HlsProxySession::recordHlsDownloadSpeed(int64_t bytes, int64_t nowMs) {
    if (bytes < 1) return;
    std::lock_guard<std::mutex> lock(statsLock_);
    downloadedBytesTotal_ += bytes;
    if (!hasSpeedSample_) {
        hasSpeedSample_ = true;
        lastDownloadSpeedSampleBytes_ = downloadedBytesTotal_;
        lastDownloadSpeedSampleMs_ = nowMs;
        return;
    }
    int64_t dt = nowMs - lastDownloadSpeedSampleMs_;
    if (dt < 200) return;
    int64_t delta = downloadedBytesTotal_ - lastDownloadSpeedSampleBytes_;
    if (delta > 0) {
        double rate = static_cast<double>(delta) * 1000.0 / static_cast<double>(dt);
        downloadSpeedBytesPerSec_ = downloadSpeedBytesPerSec_ <= 0 ? rate : 0.35 * rate + 0.65 * downloadSpeedBytesPerSec_;
    }
    lastDownloadSpeedSampleBytes_ = downloadedBytesTotal_;
    lastDownloadSpeedSampleMs_ = nowMs;
}

// ---- segment cache and download workers -----------------------------------------------------

std::string HlsProxySession::segmentFilePath(const std::string& id) const { return joinPath(segmentCacheDir_, "seg_" + id); }

bool HlsProxySession::isSegmentCached(const std::string& id) const {
    struct stat st {};
    if (::stat(segmentFilePath(id).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

void HlsProxySession::enqueueSegmentDownload(const std::string& id) {
    if (shutdownFlag_.load()) return;
    if (isSegmentCached(id)) {
        std::lock_guard<std::mutex> lock(mapLock_);
        downloadedSegmentIds_.insert(id);
        return;
    }
    bool startWorker = false;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        if (!inflightDownloads_.insert(id).second) return;
        pendingDownloads_.push_back(id);
        if (runningWorkers_ < concurrentWorkers_) {
            ++runningWorkers_;
            startWorker = true;
        }
    }
    if (startWorker) {
        std::weak_ptr<HlsProxySession> weak = weak_from_this();
        downloadQueue_->async([weak] { downloadWorker(weak); });
    }
}

// At most concurrentWorkers of these run per session; each takes queued ids in order until none
// is left. A worker keeps the session alive only while it downloads one id.
void HlsProxySession::downloadWorker(std::weak_ptr<HlsProxySession> weak) {
    while (true) {
        auto self = weak.lock();
        if (!self) return;
        std::string id;
        {
            std::lock_guard<std::mutex> lock(self->mapLock_);
            if (self->pendingDownloads_.empty()) {
                --self->runningWorkers_;
                return;
            }
            id = std::move(self->pendingDownloads_.front());
            self->pendingDownloads_.pop_front();
        }
        self->downloadSegmentTask(id);
    }
}

void HlsProxySession::downloadSegmentTask(const std::string& id) {
    if (isSegmentCached(id)) {
        {
            std::lock_guard<std::mutex> lock(mapLock_);
            downloadedSegmentIds_.insert(id);
            inflightDownloads_.erase(id);
        }
        noteSegmentWrite();
        return;
    }
    std::optional<std::string> url;
    bool hasRange = false;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        if (auto it = resourceMap_.find(id); it != resourceMap_.end()) url = it->second;
        hasRange = resourceByteRange_.count(id) > 0;
    }
    bool fetch = url && !isHlsPlaylistUrl(*url) && !(isCloudDriveMediaUrl(*url) && !hasRange);
    bool ok = false;
    if (fetch && !shutdownFlag_.load()) {
        Error error;
        ok = fetchSegment(*url, id, error).has_value();
    }
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        if (ok) downloadedSegmentIds_.insert(id);
        inflightDownloads_.erase(id);
    }
    noteSegmentWrite();  // a window wait may be waiting for this download to end
}

bool HlsProxySession::isSegmentSettled(const std::string& id) {
    if (!isSegmentCached(id)) return false;
    std::lock_guard<std::mutex> lock(mapLock_);
    return inflightDownloads_.count(id) == 0;
}

// ---- windows ---------------------------------------------------------------------------------

const std::vector<HlsSegmentTimeline>& HlsProxySession::sortedTimelineLocked() {
    if (sortedVersion_ != timelineVersion_) {
        sortedTimeline_.clear();
        sortedTimeline_.reserve(segmentTimeline_.size());
        for (const auto& [id, entry] : segmentTimeline_) sortedTimeline_.push_back(entry);
        std::sort(sortedTimeline_.begin(), sortedTimeline_.end(), [](const auto& a, const auto& b) {
            return a.startSec != b.startSec ? a.startSec < b.startSec : a.resourceId < b.resourceId;
        });
        sortedVersion_ = timelineVersion_;
    }
    return sortedTimeline_;
}

std::vector<HlsSegmentTimeline> HlsProxySession::timelineIdsInWindow(double startSec, double endSec) {
    std::lock_guard<std::mutex> lock(mapLock_);
    sortedTimelineLocked();
    std::vector<HlsSegmentTimeline> out;
    for (const auto& e : sortedTimeline_) {
        if (e.startSec >= endSec) break;
        if (startSec < e.endSec && endSec > e.startSec) out.push_back(e);
    }
    return out;
}

void HlsProxySession::scheduleWindow(double startSec, double endSec) {
    if (shutdownFlag_.load()) return;
    for (const auto& e : timelineIdsInWindow(startSec, endSec)) enqueueSegmentDownload(e.resourceId);
}

std::optional<std::string> HlsProxySession::segmentIdAtTime(double t) {
    std::lock_guard<std::mutex> lock(mapLock_);
    sortedTimelineLocked();
    for (const auto& e : sortedTimeline_)
        if (e.startSec <= t && t < e.endSec) return e.resourceId;
    for (const auto& e : sortedTimeline_)
        if (e.startSec >= t) return e.resourceId;
    return std::nullopt;
}

bool HlsProxySession::waitForWindow(int minCount, bool awaitAll, double startSec, double aheadSec, double durationSec,
                                    double timeoutSec) {
    if (!(durationSec > 0.1)) return false;
    if (!segmentIdAtTime(startSec)) return true;
    double total;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        total = totalDurationSec_;
    }
    double endBound = total > 0 ? total : durationSec;
    double ahead = std::isnan(aheadSec) ? 1.0 : std::max(aheadSec, 1.0);
    auto window = timelineIdsInWindow(startSec, std::min(startSec + ahead, endBound));
    if (window.empty()) return true;
    for (const auto& e : window) enqueueSegmentDownload(e.resourceId);
    std::vector<HlsSegmentTimeline> awaited = window;
    if (!awaitAll && minCount >= 1 && static_cast<size_t>(minCount) < window.size())
        awaited.resize(static_cast<size_t>(minCount));
    // The caller's time-out comes from the JavaScript: bounded before it becomes a deadline.
    double seconds = std::isnan(timeoutSec) ? 1.0 : std::clamp(timeoutSec, 1.0, 600.0);
    auto deadline = dispatch::Clock::now() +
                    std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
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
        if (!cached && !isSegmentCached(id)) return false;
    }
    return true;
}

namespace {
double prefetchWindowFor(double totalSec) { return std::clamp(totalSec * 0.2, 18.0, 45.0); }
}  // namespace

void HlsProxySession::initialWarm() {
    double total;
    bool empty;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        total = totalDurationSec_;
        empty = segmentTimeline_.empty();
    }
    if (total <= 0.1 || empty) return;
    double p = prefetchWindowFor(total);
    scheduleWindow(0, std::min(p, total));
    auto head = timelineIdsInWindow(0, std::min(p, 12.0));
    for (size_t i = 0; i < head.size() && i < 3; ++i) enqueueSegmentDownload(head[i].resourceId);
}

bool HlsProxySession::coldStartHead(double headWaitSec) {
    double total;
    size_t count;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        total = totalDurationSec_;
        count = segmentTimeline_.size();
    }
    if (total <= 0.1 || count == 0) return false;
    double p = prefetchWindowFor(total);
    scheduleWindow(0, std::min(p, total));
    double b = std::min(p, 12.0);
    double wait = std::isnan(headWaitSec) ? 0 : std::min(headWaitSec, 4.0);
    bool ok = waitForWindow(3, false, 0, b, total, wait);
    if (ok) {
        auto entries = timelineIdsInWindow(0, std::min(b, total));
        std::string ids = "[";
        for (size_t i = 0; i < entries.size() && i < 4; ++i) {
            if (i) ids += ", ";
            ids += "\"" + entries[i].resourceId + "\"";
        }
        ids += "]";
        foundation::systemLog("[HlsProxyDiag] cold-start head ready session=" + sessionId_ +
                              " blockAheadSec=" + formatSeconds(b) + " prefetchAheadSec=" + formatSeconds(p) +
                              " timeline=" + std::to_string(count) + " warmedIds=" + ids);
    } else {
        foundation::systemLog("[HlsProxyDiag] cold-start head incomplete session=" + sessionId_ +
                              " blockAheadSec=" + formatSeconds(b) + " prefetchAheadSec=" + formatSeconds(p));
    }
    return ok;
}

void HlsProxySession::prefetchForPlayback(double position01, double aheadSec, double durationSec) {
    if (!(durationSec > 0.1) || !std::isfinite(durationSec)) return;
    double s = positionSeconds(position01, durationSec);
    double total;
    bool empty;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        total = totalDurationSec_;
        empty = segmentTimeline_.empty();
    }
    double e = total > 0 ? total : durationSec;
    double ahead = std::isnan(aheadSec) ? 0 : aheadSec;
    if (!empty) scheduleWindow(s, std::min(s + ahead, e));
}

bool HlsProxySession::pumpPlaybackAt(bool lightweight, double position01, double aheadSec, double durationSec) {
    if (!(durationSec > 0.1) || !std::isfinite(durationSec)) return true;
    prefetchForPlayback(position01, aheadSec, durationSec);
    if (lightweight) return true;
    double ahead = std::isnan(aheadSec) ? 0 : aheadSec;
    if (ahead <= 0) ahead = prefetchWindowFor(durationSec);
    return waitForWindow(0, true, positionSeconds(position01, durationSec), ahead, durationSec, 10);
}

bool HlsProxySession::prepareSeekForPlayback(double position01, double aheadSec, double durationSec, double timeoutSec) {
    if (!(durationSec > 0.1) || !std::isfinite(durationSec)) return false;
    prefetchForPlayback(position01, aheadSec, durationSec);
    return waitForWindow(0, true, positionSeconds(position01, durationSec), aheadSec, durationSec, timeoutSec);
}

void HlsProxySession::prefetchNextSegments(const std::string& id) {
    if (shutdownFlag_.load()) return;
    std::vector<std::string> next;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        sortedTimelineLocked();
        for (size_t k = 0; k < sortedTimeline_.size(); ++k) {
            if (sortedTimeline_[k].resourceId != id) continue;
            for (size_t j = k + 1; j < sortedTimeline_.size() && j <= k + 4; ++j)
                next.push_back(sortedTimeline_[j].resourceId);
            break;
        }
    }
    for (const auto& n : next) enqueueSegmentDownload(n);
}

void HlsProxySession::shutdown() {
    shutdownFlag_.store(true);
    noteSegmentWrite();  // waits for segments end now
    std::lock_guard<std::mutex> lock(mapLock_);
    resourceMap_.clear();
    resourceByteRange_.clear();
    playlistResourceIds_.clear();
    segmentTimeline_.clear();
    ++timelineVersion_;
    downloadedSegmentIds_.clear();
    cachedSegmentIds_.clear();
    inflightDownloads_.clear();
    pendingDownloads_.clear();
    rewriteMemo_.clear();
}

// ---- statistics -------------------------------------------------------------------------------

std::optional<HlsStats> HlsProxySession::hlsStats() {
    double speed;
    int64_t bytes;
    {
        std::lock_guard<std::mutex> lock(statsLock_);
        speed = downloadSpeedBytesPerSec_;
        bytes = downloadedBytesTotal_;
    }
    std::vector<HlsSegmentTimeline> downloaded;
    double total;
    size_t indexed, downloadedCount, cachedCount;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        for (const auto& id : downloadedSegmentIds_)
            if (auto it = segmentTimeline_.find(id); it != segmentTimeline_.end()) downloaded.push_back(it->second);
        total = totalDurationSec_;
        indexed = segmentTimeline_.size();
        downloadedCount = downloadedSegmentIds_.size();
        cachedCount = cachedSegmentIds_.size();
    }
    std::sort(downloaded.begin(), downloaded.end(), [](const auto& a, const auto& b) { return a.startSec < b.startSec; });
    if (downloaded.empty() && speed <= 0 && bytes < 1 && indexed == 0) return std::nullopt;
    HlsStats stats;
    for (const auto& e : downloaded) {
        stats.bufferedEndSec = std::max(stats.bufferedEndSec, e.endSec);
        stats.timelineSegments.push_back({e.startSec, e.endSec});
    }
    stats.durationSec = total;
    stats.indexedSegmentCount = static_cast<int64_t>(indexed);
    stats.downloadedSegmentCount = static_cast<int64_t>(downloadedCount);
    stats.cachedSegmentCount = static_cast<int64_t>(cachedCount);
    stats.downloadedBytesTotal = bytes;
    stats.downloadBytesPerSec = speed;
    stats.localPlaybackReady = localPlaybackPath().has_value();
    return stats;
}

std::optional<std::string> HlsProxySession::localPlaybackPath() {
    size_t n;
    std::optional<std::string> url, text;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        n = cachedSegmentIds_.size();
        url = activeMediaPlaylistUrl_;
        text = activeMediaPlaylistContent_;
    }
    if (n > 2 && url && text && writeLocalPlaylist(*text, *url)) return localPlaylistFile_;
    return std::nullopt;
}

HlsProxySession::Snapshot HlsProxySession::snapshot() const {
    Snapshot s;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        s.resourceMap.insert(resourceMap_.begin(), resourceMap_.end());
        s.resourceByteRange.insert(resourceByteRange_.begin(), resourceByteRange_.end());
        s.playlistResourceIds.insert(playlistResourceIds_.begin(), playlistResourceIds_.end());
        s.segmentTimeline.insert(segmentTimeline_.begin(), segmentTimeline_.end());
        s.totalDurationSec = totalDurationSec_;
        s.activeMediaPlaylistUrl = activeMediaPlaylistUrl_;
        s.activeMediaPlaylistContent = activeMediaPlaylistContent_;
        s.downloadedSegmentIds.insert(downloadedSegmentIds_.begin(), downloadedSegmentIds_.end());
        s.cachedSegmentIds.insert(cachedSegmentIds_.begin(), cachedSegmentIds_.end());
        s.inflightDownloads.insert(inflightDownloads_.begin(), inflightDownloads_.end());
    }
    std::lock_guard<std::mutex> lock(statsLock_);
    s.downloadedBytesTotal = downloadedBytesTotal_;
    s.downloadSpeedBytesPerSec = downloadSpeedBytesPerSec_;
    return s;
}

std::string HlsProxySession::proxyBase() const {
    std::string host = "127.0.0.1";
    if (lanAccessible_) {
        if (auto lan = lanIPv4Address()) host = *lan;
    }
    return "http://" + host + ":" + std::to_string(port_) + "/v/" + sessionId_;
}

std::string HlsProxySession::resourceUrl(const std::string& id, const std::string& extension) const {
    return proxyBase() + "/r/" + id + extension;
}

}  // namespace quilm::stream_proxy
