#include "stream_proxy/hls_session/hls_transfer_stats.h"

#include <chrono>

#include "platform/dispatch/dispatch.h"

namespace quilm::stream_proxy {

void HlsTransferStats::record(int64_t bytes) { record(bytes, dispatch::Clock::now()); }

void HlsTransferStats::record(int64_t bytes, dispatch::Clock::time_point now) {
    if (bytes < 1) return;
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    foundation::MutexLock lock(lock_);
    speed_.add(bytes, static_cast<double>(nowMs));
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
