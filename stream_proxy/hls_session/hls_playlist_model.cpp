#include "stream_proxy/hls_session/hls_playlist_model.h"

#include <algorithm>
#include <cmath>

#include "stream_proxy/hls/hls_url_rules.h"

namespace quilm::stream_proxy {

// ---- the active media playlist -------------------------------------------------------------------

void HlsPlaylistModel::setActive(const std::string& url, const std::string& text) {
    foundation::MutexLock lock(lock_);
    activeMediaPlaylistUrl_ = url;
    activeMediaPlaylistContent_ = text;
}

bool HlsPlaylistModel::hasActive() const {
    foundation::MutexLock lock(lock_);
    return activeMediaPlaylistUrl_.has_value();
}

std::optional<HlsPlaylistModel::ActivePlaylist> HlsPlaylistModel::active() const {
    foundation::MutexLock lock(lock_);
    if (!activeMediaPlaylistUrl_ || !activeMediaPlaylistContent_) return std::nullopt;
    return ActivePlaylist{*activeMediaPlaylistUrl_, *activeMediaPlaylistContent_};
}

// ---- the registry ----------------------------------------------------------------------------------

HlsPlaylistModel::ResolvedReference HlsPlaylistModel::resolveReference(const std::string& playlistUrl,
                                                                       std::string_view reference) {
    std::string cacheKey;
    cacheKey.reserve(playlistUrl.size() + 1 + reference.size());
    cacheKey.append(playlistUrl).append(1, '\n').append(reference);
    {
        foundation::MutexLock lock(resolveLock_);
        if (auto it = resolveCache_.find(cacheKey); it != resolveCache_.end()) return it->second;
    }
    ResolvedReference r;
    r.url = resolveUrl(playlistUrl, reference, mediaHost_);
    r.key = resourceKeyForUrl(r.url, mediaHost_);
    r.extension = mediaExtensionOfUrl(r.url);
    r.id = resourceIdForUrl(r.key);
    foundation::MutexLock lock(resolveLock_);
    if (resolveCache_.size() >= 200000) resolveCache_.clear();  // a live list's old lines go eventually
    resolveCache_.emplace(std::move(cacheKey), r);
    return r;
}

std::string HlsPlaylistModel::registerKeyed(const std::string& url, const std::string& key,
                                            const std::optional<HlsByteRangeSpec>& byteRange,
                                            std::optional<double> durationSec, double* start, const std::string* wholeId) {
    std::string id = byteRange ? byteRangeResourceId(key, byteRange->offset, byteRange->length)
                     : wholeId ? *wholeId
                               : resourceIdForUrl(key);
    foundation::MutexLock lock(lock_);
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

std::string HlsPlaylistModel::registerResource(const std::string& url, const std::optional<HlsByteRangeSpec>& byteRange) {
    return registerKeyed(url, resourceKeyForUrl(url, mediaHost_), byteRange, std::nullopt, nullptr);
}

void HlsPlaylistModel::registerId(const std::string& id, const std::string& url,
                                  const std::optional<HlsByteRangeSpec>& byteRange, HlsReferenceRole role) {
    foundation::MutexLock lock(lock_);
    if (byteRange) resourceByteRange_[id] = *byteRange;
    resourceMap_[id] = url;
    if (role == HlsReferenceRole::Key || role == HlsReferenceRole::Map) keyAndMapIds_.insert(id);
}

void HlsPlaylistModel::markPlaylistId(const std::string& id) {
    foundation::MutexLock lock(lock_);
    playlistResourceIds_.insert(id);
}

HlsPlaylistModel::Resource HlsPlaylistModel::resource(const std::string& id) const {
    Resource r;
    foundation::MutexLock lock(lock_);
    if (auto it = resourceMap_.find(id); it != resourceMap_.end()) r.url = it->second;
    r.isPlaylistId = playlistResourceIds_.count(id) > 0;
    r.isTimelineSegment = segmentTimeline_.count(id) > 0;
    r.isKeyOrMap = keyAndMapIds_.count(id) > 0;
    if (auto it = resourceByteRange_.find(id); it != resourceByteRange_.end()) r.byteRange = it->second;
    if (auto it = resourceTotalSize_.find(id); it != resourceTotalSize_.end()) r.totalSize = it->second;
    return r;
}

std::optional<HlsByteRangeSpec> HlsPlaylistModel::byteRange(const std::string& id) const {
    foundation::MutexLock lock(lock_);
    if (auto it = resourceByteRange_.find(id); it != resourceByteRange_.end()) return it->second;
    return std::nullopt;
}

std::optional<int64_t> HlsPlaylistModel::totalSize(const std::string& id) const {
    foundation::MutexLock lock(lock_);
    if (auto it = resourceTotalSize_.find(id); it != resourceTotalSize_.end()) return it->second;
    return std::nullopt;
}

void HlsPlaylistModel::setTotalSize(const std::string& id, int64_t size) {
    foundation::MutexLock lock(lock_);
    resourceTotalSize_[id] = size;
}

HlsPlaylistModel::RegistrySummary HlsPlaylistModel::registrySummary() const {
    RegistrySummary s;
    foundation::MutexLock lock(lock_);
    s.registry = resourceMap_.size();
    s.withByteRange = resourceByteRange_.size();
    int n = 0;
    for (const auto& [id, r] : resourceByteRange_) {
        if (n == 3) break;
        if (n++) s.sample += ",";
        s.sample += id.substr(0, 8) + ":" + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
    }
    return s;
}

// ---- the timeline ------------------------------------------------------------------------------------

void HlsPlaylistModel::parseTimeline(const std::string& text, const std::string& playlistUrl) {
    double start = 0;
    std::optional<HlsByteRangeSpec> pendingRange;
    std::optional<double> pendingDuration;
    std::optional<ResolvedReference> last;
    HlsPlaylistReader reader(text);
    for (HlsPlaylistLine l; reader.next(l);) {
        switch (l.kind) {
            case HlsPlaylistLine::Kind::Blank:
            case HlsPlaylistLine::Kind::Tag:
                break;
            case HlsPlaylistLine::Kind::Extinf:
                if (pendingRange && last) {
                    registerKeyed(last->url, last->key, pendingRange, pendingDuration, &start);
                    pendingRange.reset();
                }
                pendingDuration = l.duration;
                break;
            case HlsPlaylistLine::Kind::ByteRange:
                pendingRange = l.byteRange;
                break;
            case HlsPlaylistLine::Kind::Uri: {
                ResolvedReference ref = resolveReference(playlistUrl, l.reference);
                registerKeyed(ref.url, ref.key, pendingRange, pendingDuration, &start, &ref.id);
                last = std::move(ref);
            }
                pendingRange.reset();
                pendingDuration.reset();
                break;
        }
    }
    if (pendingRange && last) registerKeyed(last->url, last->key, pendingRange, pendingDuration, &start);
    foundation::MutexLock lock(lock_);
    if (start > totalDurationSec_) totalDurationSec_ = start;
}

double HlsPlaylistModel::totalDurationSec() const {
    foundation::MutexLock lock(lock_);
    return totalDurationSec_;
}

size_t HlsPlaylistModel::timelineSize() const {
    foundation::MutexLock lock(lock_);
    return segmentTimeline_.size();
}

const std::vector<HlsSegmentTimeline>& HlsPlaylistModel::sortedTimelineLocked() {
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

std::vector<HlsSegmentTimeline> HlsPlaylistModel::timelineIdsInWindow(double startSec, double endSec) {
    foundation::MutexLock lock(lock_);
    std::vector<HlsSegmentTimeline> out;
    for (const auto& e : sortedTimelineLocked()) {
        if (e.startSec >= endSec) break;
        if (startSec < e.endSec && endSec > e.startSec) out.push_back(e);
    }
    return out;
}

std::optional<std::string> HlsPlaylistModel::segmentIdAtTime(double t) {
    foundation::MutexLock lock(lock_);
    const auto& sorted = sortedTimelineLocked();
    for (const auto& e : sorted)
        if (e.startSec <= t && t < e.endSec) return e.resourceId;
    for (const auto& e : sorted)
        if (e.startSec >= t) return e.resourceId;
    return std::nullopt;
}

std::vector<std::string> HlsPlaylistModel::segmentIdsAfter(const std::string& id, size_t count) {
    std::vector<std::string> next;
    foundation::MutexLock lock(lock_);
    const auto& sorted = sortedTimelineLocked();
    for (size_t k = 0; k < sorted.size(); ++k) {
        if (sorted[k].resourceId != id) continue;
        for (size_t j = k + 1; j < sorted.size() && j <= k + count; ++j) next.push_back(sorted[j].resourceId);
        break;
    }
    return next;
}

std::vector<HlsSegmentTimeline> HlsPlaylistModel::timelineEntries(const std::vector<std::string>& ids) const {
    std::vector<HlsSegmentTimeline> out;
    foundation::MutexLock lock(lock_);
    for (const auto& id : ids)
        if (auto it = segmentTimeline_.find(id); it != segmentTimeline_.end()) out.push_back(it->second);
    return out;
}

// ---- the rewrite memo ----------------------------------------------------------------------------------

std::optional<std::string> HlsPlaylistModel::memoisedRewrite(const std::string& playlistUrl, const std::string& base,
                                                             const std::string& text) const {
    foundation::MutexLock lock(lock_);
    if (auto it = rewriteMemo_.find(playlistUrl);
        it != rewriteMemo_.end() && !closed_ && it->second->base == base && it->second->text == text)
        return it->second->output;
    return std::nullopt;
}

void HlsPlaylistModel::memoiseRewrite(const std::string& playlistUrl, const std::string& base, const std::string& text,
                                      const std::string& output) {
    auto memo = std::make_shared<RewriteMemo>(RewriteMemo{base, text, output});
    foundation::MutexLock lock(lock_);
    if (closed_) return;
    if (rewriteMemo_.size() >= 8 && !rewriteMemo_.count(playlistUrl)) rewriteMemo_.clear();
    rewriteMemo_[playlistUrl] = std::move(memo);
}

// ---- the whole model -------------------------------------------------------------------------------------

void HlsPlaylistModel::close() {
    foundation::MutexLock lock(lock_);
    closed_ = true;
    resourceMap_.clear();
    resourceByteRange_.clear();
    playlistResourceIds_.clear();
    keyAndMapIds_.clear();
    segmentTimeline_.clear();
    ++timelineVersion_;
    rewriteMemo_.clear();
}

void HlsPlaylistModel::copyTo(HlsSessionSnapshot& s) const {
    foundation::MutexLock lock(lock_);
    s.resourceMap.insert(resourceMap_.begin(), resourceMap_.end());
    s.resourceByteRange.insert(resourceByteRange_.begin(), resourceByteRange_.end());
    s.playlistResourceIds.insert(playlistResourceIds_.begin(), playlistResourceIds_.end());
    s.segmentTimeline.insert(segmentTimeline_.begin(), segmentTimeline_.end());
    s.totalDurationSec = totalDurationSec_;
    s.activeMediaPlaylistUrl = activeMediaPlaylistUrl_;
    s.activeMediaPlaylistContent = activeMediaPlaylistContent_;
}

}  // namespace quilm::stream_proxy
