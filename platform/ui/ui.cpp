/*
 * Builds the view tree, its windows, the main screen's metrics, application state and the
 * orientation mask. Views own their children by shared_ptr and point back to their parent with a
 * raw pointer; window() climbs that chain to a Window, which points at itself. setNeedsLayout
 * defers layout to one main-queue task per view, and layoutIfNeeded walks the subtree top down.
 * Each Window joins a global list and, when an X display opens, gets a top-level X11 window sized
 * in pixels by the screen's scale.
 */
#include "platform/ui/ui.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/foundation/thread_annotations.h"

// Last: Xlib defines macros (None, Bool, Status, ...) that must not reach the headers above.
#include <X11/Xlib.h>

namespace quilm::ui {

// ---- View -----------------------------------------------------------------------------------
View::~View() {
    // Children that outlive this view through other owners lose their back-pointer instead of
    // keeping one to freed memory.
    for (auto& child : subviews_) child->superview_ = nullptr;
}

void View::setFrame(Rect frame) {
    if (frame == frame_) return;
    // A move alone still calls frameChanged but needs no layout: from 0,0,10,10 to 5,5,10,10 only
    // frameChanged runs.
    bool resized = frame.width != frame_.width || frame.height != frame_.height;
    frame_ = frame;
    frameChanged();
    if (resized) setNeedsLayout();
}

double View::contentScaleFactor() const { return Screen::main().scale; }

void View::addSubview(std::shared_ptr<View> child) {
    if (!child || child.get() == this) return;
    Window* oldWindow = child->window();
    Window* newWindow = window();
    // Will goes out before the tree changes and Did after, and neither when the window stays the
    // same, as when moving a view between parents in one window.
    bool windowChanges = oldWindow != newWindow;
    if (windowChanges) child->notifyWindowChange(newWindow, WindowMove::Will);
    if (View* old = child->superview_) {
        auto& siblings = old->subviews_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
    }
    child->superview_ = this;
    subviews_.push_back(child);
    if (windowChanges) child->notifyWindowChange(newWindow, WindowMove::Did);
    if (newWindow) child->setNeedsLayout();
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) return;
    // The parent may hold the last reference: keep the view alive through its own callbacks.
    std::shared_ptr<View> keepAlive;
    for (auto& c : parent->subviews_)
        if (c.get() == this) keepAlive = c;
    Window* oldWindow = window();
    if (oldWindow) notifyWindowChange(nullptr, WindowMove::Will);
    auto& siblings = parent->subviews_;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [this](const auto& c) { return c.get() == this; }),
                   siblings.end());
    superview_ = nullptr;
    if (oldWindow) notifyWindowChange(nullptr, WindowMove::Did);
}

Window* View::window() const {
    // Window sets windowOverride_ to itself, so the climb stops there; a tree with no Window at
    // its root gives null.
    if (windowOverride_) return windowOverride_;
    return superview_ ? superview_->window() : nullptr;
}

void View::notifyWindowChange(Window* newWindow, WindowMove move) {
    if (move == WindowMove::Did)
        didMoveToWindow();
    else
        willMoveToWindow(newWindow);
    auto children = subviews_;  // callbacks may change the tree
    for (auto& c : children) c->notifyWindowChange(newWindow, move);
}

void View::setNeedsLayout() {
    needsLayout_ = true;
    // Calls coalesce into one main-queue task per view until it runs, while needsLayout_ is set
    // each time.
    if (layoutScheduled_) return;
    std::weak_ptr<View> weak = weak_from_this();
    if (weak.expired()) return;  // not owned yet (a window being built): laid out when asked
    layoutScheduled_ = true;
    dispatch::mainQueue()->async([weak] {
        auto view = weak.lock();
        if (!view) return;
        // Cleared before layout so a setNeedsLayout from within layoutSubviews schedules another
        // pass.
        view->layoutScheduled_ = false;
        // As on screen: only views inside a window take part in the layout pass.
        if (view->window()) view->layoutIfNeeded();
    });
}

void View::layoutIfNeeded() {
    auto self = weak_from_this().lock();  // layoutSubviews may drop the last outside reference
    if (needsLayout_) {
        needsLayout_ = false;
        layoutSubviews();
    }
    auto children = subviews_;
    for (auto& c : children) c->layoutIfNeeded();
}

// ---- Button ---------------------------------------------------------------------------------
void Button::addTarget(ControlEvent event, std::function<void()> action) { actions_.emplace_back(event, std::move(action)); }

void Button::sendActions(ControlEvent event) {
    // Iterates a copy, so an action that adds targets does not disturb the loop; the added ones
    // fire from the next call.
    auto actions = actions_;
    for (auto& [e, action] : actions)
        if (e == event && action) action();
}

