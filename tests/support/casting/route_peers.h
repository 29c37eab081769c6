// What tests reach inside the route model and the AirPlay module: the route the audio session
// reports, and the module's scenes and picker. Header-only, for the tests that link them.
#pragma once

#include <memory>
#include <utility>

#include "casting/airplay_module.h"
#include "platform/av/av.h"

namespace quilm::av {

class AudioSessionPeer {
public:
    static void setCurrentRoute(AudioSessionRouteDescription route) {
        AudioSession::sharedInstance().scriptCurrentRoute(std::move(route));
    }
    static void setMultipleRoutesDetected(bool detected) {
        AudioSession::sharedInstance().scriptMultipleRoutesDetected(detected);
    }
    // Whether route picker views made from now on hold a button.
    static void setRoutePickerHoldsButton(bool holdsButton) {
        AudioSession::sharedInstance().scriptRoutePickerHoldsButton(holdsButton);
    }
    // Back to the environment's (or the default) answers.
    static void reset() { AudioSession::sharedInstance().resetScript(); }
};

}  // namespace quilm::av

namespace quilm::casting {

class AirPlayModulePeer {
public:
    static void setSceneProvider(AirPlayModule& module, SceneProvider provider) {
        module.sceneProvider_ = std::move(provider);
    }
    // The picker view of the last showRoutePicker while it is in its window.
    static std::shared_ptr<av::RoutePickerView> activePicker(const AirPlayModule& module) {
        return module.activePicker_.lock();
    }
};

}  // namespace quilm::casting
