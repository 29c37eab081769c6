// AirPlayModule: whether AirPlay routes exist and whether sound goes to one, and the route picker.
//
// The host calls the methods on a queue of its own; each hands all its work to the main queue,
// where every route, window and view call of this module happens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/av.h"
#include "platform/host/host.h"
#include "platform/ui/ui.h"

namespace quilm::casting {

// The application's connected scenes as the route picker needs them: which are window scenes,
// their windows in order, and whether a window has a root view controller (a root view the host
// started in it).
struct SceneWindow {
    std::shared_ptr<ui::Window> window;
    bool hasRootViewController = false;
};
struct ConnectedScene {
    bool isWindowScene = true;
    std::vector<SceneWindow> windows;
};
using SceneProvider = std::function<std::vector<ConnectedScene>()>;

class AirPlayModule : public host::NativeModule {
public:
    std::string moduleName() const override { return "AirPlayModule"; }
    std::vector<host::MethodSpec> methods() override;
    bool requiresMainQueueSetup() const override { return true; }

    // JavaScript methods.
    void isAirPlayAvailable(host::Promise promise);
    void isConnected(host::Promise promise);
    void getConnectedDeviceInfo(host::Promise promise);
    void showRoutePicker(host::Promise promise);

    // "name|type" of each output, joined by ",".
    static std::string routeSignature(const std::vector<av::AudioSessionPortDescription>& outputs);
    // Depth first, each subview's whole subtree before the next: the first button.
    static std::shared_ptr<ui::Button> findFirstButton(const std::shared_ptr<ui::View>& view);

    std::optional<std::string> lastRouteSignature() const { return lastRouteSignature_; }

    static constexpr std::chrono::milliseconds kTapDelay{100};
    static constexpr std::chrono::milliseconds kRemoveDelay{500};

private:
    friend class AirPlayModulePeer;  // tests/support

    void dispatchToMain(std::function<void(AirPlayModule&)> work);
    void presentRoutePicker(host::Promise promise);
    void tapRoutePickerButton(const std::shared_ptr<av::RoutePickerView>& picker, host::Promise promise);
    std::vector<ConnectedScene> connectedScenes() const;

    // Main queue only.
    std::optional<std::string> lastRouteSignature_;
    SceneProvider sceneProvider_;  // default: the host's window, as the one window of the one window scene
    std::weak_ptr<av::RoutePickerView> activePicker_;  // of the last showRoutePicker, while in its window
};

// The component AirPlayRoutePickerView: a route-picker button placed by the JavaScript.
class AirPlayRoutePickerViewManager : public host::ViewManager {
public:
    std::string moduleName() const override { return "AirPlayRoutePickerViewManager"; }
    std::shared_ptr<ui::View> view() override { return makeRoutePickerView(); }
    static std::shared_ptr<av::RoutePickerView> makeRoutePickerView();
};

}  // namespace quilm::casting
