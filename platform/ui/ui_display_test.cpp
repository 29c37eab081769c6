// Windows on a real X server: the test starts its own Xvfb and points DISPLAY at it before the
// first window is made, and gives the screen its size through QUILM_SCREEN.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/ui/ui.h"
#include "tests/support/child_process.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace {

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        quilm::test_support::ChildOptions options;
        options.inheritFds = {fds[1]};
        xvfb_ = quilm::test_support::ChildProcess(
            {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, options);
        close(fds[1]);
        // Xvfb writes the display number it took once it accepts clients.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv("QUILM_SCREEN", "200x100@2", 1);
    }
    void TearDown() override { xvfb_.stop(SIGTERM); }

private:
    quilm::test_support::ChildProcess xvfb_;
};

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

struct Geometry {
    unsigned width = 0, height = 0;
    bool viewable = false;
};

Geometry geometryOf(unsigned long window) {
    auto* d = static_cast<Display*>(quilm::ui::Window::nativeDisplay());
    XWindowAttributes a{};
    XSync(d, False);
    XGetWindowAttributes(d, window, &a);
    return {static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), a.map_state == IsViewable};
}

TEST(UiDisplayTest, WindowIsATopLevelX11WindowSizedInPixels) {
    using quilm::ui::Rect;
    using quilm::ui::Screen;
    using quilm::ui::Window;
    EXPECT_EQ(Screen::main().bounds, (Rect{0, 0, 200, 100}));
    EXPECT_EQ(Screen::main().scale, 2.0);
    ASSERT_NE(Window::nativeDisplay(), nullptr);

    auto window = std::make_shared<Window>(Screen::main().bounds);
    ASSERT_NE(window->nativeHandle(), 0ul);
    Geometry g = geometryOf(window->nativeHandle());
    EXPECT_EQ(g.width, 400u);
    EXPECT_EQ(g.height, 200u);
    EXPECT_FALSE(g.viewable);

    window->makeKeyAndVisible();
    EXPECT_TRUE(window->isKeyWindow());
    // Mapping completes on the server a moment later.
    for (int i = 0; i < 200 && !geometryOf(window->nativeHandle()).viewable; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(geometryOf(window->nativeHandle()).viewable);

    window->setFrame({0, 0, 150, 75});
    g = geometryOf(window->nativeHandle());
    EXPECT_EQ(g.width, 300u);
    EXPECT_EQ(g.height, 150u);
}

// Everything written to the process's stderr while f runs.
std::string stderrDuring(const std::function<void()>& f) {
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    if (sink == nullptr) return "(no temporary file)";
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(sink), STDERR_FILENO);
    f();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) text += static_cast<char>(c);
    std::fclose(sink);
    return text;
}

// A window the server has already dropped is an X error, which must not end the process: it is
// reported as one line naming the error and the request, and the process goes on.
TEST(UiDisplayTest, ProtocolErrorsAreReportedNotFatal) {
    auto* d = static_cast<Display*>(quilm::ui::Window::nativeDisplay());
    ASSERT_NE(d, nullptr);
    const std::string report = stderrDuring([&] {
        {
            quilm::ui::Window window({0, 0, 10, 10});
            XDestroyWindow(d, window.nativeHandle());
            XSync(d, False);
        }  // destroys it a second time
        XSync(d, False);
    });
    char text[256] = {0};
    XGetErrorText(d, BadWindow, text, sizeof text - 1);
    EXPECT_EQ(report, "ui: X error " + std::to_string(BadWindow) + " (" + text + "), request " +
                          std::to_string(X_DestroyWindow) + "\n");
    // The connection still serves requests after the error.
    quilm::ui::Window after({0, 0, 10, 10});
    EXPECT_EQ(geometryOf(after.nativeHandle()).width, 20u);
}

}  // namespace
