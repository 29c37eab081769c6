// An HLS session's transfer statistics: the bytes its upstream fetches brought and their speed.
//
// Thread safety: every method may be called from any thread; the figures are guarded by one lock,
// taken alone.
#pragma once

#include <cstdint>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/thread_annotations.h"
#include "stream_proxy/hls_session/hls_session_snapshot.h"
#include "stream_proxy/http/speed_meter.h"

namespace quilm::stream_proxy {

class HlsTransferStats {
public:
    struct Figures {
        int64_t downloadedBytesTotal = 0;
        double downloadSpeedBytesPerSec = 0;
    };

    // Counts a fetched body now.
    void record(int64_t bytes);
    // The same with an explicit clock reading.
    void record(int64_t bytes, dispatch::Clock::time_point now);
    Figures figures() const;
    void copyTo(HlsSessionSnapshot& snapshot) const;

private:
    mutable foundation::Mutex lock_;
    // Readings in whole milliseconds of the clock, sampled at most every 200 ms.
    SpeedMeter speed_ GUARDED_BY(lock_){std::chrono::milliseconds(200)};
};

}  // namespace quilm::stream_proxy
