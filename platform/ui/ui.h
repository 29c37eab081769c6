// Screens, windows and views for the native views the JavaScript mounts. Views live on the main
// thread: every method here must be called there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quilm::ui {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

class Window;

class View : public std::enable_shared_from_this<View> {
public:
    View() = default;
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    Rect frame() const { return frame_; }
    Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
    // Changing the size marks the view for layout (layoutSubviews runs on a later main turn).
    void setFrame(Rect frame);
    double contentScaleFactor() const;

    void addSubview(std::shared_ptr<View> child);
    void removeFromSuperview();
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // The window the view is in, or null.
    Window* window() const;

    void setNeedsLayout();
    void layoutIfNeeded();

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }

    // Overridables.
    virtual void layoutSubviews() {}
    virtual void willMoveToWindow(Window* /*newWindow*/) {}
    virtual void didMoveToWindow() {}
    virtual bool isButton() const { return false; }

private:
    enum class WindowMove { Will, Did };
    void notifyWindowChange(Window* newWindow, WindowMove move);
    // Told after the frame changed (the window resizes its native window).
    virtual void frameChanged() {}
    Rect frame_;
    View* superview_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    bool needsLayout_ = false;
    bool layoutScheduled_ = false;
    bool hidden_ = false;

protected:
    Window* windowOverride_ = nullptr;  // set on Window itself
};

// A button: sendActions fires the handlers of a control event.
class Button : public View {
public:
    enum class ControlEvent { TouchUpInside };
    bool isButton() const override { return true; }
    void addTarget(ControlEvent event, std::function<void()> action);
    void sendActions(ControlEvent event);

private:
    std::vector<std::pair<ControlEvent, std::function<void()>>> actions_;
};

class Window : public View {
public:
    explicit Window(Rect frame);
    ~Window() override;
    void makeKeyAndVisible();
    bool isKeyWindow() const { return key_; }
    // The X11 window that backs this window when a display is present (0 when headless).
    unsigned long nativeHandle() const { return nativeHandle_; }
    // The Xlib Display* the windows of this process use (opened once, with XInitThreads), or null
    // when there is no display. Child windows made for a window's content use the same display.
    static void* nativeDisplay();
    static std::vector<Window*> allWindows();

private:
    void frameChanged() override;
    bool key_ = false;
    unsigned long nativeHandle_ = 0;
};

// The main screen: a phone-like portrait screen, 390 x 844 points at scale 3, unless the
// environment variable QUILM_SCREEN gives "WxH@S" (points and scale; "WxH" keeps scale 3).
struct Screen {
    Rect bounds;         // in points
    double scale = 1.0;  // pixels per point
    static Screen& main();
};

// Interface orientations (UIKit's mask values).
enum : unsigned {
    kOrientationMaskPortrait = 2,
    kOrientationMaskLandscapeLeft = 16,
    kOrientationMaskLandscapeRight = 8,
    kOrientationMaskPortraitUpsideDown = 4,
    kOrientationMaskAll = 30,
};

// The application: posts the did-enter-background and will-enter-foreground notifications
// (foundation's NotificationCenter) when its state changes.
class Application {
public:
    static Application& shared();
    bool isInBackground() const { return background_; }
    void enterBackground();
    void enterForeground();

private:
    bool background_ = false;
};

// The host's orientation-lock package. Thread-safe; the mask is all orientations until locked.
class Orientation {
public:
    static void lockTo(unsigned mask);
    static unsigned currentMask();
};

}  // namespace quilm::ui
