/*
 * Keeps what a session knows of its playlists, keyed by ids packed into 12 bytes. parseTimeline
 * walks a media playlist and resolves each URI through a bounded cache. It hands each URI to
 * registerKeyed, which records the URL and byte range and lays timed segments end to end on the
 * timeline. Timeline queries read a start-sorted vector of pointers into the timeline map, rebuilt
 * only when timelineVersion_ has moved. A per-URL memo returns an earlier rewrite for the same
 * base and text. close empties the model and stops further memoising, and copyTo exports
 * everything with ids back in text form.
 */
#include "stream_proxy/hls_session/hls_playlist_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stream_proxy/hls/hls_url_rules.h"

namespace quilm::stream_proxy {

// ---- resource ids ---------------------------------------------------------------------------------

size_t HlsPlaylistModel::PackedIdHash::operator()(const PackedId& id) const noexcept {
    // The id is a digest already: its first bytes are as good a hash as any.
    size_t h = 0;
    // Only the first sizeof(size_t) bytes of the 12 are copied, which stays inside the array where
    // size_t is 4 or 8 bytes.
    std::memcpy(&h, id.data(), sizeof h);
    return h;
}

std::optional<HlsPlaylistModel::PackedId> HlsPlaylistModel::pack(std::string_view id) {
    // Only exactly 24 characters of 0-9 or a-f pack. Uppercase digits or any other character give
    // nullopt.
    if (id.size() != 24) return std::nullopt;
    PackedId out{};
    for (size_t i = 0; i < 24; ++i) {
        const char c = id[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        // An even index sets the high nibble and an odd index ORs in the low nibble of the same
        // byte. For example, "a3" gives 0xa0 and then 0xa3.
        out[i / 2] = static_cast<unsigned char>(i % 2 ? out[i / 2] | v : v << 4);
    }
    return out;
}

std::string HlsPlaylistModel::unpack(const PackedId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(24, '0');
    for (size_t i = 0; i < id.size(); ++i) {
        // Always writes lowercase digits, so unpack(pack(id)) returns id for every id that packs.
        out[2 * i] = kDigits[id[i] >> 4];
        out[2 * i + 1] = kDigits[id[i] & 15];
    }
    return out;
}

HlsSegmentTimeline HlsPlaylistModel::entryOf(const TimelineMap::value_type& entry) {
    return HlsSegmentTimeline{unpack(entry.first), entry.second.startSec, entry.second.endSec};
}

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
    // The key pairs the playlist URL with the reference, so the same relative reference in two
    // playlists is resolved and cached separately.
    cacheKey.append(playlistUrl).append(1, '\n').append(reference);
    {
        foundation::MutexLock lock(resolveLock_);
        // The lock is dropped while resolving, so two threads may resolve one reference at once.
        // The later emplace leaves an entry that is already stored in place.
        if (auto it = resolveCache_.find(cacheKey); it != resolveCache_.end()) return it->second;
    }
    ResolvedReference r;
    r.url = resolveUrl(playlistUrl, reference, mediaHost_);
    r.key = resourceKeyForUrl(r.url, mediaHost_);
    r.extension = mediaExtensionOfUrl(r.url);
    r.id = resourceIdForUrl(r.key);
    foundation::MutexLock lock(resolveLock_);
    // Enough for every line of a live list (whose old lines go eventually); a long VOD list is
    // read whole rarely, and resolving its lines again costs less than keeping them all.
    if (resolveCache_.size() >= kResolveCacheEntries) resolveCache_.clear();
    resolveCache_.emplace(std::move(cacheKey), r);
    return r;
}

std::string HlsPlaylistModel::registerKeyed(const std::string& url, const std::string& key,
                                            const std::optional<HlsByteRangeSpec>& byteRange,
                                            std::optional<double> durationSec, double* start, const std::string* wholeId) {
    // The id is chosen in this order: a byte range gets its own id, then a supplied wholeId is
    // used, and otherwise the key's id.
    std::string id = byteRange ? byteRangeResourceId(key, byteRange->offset, byteRange->length)
                     : wholeId ? *wholeId
                               : resourceIdForUrl(key);
    // The id is dereferenced without a check, so each id source must give 24 lowercase hex digits.
    const PackedId packed = *pack(id);
    foundation::MutexLock lock(lock_);
    if (byteRange) resourceByteRange_[packed] = *byteRange;
    auto [it, inserted] = resourceMap_.try_emplace(packed, url);
    // A known id is pointed at the newest URL it was registered with.
    if (!inserted && it->second != url) it->second = url;
    // A missing, zero, negative, NaN or infinite duration leaves the timeline and *start
    // untouched. For example, start 10 with duration 4 stores [10, 14) and moves start to 14.
    if (start && durationSec && *durationSec > 0 && std::isfinite(*durationSec)) {
        const Span span{*start, *start + *durationSec};
        auto [t, added] = segmentTimeline_.try_emplace(packed, span);
        // The version moves only for a new or changed span, so repeated parses of an unchanged
        // list don't force a re-sort.
        if (added || !(t->second == span)) {
            t->second = span;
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
    // Adds no timeline entry. The id must already be in packed-able form.
    const PackedId packed = *pack(id);
    foundation::MutexLock lock(lock_);
    if (byteRange) resourceByteRange_[packed] = *byteRange;
    resourceMap_[packed] = url;
    // Only the Key and Map roles are recorded. Other roles just register the URL and range.
    if (role == HlsReferenceRole::Key || role == HlsReferenceRole::Map) keyAndMapIds_.insert(packed);
}

void HlsPlaylistModel::markPlaylistId(const std::string& id) {
    const PackedId packed = *pack(id);
    foundation::MutexLock lock(lock_);
    playlistResourceIds_.insert(packed);
}

HlsPlaylistModel::Resource HlsPlaylistModel::resource(const std::string& id) const {
    Resource r;
    const std::optional<PackedId> packed = pack(id);
    // An id that does not pack gives a Resource with no URL and every flag false.
    if (!packed) return r;
    foundation::MutexLock lock(lock_);
    if (auto it = resourceMap_.find(*packed); it != resourceMap_.end()) r.url = it->second;
    r.isPlaylistId = playlistResourceIds_.count(*packed) > 0;
    r.isTimelineSegment = segmentTimeline_.count(*packed) > 0;
    r.isKeyOrMap = keyAndMapIds_.count(*packed) > 0;
    if (auto it = resourceByteRange_.find(*packed); it != resourceByteRange_.end()) r.byteRange = it->second;
    if (auto it = resourceTotalSize_.find(*packed); it != resourceTotalSize_.end()) r.totalSize = it->second;
    return r;
}

std::optional<HlsByteRangeSpec> HlsPlaylistModel::byteRange(const std::string& id) const {
    const std::optional<PackedId> packed = pack(id);
    if (!packed) return std::nullopt;
    foundation::MutexLock lock(lock_);
    if (auto it = resourceByteRange_.find(*packed); it != resourceByteRange_.end()) return it->second;
    return std::nullopt;
}

std::optional<int64_t> HlsPlaylistModel::totalSize(const std::string& id) const {
    const std::optional<PackedId> packed = pack(id);
    if (!packed) return std::nullopt;
    foundation::MutexLock lock(lock_);
    if (auto it = resourceTotalSize_.find(*packed); it != resourceTotalSize_.end()) return it->second;
    return std::nullopt;
}

void HlsPlaylistModel::setTotalSize(const std::string& id, int64_t size) {
    const std::optional<PackedId> packed = pack(id);
    if (!packed) return;
    foundation::MutexLock lock(lock_);
    resourceTotalSize_[*packed] = size;
}

size_t HlsPlaylistModel::resourceCount() const {
    foundation::MutexLock lock(lock_);
    return resourceMap_.size();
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
        // The end offset is inclusive: offset 100 with length 50 shows as "100-149". Up to three
        // ranges are shown, in the hash map's order.
        s.sample += unpack(id).substr(0, 8) + ":" + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1);
    }
    return s;
}

// ---- the timeline ------------------------------------------------------------------------------------

void HlsPlaylistModel::parseTimeline(const std::string& text, const std::string& playlistUrl) {
    // start accumulates segment durations. A range or duration seen before a URI waits for that
    // URI, and last keeps the previous URI for ranges that have none of their own.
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
                // A BYTERANGE still pending when the next EXTINF arrives had no URI after it. It
                // is registered as another range of the previous URI, with whatever duration is
                // pending.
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
                // Passing ref.id lets a whole resource reuse the cached id instead of computing it
                // again.
                registerKeyed(ref.url, ref.key, pendingRange, pendingDuration, &start, &ref.id);
                last = std::move(ref);
                // Each range and duration applies to one URI only.
                pendingRange.reset();
                pendingDuration.reset();
                break;
            }
        }
    }
    // A BYTERANGE at the end of the text, with no URI after it, is registered against the last URI
    // the same way.
    if (pendingRange && last) registerKeyed(last->url, last->key, pendingRange, pendingDuration, &start);
    foundation::MutexLock lock(lock_);
    // The total only grows: parsing a 60 s list after a 90 s one leaves 90.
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

