#include "platform/cast/cast.h"

#include <mutex>

namespace quilm::cast {

namespace {
std::mutex gMutex;
std::optional<CastOptions> gOptions;
}  // namespace

void CastContext::setSharedInstanceWithOptions(const CastOptions& options) {
    std::lock_guard g(gMutex);
    gOptions = options;
}

std::optional<CastOptions> CastContext::sharedOptions() {
    std::lock_guard g(gMutex);
    return gOptions;
}

}  // namespace quilm::cast
