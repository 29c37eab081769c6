// The three stable arrangements of a player view and the size arithmetic around them: which
// class a bounds size falls in, whether it is a transient size of an animation, the drawable size
// in pixels, and whether a new drawable needs the video output reconfigured.
#pragma once

#include <optional>

namespace quilm::player {

enum class StableLayoutMode { none = 0, embeddedPortrait = 1, landscapeFullscreen = 2, portraitFullscreen = 3 };

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// The screen the view is on: its shorter and longer side in points and its native scale.
struct ScreenMetrics {
    double shortSide = 0;
    double longSide = 0;
    double scale = 1;
};

StableLayoutMode classifyStableLayout(double w, double h, const ScreenMetrics& screen);
bool isTransientLayout(double w, double h, const ScreenMetrics& screen);
std::optional<Size> targetDrawableSize(double w, double h, const ScreenMetrics& screen);
bool drawableDiffers(const std::optional<Size>& target, const Size& lastDrawable);
// pw, ph: drawable in pixels; w, h: bounds in points.
bool shouldReconfigureVideoOutput(double pw, double ph, double w, double h, const Size& lastVoApplied,
                                  StableLayoutMode lastMode, const ScreenMetrics& screen);

}  // namespace quilm::player
