/*
 * Counts the body sizes of upstream fetches in a speed meter and reads back the running total and
 * speed for a session snapshot. Every access to the meter takes the one lock, so the total and the
 * speed in a figures reading come from the same moment.
 */
#include "stream_proxy/hls_session/hls_transfer_stats.h"

#include <chrono>

#include "platform/dispatch/dispatch.h"

namespace quilm::stream_proxy {

void HlsTransferStats::record(int64_t bytes) { record(bytes, dispatch::Clock::now()); }

void HlsTransferStats::record(int64_t bytes, dispatch::Clock::time_point now) {
    // Zero or negative counts never reach the meter.
    if (bytes < 1) return;
    // Sampled in whole milliseconds of the clock.
    const dispatch::Clock::time_point atMillisecond = std::chrono::floor<std::chrono::milliseconds>(now);
    foundation::MutexLock lock(lock_);
    speed_.add(bytes, atMillisecond);
}

HlsTransferStats::Figures HlsTransferStats::figures() const {
    foundation::MutexLock lock(lock_);
    return {speed_.totalBytes(), speed_.bytesPerSec()};
}

void HlsTransferStats::copyTo(HlsSessionSnapshot& s) const {
    auto f = figures();
    s.downloadedBytesTotal = f.downloadedBytesTotal;
    s.downloadSpeedBytesPerSec = f.downloadSpeedBytesPerSec;
}

}  // namespace quilm::stream_proxy
