// Helpers of the reliability tests: what the process holds (threads, descriptors, memory), a real
// client (curl) whose every received byte is kept, and source bodies with a pattern that makes a
// byte at the wrong offset show.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream_proxy/progressive/proxy_session_timings.h"

namespace quilm::reliability {

// Session timings for upstreams that fail on purpose: requests bounded to seconds, and short
// pauses between attempts.
inline stream_proxy::ProxySessionTimings quickRetryTimings() {
    stream_proxy::ProxySessionTimings t;
    t.chunkRequestTimeout = std::chrono::seconds(3);
    t.probeRequestTimeout = std::chrono::seconds(3);
    t.failedChunkPause = std::chrono::milliseconds(50);
    t.upstreamSlotPoll = std::chrono::milliseconds(10);
    t.throttledBackoffStep = std::chrono::milliseconds(20);
    t.otherRetryBackoff = std::chrono::milliseconds(20);
    return t;
}

// Threads and open descriptors of this process, and its resident memory in KiB.
struct ProcessResources {
    int threads = 0;
    int fds = 0;
    long rssKiB = 0;
};
ProcessResources currentResources();
// Waits until threads and descriptors are no more than in base; the last reading either way.
ProcessResources waitForResources(const ProcessResources& base, std::chrono::seconds within);

// Sockets of this process bound to the local port that are not listening: the server side of
// connections the proxy still holds.
int connectedSocketsOnPort(int port);
// Descriptors of this process open on files below dir.
int openFilesUnder(const std::string& dir);
// Idle upstream connections libcurl may keep for later requests (both shared URL sessions' caps).
inline constexpr int kUpstreamConnectionCacheSlack = 24 + 5;

// Waits until the process is back to base: threads no more than then, descriptors no more than
// then plus the idle upstream connections, none on the proxy's port and no file under cacheDir
// open. Empty when it is; otherwise what stayed.
std::string resourcesLeftOver(const ProcessResources& base, int proxyPort, const std::string& cacheDir,
                              std::chrono::seconds within);

// One GET by the curl command line, every byte it received kept.
struct CurlResult {
    int exitCode = -1;                  // 0 when curl saw a complete reply
    int status = 0;                     // HTTP status, 0 when no head arrived
    std::optional<int64_t> rangeStart;  // from Content-Range of a 206
    std::string body;
    std::string headers;  // the head as received
};
CurlResult curlGet(const std::string& url, const std::optional<std::string>& range = std::nullopt, int maxTimeSec = 20,
                   const std::vector<std::string>& extraArgs = {});

// True when the received bytes are the source's own bytes at the offset the reply claims (or 0):
// a short body passes, a single wrong byte does not.
bool bytesMatchSource(const CurlResult& r, const std::string& source);

}  // namespace quilm::reliability
