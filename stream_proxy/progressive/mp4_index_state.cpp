// The progressive session's MP4 index state.
#include "stream_proxy/progressive/mp4_index_state.h"

#include <chrono>

#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

// Hands out a copy of the pointer taken under the lock, so the caller keeps the parser alive even
// if setParser replaces it.
std::shared_ptr<Mp4Parser> Mp4IndexState::parser() const {
    foundation::MutexLock g(lock_);
    return parser_;
}

bool Mp4IndexState::hasParser() const {
    foundation::MutexLock g(lock_);
    return parser_ != nullptr;
}

void Mp4IndexState::setParser(std::shared_ptr<Mp4Parser> parser) {
    foundation::MutexLock g(lock_);
    parser_ = std::move(parser);
}

// Only the first call signals, so a later build adds no second signal; indexed_ only turns true,
// so a later failed build never clears it.
void Mp4IndexState::finishBuild(bool indexed) {
    foundation::MutexLock g(lock_);
    if (!buildFinished_) {
        buildFinished_ = true;
        signal_.signal();
    }
    if (indexed) indexed_ = true;
}

bool Mp4IndexState::indexed() const {
    foundation::MutexLock g(lock_);
    return indexed_;
}

void Mp4IndexState::waitForIndex(dispatch::Duration timeout) {
    {
        foundation::MutexLock g(lock_);
        // A set parser or a finished build returns at once without touching the semaphore.
        if (parser_ || buildFinished_) return;
    }
    // The single signal is handed on, so every waiter of this build wakes.
    if (signal_.waitFor(timeout)) signal_.signal();
}

void Mp4IndexState::recordLayout(int64_t mdatStart, bool fastStart, int64_t moovEnd) {
    // A negative mdatStart keeps the earlier offset, and moovEnd is kept only for fast start; the
    // probe counts as done either way.
    if (mdatStart >= 0) mdatStartByte_ = mdatStart;
    if (fastStart) moovEndByte_ = moovEnd;
    layoutProbed_ = true;
}

}  // namespace quilm::stream_proxy
