// Typed and string properties, commands, request headers and the information functions.
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/foundation/text.h"
#include "player/expo_mpv_log.h"
#include "player/expo_mpv_view.h"

namespace quilm::player {

namespace {

host::Value finiteOrZero(double v) { return std::isfinite(v) ? host::Value(v) : host::Value(0); }

// Properties whose values become request header lines.
bool isHeaderProperty(const std::string& name) {
    return name == "user-agent" || name == "referrer" || name == "http-header-fields";
}

std::string joinArgs(const std::string& name, const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        bool isUrl = i == 0 && (name == "loadfile" || name == "sub-add");
        out += isUrl ? urlForLog(args[i]) : args[i];
    }
    return out;
}

}  // namespace

// ---- reads -------------------------------------------------------------------------------

bool ExpoMpvView::readFlag(mpv_handle* h, const char* name, bool& out) {
    int v = 0;
    if (client_->getProperty(h, name, MPV_FORMAT_FLAG, &v) < 0) return false;
    out = v != 0;
    return true;
}

bool ExpoMpvView::readDouble(mpv_handle* h, const char* name, double& out) {
    double v = 0;
    if (client_->getProperty(h, name, MPV_FORMAT_DOUBLE, &v) < 0) return false;
    out = v;
    return true;
}

bool ExpoMpvView::readInt(mpv_handle* h, const char* name, int64_t& out) {
    int64_t v = 0;
    if (client_->getProperty(h, name, MPV_FORMAT_INT64, &v) < 0) return false;
    out = v;
    return true;
}

std::optional<std::string> ExpoMpvView::readString(mpv_handle* h, const char* name) {
    char* s = client_->getPropertyString(h, name);
    if (!s) return std::nullopt;
    std::string out(s);
    client_->free(s);
    return out;
}

// ---- typed setters -----------------------------------------------------------------------

void ExpoMpvView::setPropertyFlag(const std::string& name, bool value) {
    mpv_handle* h = mpv_.load();
    if (!h) return;
    int v = value ? 1 : 0;
    int r = client_->setProperty(h, name.c_str(), MPV_FORMAT_FLAG, &v);
    if (r < 0)
        EXPO_MPV_LOG(Error, "ERROR: set flag '" + name + "'=" + (value ? "true" : "false") + " failed: " + errorText(r));
}

void ExpoMpvView::setPropertyDouble(const std::string& name, double value) {
    mpv_handle* h = mpv_.load();
    if (!h) return;
    double v = value;
    int r = client_->setProperty(h, name.c_str(), MPV_FORMAT_DOUBLE, &v);
    if (r < 0) EXPO_MPV_LOG(Error, "ERROR: set property '" + name + "'=" + formatDouble(value) + " failed: " + errorText(r));
}

void ExpoMpvView::setPropertyInt(const std::string& name, int64_t value) {
    mpv_handle* h = mpv_.load();
    if (!h) return;
    int64_t v = value;
    int r = client_->setProperty(h, name.c_str(), MPV_FORMAT_INT64, &v);
    if (r < 0)
        EXPO_MPV_LOG(Error, "ERROR: set property '" + name + "'=" + std::to_string(value) + " failed: " + errorText(r));
}

void ExpoMpvView::setLoopProp(bool loop) {
    if (mpv_handle* h = mpv_.load()) client_->setPropertyString(h, "loop-file", loop ? "inf" : "no");
}

void ExpoMpvView::setHwdecProp(const std::optional<std::string>& hwdec) {
    if (!hwdec) return;
    pendingHwdec_ = *hwdec;
    if (isInitialized_ && mpv_.load()) setPropertyString("hwdec", *hwdec);
}

void ExpoMpvView::togglePlay() {
    mpv_handle* h = mpv_.load();
    if (!h) return;
    bool paused = false;
    readFlag(h, "pause", paused);
    setPropertyFlag("pause", !paused);
}

void ExpoMpvView::stopPlayback() {
    dropSourceCheck();  // a source still being checked is not loaded after the stop
    runCommand("stop", {});
    stopProgressTimer();
}

// ---- string properties -------------------------------------------------------------------

