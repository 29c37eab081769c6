// Audio routes, route detection, the route picker and URL assets.
//
// A Linux machine has no wireless audio/video routes of the kind the application asks about, so
// the route model here is a scriptable stand-in: by default the current route is the built-in
// speaker alone and no further routes are detected. Tests (and runs that want another answer)
// script it, either through its scripting members (tests reach them through a peer class of
// their own) or, for a whole process, through the environment, read on every call until a
// script takes over:
//   QUILM_AV_ROUTE_OUTPUTS    outputs of the current route, "name|type" pieces joined by ","
//                             (empty value: a route without outputs)
//   QUILM_AV_MULTIPLE_ROUTES  "1": a route detector reports that several routes exist
//   QUILM_AV_PICKER_BUTTON    "0": route picker views hold no button
// The audio session is thread-safe; the views are main-thread objects like every ui::View.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/foundation.h"
#include "platform/host/value.h"
#include "platform/ui/ui.h"

namespace quilm::av {

// Port types of route outputs.
inline constexpr const char* kAudioSessionPortAirPlay = "AirPlay";
inline constexpr const char* kAudioSessionPortBuiltInSpeaker = "Speaker";
inline constexpr const char* kAudioSessionPortHeadphones = "Headphones";
inline constexpr const char* kAudioSessionPortBluetoothA2DP = "BluetoothA2DPOutput";
inline constexpr const char* kAudioSessionPortHDMI = "HDMIOutput";

struct AudioSessionPortDescription {
    std::string portName;
    std::string portType;
    bool operator==(const AudioSessionPortDescription&) const = default;
};

struct AudioSessionRouteDescription {
    std::vector<AudioSessionPortDescription> outputs;
};

class AudioSession {
public:
    static AudioSession& sharedInstance();
    AudioSessionRouteDescription currentRoute() const;

    bool multipleRoutesDetected() const;
    bool routePickerHoldsButton() const;
    // How often a route picker was opened (its button tapped): the stand-in for the system's
    // route selection sheet, which does not exist here.
    int routePickerPresentations() const;
    void noteRoutePickerPresented();

private:
    friend class AudioSessionPeer;  // tests/support

    // ---- scripting ----
    void scriptCurrentRoute(AudioSessionRouteDescription route);
    void scriptMultipleRoutesDetected(bool detected);
    // Whether route picker views made from now on hold a button.
    void scriptRoutePickerHoldsButton(bool holdsButton);
    // Back to the environment's (or the default) answers.
    void resetScript();

    AudioSession() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
    Impl& impl() const;
};

// Reports whether more than one route is available while detection is enabled.
class RouteDetector {
public:
    void setRouteDetectionEnabled(bool enabled) { enabled_ = enabled; }
    bool isRouteDetectionEnabled() const { return enabled_; }
    bool multipleRoutesDetected() const;

private:
    bool enabled_ = false;
};

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const Color&) const = default;
    static Color systemBlue() { return {0.0, 122.0 / 255.0, 1.0, 1.0}; }
    static Color white() { return {1.0, 1.0, 1.0, 1.0}; }
};

// The system route-picker button: a view whose subtree holds one button (unless scripted
// otherwise); a touch-up-inside on the button opens the route picker.
class RoutePickerView : public ui::View {
public:
    RoutePickerView();
    bool prioritizesVideoDevices = false;
    Color activeTintColor = Color::systemBlue();
    Color tintColor = Color::systemBlue();
};

// ---- URL assets --------------------------------------------------------------------------
inline constexpr const char* kURLAssetHTTPHeaderFieldsKey = "AVURLAssetHTTPHeaderFieldsKey";
inline constexpr const char* kURLAssetHTTPCookiesKey = "AVURLAssetHTTPCookiesKey";

// The options dictionary an asset is created with; a key is present when its optional is set.
struct URLAssetOptions {
    std::optional<host::Object> httpHeaderFields;                    // kURLAssetHTTPHeaderFieldsKey
    std::optional<std::vector<foundation::HTTPCookie>> httpCookies;  // kURLAssetHTTPCookiesKey
    bool empty() const { return !httpHeaderFields && !httpCookies; }
};

// A media asset at a URL and the options it was created with (what a player would request it
// with).
class URLAsset {
public:
    URLAsset(std::string url, URLAssetOptions options) : url_(std::move(url)), options_(std::move(options)) {}
    const std::string& url() const { return url_; }
    const URLAssetOptions& options() const { return options_; }

private:
    std::string url_;
    URLAssetOptions options_;
};

}  // namespace quilm::av