const std::vector<const HlsPlaylistModel::TimelineMap::value_type*>& HlsPlaylistModel::sortedTimelineLocked() {
    // sortedVersion_ starts at all ones, so the first call builds the view. The pointers stay
    // valid because unordered_map nodes keep their addresses across rehashing.
    if (sortedVersion_ != timelineVersion_) {
        sortedTimeline_.clear();
        sortedTimeline_.reserve(segmentTimeline_.size());
        for (const auto& entry : segmentTimeline_) sortedTimeline_.push_back(&entry);
        std::sort(sortedTimeline_.begin(), sortedTimeline_.end(), [](const auto* a, const auto* b) {
            // Ties on start are broken by id bytes, so the order does not depend on hash order.
            return a->second.startSec != b->second.startSec ? a->second.startSec < b->second.startSec : a->first < b->first;
        });
        sortedVersion_ = timelineVersion_;
    }
    return sortedTimeline_;
}

std::vector<HlsSegmentTimeline> HlsPlaylistModel::timelineIdsInWindow(double startSec, double endSec) {
    foundation::MutexLock lock(lock_);
    std::vector<HlsSegmentTimeline> out;
    for (const auto* e : sortedTimelineLocked()) {
        // Because entries are in start order, none after a start at endSec can overlap. For the
        // window [10, 20), [8, 10) is skipped, [18, 22) is kept, and a start of 20 ends the scan.
        if (e->second.startSec >= endSec) break;
        if (startSec < e->second.endSec && endSec > e->second.startSec) out.push_back(entryOf(*e));
    }
    return out;
}

