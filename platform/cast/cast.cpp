/*
 * Keeps the cast options installed at launch in one mutex-guarded global: the setter replaces
 * them, and sharedOptions returns a copy that stays empty until then.
 */
#include "platform/cast/cast.h"

#include <mutex>
#include "platform/foundation/thread_annotations.h"

namespace quilm::cast {

namespace {
foundation::Mutex gMutex;
std::optional<CastOptions> gOptions GUARDED_BY(gMutex);
}  // namespace

void CastContext::setSharedInstanceWithOptions(const CastOptions& options) {
    foundation::MutexLock g(gMutex);
    gOptions = options;
}

std::optional<CastOptions> CastContext::sharedOptions() {
    foundation::MutexLock g(gMutex);
    return gOptions;
}

}  // namespace quilm::cast
