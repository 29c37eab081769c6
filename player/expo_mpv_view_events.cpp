// libmpv's event loop, loading sources and the progress timer.
#include <cmath>

#include "platform/foundation/text.h"
#include "player/expo_mpv_log.h"
#include "player/expo_mpv_view.h"
#include "player/mpv_media_info.h"

namespace quilm::player {

namespace {

// libmpv's message levels ("fatal", "error", "warn", "info", "status", "v", "debug", "trace").
foundation::LogLevel mpvLogLevel(const char* level) {
    // A null level is taken as empty, which falls through to Debug like v, debug and trace.
    const std::string_view name = level ? level : "";
    if (name == "fatal" || name == "error") return foundation::LogLevel::Error;
    if (name == "warn") return foundation::LogLevel::Warning;
    if (name == "info" || name == "status") return foundation::LogLevel::Info;
    return foundation::LogLevel::Debug;
}

}  // namespace

// ---- wakeup and drain --------------------------------------------------------------------

void ExpoMpvView::mpvWakeupCallback(void* context) {
    // context is the view pointer given with the callback; libmpv may call this on any of its
    // threads, so the view's work is only scheduled here.
    if (!context) return;
    auto* view = static_cast<ExpoMpvView*>(context);
    // The callback is removed before the view is freed; during its release the lock fails.
    if (auto self = lockView(view->weak_from_this())) self->scheduleEventDrain();
}

void ExpoMpvView::scheduleEventDrain() {
    // Each wakeup queues a drain holding only a weak reference, so a view freed before the block
    // runs is skipped; surplus drains meet MPV_EVENT_NONE at once and stop.
    queue()->async([weak = weakSelf()] {
        if (auto self = lockView(weak)) self->drainMpvEvents();
    });
}

void ExpoMpvView::drainMpvEvents() {
    if (isTearingDown_) return;
    // The handle is re-read each turn because a shutdown event clears mpv_; the zero timeout makes
    // waitEvent return at once when nothing is queued.
    while (mpv_handle* handle = mpv_.load()) {
        // The drain ends when handleEvent returns false: no event, MPV_EVENT_NONE or a shutdown.
        if (!handleEvent(handle, client_->waitEvent(handle, 0))) break;
    }
}

// The return value says whether draining should go on; drainMpvEvents and drainForTransition both
// stop on false.
bool ExpoMpvView::handleEvent(mpv_handle* handle, mpv_event* e) {
    if (!e) return false;
    switch (e->event_id) {
        case MPV_EVENT_NONE:
            return false;
        case MPV_EVENT_SHUTDOWN:
            EXPO_MPV_LOG(Debug, "EVENT: shutdown");
            // The core is gone: no wakeup may reach the view any more, and the handle is destroyed
            // as soon as the main thread can wait for it (it may be using the handle right now).
            client_->setWakeupCallback(handle, nullptr, nullptr);
            // compare_exchange_strong lets only the caller that swaps this very handle to null
            // hand it over, so a second shutdown event, or a handle already cleared elsewhere,
            // never queues a second release.
            if (mpv_.compare_exchange_strong(handle, nullptr)) {
                // Cleared together with the handle so later setters and layout changes treat the
                // player as not running.
                isInitialized_ = false;
                // orphanedHandle_ keeps the handle for releaseAfterCoreShutdown on the main
                // thread; the shutdown test afterwards finds no live handle.
                orphanedHandle_.store(handle);
                onMain([](ExpoMpvView& v) { v.releaseAfterCoreShutdown(); });
            }
            // Nothing more is read from a core that has shut down.
            return false;
        case MPV_EVENT_LOG_MESSAGE:
            handleLogMessage(static_cast<const mpv_event_log_message*>(e->data));
            return true;
        case MPV_EVENT_START_FILE:
            // isFileOpening_ makes loadFile skip the same source while it opens; the tracker is
            // told a new file begins, and every end-of-file test case starts with this event.
            isFileOpening_ = true;
            endOfFile_.startFile();
            EXPO_MPV_LOG(Debug, "EVENT: start-file");
            return true;
        case MPV_EVENT_END_FILE: {
            // The file is no longer opening whatever the reason; only a non-null end record is
            // reported.
            isFileOpening_ = false;
            if (auto* end = static_cast<const mpv_event_end_file*>(e->data)) {
                EXPO_MPV_LOG(Debug, "EVENT: end-file reason=mpv_end_file_reason(rawValue: " + std::to_string(end->reason) +
                                        ") error=" + std::to_string(end->error));
                // With keep-open a natural end was already reported when eof-reached turned true.
                if (endOfFile_.endFileEvent()) reportEndOfFile(end->reason, end->error);
            }
            return true;
        }
        case MPV_EVENT_FILE_LOADED:
            EXPO_MPV_LOG(Debug, "EVENT: file-loaded");
            // Duration and video size are read later, on the main thread, in handleFileLoaded.
            onMain([](ExpoMpvView& v) { v.handleFileLoaded(); });
            return true;
        case MPV_EVENT_SEEK:
            // Forwarded with an empty body; the teardown check is made on the main thread because
            // teardown may begin before the block runs.
            onMain([](ExpoMpvView& v) {
                if (!v.isTearingDown_) v.onSeek(host::Object{});
            });
            return true;
        case MPV_EVENT_PROPERTY_CHANGE:
            handlePropertyChange(e);
            return true;
        default:
            // Other events are only logged by name, and only when libmpv has a name for them.
            if (const char* name = client_->eventName(e->event_id)) EXPO_MPV_LOG(Debug, std::string("EVENT: ") + name);
            return true;
    }
}

void ExpoMpvView::handleLogMessage(const mpv_event_log_message* m) {
    // A message with no text is dropped whole, also for the end-of-file tracker.
    if (!m || !m->text) return;
    std::string text(foundation::trim(m->text, foundation::kAsciiWhitespace));
    std::string prefix = m->prefix ? m->prefix : "?";
    // The tracker gets every line before the level check, so an FFmpeg line about a stream ending
    // early counts even when player logging is off; the test feeds such lines at level v.
    endOfFile_.noteLogLine(prefix, text);
    // libmpv's own level decides the line's; its redaction is done only for a line that is written.
    const foundation::LogLevel level = mpvLogLevel(m->level);
    if (!foundation::logEnabled(foundation::LogComponent::Player, level)) return;
    foundation::log(foundation::LogComponent::Player, level,
                    "[ExpoMpv] [" + prefix + "] [" + (m->level ? m->level : "?") + "] " + redactor_.redact(text));
}

void ExpoMpvView::reportEndOfFile(int reason, int error) {
    std::optional<double> knownPosition, knownDuration;
    // Positions are read only for a natural end; other reasons reach judge without them.
    if (reason == MPV_END_FILE_REASON_EOF) {
        // Where a natural end came tells a body cut short from the real end.
        mpv_handle* handle = mpv_.load();
        double position = 0, duration = 0;
        // Both reads must succeed and the duration be finite and positive; otherwise judge gets no
        // position, and the test with no time-pos sees a plain ended.
        if (handle && reader_.readDouble(handle, "time-pos", position) && reader_.readDouble(handle, "duration", duration) &&
            std::isfinite(duration) && duration > 0) {
            knownPosition = position;
            knownDuration = duration;
        }
    }
    // judge may turn a natural end into an error: in the test an FFmpeg early-end line at 3 s of
    // 10 gives error with loading failed (code -13), at 9.96 s of 10 it stays ended, and 4 s of 10
    // without the line is an error too.
    const EndOfFileTracker::Ending ending = endOfFile_.judge({reason, error}, knownPosition, knownDuration);
    // This runs on the event queue; the judged ending is copied into the block for the main
    // thread.
    onMain([ending](ExpoMpvView& v) { v.handleEndFile(ending.reason, ending.error); });
}

void ExpoMpvView::handlePropertyChange(mpv_event* e) {
    auto* p = static_cast<const mpv_event_property*>(e->data);
    if (!p || !p->name) return;
    const std::string name = p->name;
    // A flag or double counts only with the matching format and non-null data; flag data is an
    // int.
    const bool flag = p->format == MPV_FORMAT_FLAG && p->data;
    const bool dbl = p->format == MPV_FORMAT_DOUBLE && p->data;
    // Other observed names, such as time-pos, duration and speed, are not handled here and pass
    // without effect.
    if (name == "pause" && flag) {
        bool paused = *static_cast<int*>(p->data) != 0;
        onMain([paused](ExpoMpvView& v) { v.emitPlaybackState(paused); });
    } else if (name == "paused-for-cache" && flag) {
        bool b = *static_cast<int*>(p->data) != 0;
        onMain([b](ExpoMpvView& v) { v.emitBuffering(b); });
    } else if (name == "volume" && dbl) {
        double volume = *static_cast<double*>(p->data);
        onMain([volume](ExpoMpvView& v) { v.emitVolumeChanged(volume); });
    } else if (name == "mute" && flag) {
        bool muted = *static_cast<int*>(p->data) != 0;
        onMain([muted](ExpoMpvView& v) { v.emitMuteChanged(muted); });
    } else if (name == "eof-reached") {
        // reached is false for any non-flag update, and the tracker is told separately whether a
        // flag came at all.
        const bool reached = flag && *static_cast<int*>(p->data) != 0;
        // The tracker reports only the first turn to true: the test delivers eof-reached 0, 1, 1
        // and then end-file with reason stop, and sees exactly one onEnd with reason ended.
        if (endOfFile_.eofReachedChanged(flag, reached)) reportEndOfFile(MPV_END_FILE_REASON_EOF, 0);
    }
}

// ---- main-thread handlers ----------------------------------------------------------------

void ExpoMpvView::emitPlaybackState(bool paused) {
    if (isTearingDown_) return;
    onPlaybackStateChange(host::Object{{"state", paused ? "paused" : "playing"}, {"isPlaying", !paused}});
    // Playing starts the progress timer and a pause stops it; a pause and an unpause in one drain
    // leave no timer, as the progress test checks.
    if (!paused) {
        startProgressTimer();
    } else {
        stopProgressTimer();
    }
}

void ExpoMpvView::emitBuffering(bool isBuffering) {
    if (isTearingDown_) return;
    onBuffer(host::Object{{"isBuffering", isBuffering}});
}

void ExpoMpvView::emitVolumeChanged(double volume) {
    if (isTearingDown_) return;
    bool muted = false;
    // Mute is read live so the event carries both values; a failed read sends muted false.
    if (mpv_handle* h = mpv_.load()) reader_.readFlag(h, "mute", muted);
    onVolumeChange(host::Object{{"volume", volume}, {"muted", muted}});
}

void ExpoMpvView::emitMuteChanged(bool muted) {
    if (isTearingDown_) return;
    double volume = 0;
    // Volume is read live the same way; a failed read sends 0.
    if (mpv_handle* h = mpv_.load()) reader_.readDouble(h, "volume", volume);
    onVolumeChange(host::Object{{"volume", volume}, {"muted", muted}});
}

void ExpoMpvView::handleFileLoaded() {
    if (isTearingDown_) return;
    mpv_handle* h = mpv_.load();
    if (!h) return;
    // Marks the source loaded so loadFile skips the same URL from now on.
    isMediaLoaded_ = true;
    isFileOpening_ = false;
    double duration = 0;
    int64_t width = 0, height = 0;
    // Failed reads leave the zeros; the event gets finiteOrZero(duration) while the log line shows
    // the raw value.
    reader_.readDouble(h, "duration", duration);
    reader_.readInt(h, "video-params/w", width);
    reader_.readInt(h, "video-params/h", height);
    EXPO_MPV_LOG(Info, "Media loaded: duration=" + formatDouble(duration) + " size=" + std::to_string(width) + "x" +
                           std::to_string(height));
    onLoad(host::Object{{"duration", finiteOrZero(duration)}, {"width", width}, {"height", height}});
    // Started whatever the pause state; a later pause change stops it.
    startProgressTimer();
}

void ExpoMpvView::handleEndFile(int reason, int error) {
    if (isTearingDown_) return;
    // Stopped first so no progress report follows onEnd.
    stopProgressTimer();
    std::string mapped;
    switch (reason) {
        case MPV_END_FILE_REASON_EOF:
            mapped = "ended";
            break;
        case MPV_END_FILE_REASON_STOP:
            mapped = "stopped";
            break;
        case MPV_END_FILE_REASON_ERROR: {
            mapped = "error";
            // For an error onError goes out before onEnd; the test's loading-failed case sees the
            // pair in that order with code -13.
            std::string message = "Playback error: " + errorText(error) + " (code " + std::to_string(error) + ")";
            EXPO_MPV_LOG(Error, "ERROR: " + message);
            onError(host::Object{{"error", message}});
            break;
        }
        // Any other reason, as 3 and 5 in the test, maps to unknown.
        default:
            mapped = "unknown";
    }
    onEnd(host::Object{{"reason", mapped}});
}

// ---- loading -----------------------------------------------------------------------------

void ExpoMpvView::setSourceProp(const std::optional<std::string>& url) {
    // A null source is ignored: the test sets source to null and still counts two loads.
    if (!url || isTearingDown_ || didDestroy_) return;
    // url is captured by reference, valid only because sync waits for the block.
    queue()->sync([this, &url] { loadFile(*url); });
}

void ExpoMpvView::loadFileOnQueue(const std::string& url) {
    if (isTearingDown_ || didDestroy_) return;
    // Same queued path as the source prop, for callers holding a plain string.
    queue()->sync([this, &url] { loadFile(url); });
}

void ExpoMpvView::loadFile(const std::string& url) {
    if (isTearingDown_ || didDestroy_) return;
    // Registered first, so libmpv's own lines that repeat the URL are masked; the test sees the
    // query cut from an FFmpeg Opening line.
    redactor_.addSource(url);
    mpv_handle* handle = mpv_.load();
    if (isInitialized_ && handle) {
        // The same URL is skipped while it opens or once it loaded; a stopped or dropped one has
        // both flags clear and loads again.
        if (loadedSource_ == url && (isMediaLoaded_ || isFileOpening_)) {
            EXPO_MPV_LOG(Info, "loadFile skipped (same source already opening/loaded): " + urlForLog(url).substr(0, 96));
            return;
        }
        dropSourceCheck();  // a newer source replaces one still being checked
        // State is set before any check starts, so the same URL given again during its check is
        // skipped.
        loadedSource_ = url;
        isMediaLoaded_ = false;
        isFileOpening_ = true;
        // Only sources whose headers are bound to their origin are checked; the tests with no
        // headers, with only user agent, referrer and language, or with a local path load straight
        // away and send no request.
        if (needsOriginCheck(url, requestHeaders_.parsed())) {
            // Loaded once its redirects are known; the main thread does not wait for them.
            EXPO_MPV_LOG(Info, "loadFile: " + urlForLog(url));
            checkSourceOrigin(handle, url);
            return;
        }
        // Reset so a value left by an earlier checked source does not carry over to this direct
        // load.
        requestHeaders_.setFileAtSourceOrigin(false);
        // Headers go to libmpv before the loadfile, in the test as user-agent, referrer and then
        // the field list.
        requestHeaders_.apply(handle, MpvRequestHeaders::Core::Initialized);
        EXPO_MPV_LOG(Info, "loadFile: " + urlForLog(url));
        runCommand("loadfile", {url, "replace"});
        return;
    }
    // Before initialization the URL waits in pendingSource_; the creation test sees it loaded
    // right after the observers and the slot emptied.
    EXPO_MPV_LOG(Info, "loadFile deferred (not initialized yet): " + urlForLog(url));
    {
        // The slot is guarded by pendingSourceMutex_ since other code reads it.
        foundation::MutexLock lock(pendingSourceMutex_);
        pendingSource_ = url;
    }
    loadedSource_ = url;
}

void ExpoMpvView::checkSourceOrigin(mpv_handle* handle, const std::string& url) {
    const ParsedHttpHeaders& headers = requestHeaders_.parsed();
    std::optional<std::string> agent = headers.userAgent;
    // A record without a user agent asks with libmpv's own, read from its user-agent property; the
    // test sees libmpv-agent in the check's headers.
    if (!agent || agent->empty()) agent = reader_.readString(handle, "user-agent");  // the one libmpv sends
    // An injected session is used when set; otherwise sourceCheckSession() provides one.
    std::shared_ptr<http::URLSession> session = sourceCheckSession_ ? sourceCheckSession_ : sourceCheckSession();
    sourceCheck_.start(
        *session, sourceCheckRequest(url, headers, agent), url,
        [weak = weakSelf(), queue = queue(), url](uint64_t generation, CheckedSource checked, std::string failure) {
            queue->async([weak, generation, url, checked = std::move(checked), failure = std::move(failure)] {
                auto self = lockView(weak);
                // A view gone, tearing down or destroyed ignores the answer.
                if (!self || self->isTearingDown_ || self->didDestroy_) return;
                // A newer source, a stop or the teardown that came first drops it.
                self->sourceCheck_.finish(generation, [&] { self->finishSourceCheck(url, checked, failure); });
            });
        });
}

void ExpoMpvView::finishSourceCheck(const std::string& source, const CheckedSource& checked, const std::string& failure) {
    mpv_handle* handle = mpv_.load();
    // Without a running core the checked file is not loaded.
    if (!handle || !isInitialized_) return;
    // A check that got no reply, as the test's refused connection or endless redirects, leaves
    // checked.url at the source, which loads with the origin-bound fields withheld.
    if (!checked.reached) {
        EXPO_MPV_LOG(Warning, "Source redirects not followed (" + failure + "): its origin's own headers are withheld");
    } else if (!checked.atSourceOrigin) {
        EXPO_MPV_LOG(
            Info, "Source leads to another origin: " + urlForLog(checked.url) + "; its origin's own headers are withheld");
    } else if (checked.url != source) {
        EXPO_MPV_LOG(Info, "Source leads to " + urlForLog(checked.url));
    }
    // The file reached is registered with the redactor too, since its URL may carry a query of its
    // own.
    redactor_.addSource(checked.url);
    requestHeaders_.setFileAtSourceOrigin(checked.atSourceOrigin);
    requestHeaders_.apply(handle, MpvRequestHeaders::Core::Initialized);
    // libmpv loads the file the redirects led to, not the source.
    runCommand("loadfile", {checked.url, "replace"});
}

void ExpoMpvView::dropSourceCheck() {
    // drop returns whether a check was pending; its file never opened, so clearing isFileOpening_
    // lets the same URL be given again, as the test does after a stop.
    if (sourceCheck_.drop()) isFileOpening_ = false;  // its file never reached libmpv
}

// ---- progress ----------------------------------------------------------------------------

void ExpoMpvView::stopProgressTimer() { progress_.stop(); }

void ExpoMpvView::startProgressTimer() {
    if (isTearingDown_) return;
    // restart gives a new generation, so ticks of any earlier timer fail isCurrent.
    const uint64_t generation = progress_.restart();
    // Scheduling happens on the main thread; a stop before this block runs leaves its generation
    // stale.
    onMain([generation](ExpoMpvView& v) { v.scheduleProgressTimer(generation); });
}

void ExpoMpvView::scheduleProgressTimer(uint64_t generation) {
    if (isTearingDown_) return;
    progress_.schedule(generation, [weak = weakSelf(), generation] {
        auto self = lockView(weak);
        // A tick of a timer that was replaced or stopped meanwhile does nothing.
        if (self && self->progress_.isCurrent(generation)) self->progressTimerFired();
    });
}

// reportIfChanged reads the handle itself; in the test 10.0 to 10.2 s sends nothing, 10.3 s sends,
// a duration change alone sends, and a missing position sends nothing.
void ExpoMpvView::progressTimerFired() { progress_.reportIfChanged(mpv_.load()); }

}  // namespace quilm::player
