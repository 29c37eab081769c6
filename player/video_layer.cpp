#include "player/video_layer.h"

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>

#include "platform/dispatch/dispatch.h"

namespace quilm::player {

namespace {

Display* asDisplay(void* d) { return static_cast<Display*>(d); }

// The application window (and with it this child) can be gone by the time the layer lets go of
// its window, and libmpv's video output resets Xlib's process-wide error handler to the fatal
// default when it closes. The layer's own requests therefore run under a handler that ignores
// their errors, and wait for the server's answer before it is put back.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

template <typename F>
void guarded(Display* d, F&& requests) {
    auto previous = XSetErrorHandler(ignoreXError);
    requests();
    XSync(d, False);
    XSetErrorHandler(previous);
}

unsigned pixels(double v) {
    if (!std::isfinite(v) || v < 1) return 1;
    return static_cast<unsigned>(v);
}

}  // namespace

VideoLayer::VideoLayer() = default;

VideoLayer::~VideoLayer() {
    removeFromSuperlayer();
    if (display_) XCloseDisplay(asDisplay(display_));
}

bool VideoLayer::setupDevice() {
    if (display_) return true;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    display_ = XOpenDisplay(nullptr);
    return display_ != nullptr;
}

void VideoLayer::setFrame(ui::Rect frame, double originXInWindow, double originYInWindow) {
    frame_ = frame;
    originX_ = originXInWindow;
    originY_ = originYInWindow;
    applyGeometry();
}

void VideoLayer::setDrawableSize(Size size) {
    if (!std::isfinite(size.width) || !std::isfinite(size.height)) return;
    if (std::trunc(size.width) < 2 || std::trunc(size.height) < 2) return;
    drawableSize_ = size;
    applyGeometry();
}

void VideoLayer::setWantsExtendedDynamicRangeContent(bool value) {
    if (dispatch::isMainThread()) {
        wantsEdr_ = value;
    } else {
        dispatch::mainQueue()->sync([this, value] { wantsEdr_ = value; });
    }
}

void VideoLayer::attachToWindow(unsigned long parentNativeHandle) {
    if (attached_ && parent_ == parentNativeHandle) return;
    removeFromSuperlayer();
    attached_ = true;
    parent_ = parentNativeHandle;
    if (!parentNativeHandle || !display_) return;
    Display* d = asDisplay(display_);
    unsigned w = pixels(drawableSize_.width), h = pixels(drawableSize_.height);
    int x = static_cast<int>((originX_ + frame_.x) * contentsScale_);
    int y = static_cast<int>((originY_ + frame_.y) * contentsScale_);
    unsigned long black = BlackPixel(d, DefaultScreen(d));
    Window win = 0;
    guarded(d, [&] {
        win = XCreateSimpleWindow(d, parentNativeHandle, x, y, w, h, 0, black, black);
        XMapWindow(d, win);
    });
    nativeId_ = static_cast<int64_t>(win);
}

void VideoLayer::removeFromSuperlayer() {
    attached_ = false;
    parent_ = 0;
    int64_t id = nativeId_.exchange(0);
    if (id && display_) {
        Display* d = asDisplay(display_);
        guarded(d, [&] { XDestroyWindow(d, static_cast<Window>(id)); });
    }
}

void VideoLayer::applyGeometry() {
    int64_t id = nativeId_.load();
    if (!id || !display_) return;
    Display* d = asDisplay(display_);
    int x = static_cast<int>((originX_ + frame_.x) * contentsScale_);
    int y = static_cast<int>((originY_ + frame_.y) * contentsScale_);
    guarded(d, [&] {
        XMoveResizeWindow(d, static_cast<Window>(id), x, y, pixels(drawableSize_.width), pixels(drawableSize_.height));
    });
}

}  // namespace quilm::player