void ExpoMpvView::setPropertyString(const std::string& name, const std::string& value) {
    if (isTearingDown_ || didDestroy_) return;
    if (name == "http-header-fields") {
        ParsedHttpHeaders parsed = parseHttpHeaders(value);
        std::vector<std::string> secrets;
        if (parsed.userAgent) secrets.push_back(*parsed.userAgent);
        for (const auto& field : parsed.fields) {
            size_t colon = field.find(':');
            secrets.push_back(std::string(foundation::trim(std::string_view(field).substr(colon + 1), foundation::kBlanks)));
        }
        redactor_.setHeaderSecrets(std::move(secrets));
        // Stored on the event queue, which also reads the record when a source check ends.
        queue()->sync([this, &parsed] {
            parsedHttpHeaders_ = std::move(parsed);
            reapplyHttpHeaders();
        });
        return;
    }
    queue()->sync([this, &name, &value] { applyPropertyString(name, value); });
}

void ExpoMpvView::applyPropertyString(const std::string& name, const std::string& value) {
    mpv_handle* h = mpv_.load();
    if (isTearingDown_ || !h) return;
    if (isHeaderProperty(name) && containsLineBreak(value)) {
        // A line break would let the value add header lines of its own to every request.
        EXPO_MPV_LOG(Error, "ERROR: set property string '" + name + "' refused: the value contains a line break");
        return;
    }
    int r = client_->setPropertyString(h, name.c_str(), value.c_str());
    if (r < 0) {
        std::string shown = isHeaderProperty(name) ? std::string(kRedacted) : value;
        EXPO_MPV_LOG(Error, "ERROR: set property string '" + name + "'='" + shown + "' failed: " + errorText(r));
    }
}

void ExpoMpvView::reapplyHttpHeaders() {
    if (isTearingDown_) return;
    mpv_handle* h = mpv_.load();
    if (h && isInitialized_) applyHttpHeaders(h, false);
}

// ---- commands ----------------------------------------------------------------------------

void ExpoMpvView::runCommand(const std::string& name, const std::vector<std::string>& args) {
    mpv_handle* h = mpv_.load();
    if (!h) {
        EXPO_MPV_LOG(Warning, "commandAsync ignored (mpv is nil): " + name);
        return;
    }
    std::vector<std::unique_ptr<char[]>> copies;
    std::vector<const char*> argv;
    auto copy = [&](const std::string& s) {
        auto c = std::make_unique<char[]>(s.size() + 1);
        std::memcpy(c.get(), s.c_str(), s.size() + 1);
        argv.push_back(c.get());
        copies.push_back(std::move(c));
    };
    copy(name);
    for (const auto& a : args) copy(a);
    argv.push_back(nullptr);
    int r = runMpvCommand(h, argv.data());
    if (r >= 0) {
        EXPO_MPV_LOG(Debug, "Command OK: " + name + " " + joinArgs(name, args));
        return;
    }
    std::string err = errorText(r);
    EXPO_MPV_LOG(
        Error, "ERROR: command '" + name + " " + joinArgs(name, args) + "' failed: " + err + " (" + std::to_string(r) + ")");
    onMain([name, err](ExpoMpvView& v) { v.emitCommandError(name, err); });
}

int ExpoMpvView::runMpvCommand(mpv_handle* handle, const char** argv) { return client_->command(handle, argv); }

void ExpoMpvView::emitCommandError(const std::string& name, const std::string& message) {
    if (isTearingDown_) return;
    onError(host::Object{{"error", "Command '" + name + "' failed: " + message}});
}

void ExpoMpvView::addSubtitle(const std::string& url, const std::string& flag, const std::optional<std::string>& title,
                              const std::optional<std::string>& lang) {
    if (!mpv_.load()) return;
    std::vector<std::string> args{url, flag};
    if (title) args.push_back(*title);
    if (lang) {
        if (!title) args.push_back("");
        args.push_back(*lang);
    }
    EXPO_MPV_LOG(Info, "addSubtitle: " + urlForLog(url) + " flags=" + flag);
    runCommand("sub-add", args);
}

// ---- request headers ---------------------------------------------------------------------

