// A download speed: the bytes counted so far and a smoothed rate, sampled at most once per window.
//
// Thread safety: none of its own; its owner guards it with the lock of the figures it belongs to.
#pragma once

#include <chrono>
#include <cstdint>

namespace quilm::stream_proxy {

class SpeedMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit SpeedMeter(Clock::duration window) : window_(window) {}

    // Counts bytes at a clock reading. The first reading only starts the sampling; after that,
    // once a window has passed, the bytes since the last sample update the rate. True when the
    // rate was updated.
    bool add(int64_t bytes, Clock::time_point now) {
        totalBytes_ += bytes;
        if (!sampled_) {
            sampled_ = true;
            sampleBytes_ = totalBytes_;
            sampleAt_ = now;
            return false;
        }
        const auto elapsed = now - sampleAt_;
        if (elapsed < window_) return false;
        int64_t delta = totalBytes_ - sampleBytes_;
        bool updated = false;
        if (delta > 0) {
            double rate = static_cast<double>(delta) / std::chrono::duration<double>(elapsed).count();
            bytesPerSec_ = bytesPerSec_ <= 0 ? rate : 0.35 * rate + 0.65 * bytesPerSec_;
            updated = true;
        }
        sampleBytes_ = totalBytes_;
        sampleAt_ = now;
        return updated;
    }

    int64_t totalBytes() const { return totalBytes_; }
    double bytesPerSec() const { return bytesPerSec_; }
    // Sets both figures, leaving the sampling as it is.
    void set(int64_t totalBytes, double bytesPerSec) {
        totalBytes_ = totalBytes;
        bytesPerSec_ = bytesPerSec;
    }

private:
    Clock::duration window_;
    int64_t totalBytes_ = 0;
    double bytesPerSec_ = 0;
    bool sampled_ = false;
    Clock::time_point sampleAt_{};
    int64_t sampleBytes_ = 0;
};

}  // namespace quilm::stream_proxy
