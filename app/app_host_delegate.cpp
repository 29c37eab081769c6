/*
 * Picks the JavaScript bundle for a host runtime: the runtime's own path first, else the embedded
 * main.jsbundle resource, else none.
 */
#include "app/app_host_delegate.h"

#include "platform/foundation/foundation.h"

namespace quilm::app {

std::optional<std::string> AppHostDelegate::bundlePathForRuntime(const host::Runtime& runtime) const {
    if (auto own = runtime.ownBundlePath()) return own;
    return bundlePath();
}

std::optional<std::string> AppHostDelegate::bundlePath() const { return foundation::pathForResource("main", "jsbundle"); }

}  // namespace quilm::app
