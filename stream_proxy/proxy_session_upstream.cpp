// The upstream URL sessions of the progressive session.
#include "stream_proxy/proxy_session_internal.h"

namespace quilm::stream_proxy {

namespace {
// Each call builds a separate session from a fresh configuration.
std::shared_ptr<http::URLSession> makeSession(long perHost, double requestTimeout, double resourceTimeout) {
    http::URLSessionConfiguration c;
    c.httpMaximumConnectionsPerHost = perHost;
    c.timeoutIntervalForRequest = requestTimeout;
    c.timeoutIntervalForResource = resourceTimeout;
    return http::URLSession::make(c);
}
}  // namespace

std::shared_ptr<http::URLSession> sharedChunkSessionForProgressive() {
    // Function-local static: built once on first use, then every caller shares this session with
    // 24 connections per host.
    static std::shared_ptr<http::URLSession> s = makeSession(24, 120, 300);
    return s;
}

std::shared_ptr<http::URLSession> sharedProbeSessionForProgressive() {
    // A session of its own, apart from the chunk one, with 5 connections per host and shorter
    // time-outs.
    static std::shared_ptr<http::URLSession> s = makeSession(5, 15, 30);
    return s;
}

}  // namespace quilm::stream_proxy
