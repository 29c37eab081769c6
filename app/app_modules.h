// The application's native modules, listed in one place.
#pragma once

namespace quilm::app {

// Makes every native module of the application known to the host: the modules the host creates
// by class name (VideoStreamProxy, DLNAModule, DLNAEventEmitter, AirPlayModule,
// AirPlayRoutePickerViewManager) and the definition-framework modules in their build-time order
// (ExpoMpv). Call before the host starts a runtime; later calls do nothing.
void registerAppModules();

}  // namespace quilm::app
