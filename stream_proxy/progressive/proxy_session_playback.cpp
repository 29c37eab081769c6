// Progressive session: the playback operations the JavaScript drives with positions as fractions
// of the duration (prefetch, pump, prepare-seek) and the fast seek behind them. Positions map to
// bytes through the MP4 index where the session has one, else through the linear estimate.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

using detail::clampWindow;
using detail::plainDecimal;

namespace {

// The longest a pump or a prepare-seek blocks for the MP4 index when the detected container waits
// for one; past it they go on with the linear estimate.
constexpr std::chrono::seconds kIndexWait{10};
using detail::kMiB;
// The average rates a prefetch and a linear pump assume, bounded to these (bytes per second),
// and the least a linear pump queues ahead (lightweight, full).
constexpr double kPrefetchRateMin = 65536, kPrefetchRateMax = 16 * kMiB;
constexpr double kPumpRateMin = 256 * 1024, kPumpRateMax = 32 * kMiB;
// The floors apply after rate times aheadSec: at 1000000 B/s and 10 s ahead a lightweight pump
// still queues 16 MiB, and the result is then capped by prefetchCapBytes.
constexpr double kLightPumpMinBytes = 16 * kMiB, kFullPumpMinBytes = 48 * kMiB;

// A Double truncated into Int64, saturating (the inputs come from the JavaScript).
int64_t toInt64(double v) {
    // NaN fails the first test and is the only value unequal to itself, so it maps to 0 while -inf
    // and huge negatives saturate. 9.2e18 sits below INT64_MAX, so the final cast stays in range.
    if (!(v > -9.2e18)) return v != v ? 0 : INT64_MIN;
    if (v >= 9.2e18) return INT64_MAX;
    return int64_t(v);
}

}  // namespace

int64_t PlaybackAnchor::byte() const {
    foundation::MutexLock g(lock_);
    return lastPlaybackByte_;
}

void PlaybackAnchor::set(int64_t byte) {
    foundation::MutexLock g(lock_);
    lastPlaybackByte_ = byte;
}

// Only recordPump moves the compared position and time; set changes the byte alone, so a fast seek
// does not make the next pump count as repeated.
bool PlaybackAnchor::isRepeatedPump(double position01, dispatch::Clock::time_point now) const {
    foundation::MutexLock g(lock_);
    return std::fabs(position01 - lastSeekPos_) < 0.00001 && now - lastSeekTime_ < std::chrono::milliseconds(500);
}

void PlaybackAnchor::recordPump(double position01, dispatch::Clock::time_point now) {
    foundation::MutexLock g(lock_);
    lastSeekPos_ = position01;
    lastSeekTime_ = now;
}

// Queues the whole window at playback priority, then blocks on its first part only. It returns
// true when that part arrives, or when it times out but the chunk holding start still comes in
// time. It returns false only when that chunk also fails.
bool ProxySession::performFastSeek(int64_t start, int64_t end, QueueReset queue, dispatch::Duration timeout) {
    if (queue == QueueReset::Reset) downloads_.reset();
    anchor_.set(start);
    int64_t s = start, e = end;
    clampWindow(contentLength_, s, e);
    downloads_.enqueueRange(s, e, kNeededForPlaybackPriority);
    const int64_t window = containerForType(detectedContentType_.value_or("")).fastSeekFirstWindowBytes;
    // For example, s = 50000000 with an 8 MiB first window and a larger e gives firstEnd =
    // 58388607.
    int64_t firstEnd = std::min(s + window - 1, e);
    // A deadline from the time-out stays representable.
    timeout = std::clamp<dispatch::Duration>(timeout, dispatch::Duration::zero(), kMaxSeekTimeout);
    auto f1 = downloads_.waitForRange(s, firstEnd, timeout);
    if (!f1) {
        planAheadPrefetch(s);
        return true;
    }
    // This second deadline counts from now, after the first wait has already spent its time. The
    // whole call can therefore block for up to timeout plus min(timeout, 4 s).
    auto deadline = std::chrono::steady_clock::now() + std::min<dispatch::Duration>(timeout, std::chrono::seconds(4));
    if (auto f2 = downloads_.waitForChunk(s / chunkSize_, deadline)) {
        QUILM_LOG(Proxy, Warning, "performFastSeek failed for session " + sessionId_ + ": " + f2->localizedDescription());
        return false;
    }
    planAheadPrefetch(s);
    QUILM_LOG(Proxy, Warning,
              "VideoStreamProxy performFastSeek partial session=" + sessionId_ +
                  " waited=" + std::to_string(firstEnd - s + 1) + "B err=" + f1->localizedDescription());
    return true;
}

