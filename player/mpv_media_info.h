// The view's information functions: what libmpv reports about the playback, the tracks and the
// media, as host values. Without a handle each gives its empty answer.
#pragma once

#include "platform/host/host.h"
#include "player/mpv_reader.h"

namespace quilm::player {

host::Value playbackInfo(const MpvReader& reader, mpv_handle* handle);
host::Value trackList(const MpvReader& reader, mpv_handle* handle);
host::Value currentTrackIds(const MpvReader& reader, mpv_handle* handle);
host::Value mediaInfo(const MpvReader& reader, mpv_handle* handle);

// A number for the JavaScript: the integer 0 in place of NaN or an infinity.
host::Value finiteOrZero(double v);

}  // namespace quilm::player
