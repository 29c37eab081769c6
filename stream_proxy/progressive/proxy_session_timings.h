// Waits, polls and back-offs of one progressive session. The defaults are the application's;
// the session is given its own at construction (tests give shorter ones).
#pragma once

#include <chrono>

namespace quilm::stream_proxy {

struct ProxySessionTimings {
    using Duration = std::chrono::milliseconds;

    Duration chunkRequestTimeout{std::chrono::seconds(120)};  // one chunk request upstream
    // A bound on each probe request (the URL session ends it sooner).
    Duration probeRequestTimeout{std::chrono::seconds(120)};
    Duration failedChunkPause{500};  // worker pause after a failed download
    // A chunk whose download failed is not tried again before a pause that doubles with each
    // failure in a row, from the first to the last value.
    Duration failedChunkBackoffFirst{500};
    Duration failedChunkBackoffMax{std::chrono::seconds(8)};
    Duration upstreamSlotPoll{40};       // a fresh look at the slots while a worker waits for one
    Duration throttledBackoffStep{250};  // this × attempt for 429/503 and transport errors
    Duration otherRetryBackoff{200};
    Duration requeueInterval{250};                     // a waiting reader queues its chunk again this often
    Duration blockDeadline{std::chrono::seconds(90)};  // chunks of one body block must be ready by then
    Duration emptyReadPause{50};
    // A client that takes in nothing for this long is dropped; zero keeps the server's setting.
    Duration replySendTimeout{0};
};

}  // namespace quilm::stream_proxy
