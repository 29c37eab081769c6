// The errors of the proxy's own making, as the JavaScript sees them: the rejection of
// resolveProxyUrl carries one as its underlying error, with its domain, code and message. Errors of
// the URL loading system and of the file system pass through in their own domains.
#pragma once

#include <string>

#include "platform/foundation/error.h"

namespace quilm::stream_proxy {

// Progressive sessions and the engine.
inline constexpr const char* kVideoStreamProxyDomain = "VideoStreamProxy";
// HLS sessions.
inline constexpr const char* kHlsProxyDomain = "HlsProxy";

// The codes of both domains; the numbers are what the JavaScript compares. Where the two domains
// give one number different meanings, each meaning has its own name. An HLS upstream that answers
// with a status outside 2xx gives that status as the code (hlsStatusError).
enum class ProxyErrorCode : long {
    InvalidUrl = 1,         // no request can be made from the source's URL
    NotAPlaylist = 1,       // HLS: the playlist's text is not one
    ChunkWaitTimedOut = 2,  // progressive: a chunk was not ready by the wait's deadline
    NoHttpResponse = 2,     // HLS: a request completed without an HTTP response
    UpstreamFailed = 3,     // the upstream's answer cannot be used, or none came in time
    ProbeFailed = 4,        // progressive: the probe's range answer names no usable file
    ByteRangeMismatch = 4,  // HLS: the bytes of a byte range are not the ones asked for
    ListenerNotReady = 5,
    NoRangeSupport = 7,  // progressive: the probe's range request was not answered with 206
    SessionShutdown = 12,
    UpstreamThrottled = 503,  // progressive: the upstream answered 429 or 503
};

inline foundation::Error proxyError(ProxyErrorCode code, std::string message) {
    return foundation::Error{kVideoStreamProxyDomain, static_cast<long>(code), std::move(message)};
}

inline foundation::Error hlsError(ProxyErrorCode code, std::string message) {
    return foundation::Error{kHlsProxyDomain, static_cast<long>(code), std::move(message)};
}

// The HLS upstream answered with this status, outside 2xx: the status is the code.
inline foundation::Error hlsStatusError(long status, std::string message) {
    return foundation::Error{kHlsProxyDomain, status, std::move(message)};
}

// The error is the proxy's own (kVideoStreamProxyDomain) with this code.
inline bool isProxyError(const foundation::Error& error, ProxyErrorCode code) {
    return error.domain == kVideoStreamProxyDomain && error.code == static_cast<long>(code);
}

}  // namespace quilm::stream_proxy
