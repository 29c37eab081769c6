// What tests reach inside an HLS session: its playlist model, segment cache, upstream fetches and
// statistics, and the steps its operations are made of. Header-only, for the tests that link the
// HLS session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/hls_session/hls_serving.h"

namespace quilm::stream_proxy {

// Every method is static, takes the session by reference and forwards to one of its members or to
// its playlist_, upstream_, cache_ or stats_ parts. The peer holds no state, so each call acts on
// the live session.
class HlsProxySessionPeer {
public:
    using S = HlsProxySession;

    // A copy of the session's state.
    static HlsSessionSnapshot snapshot(const S& s) { return s.snapshot(); }

    // ---- playlists ------------------------------------------------------------------------------
    static void parseTimeline(S& s, const std::string& text, const std::string& url) {
        // Goes to the playlist model directly, bypassing any session-level step around parsing.
        s.playlist_.parseTimeline(text, url);
    }
    static std::optional<std::string> pickVariantUrl(S& s, const std::string& text, const std::string& url) {
        return s.pickVariantUrl(text, url);
    }
    static std::optional<foundation::Error> resolveActiveMediaPlaylist(S& s, const std::string& text,
                                                                       const std::string& url) {
        return s.resolveActiveMediaPlaylist(text, url);
    }
    static std::string rewritePlaylist(S& s, const std::string& text, const std::string& url) {
        return s.rewritePlaylist(text, url);
    }
    static void logRewriteDiagnostics(S& s, const std::string& upstreamText, const std::string& rewrittenText,
                                      const std::string& url) {
        s.logRewriteDiagnostics(upstreamText, rewrittenText, url);
    }
    static bool writeLocalPlaylist(S& s, const std::string& text, const std::string& url) {
        return s.writeLocalPlaylist(text, url);
    }
    static std::optional<std::string> routeFromPath(S& s, const std::string& path) {
        // Calls the free function hlsRouteFromPath with this session's id, so a path is matched
        // only against this session.
        return hlsRouteFromPath(path, s.sessionId());
    }
    static std::optional<std::string> segmentIdAtTime(S& s, double t) { return s.segmentIdAtTime(t); }
    static std::vector<HlsSegmentTimeline> timelineIdsInWindow(S& s, double startSec, double endSec) {
        return s.timelineIdsInWindow(startSec, endSec);
    }

    // ---- segments, fetches and statistics ----------------------------------------------------------
    static foundation::Result<HlsUpstream::FetchResult> fetchUpstream(S& s, const std::string& url,
                                                                      const std::optional<std::string>& rangeValue) {
        // Only the URL and the optional Range value come from the test; the third argument is left
        // value-initialised.
        return s.upstream_.fetch(url, rangeValue, {});
    }
    static bool isSegmentCached(const S& s, const std::string& id) { return s.isSegmentCached(id); }
    // Asks the cache for the path it uses for this id; whether a file is there is what
    // isSegmentCached answers.
    static std::string segmentFilePath(const S& s, const std::string& id) { return s.cache_.filePath(id); }
    static const std::string& segmentCacheDir(const S& s) { return s.cache_.directory(); }
    static const std::string& localPlaylistFile(const S& s) { return s.cache_.localPlaylistFile(); }
    static void enqueueSegmentDownload(S& s, const std::string& id) { s.enqueueSegmentDownload(id); }
    static void prefetchNextSegments(S& s, const std::string& id) { s.prefetchNextSegments(id); }
    static int concurrentWorkers(const S& s) { return s.cache_.concurrentWorkers(); }
    // Counts fetched bytes at a clock reading.
    static void recordHlsDownloadSpeed(S& s, int64_t bytes, dispatch::Clock::time_point now) {
        // The test supplies the clock reading, so speed statistics can be driven at chosen times
        // instead of the real clock.
        s.stats_->record(bytes, now);
    }
};

}  // namespace quilm::stream_proxy
