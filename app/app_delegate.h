// The application delegate: the launch sequence of the application.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app_host_delegate.h"
#include "platform/host/host.h"
#include "platform/ui/ui.h"

namespace quilm::app {

// The root component the host starts.
inline constexpr const char* kRootComponentName = "quilm";
// The cast sender's receiver: the published default media receiver.
inline constexpr const char* kCastReceiverApplicationId = "CC1AD845";

class AppDelegate : public host::AppDelegateBase {
public:
    // runtimeBundlePath: the bundle the host's runtime instance carries (given with --bundle);
    // none runs the embedded bundle.
    explicit AppDelegate(std::optional<std::string> runtimeBundlePath = std::nullopt);

    // Locks portrait, configures the cast sender, creates the host delegate and factory, opens a
    // window the size of the main screen, starts the root component in it and answers what the
    // base answers. Main thread.
    bool didFinishLaunchingWithOptions(const std::optional<host::Value>& launchOptions) override;

    // The orientation-lock package's current mask, for any window.
    unsigned supportedInterfaceOrientationsForWindow(const ui::Window* window) const;

    // Empty until launch, then held for the life of the process.
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<AppHostDelegate> appHostDelegate;
    std::shared_ptr<host::HostFactory> appHostFactory;

private:
    std::optional<std::string> runtimeBundlePath_;
};

}  // namespace quilm::app
