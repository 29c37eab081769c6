// A host promise whose outcome a test can wait for (running the main queue meanwhile, since the
// casting modules settle some promises there).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/host/host.h"

namespace quilm::casting_test {

class PromiseProbe {
public:
    PromiseProbe() : state_(std::make_shared<State>()) {}

    host::Promise promise() const {
        auto s = state_;
        return host::Promise(
            [s](host::Value v) {
                std::lock_guard<std::mutex> l(s->mutex);
                ++s->settlements;
                s->value = std::move(v);
            },
            [s](std::string code, std::string message, std::optional<foundation::Error> error) {
                std::lock_guard<std::mutex> l(s->mutex);
                ++s->settlements;
                s->code = std::move(code);
                s->message = std::move(message);
                s->hadError = error.has_value();
            });
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return dispatch::runMainLoopUntil([this] { return settled(); }, timeout);
    }
    bool settled() const {
        std::lock_guard<std::mutex> l(state_->mutex);
        return state_->settlements > 0;
    }
    std::optional<host::Value> value() const {
        std::lock_guard<std::mutex> l(state_->mutex);
        return state_->value;
    }
    std::string code() const {
        std::lock_guard<std::mutex> l(state_->mutex);
        return state_->code;
    }
    std::string message() const {
        std::lock_guard<std::mutex> l(state_->mutex);
        return state_->message;
    }
    bool rejectedWithError() const {
        std::lock_guard<std::mutex> l(state_->mutex);
        return state_->hadError;
    }

private:
    struct State {
        std::mutex mutex;
        int settlements = 0;
        std::optional<host::Value> value;
        std::string code, message;
        bool hadError = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quilm::casting_test
