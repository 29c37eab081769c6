#include "player/progress_reporter.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace quilm::player {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

}  // namespace

void ProgressReporter::forgetLastReport() {
    lastPosition_ = kNaN;
    lastDuration_ = kNaN;
    lastBufferedDuration_ = kNaN;
}

void ProgressReporter::stop() {
    // A start queued in this same turn must not create its timer afterwards.
    ++generation_;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    forgetLastReport();
}

uint64_t ProgressReporter::restart() {
    stop();
    return generation_;
}

void ProgressReporter::schedule(uint64_t generation, std::function<void()> tick) {
    if (generation != generation_) return;
    if (timer_) timer_->cancel();
    timer_ = dispatch::Timer::scheduled(kProgressInterval, dispatch::mainQueue(), std::move(tick));
}

void ProgressReporter::reportIfChanged(mpv_handle* h) {
    if (!h) return;
    double p = 0, d = 0, b = 0;
    // Without a position or a duration (between files, after a stop) there is nothing to report;
    // zeros would tell the JavaScript that playback jumped to the start.
    if (!reader_.readDouble(h, "time-pos", p) || !reader_.readDouble(h, "duration", d)) return;
    reader_.readDouble(h, "demuxer-cache-duration", b);
    if (!std::isfinite(p) || !std::isfinite(d)) return;
    if (!std::isfinite(b)) b = 0;
    bool send = std::isnan(lastPosition_) || std::isnan(lastDuration_) || std::isnan(lastBufferedDuration_) ||
                std::fabs(p - lastPosition_) >= 0.25 || d != lastDuration_ || std::fabs(b - lastBufferedDuration_) >= 0.25;
    if (!send) return;
    lastPosition_ = p;
    lastDuration_ = d;
    lastBufferedDuration_ = b;
    double c = reader_.readDemuxerCacheBytes(h);
    if (!(c >= 0)) c = 0;
    onProgress_(host::Object{{"position", p}, {"duration", d}, {"bufferedDuration", b}, {"demuxerCacheBytes", c}});
}

}  // namespace quilm::player
