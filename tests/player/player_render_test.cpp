// The ExpoMpv view really draws: under a virtual X display of its own (Xvfb), libmpv's Vulkan
// output (Mesa's software device) renders into the view's X11 window; a screenshot of the root
// window shows the frame of a solid-colour test clip where the view is, before and after a
// layout change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/player/player_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_util.h"

// Last: Xlib defines macros (Bool, None, ...) that must not reach the headers above.
#include <X11/Xlib.h>

namespace quilm::player::e2e {

using namespace std::chrono_literals;
namespace {

namespace ts = quilm::test_support;

constexpr int kScreenW = 640, kScreenH = 480;

class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int n = 90; n < 190; ++n) {
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            struct stat st;
            if (stat(socket.c_str(), &st) == 0 || stat(lock.c_str(), &st) == 0) continue;
            std::string display = ":" + std::to_string(n);
            std::string screen = std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24";
            xvfb_ = ts::ChildProcess({"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp"});
            for (int i = 0; i < 100 && xvfb_.started(); ++i) {
                if (stat(socket.c_str(), &st) == 0) {
                    name_ = display;
                    return;
                }
                if (xvfb_.poll()) break;  // the number was taken after all
                usleep(50000);
            }
            xvfb_.stop(SIGTERM);
        }
    }
    ~VirtualDisplay() { xvfb_.stop(SIGTERM); }
    const std::string& name() const { return name_; }

private:
    ts::ChildProcess xvfb_;
    std::string name_;
};

struct Pixel {
    int r, g, b;
};

// The root window as raw RGB, from ImageMagick's import.
std::string screenshot(const std::string& dir) {
    const std::string path = dir + "/shot.rgb";
    auto r = ts::runCommand({"import", "-window", "root", "-depth", "8", "rgb:" + path}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ts::fileExists(path) ? ts::readFile(path) : std::string();
}

Pixel pixelAt(const std::string& rgb, int x, int y) {
    size_t i = (static_cast<size_t>(y) * kScreenW + x) * 3;
    if (rgb.size() < i + 3) return {-1, -1, -1};
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
}

bool isRed(Pixel p) { return p.r > 180 && p.g < 80 && p.b < 80; }

TEST(PlayerRender, TestPatternFrameShowsInTheViewBeforeAndAfterALayoutChange) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);

    const std::string dir = ts::makeTempDir("player-render");
    const std::string clip = dir + "/red.mp4";
    auto made = ts::runCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=320x180:r=25", "-t", "2",
                                "-c:v", "libx264", "-pix_fmt", "yuv420p", "-fflags", "+bitexact", clip},
                               std::chrono::seconds(60));
    ASSERT_EQ(made.exitCode, 0) << made.err;

    ui::Screen::main().bounds = {0, 0, 320, 640};
    ui::Screen::main().scale = 1;
    auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 640});
    ASSERT_NE(window->nativeHandle(), 0u);
    window->makeKeyAndVisible();

    MountedPlayer p(window.get(), frameOf(0, 0, 320, 180));
    ASSERT_TRUE(MountedPlayer::runUntil([&] { return ExpoMpvViewPeer::isInitialized(p.view()); }, 20s));
    ASSERT_NE(ExpoMpvViewPeer::videoLayer(p.view())->nativeId(), 0) << "the view draws into an X11 window";
    p.call("setPropertyString", {"ao", "null"});
    p.setProps({{"source", clip}});
    ASSERT_TRUE(p.waitFor("onEnd", 30s));  // keep-open holds the last frame on screen
    MountedPlayer::settle(500ms);

    std::string shot = screenshot(dir);
    EXPECT_TRUE(isRed(pixelAt(shot, 160, 90)));
    EXPECT_TRUE(isRed(pixelAt(shot, 20, 20)));
    EXPECT_FALSE(isRed(pixelAt(shot, 160, 400))) << "nothing is drawn outside the view";

    // Taller within its class: the output is detached, resized and re-attached, and draws again.
    p.viewHost().setFrame(frameOf(0, 0, 320, 210));
    ASSERT_TRUE(p.waitFor("onViewportRestored", 20s));
    p.call("seekTo", {0});
    // The re-attached output builds its pipeline anew before it draws (a second or more on a
    // slow machine), so the screen is looked at until the frame shows or time runs out.
    for (int tries = 0; tries < 40; ++tries) {
        MountedPlayer::settle(500ms);
        shot = screenshot(dir);
        if (isRed(pixelAt(shot, 160, 105)) && isRed(pixelAt(shot, 160, 190))) break;
    }
    // Drawn anew at the new size: the 16:9 clip is letterboxed in 320 x 210, so red now reaches
    // below the old bottom edge and leaves a bar at the top.
    EXPECT_TRUE(isRed(pixelAt(shot, 160, 105)));
    EXPECT_TRUE(isRed(pixelAt(shot, 160, 190)));
    EXPECT_FALSE(isRed(pixelAt(shot, 160, 5)));
    EXPECT_FALSE(isRed(pixelAt(shot, 160, 400)));

    p.call("prepareDestroy");
    EXPECT_TRUE(ExpoMpvViewPeer::didDestroy(p.view()));

    // A layer whose application window went first lets go of its window without ending the
    // process (Xlib's default handler would), whatever libmpv left as the error handler.
    XSetErrorHandler(nullptr);
    auto doomed = std::make_shared<ui::Window>(ui::Rect{0, 0, 100, 100});
    VideoLayer orphan;
    ASSERT_TRUE(orphan.setupDevice());
    orphan.setDrawableSize({50, 50});
    orphan.attachToWindow(doomed->nativeHandle());
    ASSERT_NE(orphan.nativeId(), 0);
    doomed.reset();
    orphan.setFrame({0, 0, 40, 40}, 0, 0);
    orphan.removeFromSuperlayer();
    EXPECT_EQ(orphan.nativeId(), 0);
}

}  // namespace
}  // namespace quilm::player::e2e
