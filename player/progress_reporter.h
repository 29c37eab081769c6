// The view's progress events: a timer on the main queue every half second while playing, and an
// onProgress event only when the position or the buffered duration moved by a quarter second or
// more, or the duration changed, since the last one.
//
// Threads: the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/host/host.h"
#include "player/mpv_reader.h"

namespace quilm::player {

class ProgressReporter {
public:
    ProgressReporter(const MpvReader& reader, host::EventDispatcher& onProgress)
        : reader_(reader), onProgress_(onProgress) {}

    // Stops the timer and forgets the last reported values. A start queued before is void.
    void stop();
    // Stops the timer and gives the generation that a start queued now schedules.
    uint64_t restart();
    // Whether nothing stopped the timer since the generation was given.
    bool isCurrent(uint64_t generation) const { return generation == generation_; }
    // Schedules the timer of the generation unless it is no longer current; tick runs on the main
    // queue at every firing.
    void schedule(uint64_t generation, std::function<void()> tick);
    bool hasTimer() const { return timer_ != nullptr; }
    // Sends onProgress when the values changed enough since the last one.
    void reportIfChanged(mpv_handle* handle);

private:
    void forgetLastReport();

    const MpvReader& reader_;
    host::EventDispatcher& onProgress_;
    std::shared_ptr<dispatch::Timer> timer_;
    uint64_t generation_ = 0;
    // NaN: nothing reported since the last stop.
    double lastPosition_ = std::numeric_limits<double>::quiet_NaN();
    double lastDuration_ = std::numeric_limits<double>::quiet_NaN();
    double lastBufferedDuration_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace quilm::player
