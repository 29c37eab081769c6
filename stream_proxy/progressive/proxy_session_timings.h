// Waits, polls and back-offs of one progressive session. The defaults are the application's;
// the session is given its own at construction (tests give shorter ones).
#pragma once

#include <chrono>

namespace quilm::stream_proxy {

struct ProxySessionTimings {
    using Duration = std::chrono::milliseconds;

    Duration chunkRequestTimeout{std::chrono::seconds(120)};  // one chunk request upstream
    // A chunk request that receives nothing for this long has failed: the upstream did not answer.
    Duration chunkStallTimeout{std::chrono::seconds(15)};
    // A bound on each probe request. The HEAD request has the shorter bound of its own: an
    // upstream that answers neither request within both did not answer, while one that answers
    // only the ranged GET still works.
    Duration probeRequestTimeout{std::chrono::seconds(10)};
    Duration probeHeadTimeout{std::chrono::seconds(5)};
    // A reader (a client's reply, the warm-up, a seek) waiting for bytes of a source whose chunk
    // attempts have all failed for this long, none working since, is given the failure instead
    // of more waiting. The source is still retried: it may come back.
    Duration failingSourceGiveUp{std::chrono::seconds(15)};
    Duration failedChunkPause{500};  // worker pause after a failed download
    // A chunk whose download failed is not tried again before a pause that doubles with each
    // failure in a row, from the first to the last value.
    Duration failedChunkBackoffFirst{500};
    Duration failedChunkBackoffMax{std::chrono::seconds(8)};
    Duration upstreamSlotPoll{40};  // a fresh look at the slots while a worker waits for one
    // One chunk download makes up to throttledAttempts attempts after 429/503 replies and
    // transport errors, pausing this × the attempt's number before each next one, and up to
    // otherAttempts after other failures, pausing otherRetryBackoff.
    Duration throttledBackoffStep{250};
    int throttledAttempts = 5;
    Duration otherRetryBackoff{200};
    int otherAttempts = 2;
    Duration requeueInterval{250};                     // a waiting reader queues its chunk again this often
    Duration blockDeadline{std::chrono::seconds(90)};  // chunks of one body block must be ready by then
    Duration emptyReadPause{50};
    // A client that takes in nothing for this long is dropped; zero keeps the server's setting.
    Duration replySendTimeout{0};
};

}  // namespace quilm::stream_proxy
