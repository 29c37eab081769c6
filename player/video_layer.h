// The layer libmpv draws into. With a display it is an X11 child window of the application
// window, whose id goes to libmpv as "wid" and which libmpv's Vulkan output renders into; without
// one it is headless (native id 0) and the player runs with vo=null.
//
// Main thread only, except setWantsExtendedDynamicRangeContent (any thread; applied on the main
// thread before it returns) and nativeId (any thread).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ui/ui.h"
#include "player/stable_layout.h"

namespace quilm::player {

class VideoLayer {
public:
    VideoLayer();
    ~VideoLayer();
    VideoLayer(const VideoLayer&) = delete;
    VideoLayer& operator=(const VideoLayer&) = delete;

    // Sets up the output device: true when a display connection is available.
    bool setupDevice();
    bool hasDevice() const { return display_ != nullptr; }

    double contentsScale() const { return contentsScale_; }
    void setContentsScale(double scale) { contentsScale_ = scale; }
    bool framebufferOnly() const { return framebufferOnly_; }
    void setFramebufferOnly(bool v) { framebufferOnly_ = v; }

    // The layer's frame in its view's coordinates (points), and where the view sits in its window.
    ui::Rect frame() const { return frame_; }
    void setFrame(ui::Rect frame, double originXInWindow, double originYInWindow);

    // The size libmpv renders at, in pixels. Sizes whose sides truncate to less than 2 (or that
    // are not finite) are ignored.
    Size drawableSize() const { return drawableSize_; }
    void setDrawableSize(Size size);

    bool wantsExtendedDynamicRangeContent() const { return wantsEdr_.load(); }
    void setWantsExtendedDynamicRangeContent(bool value);

    // Puts the layer into the window with that native handle (0: headless). Idempotent for the
    // same parent.
    void attachToWindow(unsigned long parentNativeHandle);
    bool isAttached() const { return attached_; }
    void removeFromSuperlayer();

    // The X11 window id given to libmpv as "wid", or 0 when headless.
    int64_t nativeId() const { return nativeId_.load(); }

private:
    void applyGeometry();

    void* display_ = nullptr;  // Display*
    unsigned long parent_ = 0;
    std::atomic<int64_t> nativeId_{0};
    bool attached_ = false;
    double contentsScale_ = 1;
    bool framebufferOnly_ = false;
    ui::Rect frame_;
    double originX_ = 0, originY_ = 0;
    Size drawableSize_;
    std::atomic<bool> wantsEdr_{false};
};

}  // namespace quilm::player
