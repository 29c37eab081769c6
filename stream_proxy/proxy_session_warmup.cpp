// Progressive session: warm-up and the playback operations, in their simplest playable form:
// the warm-up probes and queues the head of the file; seeks and prefetches use the linear byte
// estimate.
#include <algorithm>
#include <cmath>

#include "platform/foundation/foundation.h"
#include "stream_proxy/proxy_session.h"
#include "stream_proxy/proxy_session_internal.h"

namespace quilm::stream_proxy {

using foundation::systemLog;

namespace {
// Keeps s..e inside the file: e is raised to s, capped at the last byte and floored at 0, then s
// is capped and floored the same way. Example: len 100, s 120, e 50 gives e 120, then 99, and s
// 99.
void clampWindow(int64_t len, int64_t& s, int64_t& e) {
    e = std::max(e, s);
    if (len >= 1) e = std::min(e, len - 1);
    e = std::max<int64_t>(e, 0);
    s = len >= 1 ? std::max<int64_t>(std::min(s, len - 1), 0) : std::max<int64_t>(s, 0);
}
}  // namespace

// Worker loops start before initialization, so they run even when it fails; its error is returned
// and nothing is queued. Otherwise the first 2 MiB, or the whole shorter file, is queued at
// priority -1000.
std::optional<foundation::Error> ProxySession::warmUp() {
    startWorkerLoops();
    if (auto err = ensureInitialized()) return err;
    detectedContentType = detectContentType();
    enqueueRange(0, std::min<int64_t>(contentLength, 2097152) - 1, -1000);
    return std::nullopt;
}

void ProxySession::startBackgroundDownload(int64_t) {}

void ProxySession::backgroundDownloadLoop(int64_t, int64_t, int) {}

// Queues the chunks covering a to a plus 128 MiB for a type containing "matroska" (64 MiB
// otherwise), capped at the last byte.
void ProxySession::planAheadPrefetch(int64_t a) {
    const int64_t len = contentLength;
    if (len < 1 || a < 0) return;
    std::string type = detectedContentType.value_or("");
    int64_t window = type.find("matroska") != std::string::npos ? 134217728 : 67108864;
    int64_t end = std::min(a + window, len - 1);
    int64_t anchor;
    {
        std::lock_guard g(playbackAnchorLock);
        anchor = lastPlaybackByte;
    }
    // The priority follows the last playback byte, not a: -800 while that byte lies past 8 MiB and
    // more than 64 MiB before the end, else -110.
    int priority = (anchor > 8388608 && anchor < len - 67108864) ? -800 : -110;
    if (a > len - 1) return;
    // Example: chunkSize 1 MiB, a 3.5 MiB, end 67.5 MiB enqueues chunks 3 through 67.
    for (int64_t i = a / chunkSize; i <= end / chunkSize; ++i) enqueueChunk(i, priority);
}

bool ProxySession::performFastSeek(int64_t start, int64_t end, bool resetQueue, double timeoutSec) {
    // Bumping the version and clearing both lists under queueLock comes before the new window is
    // queued, so the cleared lists do not drop it.
    if (resetQueue) {
        std::lock_guard g(queueLock);
        backgroundDownloadVersion += 1;
        downloadQueue.clear();
        pendingTasks.clear();
    }
    {
        std::lock_guard g(playbackAnchorLock);
        // The anchor takes the unclamped start.
        lastPlaybackByte = start;
    }
    int64_t s = start, e = end;
    clampWindow(contentLength, s, e);
    enqueueRange(s, e, -1000);
    std::string type = detectedContentType.value_or("");
    int64_t window = isMatroskaOrWebm(type) ? 16777216 : 2097152;
    // The first wait covers 16 MiB for Matroska or WebM, 2 MiB otherwise, and never runs past the
    // window's end.
    int64_t firstEnd = std::min(s + window - 1, e);
    auto f1 = waitForRange(s, firstEnd, timeoutSec);
    // An empty f1 means the first window arrived: plan ahead and succeed.
    if (!f1) {
        planAheadPrefetch(s);
        return true;
    }
    // After the first wait fails, the seek still succeeds if the start's chunk is ready within
    // min(timeoutSec, 4) more seconds; the log reports the first window's size.
    auto deadline = std::chrono::steady_clock::now() + detail::seconds(std::min(timeoutSec, 4.0));
    if (auto f2 = waitForChunk(s / chunkSize, deadline)) {
        systemLog("performFastSeek failed for session " + sessionId + ": " + f2->localizedDescription());
        return false;
    }
    planAheadPrefetch(s);
    systemLog("VideoStreamProxy performFastSeek partial session=" + sessionId + " waited=" +
              std::to_string(firstEnd - s + 1) + "B err=" + f1->localizedDescription());
    return true;
}

void ProxySession::prefetchForPlayback(double p, double a, double d) {
    const int64_t len = contentLength;
    if (!initialized || len <= 0 || !std::isfinite(p) || !std::isfinite(a)) return;
    std::optional<std::string> type = detectedContentType ? detectedContentType : detectContentType();
    int64_t start = estimateByteForPosition(len, type, p);
    // Bytes per second is length over the effective duration, clamped to 64 KiB..16 MiB, then
    // times aheadSec and capped at prefetchCapBytes. Example: 1e9 bytes over 1000 s, 10 s ahead
    // queues 1e7 bytes.
    double perSec = std::clamp(double(len) / effectiveDurationSec(d), 65536.0, 16777216.0);
    int64_t bytes = int64_t(std::clamp(perSec * a, 0.0, double(prefetchCapBytes())));
    int64_t s = std::clamp<int64_t>(start, 0, len - 1);
    enqueueRange(s, std::min(s + bytes, len - 1), -1000);
}

bool ProxySession::pumpPlaybackAt(bool lightweight, double p, double a, double d) {
    double now = absoluteTimeNow();
    {
        std::lock_guard g(playbackAnchorLock);
        // A call at the same position within half a second of the last recorded one returns true
        // and does nothing.
        if (std::fabs(p - lastSeekPos) < 0.00001 && now - lastSeekTime < 0.5) return true;
    }
    const int64_t len = contentLength;
    if (!initialized || len <= 0 || !(d > 0.1) || !std::isfinite(p) || !std::isfinite(a)) return false;
    std::optional<std::string> type = detectedContentType ? detectedContentType : detectContentType();
    int64_t start = estimateByteForPosition(len, type, p);
    double rate = std::clamp(double(len) / effectiveDurationSec(d), 262144.0, 33554432.0);
    // The buffer is at least 16 MiB when lightweight and 48 MiB otherwise, and prefetchCapBytes
    // caps even that floor.
    int64_t buffer = int64_t(std::min(std::max(rate * a, lightweight ? 16777216.0 : 50331648.0),
                                      double(prefetchCapBytes())));
    int64_t end = std::min(start + buffer, len - 1);
    systemLog("VideoStreamProxy pumpPlaybackAt (Linear): pos=" + std::to_string(p) + " aheadSec=" + std::to_string(a) +
              " -> startByte=" + std::to_string(start) + " endByte=" + std::to_string(end) +
              " bufferBytes=" + std::to_string(buffer));
    {
        std::lock_guard g(playbackAnchorLock);
        // Recorded only once the checks pass, so a rejected call does not hold back the next one.
        lastSeekPos = p;
        lastSeekTime = now;
    }
    clampWindow(len, start, end);
    // A lightweight pump keeps the queue and a full one resets it; either waits up to 10 seconds.
    return performFastSeek(start, end, !lightweight, 10);
}

bool ProxySession::prepareSeekForPlayback(double p, double a, double d, double timeoutSec) {
    const int64_t len = contentLength;
    if (!initialized || len <= 0 || !(d > 0.1) || !std::isfinite(p) || !std::isfinite(a) || !std::isfinite(timeoutSec))
        return false;
    std::optional<std::string> type = detectedContentType ? detectedContentType : detectContentType();
    int64_t start = estimateByteForPosition(len, type, p);
    // Like a full pump but with an unclamped rate and no repeat filter; the queue is always reset
    // and the caller's time-out is used.
    int64_t buffer = int64_t(std::min(std::max(double(len) / effectiveDurationSec(d) * a, 50331648.0),
                                      double(prefetchCapBytes())));
    int64_t end = std::min(start + buffer, len - 1);
    clampWindow(len, start, end);
    return performFastSeek(start, end, true, timeoutSec);
}

}  // namespace quilm::stream_proxy
