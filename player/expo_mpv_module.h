// The ExpoMpv module: one player view with nine events, seven props and twenty-two view
// functions, all forwarding to ExpoMpvView. It stands in the application's build-time list of
// definition modules (registered when the program loads).
#pragma once

#include "platform/host/host.h"

namespace quilm::player {

class ExpoMpvModule {
public:
    // The module name "ExpoMpv" with its view definition.
    static host::ModuleDefinition definition();
};

}  // namespace quilm::player