std::optional<std::string> HlsPlaylistModel::segmentIdAtTime(double t) {
    foundation::MutexLock lock(lock_);
    const auto& sorted = sortedTimelineLocked();
    for (const auto* e : sorted)
        if (e->second.startSec <= t && t < e->second.endSec) return unpack(e->first);
    for (const auto* e : sorted)
        if (e->second.startSec >= t) return unpack(e->first);
    return std::nullopt;
}

std::vector<std::string> HlsPlaylistModel::segmentIdsAfter(const std::string& id, size_t count) {
    std::vector<std::string> next;
    const std::optional<PackedId> packed = pack(id);
    if (!packed) return next;
    foundation::MutexLock lock(lock_);
    const auto& sorted = sortedTimelineLocked();
    for (size_t k = 0; k < sorted.size(); ++k) {
        // An id not on the timeline, the last entry, or a count of 0 gives an empty result.
        if (sorted[k]->first != *packed) continue;
        for (size_t j = k + 1; j < sorted.size() && j <= k + count; ++j) next.push_back(unpack(sorted[j]->first));
        break;
    }
    return next;
}

std::vector<HlsSegmentTimeline> HlsPlaylistModel::timelineEntries(const std::vector<std::string>& ids) const {
    std::vector<HlsSegmentTimeline> out;
    foundation::MutexLock lock(lock_);
    for (const auto& id : ids) {
        const std::optional<PackedId> packed = pack(id);
        if (!packed) continue;
        // Results keep the order of ids, not timeline order.
        if (auto it = segmentTimeline_.find(*packed); it != segmentTimeline_.end()) out.push_back(entryOf(*it));
    }
    return out;
}

