// A copy of an HLS session's state, for statistics and tests; each part fills in its own fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "stream_proxy/hls/hls_playlist.h"

namespace quilm::stream_proxy {

struct HlsSessionSnapshot {
    // The playlist model's.
    std::map<std::string, std::string> resourceMap;
    std::map<std::string, HlsByteRangeSpec> resourceByteRange;
    std::set<std::string> playlistResourceIds;
    std::map<std::string, HlsSegmentTimeline> segmentTimeline;
    double totalDurationSec = 0;
    std::optional<std::string> activeMediaPlaylistUrl;
    std::optional<std::string> activeMediaPlaylistContent;
    // The segment cache's.
    std::set<std::string> downloadedSegmentIds;
    std::set<std::string> cachedSegmentIds;
    std::set<std::string> inflightDownloads;
    // The transfer statistics'.
    int64_t downloadedBytesTotal = 0;
    double downloadSpeedBytesPerSec = 0;
};

}  // namespace quilm::stream_proxy
