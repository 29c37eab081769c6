/*
 * Builds the host values the JavaScript receives, using MpvReader to read libmpv properties. Each
 * function first checks the handle and, when it is null, returns its empty answer. Every read
 * starts from a preset default (0, false, "" or "unknown"), and a failed read leaves that default
 * in the result. Position, duration and the media's doubles pass through finiteOrZero, so NaN and
 * infinities arrive as 0.
 */
#include "player/mpv_media_info.h"

#include <cmath>
#include <string>

#include "player/expo_mpv_log.h"

namespace quilm::player {

// The fallback is the integer 0, not the double 0.0.
host::Value finiteOrZero(double v) { return std::isfinite(v) ? host::Value(v) : host::Value(0); }

host::Value playbackInfo(const MpvReader& reader, mpv_handle* h) {
    if (!h) {
        // Without a handle isPlaying is true, the same as the handle path gives when reading
        // "pause" fails and paused stays false.
        return host::Object{{"position", 0.0}, {"duration", 0.0}, {"isPlaying", true},
                            {"speed", 0.0},    {"volume", 0.0},   {"muted", false}};
    }
    // These defaults are what the object reports for any property whose read fails.
    double position = 0, duration = 0, speed = 0, volume = 0;
    bool paused = false, muted = false;
    reader.readDouble(h, "time-pos", position);
    reader.readDouble(h, "duration", duration);
    reader.readFlag(h, "pause", paused);
    reader.readDouble(h, "speed", speed);
    reader.readDouble(h, "volume", volume);
    reader.readFlag(h, "mute", muted);
    // Only position and duration are passed through finiteOrZero; speed and volume are reported as
    // read.
    return host::Object{{"position", finiteOrZero(position)},
                        {"duration", finiteOrZero(duration)},
                        {"isPlaying", !paused},
                        {"speed", speed},
                        {"volume", volume},
                        {"muted", muted}};
}

host::Value trackList(const MpvReader& reader, mpv_handle* h) {
    if (!h) return host::Array{};
    int64_t count = 0;
    // If the count cannot be read it stays 0 and the list is empty.
    reader.readInt(h, "track-list/count", count);
    host::Array tracks;
    for (int64_t i = 0; i < count; ++i) {
        // Each property path is "track-list/N" plus a key, e.g. "track-list/2/lang".
        const std::string p = "track-list/" + std::to_string(i);
        auto s = [&](const char* key, const std::string& fallback) {
            return host::Value(reader.readString(h, (p + key).c_str()).value_or(fallback));
        };
        auto n = [&](const char* key) {
            int64_t v = 0;
            reader.readInt(h, (p + key).c_str(), v);
            return host::Value(v);
        };
        auto f = [&](const char* key) {
            bool v = false;
            reader.readFlag(h, (p + key).c_str(), v);
            return host::Value(v);
        };
        // A track whose type cannot be read gets "unknown" and receives neither the audio nor the
        // video fields.
        host::Object track{{"id", n("/id")},
                           {"type", s("/type", "unknown")},
                           {"title", s("/title", "")},
                           {"lang", s("/lang", "")},
                           {"codec", s("/codec", "")},
                           {"selected", f("/selected")},
                           {"isDefault", f("/default")},
                           {"isExternal", f("/external")}};
        // The type read above decides which extra fields the track gets.
        const std::string type = track["type"].asString();
        if (type == "audio") {
            track["channelCount"] = n("/demux-channel-count");
            track["sampleRate"] = n("/demux-samplerate");
        } else if (type == "video") {
            track["width"] = n("/demux-w");
            track["height"] = n("/demux-h");
            double fps = 0;
            reader.readDouble(h, (p + "/demux-fps").c_str(), fps);
            // Unlike container-fps in mediaInfo, this fps is not passed through finiteOrZero.
            track["fps"] = fps;
        }
        tracks.push_back(std::move(track));
    }
    // The count is logged at debug level after the whole list is built.
    EXPO_MPV_LOG(Debug, "getTrackList: " + std::to_string(tracks.size()) + " tracks found");
    return tracks;
}

host::Value currentTrackIds(const MpvReader& reader, mpv_handle* h) {
    if (!h) return host::Object{};
    int64_t vid = 0, aid = 0, sid = 0;
    // A read that fails leaves the id at 0 in the result.
    reader.readInt(h, "vid", vid);
    reader.readInt(h, "aid", aid);
    reader.readInt(h, "sid", sid);
    return host::Object{{"vid", vid}, {"aid", aid}, {"sid", sid}};
}

host::Value mediaInfo(const MpvReader& reader, mpv_handle* h) {
    if (!h) return host::Object{};
    auto s = [&](const char* name) { return host::Value(reader.readString(h, name).value_or("")); };
    auto n = [&](const char* name) {
        int64_t v = 0;
        reader.readInt(h, name, v);
        return host::Value(v);
    };
    // Doubles go through finiteOrZero, while ints default to 0 and strings to "".
    auto d = [&](const char* name) {
        double v = 0;
        reader.readDouble(h, name, v);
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
