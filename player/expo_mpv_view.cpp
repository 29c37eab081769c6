// Construction, creation of the libmpv handle with its options, and teardown.
#include "player/expo_mpv_view.h"

#include <algorithm>
#include <clocale>

#include "player/expo_mpv_log.h"
#include "player/platform_video_options.h"
#include "player/subtitle_fonts.h"

namespace quilm::player {

// The reader, the progress reporter and the request headers all take client_, which is set first
// because it is declared first. pendingHwdec_ starts at the platform default and becomes the hwdec
// option when the handle is created.
ExpoMpvView::ExpoMpvView(std::shared_ptr<MpvClient> client, std::shared_ptr<http::URLSession> sourceCheckSession)
    : client_(std::move(client)),
      reader_(client_),
      videoLayer_(std::make_unique<VideoLayer>()),
      pendingHwdec_(defaultHwdec()),
      progress_(reader_, onProgress),
      requestHeaders_(client_),
      sourceCheckSession_(std::move(sourceCheckSession)) {
    setupVideoLayer();
    // Bounds are observed through layoutSubviews (every size change) and the window through
    // didMoveToWindow; the initial bounds are 0 x 0, which the bounds handling ignores.
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The observers run on the posting (main) thread and are removed before the view is freed.
    notificationTokens_.push_back(
        center.addObserver(foundation::kApplicationDidEnterBackgroundNotification, [this] { appDidEnterBackground(); }));
    // Each observer captures this, so its token is kept for removal in the destructor.
    notificationTokens_.push_back(
        center.addObserver(foundation::kApplicationWillEnterForegroundNotification, [this] { appWillEnterForeground(); }));
}

ExpoMpvView::~ExpoMpvView() {
    // Teardown is flagged first, so no error events or viewport work start while the observers and
    // the player go away.
    beginTeardown();
    auto& center = foundation::NotificationCenter::defaultCenter();
    for (auto token : notificationTokens_) center.removeObserver(token);
    notificationTokens_.clear();
    // Returns at once when prepareDestroy has already shut the player down.
    destroyPlayer();
    // Released on the event queue (a drain held the last reference): the queue and the layer
    // must not be torn down from inside that queue's own task, and the layer belongs to the
    // main thread.
    if (!dispatch::isMainThread()) {
        // The layer moves into a shared pointer that the main-queue task can own. The queue is
        // moved out under its lock, so its last reference drops on the main thread and not inside
        // its own task.
        std::shared_ptr<VideoLayer> layer(std::move(videoLayer_));
        dispatch::QueuePtr queue;
        {
            foundation::MutexLock lock(queueMutex_);
            queue = std::move(queue_);
        }
        // The task keeps the layer and the queue alive until it runs on the main thread.
        dispatch::mainQueue()->async([layer, queue] {
            if (layer) layer->removeFromSuperlayer();
        });
    }
}

std::shared_ptr<ExpoMpvView> ExpoMpvView::lockView(const Weak& weak) {
    return std::static_pointer_cast<ExpoMpvView>(weak.lock());
}

void ExpoMpvView::onMain(std::function<void(ExpoMpvView&)> f) {
    // The view is held weakly, so a task that runs after the view is released does nothing.
    dispatch::mainQueue()->async([weak = weakSelf(), f = std::move(f)] {
        if (auto self = lockView(weak)) f(*self);
    });
}

dispatch::QueuePtr ExpoMpvView::queue() {
    foundation::MutexLock lock(queueMutex_);
    // Created on first use under the lock, so every caller gets the same serial queue.
    if (!queue_) queue_ = dispatch::makeSerialQueue("org.quilm.player.expompv.events", dispatch::Qos::UserInitiated);
    return queue_;
}

ScreenMetrics ExpoMpvView::screenMetrics() const {
    const ui::Screen& screen = ui::Screen::main();
    // Short side and long side regardless of rotation: a 390 x 844 screen at scale 3 gives {390,
    // 844, 3} in either orientation.
    return {std::min(screen.bounds.width, screen.bounds.height), std::max(screen.bounds.width, screen.bounds.height),
            screen.scale};
}

// ---- creation ----------------------------------------------------------------------------

void ExpoMpvView::setupMpv() {
    // The layer is sized and attached before the options are set, and those options read the
    // layer's native id.
    layOutForCreation();
    EXPO_MPV_LOG(Info, "Creating mpv instance...");
    // libmpv refuses to start under a locale whose decimal separator is not a dot.
    std::setlocale(LC_NUMERIC, "C");
    mpv_handle* handle = client_->create();
    if (!handle) {
        EXPO_MPV_LOG(Error, "ERROR: Failed to create mpv instance");
        onMain([](ExpoMpvView& v) { v.emitError("Failed to create mpv instance"); });
        return;
    }
    // Stored before the options are applied, because setOptionString reads the handle from mpv_
    // and does nothing while it is null.
    mpv_.store(handle);
    requestHeaders_.newCore();
    applyStartupOptions(handle);

    EXPO_MPV_LOG(Info, "Initializing mpv...");
    int result = client_->initialize(handle);
    if (result != 0) {
        std::string message = "mpv_initialize failed: " + errorText(result) + " (" + std::to_string(result) + ")";
        EXPO_MPV_LOG(Error, "ERROR: " + message);
        onMain([message](ExpoMpvView& v) { v.emitError(message); });
        // Cleared before the destroy, so no reader of mpv_ picks up a freed handle.
        mpv_.store(nullptr);
        client_->destroy(handle);
        return;
    }
    isInitialized_ = true;
    EXPO_MPV_LOG(Info, "mpv initialized successfully");
    observeProperties(handle);
    // The wakeup callback goes in only after the properties are observed, with this as its
    // context; shutdownMpv clears it before the handle is destroyed.
    client_->setWakeupCallback(handle, &ExpoMpvView::mpvWakeupCallback, this);

    std::optional<std::string> pending;
    {
        foundation::MutexLock lock(pendingSourceMutex_);
        // A source set before the handle existed is taken out under its lock and loaded now; the
        // swap leaves pendingSource_ empty, so it loads only once.
        pending.swap(pendingSource_);
    }
    if (pending) loadFileOnQueue(*pending);
}

void ExpoMpvView::layOutForCreation() {
    const double w = bounds().width, h = bounds().height;
    const ScreenMetrics screen = screenMetrics();
    setLayerFrameToBounds();
    applyDrawableSize(w, h);
    // The creation size is recorded as the last layout. When a target drawable size exists, it is
    // also recorded as the size already applied to the video output, along with its layout mode.
    lastLayoutSize_ = {w, h};
    if (auto target = targetDrawableSize(w, h, screen)) {
        lastVoAppliedDrawableSize_ = *target;
        lastStableLayoutMode_ = classifyStableLayout(w, h, screen);
    }
    // Without a window the layer is not attached here.
    if (window()) videoLayer_->attachToWindow(window()->nativeHandle());
}

void ExpoMpvView::applyStartupOptions(mpv_handle* handle) {
    checkMpvResult(client_->requestLogMessages(handle, "v"), "request_log_messages");
    int64_t wid = videoLayer_->nativeId();
    // The layer's native id goes to libmpv as the window it draws into; platformVideoOptions then
    // chooses the output by whether that id is nonzero.
    checkMpvResult(client_->setOption(handle, "wid", MPV_FORMAT_INT64, &wid), "set wid");

    const PlatformVideoOptions platform = platformVideoOptions(wid != 0);
    setOptionString("vo", platform.vo);
    setOptionString("gpu-api", platform.gpuApi);
    setOptionString("gpu-context", platform.gpuContext);
    setOptionString("hwdec", pendingHwdec_);
    setOptionString("scale", "bilinear");
    setOptionString("dscale", "bilinear");
    setOptionString("interpolation", "no");
    // keep-open holds the file at its end instead of unloading it, and idle keeps the core running
    // with nothing loaded.
    setOptionString("keep-open", "yes");
    setOptionString("idle", "yes");
    setOptionString("input-default-bindings", "no");
    setOptionString("input-vo-keyboard", "no");
    // The platform extras come after the common options, so an extra that names the same option
    // overrides it.
    for (const auto& [name, value] : platform.extraOptions) setOptionString(name, value);

    configureSubtitleFonts([this](const std::string& name, const std::string& value) { setOptionString(name, value); });
    requestHeaders_.apply(handle, MpvRequestHeaders::Core::BeforeInit);
}

void ExpoMpvView::observeProperties(mpv_handle* handle) {
    static const std::pair<const char*, mpv_format> observed[] = {
        {"pause", MPV_FORMAT_FLAG},
        {"duration", MPV_FORMAT_DOUBLE},
        {"time-pos", MPV_FORMAT_DOUBLE},
        {"paused-for-cache", MPV_FORMAT_FLAG},
        {"eof-reached", MPV_FORMAT_FLAG},
        {"volume", MPV_FORMAT_DOUBLE},
        {"mute", MPV_FORMAT_FLAG},
        {"speed", MPV_FORMAT_DOUBLE},
        {"demuxer-cache-duration", MPV_FORMAT_DOUBLE},
        {"video-params/w", MPV_FORMAT_INT64},
        {"video-params/h", MPV_FORMAT_INT64},
    };
    uint64_t reply = 0;
    // Reply ids count up from 0 in table order, so pause is 0 and video-params/h is 10.
    for (const auto& [name, format] : observed) client_->observeProperty(handle, reply++, name, format);
}

void ExpoMpvView::setOptionString(const std::string& name, const std::string& value) {
    mpv_handle* handle = mpv_.load();
    // Skipped without a handle, for example after a failed create.
    if (!handle) return;
    int result = client_->setOptionString(handle, name.c_str(), value.c_str());
    if (result >= 0) {
        EXPO_MPV_LOG(Debug, "Option: " + name + " = " + value);
    } else {
        EXPO_MPV_LOG(Error, "ERROR: set option '" + name + "'='" + value + "' failed: " + errorText(result));
    }
}

bool ExpoMpvView::checkMpvResult(int code, const std::string& context) {
    // Non-negative codes are success, because libmpv's error codes are negative.
    if (code >= 0) return true;
    EXPO_MPV_LOG(Error, "ERROR [" + context + "]: " + errorText(code) + " (" + std::to_string(code) + ")");
    return false;
}

void ExpoMpvView::emitError(const std::string& message) {
    // No error events are sent once teardown has begun.
    if (isTearingDown_) return;
    onError(host::Object{{"error", message}});
}

// ---- teardown ----------------------------------------------------------------------------

void ExpoMpvView::beginTeardown() {
    // The exchange lets only the first caller run the rest, so prepareDestroy followed by the
    // destructor does this once.
    if (isTearingDown_.exchange(true)) return;
    if (viewportNotifyWorkItem_) {
        // The item is flagged cancelled as well as dropped, because the scheduled task may still
        // hold its own reference.
        viewportNotifyWorkItem_->cancelled = true;
        viewportNotifyWorkItem_.reset();
    }
    stopProgressTimer();
}

void ExpoMpvView::shutdownMpv(const std::string& reason) {
    dropSourceCheck();
    mpv_handle* handle = mpv_.load();
    if (!handle) {
        // Even with no live handle, an orphan whose core shut down on its own is destroyed here,
        // and the view is marked destroyed.
        if (mpv_handle* orphan = orphanedHandle_.exchange(nullptr)) client_->terminateDestroy(orphan);
        didDestroy_ = true;
        isInitialized_ = false;
        return;
    }
    EXPO_MPV_LOG(Info, reason + ": stopping mpv...");
    // The callback is cleared first, so libmpv stops waking the drain while the handle is torn
    // down.
    client_->setWakeupCallback(handle, nullptr, nullptr);
    client_->setPropertyString(handle, "pause", "yes");
    runCommand("stop", {});
    // Dropping the video and audio tracks and setting wid to 0 detach the output from the layer
    // before the core is destroyed.
    client_->setPropertyString(handle, "vid", "no");
    client_->setPropertyString(handle, "aid", "no");
    int64_t noWindow = 0;
    client_->setProperty(handle, "wid", MPV_FORMAT_INT64, &noWindow);
    auto discard = [&](int maxCalls) {
        for (int i = 0; i < maxCalls; ++i) {
            mpv_event* e = client_->waitEvent(handle, 0);
            if (!e || e->event_id == MPV_EVENT_NONE) break;
        }
    };
    // Events are discarded without being handled: up to 120 at once, then ten rounds of up to 30
    // after sleeps that grow from 80 ms to 260 ms, about 1.7 s in all.
    discard(120);
    for (int i = 0; i < 10; ++i) {
        client_->sleep(std::chrono::milliseconds(80 + 20 * i));
        discard(30);
    }
    client_->terminateDestroy(handle);
    if (mpv_handle* orphan = orphanedHandle_.exchange(nullptr)) client_->terminateDestroy(orphan);
    // mpv_ is cleared only after terminateDestroy returns.
    mpv_.store(nullptr);
    isInitialized_ = false;
    didDestroy_ = true;
}

void ExpoMpvView::prepareDestroy() {
    // A second call, or a call after the release path, returns at once.
    if (didDestroy_) return;
    beginTeardown();
    // Shutdown runs on the serial event queue while the caller waits, so it never overlaps an
    // event drain.
    queue()->sync([this] { shutdownMpv("prepareDestroy"); });
    if (dispatch::isMainThread()) {
        videoLayer_->removeFromSuperlayer();
    } else {
        // The layer belongs to the main thread, so off it the removal waits on the main queue.
        dispatch::mainQueue()->sync([this] { videoLayer_->removeFromSuperlayer(); });
    }
}

void ExpoMpvView::destroyPlayer() {
    if (didDestroy_) return;
    beginTeardown();
    loadedSource_.reset();
    isMediaLoaded_ = false;
    lastLayoutSize_ = {};
    lastDrawableSize_ = {};
    lastVoAppliedDrawableSize_ = {};
    lastStableLayoutMode_ = StableLayoutMode::none;
    voSuspendedForTransition_ = false;
    // sync() runs inline when the release happens on the event queue itself.
    queue()->sync([this] { shutdownMpv("destroy"); });
    // Off the main thread the layer is left for the destructor, which hands it to the main queue.
    if (dispatch::isMainThread() && videoLayer_) videoLayer_->removeFromSuperlayer();
}

void ExpoMpvView::releaseAfterCoreShutdown() {
    // Main thread: nothing on it holds the handle while it waits here.
    queue()->sync([this] {
        // Only an orphan is destroyed here; the live handle in mpv_ is left alone.
        if (mpv_handle* orphan = orphanedHandle_.exchange(nullptr)) client_->terminateDestroy(orphan);
    });
}

// ---- background and foreground -----------------------------------------------------------

void ExpoMpvView::appDidEnterBackground() { setVideoTrackProperty("no"); }
// Entering the background sets vid to no and the foreground sets it back to auto, so only the
// video track is switched off.
void ExpoMpvView::appWillEnterForeground() { setVideoTrackProperty("auto"); }

void ExpoMpvView::setVideoTrackProperty(const std::string& value) {
    // Does nothing without a handle.
    if (mpv_handle* handle = mpv_.load()) client_->setPropertyString(handle, "vid", value.c_str());
}

}  // namespace quilm::player
