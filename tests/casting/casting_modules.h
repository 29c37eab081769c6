// The casting modules registered with the host as the application registers them (by class
// name), for tests that run the JavaScript in a host runtime of their own rather than in quilm.
#pragma once

#include <memory>

#include "casting/airplay_module.h"
#include "casting/dlna_event_emitter.h"
#include "casting/dlna_module.h"
#include "platform/host/host.h"

namespace quilm::casting_test {

// The DLNA module the host makes is built with these options.
inline void registerCastingModules(casting::DLNAModule::Options dlnaOptions = {}) {
    host::registerModuleClass("DLNAModule", [dlnaOptions] { return std::make_shared<casting::DLNAModule>(dlnaOptions); });
    host::registerModuleClass("DLNAEventEmitter", [] { return std::make_shared<casting::DLNAEventEmitter>(); });
    host::registerModuleClass("AirPlayModule", [] { return std::make_shared<casting::AirPlayModule>(); });
    host::registerModuleClass("AirPlayRoutePickerViewManager",
                              [] { return std::make_shared<casting::AirPlayRoutePickerViewManager>(); });
}

}  // namespace quilm::casting_test