// ---- the rewrite memo ----------------------------------------------------------------------------------

std::optional<std::string> HlsPlaylistModel::memoisedRewrite(const std::string& playlistUrl, const std::string& base,
                                                             const std::string& text) const {
    foundation::MutexLock lock(lock_);
    // A hit needs the same base and the same text. After close nothing matches.
    if (auto it = rewriteMemo_.find(playlistUrl);
        it != rewriteMemo_.end() && !closed_ && it->second->base == base && it->second->text == text)
        return it->second->output;
    return std::nullopt;
}

void HlsPlaylistModel::memoiseRewrite(const std::string& playlistUrl, const std::string& base, const std::string& text,
                                      const std::string& output) {
    // A text and output over the limit are not stored.
    if (text.size() + output.size() > kMaxMemoisedBytes) return;
    // The memo is built outside the lock, and it is const once shared.
    auto memo = std::make_shared<RewriteMemo>(RewriteMemo{base, text, output});
    foundation::MutexLock lock(lock_);
    if (closed_) return;
    // The eighth URL is kept. Adding a ninth new URL drops all entries first, while replacing an
    // existing URL never clears.
    if (rewriteMemo_.size() >= 8 && !rewriteMemo_.count(playlistUrl)) rewriteMemo_.clear();
    rewriteMemo_[playlistUrl] = std::move(memo);
}

// ---- the whole model -------------------------------------------------------------------------------------

void HlsPlaylistModel::close() {
    {
        // Emptied with their buckets: a closed session gives back what a long playlist cost.
        foundation::MutexLock lock(lock_);
        // resourceTotalSize_, the active playlist and totalDurationSec_ are not reset here.
        closed_ = true;
        resourceMap_ = {};
        resourceByteRange_ = {};
        playlistResourceIds_ = {};
        keyAndMapIds_ = {};
        sortedTimeline_ = {};
        segmentTimeline_ = {};
        // Moving the version makes any later sorted view be rebuilt from the map rather than taken
        // as current.
        ++timelineVersion_;
        rewriteMemo_.clear();
    }
    // resolveLock_ is taken only after lock_ is released, so the two are never nested.
    foundation::MutexLock lock(resolveLock_);
    resolveCache_ = {};
}

void HlsPlaylistModel::copyTo(HlsSessionSnapshot& s) const {
    foundation::MutexLock lock(lock_);
    // The snapshot is filled with emplace, so ids it already holds keep their earlier values.
    // keyAndMapIds_ and resourceTotalSize_ are not copied.
    for (const auto& [id, url] : resourceMap_) s.resourceMap.emplace(unpack(id), url);
    for (const auto& [id, range] : resourceByteRange_) s.resourceByteRange.emplace(unpack(id), range);
    for (const auto& id : playlistResourceIds_) s.playlistResourceIds.insert(unpack(id));
    for (const auto& entry : segmentTimeline_) s.segmentTimeline.emplace(unpack(entry.first), entryOf(entry));
    s.totalDurationSec = totalDurationSec_;
    s.activeMediaPlaylistUrl = activeMediaPlaylistUrl_;
    s.activeMediaPlaylistContent = activeMediaPlaylistContent_;
}

}  // namespace quilm::stream_proxy
