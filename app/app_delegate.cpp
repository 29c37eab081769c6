#include "app/app_delegate.h"

#include "platform/cast/cast.h"

namespace quilm::app {

AppDelegate::AppDelegate(std::optional<std::string> runtimeBundlePath) : runtimeBundlePath_(std::move(runtimeBundlePath)) {}

bool AppDelegate::didFinishLaunchingWithOptions(const std::optional<host::Value>& launchOptions) {
    // 1. Portrait only.
    ui::Orientation::lockTo(ui::kOrientationMaskPortrait);

    // 2. The cast sender, discovering receivers only once the cast button has been tapped.
    cast::DiscoveryCriteria criteria{kCastReceiverApplicationId};
    cast::CastOptions castOptions(criteria);
    castOptions.startDiscoveryAfterFirstTapOnCastButton = true;
    cast::CastContext::setSharedInstanceWithOptions(castOptions);

    // 3.-5. Host delegate, factory, and the provider of the build-time module lists.
    auto delegate = std::make_shared<AppHostDelegate>();
    auto factory = std::make_shared<host::HostFactory>(delegate);
    delegate->dependencyProvider = std::make_shared<host::AppDependencyProvider>();

    // 6.-7.
    appHostDelegate = delegate;
    appHostFactory = factory;
    this->factory = factory;

    // 8.
    window = std::make_shared<ui::Window>(ui::Screen::main().bounds);

    // 9.
    appHostFactory->startHost(kRootComponentName, window, launchOptions, runtimeBundlePath_);

    // 10.
    return host::AppDelegateBase::didFinishLaunchingWithOptions(launchOptions);
}

unsigned AppDelegate::supportedInterfaceOrientationsForWindow(const ui::Window* /*window*/) const {
    return ui::Orientation::currentMask();
}

}  // namespace quilm::app