void ExpoMpvView::applyHttpHeaders(mpv_handle* handle, bool beforeInit) {
    const ParsedHttpHeaders& headers = parsedHttpHeaders_;
    if (headers.userAgent && !headers.userAgent->empty())
        setHttpOption("user-agent", *headers.userAgent, beforeInit, handle);
    if (headers.referrer && !headers.referrer->empty()) setHttpOption("referrer", *headers.referrer, beforeInit, handle);
    // Afterwards the fields bound to the source's origin go to libmpv only while its file was
    // checked to be there. Before initialization libmpv has no file, and every load applies the
    // list anew before libmpv opens anything.
    const std::vector<std::string> fields = headerFieldsFor(headers, beforeInit || fileAtSourceOrigin_);
    applyHeaderFieldList(handle, fields, beforeInit);
    std::string names;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) names += ",";
        names += fieldName(fields[i]);
    }
    EXPO_MPV_LOG(Debug, std::string("HTTP apply beforeInit=") + (beforeInit ? "true" : "false") +
                            " ua=" + (headers.userAgent ? headers.userAgent->substr(0, 72) : "nil") +
                            " referrer=" + (headers.referrer ? urlForLog(*headers.referrer) : "nil") + " fieldNames=[" +
                            names + "] fieldCount=" + std::to_string(fields.size()) +
                            " cookieLen=" + std::to_string(cookieLength(fields)));
}

void ExpoMpvView::setHttpOption(const std::string& name, const std::string& value, bool beforeInit, mpv_handle* handle) {
    if (containsLineBreak(value)) return;  // parseHttpHeaders never yields one; kept as the last guard
    int r = beforeInit ? client_->setOptionString(handle, name.c_str(), value.c_str())
                       : client_->setPropertyString(handle, name.c_str(), value.c_str());
    if (r < 0)
        EXPO_MPV_LOG(Error, "ERROR: http " + std::string(beforeInit ? "option" : "property") + " '" + name +
                                "' failed: " + errorText(r));
}

void ExpoMpvView::applyHeaderFieldList(mpv_handle* handle, const std::vector<std::string>& fields, bool beforeInit) {
    if (fields.empty() && !headerFieldsMayBeSet_) return;  // nothing to clear
    if (!fields.empty()) headerFieldsMayBeSet_ = true;     // also when the set fails: it may hold an older list
    int r = setStringList(handle, "http-header-fields", fields, beforeInit);
    if (fields.empty() && r >= 0) headerFieldsMayBeSet_ = false;
    if (r < 0) {
        EXPO_MPV_LOG(Error, "ERROR: http-header-fields string-list set failed: " + errorText(r) +
                                " count=" + std::to_string(fields.size()));
    }
}

int ExpoMpvView::setStringList(mpv_handle* handle, const std::string& name, const std::vector<std::string>& list,
                               bool beforeInit) {
    if (list.empty()) {
        if (beforeInit) return 0;
        return client_->setPropertyString(handle, name.c_str(), "");
    }
    std::vector<std::string> copies;
    copies.reserve(list.size());
    for (const auto& s : list) {
        if (containsLineBreak(s)) continue;
        copies.push_back(s);
    }
    std::vector<mpv_node> nodes(copies.size());
    for (size_t i = 0; i < copies.size(); ++i) {
        nodes[i].format = MPV_FORMAT_STRING;
        nodes[i].u.string = copies[i].data();
    }
    mpv_node_list nodeList{};
    nodeList.num = static_cast<int>(nodes.size());
    nodeList.values = nodes.data();
    nodeList.keys = nullptr;
    mpv_node node{};
    node.format = MPV_FORMAT_NODE_ARRAY;
    node.u.list = &nodeList;
    return setNodeOptionOrProperty(handle, name, &node, beforeInit);
}

int ExpoMpvView::setNodeOptionOrProperty(mpv_handle* handle, const std::string& name, mpv_node* node, bool beforeInit) {
    return beforeInit ? client_->setOption(handle, name.c_str(), MPV_FORMAT_NODE, node)
                      : client_->setProperty(handle, name.c_str(), MPV_FORMAT_NODE, node);
}

// ---- information -------------------------------------------------------------------------

