// How long an HLS session waits for its segments: the defaults are what a player meets in use;
// tests and benchmarks may shorten them.
#pragma once

#include <chrono>

namespace quilm::stream_proxy {

struct HlsSessionTimings {
    using Duration = std::chrono::milliseconds;

    // A start at the beginning waits this long for the head (never longer than maxHeadWait).
    Duration headWait{2500};
    Duration maxHeadWait{std::chrono::seconds(4)};
    // A start later in the video waits for the window there: startWait when it starts near the
    // beginning, laterStartWait beyond.
    Duration startWait{std::chrono::seconds(10)};
    Duration laterStartWait{std::chrono::seconds(15)};
    // How long a pump at the playback position waits for its window.
    Duration pumpWait{std::chrono::seconds(10)};
    // A wait for a window lasts at least and at most these (a seek's time-out not a number: the
    // least).
    Duration shortestWindowWait{std::chrono::seconds(1)};
    Duration longestWindowWait{std::chrono::seconds(600)};
};

}  // namespace quilm::stream_proxy
