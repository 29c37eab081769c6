/*
 * Builds the ExpoMpv module definition that binds the host's JavaScript view to ExpoMpvView. A
 * factory makes each view, event entries map names to the view's dispatchers, prop setters forward
 * to the view's property methods, and async functions unpack their argument arrays and call the
 * view. Argument helpers turn missing or wrongly typed entries into zero, false, empty or none, so
 * a short argument list is never read past its end. Action functions resolve their promise with no
 * value after the view acts; query functions resolve it with the value the view returns.
 */
#include "player/expo_mpv_module.h"

#include <cmath>

#include "player/expo_mpv_view.h"

namespace quilm::player {

namespace {

// The factory below makes only ExpoMpvView, so every view handed to these callbacks is one, and
// the static cast needs no check.
ExpoMpvView& asPlayer(ui::View& view) { return static_cast<ExpoMpvView&>(view); }

// Any value that is not a string, including null, becomes none.
std::optional<std::string> optionalString(const host::Value& v) {
    if (v.isString()) return v.asString();
    return std::nullopt;
}

// Numbers from the JavaScript are checked before they become integers.
int64_t integerArg(const host::Array& args, size_t i) {
    // A missing argument reads as 0.
    if (i >= args.size()) return 0;
    const host::Value& v = args[i];
    if (v.isInt()) return v.asInt();
    // A non-integer number reaches asInt only when it is finite; NaN and infinities give 0.
    double d = v.asDouble(0);
    return std::isfinite(d) ? v.asInt() : 0;
}

// Missing arguments give 0, false or an empty string; wrong types fall back to the default passed
// to asDouble or asBool.
double numberArg(const host::Array& args, size_t i) { return i < args.size() ? args[i].asDouble(0) : 0; }
bool boolArg(const host::Array& args, size_t i) { return i < args.size() && args[i].asBool(false); }
std::string stringArg(const host::Array& args, size_t i) { return i < args.size() ? args[i].asString() : std::string(); }
std::optional<std::string> optionalArg(const host::Array& args, size_t i) {
    return i < args.size() ? optionalString(args[i]) : std::nullopt;
}

using ViewFunction = std::function<void(ui::View&, const host::Array&, host::Promise)>;

// A view function that returns nothing: it resolves once the view has acted.
ViewFunction action(std::function<void(ExpoMpvView&, const host::Array&)> body) {
    // The body runs before resolve, so the JavaScript promise settles only after the view has
    // acted.
    return [body = std::move(body)](ui::View& view, const host::Array& args, host::Promise promise) {
        body(asPlayer(view), args);
        promise.resolve();
    };
}

ViewFunction query(std::function<host::Value(ExpoMpvView&)> body) {
    return [body = std::move(body)](ui::View& view, const host::Array&, host::Promise promise) {
        promise.resolve(body(asPlayer(view)));
    };
}

// The member pointer picks the dispatcher at compile time, so each entry returns that dispatcher
// of whichever view it is given.
template <host::EventDispatcher ExpoMpvView::*member>
std::pair<std::string, std::function<host::EventDispatcher&(ui::View&)>> event(const char* name) {
    return {name, [](ui::View& view) -> host::EventDispatcher& { return asPlayer(view).*member; }};
}

}  // namespace

host::ModuleDefinition ExpoMpvModule::definition() {
    host::ViewDefinition view;
    // Each JavaScript view instance gets its own ExpoMpvView, built with the default client and no
    // source-check session.
    view.factory = [] { return std::make_shared<ExpoMpvView>(); };
    view.events = {
        event<&ExpoMpvView::onPlaybackStateChange>("onPlaybackStateChange"),
        event<&ExpoMpvView::onProgress>("onProgress"),
        event<&ExpoMpvView::onLoad>("onLoad"),
        event<&ExpoMpvView::onError>("onError"),
        event<&ExpoMpvView::onEnd>("onEnd"),
        event<&ExpoMpvView::onBuffer>("onBuffer"),
        event<&ExpoMpvView::onSeek>("onSeek"),
        event<&ExpoMpvView::onVolumeChange>("onVolumeChange"),
        event<&ExpoMpvView::onViewportRestored>("onViewportRestored"),
    };
    // Most props map straight to libmpv property names (paused to pause, muted to mute); source,
    // loop and hwdec go through the view's own setters.
    view.props = {
        {"source", [](ui::View& v, const host::Value& value) { asPlayer(v).setSourceProp(optionalString(value)); }},
        {"paused", [](ui::View& v, const host::Value& value) { asPlayer(v).setPropertyFlag("pause", value.asBool()); }},
        {"speed", [](ui::View& v, const host::Value& value) { asPlayer(v).setPropertyDouble("speed", value.asDouble()); }},
        {"volume", [](ui::View& v, const host::Value& value) { asPlayer(v).setPropertyDouble("volume", value.asDouble()); }},
        {"muted", [](ui::View& v, const host::Value& value) { asPlayer(v).setPropertyFlag("mute", value.asBool()); }},
        {"loop", [](ui::View& v, const host::Value& value) { asPlayer(v).setLoopProp(value.asBool()); }},
        {"hwdec", [](ui::View& v, const host::Value& value) { asPlayer(v).setHwdecProp(optionalString(value)); }},
    };
    view.asyncFunctions = {
        {"play", action([](ExpoMpvView& p, const host::Array&) { p.setPropertyFlag("pause", false); })},
        {"pause", action([](ExpoMpvView& p, const host::Array&) { p.setPropertyFlag("pause", true); })},
        {"togglePlay", action([](ExpoMpvView& p, const host::Array&) { p.togglePlay(); })},
        {"stop", action([](ExpoMpvView& p, const host::Array&) { p.stopPlayback(); })},
        {"seekTo", action([](ExpoMpvView& p, const host::Array& a) {
             // The seconds go to the command as text; absolute seeks to that position, relative
             // moves by that amount from the current one.
             p.runCommand("seek", {formatDouble(numberArg(a, 0)), "absolute"});
         })},
        {"seekBy", action([](ExpoMpvView& p, const host::Array& a) {
             p.runCommand("seek", {formatDouble(numberArg(a, 0)), "relative"});
         })},
        {"setSpeed", action([](ExpoMpvView& p, const host::Array& a) { p.setPropertyDouble("speed", numberArg(a, 0)); })},
        {"setVolume", action([](ExpoMpvView& p, const host::Array& a) { p.setPropertyDouble("volume", numberArg(a, 0)); })},
        {"setMuted", action([](ExpoMpvView& p, const host::Array& a) { p.setPropertyFlag("mute", boolArg(a, 0)); })},
        {"setSubtitleTrack",
         action([](ExpoMpvView& p, const host::Array& a) { p.setPropertyInt("sid", integerArg(a, 0)); })},
        {"setAudioTrack", action([](ExpoMpvView& p, const host::Array& a) { p.setPropertyInt("aid", integerArg(a, 0)); })},
        {"addSubtitle", action([](ExpoMpvView& p, const host::Array& a) {
             // Argument 1 is the flag, which defaults to auto when it is missing or not a string;
             // title and language stay none when absent.
             p.addSubtitle(stringArg(a, 0), optionalArg(a, 1).value_or("auto"), optionalArg(a, 2), optionalArg(a, 3));
         })},
        {"removeSubtitle", action([](ExpoMpvView& p, const host::Array& a) {
             // The track id is sent as decimal text, so a missing id sends 0.
             p.runCommand("sub-remove", {std::to_string(integerArg(a, 0))});
         })},
        {"reloadSubtitles", action([](ExpoMpvView& p, const host::Array&) { p.runCommand("sub-reload", {}); })},
        {"setSubtitleDelay",
         action([](ExpoMpvView& p, const host::Array& a) { p.setPropertyDouble("sub-delay", numberArg(a, 0)); })},
        {"setPropertyString",
         action([](ExpoMpvView& p, const host::Array& a) { p.setPropertyString(stringArg(a, 0), stringArg(a, 1)); })},
        {"getPlaybackInfo", query([](ExpoMpvView& p) { return p.getPlaybackInfo(); })},
        {"getTrackList", query([](ExpoMpvView& p) { return p.getTrackList(); })},
        {"getCurrentTrackIds", query([](ExpoMpvView& p) { return p.getCurrentTrackIds(); })},
        {"getMediaInfo", query([](ExpoMpvView& p) { return p.getMediaInfo(); })},
        {"notifyViewportChanged", action([](ExpoMpvView& p, const host::Array&) { p.notifyViewportChanged(); })},
        {"prepareDestroy", action([](ExpoMpvView& p, const host::Array&) { p.prepareDestroy(); })},
    };
    // The module carries only a view definition.
    host::ModuleDefinition module;
    module.name = "ExpoMpv";
    module.view = std::move(view);
    return module;
}

}  // namespace quilm::player
