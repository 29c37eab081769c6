// An HLS session's playlist model: the resource registry (every URI a served playlist named, by
// resource id, with its byte range), the segment timeline, the active media playlist, the
// resolved references and the memo of the last rewrite of each playlist URL.
//
// Thread safety: every method may be called from any thread. The registry, the timeline, the
// active playlist, the rewrite memo and the upstream sizes are guarded by one lock; the resolved
// references by a second. Each is taken alone, never while the other is held, and neither is held
// while calling out of the model.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/foundation/thread_annotations.h"
#include "stream_proxy/hls/hls_playlist.h"
#include "stream_proxy/hls/hls_playlist_reader.h"
#include "stream_proxy/hls_session/hls_session_snapshot.h"

namespace quilm::stream_proxy {

class HlsPlaylistModel {
public:
    // References are resolved and keyed by the rules of the cloud drive on mediaHost (lowercase).
    explicit HlsPlaylistModel(std::string mediaHost) : mediaHost_(std::move(mediaHost)) {}
    const std::string& mediaHost() const { return mediaHost_; }

    // A reference of a playlist resolved to its upstream URL and resource key. Served playlists are
    // scanned again on every request, so the results are kept (bounded) per playlist URL.
    struct ResolvedReference {
        std::string url;
        std::string key;
        std::string extension;  // the URL's own media extension, or empty
        std::string id;         // the resource id of the whole resource (no byte range)
    };
    // What the registry knows of one resource id.
    struct Resource {
        std::optional<std::string> url;
        bool isPlaylistId = false;       // named as a variant or rendition playlist
        bool isTimelineSegment = false;  // a segment of the timeline
        bool isKeyOrMap = false;         // named by an #EXT-X-KEY or #EXT-X-MAP: bytes, never a playlist
        std::optional<HlsByteRangeSpec> byteRange;
        std::optional<int64_t> totalSize;  // the upstream size learnt from a Content-Range
    };
    struct ActivePlaylist {
        std::string url;
        std::string text;
    };
    // The registry's size and the first byte ranges, for the rewrite's diagnostics.
    struct RegistrySummary {
        size_t registry = 0;
        size_t withByteRange = 0;
        std::string sample;
    };

    // ---- the active media playlist ------------------------------------------------------------
    void setActive(const std::string& url, const std::string& text);
    bool hasActive() const;
    std::optional<ActivePlaylist> active() const;

    // ---- the registry ------------------------------------------------------------------------
    ResolvedReference resolveReference(const std::string& playlistUrl, std::string_view reference);
    // Registers the resource under its id (the byte range's id when it has one, else wholeId when
    // given, else the key's); with a start and a usable duration, also as a timeline segment from
    // *start, moving *start past it.
    std::string registerKeyed(const std::string& url, const std::string& key,
                              const std::optional<HlsByteRangeSpec>& byteRange, std::optional<double> durationSec,
                              double* start, const std::string* wholeId = nullptr);
    // Registers a resource by its URL's key, with no timeline entry.
    std::string registerResource(const std::string& url, const std::optional<HlsByteRangeSpec>& byteRange);
    // Registers a key or map of a playlist (role) under an id already made.
    void registerId(const std::string& id, const std::string& url, const std::optional<HlsByteRangeSpec>& byteRange,
                    HlsReferenceRole role);
    void markPlaylistId(const std::string& id);
    Resource resource(const std::string& id) const;
    std::optional<HlsByteRangeSpec> byteRange(const std::string& id) const;
    std::optional<int64_t> totalSize(const std::string& id) const;
    void setTotalSize(const std::string& id, int64_t size);
    RegistrySummary registrySummary() const;
    size_t resourceCount() const;

    // ---- the timeline --------------------------------------------------------------------------
    // Reads the playlist's segments into the registry and the timeline; the total duration only
    // grows.
    void parseTimeline(const std::string& text, const std::string& playlistUrl);
    double totalDurationSec() const;
    size_t timelineSize() const;
    // Timeline segments overlapping [startSec, endSec), by start.
    std::vector<HlsSegmentTimeline> timelineIdsInWindow(double startSec, double endSec);
    // The segment playing at t, else the first after it.
    std::optional<std::string> segmentIdAtTime(double t);
    // Up to count segments after id on the timeline.
    std::vector<std::string> segmentIdsAfter(const std::string& id, size_t count);
    // The timeline entries of the given ids (ids not on it are left out).
    std::vector<HlsSegmentTimeline> timelineEntries(const std::vector<std::string>& ids) const;

