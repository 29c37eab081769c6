/*
 * Builds the upstream URL sessions from a configuration and hands out two process-wide ones, each
 * created on first use through a function-local static, whose initialisation the language makes
 * thread-safe. forUse prefers a session a proxy session was given and falls back to the shared one
 * of the same use.
 */
#include "stream_proxy/http/upstream_sessions.h"

namespace quilm::stream_proxy {

std::shared_ptr<http::URLSession> makeUrlSession(long maxConnectionsPerHost, dispatch::Duration requestTimeout,
                                                 dispatch::Duration resourceTimeout) {
    http::URLSessionConfiguration config;
    config.httpMaximumConnectionsPerHost = maxConnectionsPerHost;
    config.timeoutIntervalForRequest = requestTimeout;
    config.timeoutIntervalForResource = resourceTimeout;
    return http::URLSession::make(config);
}

std::shared_ptr<http::URLSession> sharedChunkSession() {
    // Process-wide and never destroyed, so no transfer thread is joined during exit.
    static const auto* session = new std::shared_ptr<http::URLSession>(
        makeUrlSession(24, std::chrono::seconds(120), std::chrono::seconds(300)));
    return *session;
}

std::shared_ptr<http::URLSession> sharedProbeSession() {
    // Built and kept for the life of the process, like the chunk session.
    static const auto* session = new std::shared_ptr<http::URLSession>(
        makeUrlSession(5, std::chrono::seconds(15), std::chrono::seconds(30)));
    return *session;
}

std::shared_ptr<http::URLSession> sharedUrlSession(UpstreamUse use) {
    // Every use other than Probes gets the chunk session.
    return use == UpstreamUse::Probes ? sharedProbeSession() : sharedChunkSession();
}

std::shared_ptr<http::URLSession> UpstreamSessions::forUse(UpstreamUse use) const {
    const auto& given = use == UpstreamUse::Probes ? probes : chunks;
    // An empty pointer stands for the shared session of that use.
    return given ? given : sharedUrlSession(use);
}

}  // namespace quilm::stream_proxy
