// What tests and benchmarks read inside the player view: its lifecycle flags, the pending
// source, the layout mode and the layer. Header-only.
#pragma once

#include <optional>
#include <string>

#include "player/expo_mpv_view.h"

namespace quilm::player {

class ExpoMpvViewPeer {
public:
    static bool isInitialized(const ExpoMpvView& v) { return v.isInitialized_.load(); }
    static bool hasHandle(const ExpoMpvView& v) { return v.mpv_.load() != nullptr; }
    static bool isTearingDown(const ExpoMpvView& v) { return v.isTearingDown_.load(); }
    static bool didDestroy(const ExpoMpvView& v) { return v.didDestroy_.load(); }
    static bool hasProgressTimer(const ExpoMpvView& v) { return v.progress_.hasTimer(); }
    static std::optional<std::string> pendingSource(const ExpoMpvView& v) {
        foundation::MutexLock lock(v.pendingSourceMutex_);
        return v.pendingSource_;
    }
    static StableLayoutMode lastStableLayoutMode(const ExpoMpvView& v) { return v.lastStableLayoutMode_; }
    static const VideoLayer* videoLayer(const ExpoMpvView& v) { return v.videoLayer_.get(); }
};

}  // namespace quilm::player
