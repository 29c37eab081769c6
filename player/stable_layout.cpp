/*
 * Classifies a view's bounds in points against the screen's short side S and long side L, then
 * derives from that class the drawable size in pixels and whether the video output should be
 * reconfigured. A size that falls in no class, that is NaN, or that is under 32 points is
 * transient: it yields no drawable and no reconfiguration.
 */
#include "player/stable_layout.h"

#include <cmath>

namespace quilm::player {

namespace {

StableLayoutMode fitClass(double w, double h, const ScreenMetrics& s) {
    const double S = s.shortSide, L = s.longSide;
    // Landscape is tested first. On a 390 by 844 screen, 844 x 390 is wider than 1.05 times its
    // height, 390 >= 331.5 and 844 >= 708.96, so it is landscape fullscreen.
    if (w > 1.05 * h && h >= 0.85 * S && w >= 0.84 * L) return StableLayoutMode::landscapeFullscreen;
    // For S = 390 this means a width of at least 351 and a height from 175.5 to 265.2, both ends
    // inclusive.
    if (w >= 0.9 * S && h >= 0.45 * S && h <= 0.68 * S) return StableLayoutMode::embeddedPortrait;
    // 390 x 844 passes because 390 >= 331.5 and 844 >= 759.6.
    if (w >= 0.85 * S && h >= 0.9 * L) return StableLayoutMode::portraitFullscreen;
    return StableLayoutMode::none;
}

}  // namespace

bool isTransientLayout(double w, double h, const ScreenMetrics& screen) {
    if (std::isnan(w) || std::isnan(h)) return true;
    if (w < 32 || h < 32) return true;
    return fitClass(w, h, screen) == StableLayoutMode::none;
}

StableLayoutMode classifyStableLayout(double w, double h, const ScreenMetrics& screen) {
    if (isTransientLayout(w, h, screen)) return StableLayoutMode::none;
    return fitClass(w, h, screen);
}

std::optional<Size> targetDrawableSize(double w, double h, const ScreenMetrics& screen) {
    if (isTransientLayout(w, h, screen)) return std::nullopt;
    double pw = w * screen.scale, ph = h * screen.scale;
    // Each side in pixels must exceed 1.
    if (pw > 1 && ph > 1) return Size{pw, ph};
    return std::nullopt;
}

bool drawableDiffers(const std::optional<Size>& target, const Size& last) {
    if (!target) return false;
    // Only a change of more than one pixel in either side counts; no target never differs.
    return std::fabs(target->width - last.width) > 1 || std::fabs(target->height - last.height) > 1;
}

bool shouldReconfigureVideoOutput(double pw, double ph, double w, double h, const Size& lastVoApplied,
                                  StableLayoutMode lastMode, const ScreenMetrics& screen) {
    if (isTransientLayout(w, h, screen)) return false;
    if (!(pw > 1 && ph > 1)) return false;
    const double lw = lastVoApplied.width, lh = lastVoApplied.height;
    // With no output size applied yet (for example 0 x 0), nothing is reconfigured.
    if (!(lw > 1 && lh > 1)) return false;
    StableLayoutMode mode = classifyStableLayout(w, h, screen);
    if (mode == StableLayoutMode::none) return false;
    if (mode != lastMode) return true;
    // Growing from a drawable of 64 pixels or less on either side to one above 64 on both sides
    // reconfigures.
    if ((lw <= 64 || lh <= 64) && pw > 64 && ph > 64) return true;
    // Within the same class, the drawable must move by more than 64 pixels in width or height.
    if (std::fabs(pw - lw) > 64 || std::fabs(ph - lh) > 64) return true;
    return false;
}

}  // namespace quilm::player
