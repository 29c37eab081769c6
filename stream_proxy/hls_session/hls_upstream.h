// An HLS session's upstream fetches: blocking GETs with the session's headers, under the session's
// time-out and body caps, each fetched body counted in the transfer statistics.
//
// Thread safety: every method may be called from any thread; the settings are fixed at
// construction. A fetch blocks its caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/http/http.h"
#include "stream_proxy/hls/hls_playlist.h"
#include "stream_proxy/hls_session/hls_transfer_stats.h"

namespace quilm::stream_proxy {

class HlsUpstream {
public:
    struct Settings {
        dispatch::Duration fetchTimeout = std::chrono::seconds(120);
        // Bodies are held in memory whole; these caps bound what one upstream reply, or one cache
        // file served from memory, may cost.
        uint64_t maxPlaylistBytes = 16ull << 20;
        uint64_t maxResourceBytes = 128ull << 20;
    };
    struct FetchResult {
        std::string body;
        long status = 200;
        std::optional<std::string> contentRange;
        bool truncated = false;  // the body reached the cap (only when the caller allows it)
    };
    // How a fetch bounds and takes its answer.
    struct FetchOptions {
        uint64_t maxBodyBytes = 0;  // 0: the resource cap
        // A body cut at the cap is the result (marked truncated) instead of an error.
        bool allowTruncated = false;
        // An upstream refusing the range (416) with a Content-Range (the resource's length) gives
        // a result of status 416 with that Content-Range instead of an error.
        bool rangeRefusalAsResult = false;
    };
    // The bytes of a byte range, and the resource's whole size when the reply told it.
    struct ByteRangeBody {
        std::string bytes;
        std::optional<int64_t> totalSize;
    };

    // Fetches go through upstream (the process-wide one of chunk downloads if none); their bodies
    // are counted in stats while it lives.
    HlsUpstream(std::map<std::string, std::string> headers, std::shared_ptr<http::URLSession> upstream,
                std::weak_ptr<HlsTransferStats> stats, Settings settings);

    const Settings& settings() const { return settings_; }

    // A blocking GET; rangeValue must already be a valid single range. The result has a 2xx status
    // and a body that is not empty (or is the refusal options.rangeRefusalAsResult asks for).
    foundation::Result<FetchResult> fetch(const std::string& url, const std::optional<std::string>& rangeValue,
                                          const FetchOptions& options);
    // Fetches a byte range and checks that the bytes are the ones asked for; an upstream that
    // ignored the Range is sliced when its body holds them.
    foundation::Result<ByteRangeBody> fetchByteRange(const std::string& url, const HlsByteRangeSpec& range);

    // Every later fetch fails at once.
    void close() { closed_.store(true); }

private:
    foundation::Result<FetchResult> fetchDataUri(const std::string& uri);

    const std::map<std::string, std::string> headers_;
    const std::shared_ptr<http::URLSession> upstream_;
    const std::weak_ptr<HlsTransferStats> stats_;
    const Settings settings_;
    std::atomic<bool> closed_{false};
};

}  // namespace quilm::stream_proxy
