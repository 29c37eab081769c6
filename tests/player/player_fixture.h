// Mounting the ExpoMpv view on real libmpv through its module definition, as the host does, and
// recording the events it sends; shared by the player's end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/host/host.h"
#include "platform/ui/ui.h"
#include "player/expo_mpv_module.h"
#include "player/expo_mpv_view.h"
#include "tests/support/player/expo_mpv_view_peer.h"

namespace quilm::player::e2e {

// Builds the object form of a frame that mount and setFrame take.
inline host::Object frameOf(double x, double y, double w, double h) {
    return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// One mounted player view and every event it sent, in order.
class MountedPlayer {
public:
    // Copies the module's view definition into its own shared_ptr for the mount; each event is
    // appended under mutex_, the same lock bodies and names read through.
    MountedPlayer(ui::View* parent, host::Object frame, host::Object props = {}) {
        definition_ = std::make_shared<host::ViewDefinition>(*ExpoMpvModule::definition().view);
        host_ = host::ViewHost::mount(definition_, parent, std::move(frame), props,
                                      [this](const std::string& name, const host::Value& body) {
                                          foundation::MutexLock lock(mutex_);
                                          events_.emplace_back(name, body);
                                      });
    }
    // Unmounting here releases the view before the recorded events go.
    ~MountedPlayer() {
        if (host_) host_->unmount();
    }

    // The cast holds because the mounted definition is the ExpoMpv view's.
    ExpoMpvView& view() { return static_cast<ExpoMpvView&>(host_->view()); }
    host::ViewHost& viewHost() { return *host_; }

    // Runs the main loop until pred returns true or the timeout passes, and returns whether pred
    // became true.
    static bool runUntil(const std::function<bool()>& pred, dispatch::Duration timeout) {
        return dispatch::runMainLoopUntil(pred, timeout);
    }
    // The predicate is never true, so this always runs the main loop for the whole duration.
    static void settle(dispatch::Duration duration) {
        runUntil([] { return false; }, duration);
    }

    // The result lives in a shared_ptr, so a promise settled after the 10-second wait still writes
    // to valid memory; a rejection or a timeout records a failure and returns an empty Value.
    host::Value call(const std::string& name, host::Array args = {}) {
        auto result = std::make_shared<std::optional<host::Value>>();
        host::Promise promise(
            [result](host::Value v) { *result = std::move(v); },
            [](std::string code, std::string, std::optional<foundation::Error>) { ADD_FAILURE() << "rejected: " << code; });
        host_->call(name, args, promise);
        EXPECT_TRUE(runUntil([&] { return result->has_value(); }, std::chrono::seconds(10))) << name;
        return result->value_or(host::Value());
    }
    void setProps(host::Object props) { host_->setProps(props); }

    std::vector<host::Value> bodies(const std::string& name) const {
        foundation::MutexLock lock(mutex_);
        std::vector<host::Value> out;
        for (auto& [n, b] : events_)
            if (n == name) out.push_back(b);
        return out;
    }
    // Counts through bodies(), so it copies the matching events under the lock.
    size_t count(const std::string& name) const { return bodies(name).size(); }
    std::vector<std::string> names() const {
        foundation::MutexLock lock(mutex_);
        std::vector<std::string> out;
        for (auto& [n, b] : events_) out.push_back(n);
        return out;
    }
    // Runs the main loop until the event has been sent at least n times.
    bool waitFor(const std::string& name, dispatch::Duration timeout = std::chrono::seconds(20), size_t n = 1) {
        return runUntil([&] { return count(name) >= n; }, timeout);
    }
    void clearEvents() {
        foundation::MutexLock lock(mutex_);
        events_.clear();
    }

private:
    std::shared_ptr<host::ViewDefinition> definition_;
    std::shared_ptr<host::ViewHost> host_;
    mutable foundation::Mutex mutex_;
    // Every event in the order it was sent, appended by the mount's callback and read or cleared
    // only under mutex_.
    std::vector<std::pair<std::string, host::Value>> events_ GUARDED_BY(mutex_);
};

}  // namespace quilm::player::e2e
