/*
 * Runs one redirect check at a time, each tagged with a generation that is counted under a mutex.
 * start and drop both bump the generation; start launches a new task and drop cancels the current
 * one. finish runs the load under the same lock, and only when its generation is still the latest,
 * so a drop cannot interleave with the load.
 */
#include "player/source_origin_check.h"

namespace quilm::player {

void SourceOriginCheck::start(http::URLSession& session, http::URLRequest request, const std::string& source, Done done) {
    foundation::MutexLock lock(mutex_);
    const uint64_t generation = ++generation_;
    task_ = session.dataTask(std::move(request), [generation, source, done = std::move(done)](
                                                     std::string, std::optional<http::HTTPURLResponse> response,
                                                     std::optional<foundation::Error> error) {
        CheckedSource checked = checkedSource(source, response, error);
        // Failure is empty when a reply was reached; otherwise it is "error N" with the error's
        // code, or "no reply" when there was no error.
        std::string failure = checked.reached ? std::string() : error ? "error " + std::to_string(error->code) : "no reply";
        done(generation, std::move(checked), std::move(failure));
    });
    task_->resume();
}

bool SourceOriginCheck::drop() {
    foundation::MutexLock lock(mutex_);
    ++generation_;
    if (!task_) return false;
    task_->cancel();
    task_.reset();
    return true;
}

void SourceOriginCheck::finish(uint64_t generation, const std::function<void()>& load) {
    foundation::MutexLock lock(mutex_);
    // A later start or a drop has bumped the generation, so a stale check neither clears the newer
    // task nor loads.
    if (generation != generation_) return;
    task_.reset();
    load();
}

}  // namespace quilm::player