    // ---- the rewrite memo ------------------------------------------------------------------------
    // The last rewrite of a playlist URL when it was of this text under this base.
    std::optional<std::string> memoisedRewrite(const std::string& playlistUrl, const std::string& base,
                                               const std::string& text) const;
    void memoiseRewrite(const std::string& playlistUrl, const std::string& base, const std::string& text,
                        const std::string& output);

    // Forgets the registry, the timeline and the memo; nothing is memoised afterwards.
    void close();
    void copyTo(HlsSessionSnapshot& snapshot) const;

private:
    // A resource id as its 12 bytes: a registry of half a million segments keeps each id in the
    // node that holds it, not in a text of its own.
    using PackedId = std::array<unsigned char, 12>;
    struct PackedIdHash {
        size_t operator()(const PackedId& id) const noexcept;
    };
    struct Span {
        double startSec = 0;
        double endSec = 0;
        bool operator==(const Span&) const = default;
    };
    using TimelineMap = std::unordered_map<PackedId, Span, PackedIdHash>;
    // The id of 24 lowercase hexadecimal digits as bytes; none for any other text (which names no
    // resource).
    static std::optional<PackedId> pack(std::string_view id);
    static std::string unpack(const PackedId& id);
    static HlsSegmentTimeline entryOf(const TimelineMap::value_type& entry);
    const std::vector<const TimelineMap::value_type*>& sortedTimelineLocked() REQUIRES(lock_);

    const std::string mediaHost_;

    mutable foundation::Mutex lock_;
    bool closed_ GUARDED_BY(lock_) = false;
    std::unordered_map<PackedId, std::string, PackedIdHash> resourceMap_ GUARDED_BY(lock_);
    std::unordered_map<PackedId, HlsByteRangeSpec, PackedIdHash> resourceByteRange_ GUARDED_BY(lock_);
    std::unordered_set<PackedId, PackedIdHash> playlistResourceIds_ GUARDED_BY(lock_);
    // Keys and maps: what they are comes from where they stand, whatever their URLs look like.
    std::unordered_set<PackedId, PackedIdHash> keyAndMapIds_ GUARDED_BY(lock_);
    TimelineMap segmentTimeline_ GUARDED_BY(lock_);
    uint64_t timelineVersion_ GUARDED_BY(lock_) = 0;
    uint64_t sortedVersion_ GUARDED_BY(lock_) = ~uint64_t{0};
    // The timeline's entries by start (the map's nodes stay where they are until erased).
    std::vector<const TimelineMap::value_type*> sortedTimeline_ GUARDED_BY(lock_);
    double totalDurationSec_ GUARDED_BY(lock_) = 0;
    std::optional<std::string> activeMediaPlaylistUrl_ GUARDED_BY(lock_);
    std::optional<std::string> activeMediaPlaylistContent_ GUARDED_BY(lock_);
    // The last rewrite of each playlist URL: an unchanged text (a VOD list, served again) gives the
    // same output and registers nothing new, so it is answered without a second scan. A list
    // longer than kMaxMemoisedBytes (tens of thousands of segments) is scanned again instead of
    // being held twice for a request that rarely comes.
    static constexpr size_t kMaxMemoisedBytes = 8u << 20;
    struct RewriteMemo {
        std::string base;
        std::string text;
        std::string output;
    };
    std::map<std::string, std::shared_ptr<const RewriteMemo>> rewriteMemo_ GUARDED_BY(lock_);
    // Upstream sizes learnt from Content-Range, for the replies to ranged requests.
    std::unordered_map<PackedId, int64_t, PackedIdHash> resourceTotalSize_ GUARDED_BY(lock_);

    static constexpr size_t kResolveCacheEntries = 20000;
    foundation::Mutex resolveLock_;
    std::unordered_map<std::string, ResolvedReference> resolveCache_ GUARDED_BY(resolveLock_);
};

}  // namespace quilm::stream_proxy
