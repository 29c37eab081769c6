// What tests reach inside a progressive session: the state ensureInitialized and the warm-up
// leave, set up without an upstream, and the parts' counters. Header-only, for the tests that link
// the progressive session.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "stream_proxy/progressive/proxy_session.h"

namespace quilm::stream_proxy {

class ProxySessionPeer {
public:
    // The options of a session with no headers, file name, start position or duration.
    static ProxySessionOptions options(std::string sessionId, std::string originUrl, int concurrentWorkers, int chunkSize,
                                       ProxySessionTimings timings = {}) {
        ProxySessionOptions o;
        o.sessionId = std::move(sessionId);
        o.originUrl = std::move(originUrl);
        o.concurrentWorkers = concurrentWorkers;
        o.chunkSize = chunkSize;
        o.timings = timings;
        return o;
    }

    // The length, the content type (detectContentType() when none is given), a cache file
    // descriptor the test opened on cacheFilePath() (-1 keeps the one there is; the session closes
    // it), and then initialized.
    static void initialize(ProxySession& session, int64_t contentLength,
                           std::optional<std::string> contentType = std::nullopt, int cacheFd = -1) {
        session.contentLength_ = contentLength;
        if (cacheFd >= 0) adoptDescriptor(session.cacheFile_, cacheFd);
        session.detectedContentType_ = contentType ? std::move(contentType)
                                                   : std::optional<std::string>(session.detectContentType());
        session.initialized_ = true;
    }

    // ---- the chunk map and the cache file ----
    static void setChunkReady(CacheFile& cache, int64_t index, bool ready = true) {
        {
            foundation::MutexLock g(cache.chunkLock_);
            cache.chunkReady_[index] = ready;
            cache.advanceReadyPrefixLocked(CacheFile::PrefixScan::FromStart);
        }
        cache.readyChanged_.notify_all();
    }
    static void clearChunkMap(CacheFile& cache) {
        foundation::MutexLock g(cache.chunkLock_);
        cache.chunkReady_.clear();
        cache.advanceReadyPrefixLocked(CacheFile::PrefixScan::FromStart);
    }
    // Takes over a descriptor the test opened on path() (closed by the cache file's destructor).
    static void adoptDescriptor(CacheFile& cache, int fd) {
        if (cache.fd_ >= 0 && cache.fd_ != fd) ::close(cache.fd_);
        cache.fd_ = fd;
    }
    static int descriptor(const CacheFile& cache) { return cache.fd_; }

    // ---- the download statistics ----
    static void setStats(DownloadQueue& downloads, int64_t downloadedBytesTotal, double downloadSpeedBytesPerSec) {
        foundation::MutexLock g(downloads.downloadStatsLock_);
        downloads.speed_.set(downloadedBytesTotal, downloadSpeedBytesPerSec);
    }
    // Counts downloaded bytes at a clock reading.
    static void recordDownloadSpeed(DownloadQueue& downloads, int64_t bytes, DownloadQueue::TimePoint now) {
        downloads.recordDownloadSpeed(bytes, now);
    }

    // ---- the MP4 index ----
    // Consumes the index build's signals; how many there were.
    static int takeSignals(Mp4IndexState& index) {
        int n = 0;
        while (index.signal_.waitFor(std::chrono::milliseconds(0))) ++n;
        return n;
    }
};

}  // namespace quilm::stream_proxy
