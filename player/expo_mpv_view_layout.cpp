// Layout: creation at the first stable size, the drawable size, and detaching and re-attaching
// libmpv's video output around layout changes.
#include <cmath>

#include "player/expo_mpv_log.h"
#include "player/expo_mpv_view.h"

namespace quilm::player {

// Every layout pass goes through the bounds logic, which has its own checks against unchanged
// sizes.
void ExpoMpvView::layoutSubviews() { handleBoundsChange(); }

void ExpoMpvView::didMoveToWindow() { onWindowObserved(); }

void ExpoMpvView::onWindowObserved() {
    // Leaving the window begins teardown, which stops events and sources but keeps the handle, as
    // the test that removes the view checks.
    if (!window()) {
        beginTeardown();
        return;
    }
    // Before creation the layer follows the window's native handle; once initialized it is left as
    // is.
    if (videoLayer_ && !isInitialized_) videoLayer_->attachToWindow(window()->nativeHandle());
}

// The layer libmpv's Vulkan output renders into; without a display it stays headless.
void ExpoMpvView::setupVideoLayer() {
    // Scale from the main screen, 2 in the tests, so the drawable is twice the point size.
    videoLayer_->setContentsScale(ui::Screen::main().scale);
    videoLayer_->setFramebufferOnly(true);
    // A layer without a device only logs a warning; setup goes on.
    if (!videoLayer_->setupDevice()) {
        EXPO_MPV_LOG(Warning, "WARNING: MTLCreateSystemDefaultDevice() returned nil — Metal not available");
    }
}

void ExpoMpvView::setLayerFrameToBounds() {
    double x = 0, y = 0;
    // Adds the frame origin of this view and of each ancestor that has a superview, so the root's
    // own frame is left out and the sum is the offset within the root.
    for (const ui::View* v = this; v && v->superview(); v = v->superview()) {
        x += v->frame().x;
        y += v->frame().y;
    }
    videoLayer_->setFrame(bounds(), x, y);
}

bool ExpoMpvView::drawableSizeChanged(double w, double h) const {
    // targetDrawableSize yields an optional size compared with the last size given to the layer;
    // the test's change from 229.5 to 229.8 points keeps the drawable within a pixel and does not
    // count.
    return drawableDiffers(targetDrawableSize(w, h, screenMetrics()), lastDrawableSize_);
}

bool ExpoMpvView::applyDrawableSize(double w, double h) {
    // Returns false without touching the layer when the size counts as unchanged.
    if (!drawableSizeChanged(w, h)) return false;
    auto target = targetDrawableSize(w, h, screenMetrics());
    videoLayer_->setContentsScale(ui::Screen::main().scale);
    videoLayer_->setDrawableSize(*target);
    // Recorded so the next comparison is against what the layer actually got.
    lastDrawableSize_ = *target;
    return true;
}

void ExpoMpvView::handleBoundsChange() {
    if (isTearingDown_) return;
    const double w = bounds().width, h = bounds().height;
    // A side of a point or less, as 1x500 or 0x0 in the test, creates and schedules nothing.
    if (!(w > 1 && h > 1)) return;
    const ScreenMetrics screen = screenMetrics();
    // In the tests 390x219.5 and 844x390 are stable and 390x300 and 600x500 transient on a 390x844
    // screen.
    const bool stable = !isTransientLayout(w, h, screen);
    const StableLayoutMode mode = stable ? classifyStableLayout(w, h, screen) : StableLayoutMode::none;
    // Leaving a stable mode, for a transient size or another mode, detaches video first; the guard
    // in suspendVideoForTransition makes repeats within one transition no-ops.
    if (lastStableLayoutMode_ != StableLayoutMode::none && (!stable || mode != lastStableLayoutMode_)) {
        suspendVideoForTransition();
    }
    if (!stable) {
        if (isInitialized_ && mpv_.load()) {
            // The mode is reset so the next stable size counts as a new mode, and the size is
            // looked at again after 60 ms until it settles.
            lastStableLayoutMode_ = StableLayoutMode::none;
            scheduleViewportNotify(std::chrono::milliseconds(60));
        }
        return;
    }
    setLayerFrameToBounds();
    const bool changed = drawableSizeChanged(w, h);
    // The first stable size creates the player; a failed setup leaves isInitialized_ false, so the
    // next stable size tries again, as the failed-initialize test sees.
    if (!isInitialized_) {
        setupMpv();
        return;
    }
    if (!mpv_.load()) return;
    // More than a point of change, or a drawable change, re-evaluates after 40 ms; two changes
    // within that time become one.
    if (changed || std::fabs(w - lastLayoutSize_.width) > 1 || std::fabs(h - lastLayoutSize_.height) > 1) {
        lastLayoutSize_ = {w, h};
        scheduleViewportNotify(std::chrono::milliseconds(40));
    }
}

void ExpoMpvView::suspendVideoForTransition() {
    // voSuspendedForTransition_ allows one vid=no per transition; the rotation test sees one
    // through many transient re-checks.
    if (isTearingDown_ || !isInitialized_ || !mpv_.load() || voSuspendedForTransition_) return;
    voSuspendedForTransition_ = true;
    // The main thread waits for the queue, so video is off before layout goes on.
    queue()->sync([this] {
        if (mpv_handle* h = mpv_.load()) client_->setPropertyString(h, "vid", "no");
    });
}

void ExpoMpvView::scheduleViewportNotify(dispatch::Duration delay) {
    if (isTearingDown_) return;
    // The previous item is only marked cancelled; its block still fires and returns at once.
    if (viewportNotifyWorkItem_) viewportNotifyWorkItem_->cancelled = true;
    auto item = std::make_shared<WorkItem>();
    viewportNotifyWorkItem_ = item;
    dispatch::after(
        delay,
        [weak = weakSelf(), item] {
            if (item->cancelled) return;
            auto self = lockView(weak);
            if (self && !self->isTearingDown_) self->notifyViewportChanged();
        },
        dispatch::mainQueue());
}

void ExpoMpvView::notifyViewportChanged() {
    if (isTearingDown_ || !isInitialized_ || !mpv_.load()) return;
    // Calls from other threads are moved to the main thread before bounds and the layer are
    // touched.
    if (dispatch::isMainThread()) {
        applyViewportChange();
    } else {
        onMain([](ExpoMpvView& v) { v.notifyViewportChanged(); });
    }
}

void ExpoMpvView::applyViewportChange() {
    if (isTearingDown_ || !isInitialized_) return;
    mpv_handle* handle = mpv_.load();
    if (!handle) return;
    const double w = bounds().width, h = bounds().height;
    const ScreenMetrics screen = screenMetrics();
    // Still transient: look again in 60 ms.
    if (isTransientLayout(w, h, screen)) {
        lastStableLayoutMode_ = StableLayoutMode::none;
        scheduleViewportNotify(std::chrono::milliseconds(60));
        return;
    }
    setLayerFrameToBounds();
    // With no target size the last drawable is used for the decision.
    const Size drawable = targetDrawableSize(w, h, screen).value_or(lastDrawableSize_);
    const StableLayoutMode mode = classifyStableLayout(w, h, screen);
    const bool reconfigure = shouldReconfigureVideoOutput(drawable.width, drawable.height, w, h, lastVoAppliedDrawableSize_,
                                                          lastStableLayoutMode_, screen);
    const bool changed = drawableSizeChanged(w, h);
    bool suspend;
    // A reconfiguration remembers the drawable and mode it applied and always detaches.
    if (reconfigure) {
        lastVoAppliedDrawableSize_ = drawable;
        lastStableLayoutMode_ = mode;
        suspend = true;
    } else {
        // Otherwise video is detached only if a transition already turned it off or the drawable
        // changed.
        suspend = voSuspendedForTransition_ || changed;
    }
    // The main thread waits while the queue detaches video and drains, so the drawable is changed
    // with no output attached.
    queue()->sync([this, suspend, handle] { suspendVideoOutputAndDrain(suspend, handle); });
    if (changed) applyDrawableSize(w, h);
    // Re-attached later on the queue, with a weak reference in case the view goes meanwhile.
    queue()->async([weak = weakSelf(), suspend] {
        if (auto self = lockView(weak)) self->reattachVideoOutput(suspend);
    });
}

void ExpoMpvView::drainForTransition(mpv_handle* handle, int maxCalls) {
    // The events that arrive while the output is detached are handled as the event loop would:
    // a file that loads or ends, or a pause, during a rotation must still reach the JavaScript.
    for (int i = 0; i < maxCalls; ++i) {
        // Stops if the handle was replaced or cleared, as by a shutdown event handled in this very
        // drain.
        if (mpv_.load() != handle) return;
        if (!handleEvent(handle, client_->waitEvent(handle, 0))) return;
    }
}

void ExpoMpvView::suspendVideoOutputAndDrain(bool suspend, mpv_handle* handle) {
    // With nothing to suspend the main thread is not kept waiting.
    if (!mpv_.load() || !suspend) return;
    client_->setPropertyString(handle, "vid", "no");
    // 80 events at once, then three rounds of a 50 ms sleep and up to 20 more: at most 140 events
    // and 150 ms of sleep; the test sees sleep 0.05 three times between vid=no and the re-attach.
    drainForTransition(handle, 80);
    for (int i = 0; i < 3; ++i) {
        client_->sleep(std::chrono::milliseconds(50));
        drainForTransition(handle, 20);
    }
}

void ExpoMpvView::reattachVideoOutput(bool suspended) {
    mpv_handle* h = mpv_.load();
    if (isTearingDown_ || !h) return;
    int64_t wid = videoLayer_->nativeId();
    // wid is set on every re-attach; headless the layer's id is 0, seen as property wid=0.
    client_->setProperty(h, "wid", MPV_FORMAT_INT64, &wid);
    if (suspended) {
        // Video and the restore event come back only after an actual suspension; the test sees one
        // onViewportRestored per transition.
        client_->setPropertyString(h, "vid", "auto");
        onMain([](ExpoMpvView& v) { v.finishViewportRestore(); });
    }
    client_->wakeup(h);
}

void ExpoMpvView::finishViewportRestore() {
    if (isTearingDown_) return;
    // Cleared on the main thread after the re-attach, so a later transition can detach video
    // again.
    voSuspendedForTransition_ = false;
    onViewportRestored(host::Object{});
}

}  // namespace quilm::player
