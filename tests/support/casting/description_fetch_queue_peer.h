// What tests read inside the queue of description fetches: how many run and how many wait.
// Header-only, for the tests that link the casting library.
#pragma once

#include <cstddef>

#include "casting/description_fetch_queue.h"

namespace quilm::casting {

class DescriptionFetchQueuePeer {
public:
    static size_t runningCount(const DescriptionFetchQueue& queue) { return queue.running_.size(); }
    static size_t waitingCount(const DescriptionFetchQueue& queue) { return queue.waiting_.size(); }
};

}  // namespace quilm::casting
