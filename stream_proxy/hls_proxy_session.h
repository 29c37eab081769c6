// One HLS source behind the proxy: its playlists, segment cache, downloads and serving.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/host/value.h"
#include "platform/net/net.h"

namespace quilm::stream_proxy {

class HlsProxySession : public std::enable_shared_from_this<HlsProxySession> {
public:
    HlsProxySession(std::string sessionId, std::string originUrl, std::map<std::string, std::string> headers,
                    int port, bool lanAccessible, int workerCount, std::string cacheRoot);
    ~HlsProxySession();

    // Fetches the source playlist (following the first variant of a master playlist); an error
    // when it cannot be had.
    std::optional<foundation::Error> loadPlaylist();
    void initialWarm();
    bool coldStartHead(double headWaitSec);
    void prefetchForPlayback(double position01, double aheadSec, double durationSec);
    bool pumpPlaybackAt(bool lightweight, double position01, double aheadSec, double durationSec);
    bool prepareSeekForPlayback(double position01, double aheadSec, double durationSec, double timeoutSec);
    void shutdown();

    host::Value hlsStats();
    std::optional<std::string> localPlaybackPath();
    // Answers one request of the local server and closes the connection.
    void serveResource(std::shared_ptr<net::Connection> connection, const std::string& path,
                       const std::optional<std::string>& rangeHeader, bool isHead);

    const std::string& sessionId() const { return sessionId_; }

private:
    std::string sessionId_;
    std::string originUrl_;
    std::map<std::string, std::string> headers_;
    int port_;
    bool lanAccessible_;
    int concurrentWorkers_;
    std::string cacheRoot_;
};

}  // namespace quilm::stream_proxy
