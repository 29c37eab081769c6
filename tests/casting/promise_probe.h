// A host promise whose outcome a test can wait for (running the main queue meanwhile, since the
// casting modules settle some promises there).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/host/host.h"

namespace quilm::casting_test {

// Hands out host promises that write into one shared State and lets a test read, or wait for, how
// they were settled.
class PromiseProbe {
public:
    // State lives behind a shared_ptr so that promises already handed out keep it alive even after
    // the probe is gone.
    PromiseProbe() : state_(std::make_shared<State>()) {}

    // Each call returns a new promise bound to the same State, so settling any of them counts. A
    // later settlement overwrites only the fields it sets: a resolve after a reject keeps the
    // earlier code and message.
    host::Promise promise() const {
        auto s = state_;
        return host::Promise(
            [s](host::Value v) {
                foundation::MutexLock l(s->mutex);
                ++s->settlements;
                s->value = std::move(v);
            },
            [s](std::string code, std::string message, std::optional<foundation::Error> error) {
                foundation::MutexLock l(s->mutex);
                ++s->settlements;
                s->code = std::move(code);
                s->message = std::move(message);
                s->hadError = error.has_value();
            });
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        // Runs the main loop so that settlements queued there can happen, and returns whatever
        // runMainLoopUntil reports.
        return dispatch::runMainLoopUntil([this] { return settled(); }, timeout);
    }
    bool settled() const {
        foundation::MutexLock l(state_->mutex);
        // Counts settlements rather than checking value, since a rejection leaves value empty.
        return state_->settlements > 0;
    }
    std::optional<host::Value> value() const {
        foundation::MutexLock l(state_->mutex);
        return state_->value;
    }
    std::string code() const {
        foundation::MutexLock l(state_->mutex);
        return state_->code;
    }
    std::string message() const {
        foundation::MutexLock l(state_->mutex);
        return state_->message;
    }
    // True only when the rejection carried a foundation::Error, not for a code and message alone.
    bool rejectedWithError() const {
        foundation::MutexLock l(state_->mutex);
        return state_->hadError;
    }

private:
    struct State {
        foundation::Mutex mutex;
        int settlements GUARDED_BY(mutex) = 0;
        std::optional<host::Value> value GUARDED_BY(mutex);
        std::string code GUARDED_BY(mutex);
        std::string message GUARDED_BY(mutex);
        bool hadError GUARDED_BY(mutex) = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quilm::casting_test
