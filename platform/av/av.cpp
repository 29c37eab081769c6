/*
 * Implements the scriptable audio session behind route detection and the route picker view. Each
 * query first takes a scripted answer from the shared Impl under its mutex. Without one, it falls
 * back to an environment variable read on every call, then to a built-in default. RouteDetector
 * answers only while enabled. A RoutePickerView's button, when the session says pickers hold one,
 * counts presentations on the shared session.
 */
#include "platform/av/av.h"

#include <cstdlib>
#include <mutex>
#include "platform/foundation/thread_annotations.h"

namespace quilm::av {

namespace {

// An unset variable gives none; a set but empty one gives "", which parseRoute turns into a route
// with no outputs.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// "name|type,name|type": a piece without "|" is a name with an empty type.
AudioSessionRouteDescription parseRoute(const std::string& text) {
    AudioSessionRouteDescription route;
    size_t start = 0;
    // Empty text yields no outputs. The <= reads a piece after the last comma, and empty pieces
    // such as in "a,,b" are skipped.
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            size_t bar = piece.find('|');
            if (bar == std::string::npos) {
                route.outputs.push_back({piece, ""});
            } else {
                // Only the first '|' splits, so "TV|AirPlay|x" gives name "TV" and type
                // "AirPlay|x".
                route.outputs.push_back({piece.substr(0, bar), piece.substr(bar + 1)});
            }
        }
        start = end + 1;
    }
    return route;
}

}  // namespace

struct AudioSession::Impl {
    mutable foundation::Mutex mutex;
    std::optional<AudioSessionRouteDescription> route GUARDED_BY(mutex);
    std::optional<bool> multipleRoutes GUARDED_BY(mutex);
    std::optional<bool> pickerButton GUARDED_BY(mutex);
    // Has no environment fallback, so it is a plain count rather than an optional.
    int presentations GUARDED_BY(mutex) = 0;
};

AudioSession& AudioSession::sharedInstance() {
    // The session is created once and never deleted, so references to it stay valid until the
    // process ends.
    static AudioSession* session = [] {
        auto* s = new AudioSession();
        s->impl_ = std::make_shared<Impl>();
        return s;
    }();
    return *session;
}

AudioSession::Impl& AudioSession::impl() const { return *impl_; }

AudioSessionRouteDescription AudioSession::currentRoute() const {
    {
        // The lock is scoped to this block, so the environment read and parse below run without
        // the mutex.
        foundation::MutexLock lock(impl().mutex);
        if (impl().route) return *impl().route;
    }
    if (auto text = env("QUILM_AV_ROUTE_OUTPUTS")) return parseRoute(*text);
    // No external route: sound goes to the device's own speaker.
    return AudioSessionRouteDescription{{{"Speaker", kAudioSessionPortBuiltInSpeaker}}};
}

void AudioSession::scriptCurrentRoute(AudioSessionRouteDescription route) {
    foundation::MutexLock lock(impl().mutex);
    impl().route = std::move(route);
}

void AudioSession::scriptMultipleRoutesDetected(bool detected) {
    foundation::MutexLock lock(impl().mutex);
    impl().multipleRoutes = detected;
}

void AudioSession::scriptRoutePickerHoldsButton(bool holdsButton) {
    foundation::MutexLock lock(impl().mutex);
    impl().pickerButton = holdsButton;
}

void AudioSession::resetScript() {
    foundation::MutexLock lock(impl().mutex);
    impl().route.reset();
    impl().multipleRoutes.reset();
    impl().pickerButton.reset();
    // The presentation count is cleared as well, so a reset starts it from zero.
    impl().presentations = 0;
}

bool AudioSession::multipleRoutesDetected() const {
    {
        foundation::MutexLock lock(impl().mutex);
        if (impl().multipleRoutes) return *impl().multipleRoutes;
    }
    // Only exactly "1" counts; an unset or any other value gives false.
    return env("QUILM_AV_MULTIPLE_ROUTES").value_or("") == "1";
}

bool AudioSession::routePickerHoldsButton() const {
    {
        foundation::MutexLock lock(impl().mutex);
        if (impl().pickerButton) return *impl().pickerButton;
    }
    // The opposite default: unset, or any value other than "0", means pickers hold a button.
    return env("QUILM_AV_PICKER_BUTTON").value_or("1") != "0";
}

int AudioSession::routePickerPresentations() const {
    foundation::MutexLock lock(impl().mutex);
    return impl().presentations;
}

void AudioSession::noteRoutePickerPresented() {
    foundation::MutexLock lock(impl().mutex);
    ++impl().presentations;
}

bool RouteDetector::multipleRoutesDetected() const {
    return enabled_ && AudioSession::sharedInstance().multipleRoutesDetected();
}

RoutePickerView::RoutePickerView() {
    // The button sits one level down, inside the picker's own content view, as a system
    // picker's does; callers find it by searching the subtree.
    auto content = std::make_shared<ui::View>();
    addSubview(content);
    // Read once when the view is built, so a later script affects only views made afterwards.
    if (AudioSession::sharedInstance().routePickerHoldsButton()) {
        auto button = std::make_shared<ui::Button>();
        button->addTarget(ui::Button::ControlEvent::TouchUpInside,
                          [] { AudioSession::sharedInstance().noteRoutePickerPresented(); });
        content->addSubview(button);
    }
}

}  // namespace quilm::av
