/*
 * Tests the layout classes, the transient sizes and the reconfiguration thresholds on a 390 by 844
 * point phone screen.
 */
#include "player/stable_layout.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quilm::player {
namespace {

// Scale 3, so a drawable is three times the bounds.
const ScreenMetrics kPhone{390, 844, 3};

TEST(StableLayout, ClassesOnA390By844Screen) {
    struct Case {
        double w, h;
        StableLayoutMode mode;
    };
    // 351 is 0.9 S, and 175.5 and 265.2 are 0.45 S and 0.68 S, so 265.3 falls just outside
    // embedded portrait; 390 x 300 is too tall for embedded portrait and too short for portrait
    // fullscreen.
    const Case cases[] = {
        {390, 219.4, StableLayoutMode::embeddedPortrait},
        {844, 390, StableLayoutMode::landscapeFullscreen},
        {390, 844, StableLayoutMode::portraitFullscreen},
        {390, 300, StableLayoutMode::none},  // between the classes: transient
        {31, 844, StableLayoutMode::none},   // under 32 points
        {NAN, 200, StableLayoutMode::none},
        {351, 175.5, StableLayoutMode::embeddedPortrait},  // both bounds of the class, inclusive
        {351, 265.2, StableLayoutMode::embeddedPortrait},
        {351, 265.3, StableLayoutMode::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(classifyStableLayout(c.w, c.h, kPhone), c.mode);
        // For every case, transience and a missing drawable match a class of none exactly.
        EXPECT_EQ(isTransientLayout(c.w, c.h, kPhone), c.mode == StableLayoutMode::none);
        EXPECT_EQ(targetDrawableSize(c.w, c.h, kPhone).has_value(), c.mode != StableLayoutMode::none);
    }
    // At scale 3, 390 x 219.4 points gives 1170 by 658.2 pixels.
    EXPECT_EQ(targetDrawableSize(390, 219.4, kPhone), (Size{1170, 219.4 * 3}));
}

TEST(StableLayout, ReconfigurationNeedsMoreThan64PixelsOrAClassChange) {
    const ScreenMetrics screen{390, 844, 1};
    const Size last{640, 360};
    const auto mode = StableLayoutMode::embeddedPortrait;
    // Bounds stay embedded portrait (390 x 219.4); only the drawable passed in differs.
    EXPECT_FALSE(shouldReconfigureVideoOutput(700, 394, 390, 219.4, last, mode, screen));
    // 720 - 640 = 80 is more than 64.
    EXPECT_TRUE(shouldReconfigureVideoOutput(720, 405, 390, 219.4, last, mode, screen));
    // The class changes from none to embedded portrait.
    EXPECT_TRUE(shouldReconfigureVideoOutput(700, 394, 390, 219.4, last, StableLayoutMode::none, screen));
    // A last width of 60 is at most 64, and the new drawable is above 64 on both sides.
    EXPECT_TRUE(shouldReconfigureVideoOutput(700, 394, 390, 219.4, Size{60, 360}, mode, screen));
    // 390 x 300 is transient, so nothing is reconfigured even though the class differs.
    EXPECT_FALSE(shouldReconfigureVideoOutput(700, 394, 390, 300, last, StableLayoutMode::none, screen));
    // There is no applied output size yet.
    EXPECT_FALSE(shouldReconfigureVideoOutput(700, 394, 390, 219.4, Size{0, 0}, StableLayoutMode::none, screen));
    // A difference of 0.5 pixels is not more than 1; 1.5 is.
    EXPECT_FALSE(drawableDiffers(Size{100.5, 100}, Size{100, 100}));
    EXPECT_TRUE(drawableDiffers(Size{101.5, 100}, Size{100, 100}));
    EXPECT_FALSE(drawableDiffers(std::nullopt, Size{}));
}

}  // namespace
}  // namespace quilm::player