// ---- Window ---------------------------------------------------------------------------------
namespace {

// Every window that exists, in the order they were made.
struct Windows {
    foundation::Mutex mutex;
    // Raw pointers: the constructor adds each window and the destructor removes it.
    std::vector<Window*> list GUARDED_BY(mutex);
};

Windows& windows() {
    static Windows w;
    return w;
}

// Xlib's default handler ends the process on any protocol error; a window that the server has
// already dropped (its content torn down first) is not worth dying for.
int reportXError(Display* d, XErrorEvent* e) {
    char text[256] = {0};
    XGetErrorText(d, e->error_code, text, sizeof text - 1);
    QUILM_LOG(
        Platform, Warning,
        "ui: X error " + std::to_string(e->error_code) + " (" + text + "), request " + std::to_string(e->request_code));
    // Returning lets the process go on after the report is logged.
    return 0;
}

Display* sharedDisplay() {
    // Runs once; with DISPLAY unset or empty no connection is tried, and a failed open is logged
    // once and stays null for every later call.
    static Display* display = []() -> Display* {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return nullptr;
        // XInitThreads must precede any other Xlib call for the display to be used from several
        // threads.
        XInitThreads();
        XSetErrorHandler(reportXError);
        Display* d = XOpenDisplay(nullptr);
        if (!d)
            QUILM_LOG(Platform, Warning,
                      std::string("ui: cannot open the display ") + name + "; running without windows on screen");
        return d;
    }();
    return display;
}

unsigned pixels(double points) {
    // 150 points at scale 2 give 300 pixels; 0.1 at scale 3 rounds to 0 and, like 32768 or more,
    // falls back to 1.
    double px = std::lround(points * Screen::main().scale);
    return px >= 1 && px < 32768 ? static_cast<unsigned>(px) : 1;
}

}  // namespace

Window::Window(Rect frame) {
    // Set before setFrame so window() finds this window; here frameChanged returns early as
    // nativeHandle_ is still 0, and setNeedsLayout only sets the flag, as no shared_ptr owns the
    // window yet.
    windowOverride_ = this;
    setFrame(frame);
    if (Display* d = sharedDisplay()) {
        int screen = DefaultScreen(d);
        // Created unmapped at the root's origin with the frame's size in pixels; without a display
        // the window still works and is registered, with handle 0.
        nativeHandle_ = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, pixels(frame.width), pixels(frame.height), 0,
                                            BlackPixel(d, screen), BlackPixel(d, screen));
        XStoreName(d, nativeHandle_, "quilm");
        XFlush(d);
    }
    foundation::MutexLock g(windows().mutex);
    windows().list.push_back(this);
}

Window::~Window() {
    {
        foundation::MutexLock g(windows().mutex);
        auto& list = windows().list;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    if (nativeHandle_) {
        Display* d = sharedDisplay();
        XDestroyWindow(d, nativeHandle_);
        XFlush(d);
    }
}

void Window::makeKeyAndVisible() {
    {
        foundation::MutexLock g(windows().mutex);
        // Every window, this one included, loses key status under the lock before this one takes
        // it, so only one is key.
        for (Window* w : windows().list) w->key_ = false;
    }
    key_ = true;
    setHidden(false);
    if (nativeHandle_) {
        Display* d = sharedDisplay();
        XMapRaised(d, nativeHandle_);
        XFlush(d);
    }
    setNeedsLayout();
}

void Window::frameChanged() {
    if (!nativeHandle_) return;
    Display* d = sharedDisplay();
    // Only the size reaches the X window; the frame's position is not applied.
    XResizeWindow(d, nativeHandle_, pixels(frame().width), pixels(frame().height));
    XFlush(d);
}

void* Window::nativeDisplay() { return sharedDisplay(); }

std::vector<Window*> Window::allWindows() {
    foundation::MutexLock g(windows().mutex);
    return windows().list;
}

// ---- Screen ---------------------------------------------------------------------------------
Screen& Screen::main() {
    static Screen screen = [] {
        Screen s;
        s.bounds = {0, 0, 390, 844};
        s.scale = 3;
        if (const char* env = std::getenv("QUILM_SCREEN")) {
            double w = 0, h = 0, scale = 3;
            // Scale starts at 3, so "WxH" (n == 2) keeps it; text like "abc" gives n == 0, a
            // warning and the defaults. Read once, so later changes to the variable have no
            // effect.
            int n = std::sscanf(env, "%lfx%lf@%lf", &w, &h, &scale);
            bool ok = n >= 2 && std::isfinite(w) && std::isfinite(h) && std::isfinite(scale) && w >= 1 && h >= 1 &&
                      w <= 10000 && h <= 10000 && scale > 0 && scale <= 8;
            if (ok) {
                s.bounds = {0, 0, w, h};
                s.scale = scale;
            } else {
                QUILM_LOG(Platform, Warning, std::string("ui: QUILM_SCREEN=") + env + " is not WxH@S; using 390x844@3");
            }
        }
        return s;
    }();
    return screen;
}

// ---- Application ----------------------------------------------------------------------------
Application& Application::shared() {
    static Application app;
    return app;
}

void Application::enterBackground() {
    // Posts only on a real change; a second enterBackground in a row does nothing.
    if (background_) return;
    background_ = true;
    foundation::NotificationCenter::defaultCenter().post(foundation::kApplicationDidEnterBackgroundNotification);
}

void Application::enterForeground() {
    if (!background_) return;
    background_ = false;
    foundation::NotificationCenter::defaultCenter().post(foundation::kApplicationWillEnterForegroundNotification);
}

// ---- Orientation ----------------------------------------------------------------------------
namespace {
std::atomic<unsigned> gOrientationMask{kOrientationMaskAll};
}

void Orientation::lockTo(unsigned mask) { gOrientationMask.store(mask); }

unsigned Orientation::currentMask() { return gOrientationMask.load(); }

}  // namespace quilm::ui
