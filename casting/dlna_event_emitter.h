// The emitter through which the DLNA module tells the JavaScript about devices it found.
#pragma once

#include <string>
#include <vector>

#include "platform/host/host.h"

namespace quilm::casting {

inline constexpr const char* kDLNADeviceFoundEvent = "DLNADeviceFound";

class DLNAEventEmitter : public host::EventEmitter {
public:
    std::string moduleName() const override { return "DLNAEventEmitter"; }
    std::vector<std::string> supportedEvents() const override { return {kDLNADeviceFoundEvent}; }
    bool requiresMainQueueSetup() const override { return true; }
};

}  // namespace quilm::casting