host::Value ExpoMpvView::getPlaybackInfo() {
    mpv_handle* h = mpv_.load();
    if (!h) {
        return host::Object{{"position", 0.0}, {"duration", 0.0}, {"isPlaying", true},
                            {"speed", 0.0},    {"volume", 0.0},   {"muted", false}};
    }
    double position = 0, duration = 0, speed = 0, volume = 0;
    bool paused = false, muted = false;
    readDouble(h, "time-pos", position);
    readDouble(h, "duration", duration);
    readFlag(h, "pause", paused);
    readDouble(h, "speed", speed);
    readDouble(h, "volume", volume);
    readFlag(h, "mute", muted);
    return host::Object{{"position", finiteOrZero(position)},
                        {"duration", finiteOrZero(duration)},
                        {"isPlaying", !paused},
                        {"speed", speed},
                        {"volume", volume},
                        {"muted", muted}};
}

host::Value ExpoMpvView::getTrackList() {
    mpv_handle* h = mpv_.load();
    if (!h) return host::Array{};
    int64_t count = 0;
    readInt(h, "track-list/count", count);
    host::Array tracks;
    for (int64_t i = 0; i < count; ++i) {
        const std::string p = "track-list/" + std::to_string(i);
        auto s = [&](const char* key, const std::string& fallback) {
            return host::Value(readString(h, (p + key).c_str()).value_or(fallback));
        };
        auto n = [&](const char* key) {
            int64_t v = 0;
            readInt(h, (p + key).c_str(), v);
            return host::Value(v);
        };
        auto f = [&](const char* key) {
            bool v = false;
            readFlag(h, (p + key).c_str(), v);
            return host::Value(v);
        };
        host::Object track{{"id", n("/id")},
                           {"type", s("/type", "unknown")},
                           {"title", s("/title", "")},
                           {"lang", s("/lang", "")},
                           {"codec", s("/codec", "")},
                           {"selected", f("/selected")},
                           {"isDefault", f("/default")},
                           {"isExternal", f("/external")}};
        const std::string type = track["type"].asString();
        if (type == "audio") {
            track["channelCount"] = n("/demux-channel-count");
            track["sampleRate"] = n("/demux-samplerate");
        } else if (type == "video") {
            track["width"] = n("/demux-w");
            track["height"] = n("/demux-h");
            double fps = 0;
            readDouble(h, (p + "/demux-fps").c_str(), fps);
            track["fps"] = fps;
        }
        tracks.push_back(std::move(track));
    }
    EXPO_MPV_LOG(Debug, "getTrackList: " + std::to_string(tracks.size()) + " tracks found");
    return tracks;
}

host::Value ExpoMpvView::getCurrentTrackIds() {
    mpv_handle* h = mpv_.load();
    if (!h) return host::Object{};
    int64_t vid = 0, aid = 0, sid = 0;
    readInt(h, "vid", vid);
    readInt(h, "aid", aid);
    readInt(h, "sid", sid);
    return host::Object{{"vid", vid}, {"aid", aid}, {"sid", sid}};
}

host::Value ExpoMpvView::getMediaInfo() {
    mpv_handle* h = mpv_.load();
    if (!h) return host::Object{};
    auto s = [&](const char* name) { return host::Value(readString(h, name).value_or("")); };
    auto n = [&](const char* name) {
        int64_t v = 0;
        readInt(h, name, v);
        return host::Value(v);
    };
    auto d = [&](const char* name) {
        double v = 0;
        readDouble(h, name, v);
        return finiteOrZero(v);
    };
    return host::Object{{"hwdec", s("hwdec")},
                        {"hwdecCurrent", s("hwdec-current")},
                        {"videoCodec", s("video-codec")},
                        {"audioCodec", s("audio-codec-name")},
                        {"width", n("video-params/w")},
                        {"height", n("video-params/h")},
                        {"fps", d("container-fps")},
                        {"videoBitrate", d("video-bitrate")},
                        {"audioBitrate", d("audio-bitrate")},
                        {"pixelFormat", s("video-params/pixelformat")},
                        {"colorspace", s("video-params/colormatrix")}};
}

}  // namespace quilm::player
