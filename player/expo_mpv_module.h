// The ExpoMpv module: one player view with nine events, seven props and twenty-two view
// functions, all forwarding to ExpoMpvView. It stands in the application's build-time list of
// definition modules (app/app_modules.cpp).
#pragma once

#include "platform/host/host.h"

namespace quilm::player {

class ExpoMpvModule {
public:
    // The module name "ExpoMpv" with its view definition.
    static host::ModuleDefinition definition();
};

}  // namespace quilm::player
