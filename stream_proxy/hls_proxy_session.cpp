/*
 * Gives HlsProxySession a body that does no work. The constructor only stores its arguments.
 * loadPlaylist always reports an error. The warm, prefetch, pump and seek calls do nothing, and
 * those that return a bool return false. The stats say the source is unavailable, there is no
 * local playback path, and every request served gets no reply before its connection is cancelled.
 */
#include "stream_proxy/hls_proxy_session.h"

namespace quilm::stream_proxy {

HlsProxySession::HlsProxySession(std::string sessionId, std::string originUrl, std::map<std::string, std::string> headers,
                                 int port, bool lanAccessible, int workerCount, std::string cacheRoot)
    : sessionId_(std::move(sessionId)), originUrl_(std::move(originUrl)), headers_(std::move(headers)), port_(port),
      lanAccessible_(lanAccessible), concurrentWorkers_(workerCount), cacheRoot_(std::move(cacheRoot)) {}

HlsProxySession::~HlsProxySession() = default;

std::optional<foundation::Error> HlsProxySession::loadPlaylist() {
    // Each call yields the same error: domain "HlsProxy", code 1.
    return foundation::Error{"HlsProxy", 1, "HLS playlists are not supported yet"};
}
void HlsProxySession::initialWarm() {}
bool HlsProxySession::coldStartHead(double) { return false; }
void HlsProxySession::prefetchForPlayback(double, double, double) {}
bool HlsProxySession::pumpPlaybackAt(bool, double, double, double) { return false; }
bool HlsProxySession::prepareSeekForPlayback(double, double, double, double) { return false; }
void HlsProxySession::shutdown() {}
// The stats object has one field, "available", and it is false.
host::Value HlsProxySession::hlsStats() { return host::Value(host::Object{{"available", false}}); }
std::optional<std::string> HlsProxySession::localPlaybackPath() { return std::nullopt; }
void HlsProxySession::serveResource(std::shared_ptr<net::Connection> connection, const std::string&,
                                    const std::optional<std::string>&, bool) {
    // A null connection is ignored. Otherwise nothing is written and the connection is cancelled.
    if (connection) connection->cancel();
}

}  // namespace quilm::stream_proxy
