// The redirect check of the source being loaded (player/source_origin.h): at most one at a time,
// dropped by a newer source, a stop or the teardown. A stop on the main thread and the load that
// ends a check on the event queue are exclusive, so a dropped check never loads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/thread_annotations.h"
#include "platform/http/http.h"
#include "player/source_origin.h"

namespace quilm::player {

class SourceOriginCheck {
public:
    // Called on the session's thread with the check's generation and outcome; failure names why
    // the check reached no reply ("error N", "no reply"), empty when it did.
    using Done = std::function<void(uint64_t generation, CheckedSource checked, std::string failure)>;

    // Starts the check of a source; one still running was dropped before.
    void start(http::URLSession& session, http::URLRequest request, const std::string& source, Done done);
    // Drops the check still running, if any; true when there was one.
    bool drop();
    // Runs load while no drop can come between, and only when the generation is still the
    // current one (no newer source, stop or teardown came first).
    void finish(uint64_t generation, const std::function<void()>& load);

private:
    foundation::Mutex mutex_;
    uint64_t generation_ GUARDED_BY(mutex_) = 0;
    std::shared_ptr<http::URLSessionDataTask> task_ GUARDED_BY(mutex_);
};

}  // namespace quilm::player