// Queues from the playback position forward without waiting and without moving the anchor. For
// example, a 1e9-byte file of 1000 s gives 1000000 B/s; with 30 s ahead that queues 30000000
// bytes, before the prefetch cap.
void ProxySession::prefetch(const PlaybackWindow& window) {
    const double position01 = window.position01, aheadSec = window.aheadSec, durationSec = window.durationSec;
    // The length and the type are written before initialized turns true: a call that reaches a
    // session still warming up reads the flag first (as the pump and the prepare-seek do).
    if (!initialized_) return;
    const int64_t len = contentLength_;
    if (len <= 0 || !std::isfinite(position01) || !std::isfinite(aheadSec) || !std::isfinite(durationSec)) return;
    int64_t start;
    if (auto parser = currentMp4Parser()) {
        start = byteOffsetForTime(*parser, position01 * durationSec, durationSec);
    } else {
        // Falls back to the URL and file-name guess only while no type has been detected.
        std::optional<std::string> type = detectedContentType_ ? detectedContentType_ : detectContentType();
        start = estimateByteForPosition(len, type, position01);
    }
    double perSec = std::clamp(double(len) / effectiveDurationSec(durationSec), kPrefetchRateMin, kPrefetchRateMax);
    int64_t bytes = toInt64(std::clamp(perSec * aheadSec, 0.0, double(prefetchCapBytes())));
    // A start past the end, as an estimate at position 1 can give, is pulled back to the last byte
    // so the range stays inside the file.
    int64_t s = std::clamp<int64_t>(start, 0, len - 1);
    downloads_.enqueueRange(s, std::min(s + bytes, len - 1), kNeededForPlaybackPriority);
}

// A lightweight pump keeps the queue and covers 2 s of index time; a full pump resets the queue
// and covers 4 s. The repeat check runs before the initialized check, so a duplicate returns true
// even during warm-up.
bool ProxySession::pumpPlaybackAt(const PlaybackWindow& window, bool lightweight) {
    const double position01 = window.position01, aheadSec = window.aheadSec, durationSec = window.durationSec;
    const auto now = dispatch::Clock::now();
    if (anchor_.isRepeatedPump(position01, now)) return true;
    if (!initialized_) return false;
    if (containerForType(detectedContentType_.value_or("")).waitsForIndex && !currentMp4Parser())
        waitForMp4Index(kIndexWait);
    const int64_t len = contentLength_;
    // Written as !(durationSec > 0.1) so that a NaN duration is rejected as well.
    if (len <= 0 || !(durationSec > 0.1) || !std::isfinite(durationSec) || !std::isfinite(position01) ||
        !std::isfinite(aheadSec))
        return false;

    int64_t start, end;
    if (auto parser = currentMp4Parser()) {
        double t = position01 * durationSec;
        start = byteOffsetForTime(*parser, t, durationSec);
        end = byteOffsetForTime(*parser, t + (lightweight ? 2 : 4), durationSec);
        QUILM_LOG(Proxy, Debug,
                  "VideoStreamProxy pumpPlaybackAt (Parser): pos=" + plainDecimal(position01) + " time=" + plainDecimal(t) +
                      " -> startByte=" + std::to_string(start) + " endByte=" + std::to_string(end));
    } else {
        std::optional<std::string> type = detectedContentType_ ? detectedContentType_ : detectContentType();
        start = estimateByteForPosition(len, type, position01);
        double rate = std::clamp(double(len) / effectiveDurationSec(durationSec), kPumpRateMin, kPumpRateMax);
        int64_t buffer = toInt64(std::min(std::max(rate * aheadSec, lightweight ? kLightPumpMinBytes : kFullPumpMinBytes),
                                          double(prefetchCapBytes())));
        end = std::min(start + buffer, len - 1);
        QUILM_LOG(Proxy, Debug,
                  "VideoStreamProxy pumpPlaybackAt (Linear): pos=" + plainDecimal(position01) +
                      " aheadSec=" + plainDecimal(aheadSec) + " -> startByte=" + std::to_string(start) +
                      " endByte=" + std::to_string(end) + " bufferBytes=" + std::to_string(buffer));
    }
    // Recorded before the fast seek, so a duplicate pump that arrives during its wait of up to 10
    // s returns at once.
    anchor_.recordPump(position01, now);
    clampWindow(len, start, end);
    return performFastSeek(start, end, lightweight ? QueueReset::Keep : QueueReset::Reset, std::chrono::seconds(10));
}

// Works like a full pump but takes the caller's time-out and skips the repeat check. Its linear
// buffer uses the unclamped rate, length over duration. An empty time-out makes it return false.
bool ProxySession::prepareSeek(const PlaybackWindow& window, SeekTimeout timeout) {
    const double position01 = window.position01, aheadSec = window.aheadSec, durationSec = window.durationSec;
    if (!initialized_) return false;
    if (containerForType(detectedContentType_.value_or("")).waitsForIndex && !currentMp4Parser())
        waitForMp4Index(kIndexWait);
    const int64_t len = contentLength_;
    if (len <= 0 || !(durationSec > 0.1) || !std::isfinite(durationSec) || !std::isfinite(position01) ||
        !std::isfinite(aheadSec) || !timeout)
        return false;
    int64_t start, end;
    if (auto parser = currentMp4Parser()) {
        start = byteOffsetForTime(*parser, position01 * durationSec, durationSec);
        end = byteOffsetForTime(*parser, position01 * durationSec + 4, durationSec);
    } else {
        std::optional<std::string> type = detectedContentType_ ? detectedContentType_ : detectContentType();
        start = estimateByteForPosition(len, type, position01);
        int64_t buffer = toInt64(
            std::min(std::max(double(len) / effectiveDurationSec(durationSec) * aheadSec, kFullPumpMinBytes),
                     double(prefetchCapBytes())));
        end = std::min(start + buffer, len - 1);
    }
    // Index offsets for t + 4 can run past the file or stay before start; clamping keeps both ends
    // inside the file before the fast seek.
    clampWindow(len, start, end);
    return performFastSeek(start, end, QueueReset::Reset, *timeout);
}

}  // namespace quilm::stream_proxy
