// The host delegate of the application: points the host at the JavaScript bundle.
#pragma once

#include <optional>
#include <string>

#include "platform/host/host.h"

namespace quilm::app {

class AppHostDelegate : public host::HostFactoryDelegate {
public:
    // The runtime instance's own bundle when it carries one, else the embedded bundle.
    std::optional<std::string> bundlePathForRuntime(const host::Runtime& runtime) const override;
    // The embedded bundle: the resource "main" with the extension "jsbundle", or none when the
    // application's resources do not hold it. No development-server location is offered.
    std::optional<std::string> bundlePath() const override;
};

}  // namespace quilm::app
