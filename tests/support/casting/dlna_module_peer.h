// What tests read inside the DLNA module: the SSDP sockets a search holds and the description
// fetches under way. Header-only, for the
// tests that link the casting library.
#pragma once

#include <cstdint>

#include "casting/dlna_module.h"
#include "platform/foundation/thread_annotations.h"
#include "tests/support/casting/description_fetch_queue_peer.h"

namespace quilm::casting {

class DLNAModulePeer {
public:
    // The local port the latest search socket reads replies on (0 when there is none).
    static uint16_t searchSocketPort(const DLNAModule& module) {
        foundation::MutexLock lock(module.mutex_);
        return module.searchSocket_ ? module.searchSocket_->localPort() : 0;
    }
    // Whether a listener on the SSDP port is held.
    static bool hasListener(const DLNAModule& module) {
        foundation::MutexLock lock(module.mutex_);
        return module.ssdpListener_ != nullptr;
    }
    // Description fetches running or waiting for their turn.
    static size_t descriptionFetchesUnderWay(const DLNAModule& module) {
        foundation::MutexLock lock(module.mutex_);
        return DescriptionFetchQueuePeer::runningCount(module.fetches_) +
               DescriptionFetchQueuePeer::waitingCount(module.fetches_);
    }
};

}  // namespace quilm::casting
