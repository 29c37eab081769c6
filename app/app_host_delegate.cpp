#include "app/app_host_delegate.h"

#include "platform/foundation/foundation.h"

namespace quilm::app {

std::optional<std::string> AppHostDelegate::bundleURLForRuntime(const host::Runtime& runtime) const {
    if (auto own = runtime.ownBundleURL()) return own;
    return bundleURL();
}

std::optional<std::string> AppHostDelegate::bundleURL() const { return foundation::urlForResource("main", "jsbundle"); }

}  // namespace quilm::app
