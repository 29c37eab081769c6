/*
 * Offers four promise-based methods to the JavaScript host. Each runs on the main queue through
 * dispatchToMain, and only while the module is still alive. Three of them read the audio session's
 * current route or a route detector and resolve at once. showRoutePicker puts a hidden route
 * picker into the host's window, taps its first button after kTapDelay and removes the picker
 * kRemoveDelay later. isConnected remembers the last route signature, so repeated polls of an
 * unchanged route log nothing.
 */
#include "casting/airplay_module.h"

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"

namespace quilm::casting {

namespace {

// The picker is there only to have its button tapped: hidden, out of sight, at the size of a
// button.
constexpr ui::Rect kHiddenPickerFrame{-1000, -1000, 44, 44};

// The pointer points into `outputs`, so it is only valid while that vector lives. The first
// AirPlay port in route order is chosen.
const av::AudioSessionPortDescription* firstAirPlayOutput(const std::vector<av::AudioSessionPortDescription>& outputs) {
    for (const auto& port : outputs) {
        if (port.portType == av::kAudioSessionPortAirPlay) return &port;
    }
    return nullptr;
}

}  // namespace

std::vector<host::MethodSpec> AirPlayModule::methods() {
    // If the module is not owned by a shared_ptr, lock() yields nothing and the weak pointer stays
    // empty. A call whose module is gone is dropped without settling its promise.
    std::weak_ptr<AirPlayModule> weak = std::static_pointer_cast<AirPlayModule>(weak_from_this().lock());
    // Adapts a member taking only a Promise to the host's (arguments, promise) shape; the
    // arguments are ignored.
    auto bind = [weak](void (AirPlayModule::*method)(host::Promise)) {
        return [weak, method](const host::Array&, host::Promise promise) {
            if (auto self = weak.lock()) ((*self).*method)(std::move(promise));
        };
    };
    return {
        {"isAirPlayAvailable", bind(&AirPlayModule::isAirPlayAvailable)},
        {"isConnected", bind(&AirPlayModule::isConnected)},
        {"getConnectedDeviceInfo", bind(&AirPlayModule::getConnectedDeviceInfo)},
        {"showRoutePicker", bind(&AirPlayModule::showRoutePicker)},
    };
}

void AirPlayModule::dispatchToMain(std::function<void(AirPlayModule&)> work) {
    std::weak_ptr<AirPlayModule> weak = std::static_pointer_cast<AirPlayModule>(weak_from_this().lock());
    // The work is skipped if the module is destroyed before the main queue runs it.
    dispatch::mainQueue()->async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// Joins name|type pairs in route order with commas: outputs A of type X and B of type Y give
// "A|X,B|Y". An empty route gives an empty string, which still counts as a remembered signature.
std::string AirPlayModule::routeSignature(const std::vector<av::AudioSessionPortDescription>& outputs) {
    std::string s;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (i) s += ",";
        s += outputs[i].portName + "|" + outputs[i].portType;
    }
    return s;
}

void AirPlayModule::isAirPlayAvailable(host::Promise promise) {
    dispatchToMain([promise](AirPlayModule&) {
        // A fresh detector is made on each call and asked right after detection is enabled.
        av::RouteDetector detector;
        detector.setRouteDetectionEnabled(true);
        promise.resolve(detector.multipleRoutesDetected());
    });
}

void AirPlayModule::isConnected(host::Promise promise) {
    dispatchToMain([promise](AirPlayModule& self) {
        const auto outputs = av::AudioSession::sharedInstance().currentRoute().outputs;
        const std::string signature = routeSignature(outputs);
        // The JavaScript polls this; an unchanged route is answered without logging it again.
        const bool quiet = self.lastRouteSignature_ && *self.lastRouteSignature_ == signature;
        if (!quiet) self.lastRouteSignature_ = signature;

        // Only the first AirPlay output is reported, and outputs after it are not examined.
        // Non-AirPlay outputs before it are logged at Debug level.
        for (const auto& port : outputs) {
            if (port.portType == av::kAudioSessionPortAirPlay) {
                if (!quiet) {
                    QUILM_LOG(Casting, Info,
                              "[AirPlay] ✅ 检测到 AirPlay 连接: " + port.portName + ", 类型: " + port.portType);
                }
                promise.resolve(host::Object{{"connected", true}, {"deviceName", port.portName}});
                return;
            }
            if (!quiet) QUILM_LOG(Casting, Debug, "[AirPlay] 检测到其他输出: " + port.portName + ", 类型: " + port.portType);
        }
        if (!quiet) {
            QUILM_LOG(Casting, Info,
                      "[AirPlay] ❌ 未检测到 AirPlay 连接。当前路由输出数量: " + std::to_string(outputs.size()));
            for (size_t i = 0; i < outputs.size(); ++i) {
                QUILM_LOG(
                    Casting, Debug,
                    "[AirPlay] 输出 " + std::to_string(i) + ": " + outputs[i].portName + ", 类型: " + outputs[i].portType);
            }
        }
        promise.resolve(host::Object{{"connected", false}, {"deviceName", ""}});
    });
}

void AirPlayModule::getConnectedDeviceInfo(host::Promise promise) {
    dispatchToMain([promise](AirPlayModule&) {
        const auto outputs = av::AudioSession::sharedInstance().currentRoute().outputs;
        if (const auto* port = firstAirPlayOutput(outputs)) {
            // The id is a fixed string and the address is always empty.
            promise.resolve(
                host::Object{{"id", "airplay-device"}, {"name", port->portName}, {"address", ""}, {"isConnected", true}});
        } else {
            promise.resolve(host::Object{{"id", ""}, {"name", ""}, {"address", ""}, {"isConnected", false}});
        }
    });
}

void AirPlayModule::showRoutePicker(host::Promise promise) {
    dispatchToMain([promise](AirPlayModule& self) { self.presentRoutePicker(promise); });
}

std::vector<ConnectedScene> AirPlayModule::connectedScenes() const {
    // A sceneProvider_, when set, replaces the host lookup entirely.
    if (sceneProvider_) return sceneProvider_();
    // The host starts its root component in one window; that window, with the host's root view
    // in it, is the application's one window scene. Without it there is no scene.
    auto runtime = host.lock();
    if (!runtime || !runtime->window()) return {};
    return {ConnectedScene{.isWindowScene = true,
                           .windows = {SceneWindow{.window = runtime->window(), .hasRootViewController = true}}}};
}

void AirPlayModule::presentRoutePicker(host::Promise promise) {
    const auto scenes = connectedScenes();
    // Only the first scene is looked at, as the platform hands out the first of its set.
    if (scenes.empty() || !scenes.front().isWindowScene || scenes.front().windows.empty() ||
        !scenes.front().windows.front().window || !scenes.front().windows.front().hasRootViewController) {
        promise.reject("NO_WINDOW", "无法获取窗口");
        return;
    }
    auto window = scenes.front().windows.front().window;

    auto picker = std::make_shared<av::RoutePickerView>();
    picker->prioritizesVideoDevices = true;
    picker->setHidden(true);
    picker->setFrame(kHiddenPickerFrame);
    window->addSubview(picker);
    // The delayed closure also holds the picker, so the picker stays alive until the tap.
    activePicker_ = picker;

    std::weak_ptr<AirPlayModule> weak = std::static_pointer_cast<AirPlayModule>(weak_from_this().lock());
    // The promise is settled only later, in tapRoutePickerButton. If the module is gone by then,
    // nothing runs and the promise stays unsettled.
    dispatch::after(
        kTapDelay,
        [weak, picker, promise] {
            if (auto self = weak.lock()) self->tapRoutePickerButton(picker, promise);
        },
        dispatch::mainQueue());
}

void AirPlayModule::tapRoutePickerButton(const std::shared_ptr<av::RoutePickerView>& picker, host::Promise promise) {
    auto button = findFirstButton(picker);
    if (!button) {
        picker->removeFromSuperview();
        promise.reject("NO_BUTTON", "无法找到路由选择器按钮");
        return;
    }
    // A simulated tap. Resolving true means the tap was sent, not that a route was chosen.
    button->sendActions(ui::Button::ControlEvent::TouchUpInside);
    dispatch::after(
        kRemoveDelay, [picker] { picker->removeFromSuperview(); }, dispatch::mainQueue());
    promise.resolve(true);
}

// Depth-first: the view itself is checked first, then its children in order. A view that reports
// isButton but is not a ui::Button gives null without its children being searched.
std::shared_ptr<ui::Button> AirPlayModule::findFirstButton(const std::shared_ptr<ui::View>& view) {
    if (!view) return nullptr;
    if (view->isButton()) return std::dynamic_pointer_cast<ui::Button>(view);
    for (const auto& child : view->subviews()) {
        if (auto found = findFirstButton(child)) return found;
    }
    return nullptr;
}

// Unlike the hidden picker, this one is meant to be seen, so it gets fixed tint colours; it
// likewise prioritizes video devices.
std::shared_ptr<av::RoutePickerView> AirPlayRoutePickerViewManager::makeRoutePickerView() {
    auto picker = std::make_shared<av::RoutePickerView>();
    picker->prioritizesVideoDevices = true;
    picker->activeTintColor = av::Color::systemBlue();
    picker->tintColor = av::Color::white();
    return picker;
}

}  // namespace quilm::casting
