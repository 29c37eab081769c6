// libmpv's event loop, loading sources and the progress timer.
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/foundation/text.h"
#include "player/expo_mpv_log.h"
#include "player/expo_mpv_view.h"

namespace quilm::player {

namespace {

// libmpv's message levels ("fatal", "error", "warn", "info", "status", "v", "debug", "trace").
foundation::LogLevel mpvLogLevel(const char* level) {
    const std::string_view name = level ? level : "";
    if (name == "fatal" || name == "error") return foundation::LogLevel::Error;
    if (name == "warn") return foundation::LogLevel::Warning;
    if (name == "info" || name == "status") return foundation::LogLevel::Info;
    return foundation::LogLevel::Debug;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

host::Value finiteOrZero(double v) { return std::isfinite(v) ? host::Value(v) : host::Value(0); }

}  // namespace

// ---- wakeup and drain --------------------------------------------------------------------

void ExpoMpvView::mpvWakeupCallback(void* context) {
    if (!context) return;
    auto* view = static_cast<ExpoMpvView*>(context);
    // The callback is removed before the view is freed; during its release the lock fails.
    if (auto self = lockView(view->weak_from_this())) self->scheduleEventDrain();
}

void ExpoMpvView::scheduleEventDrain() {
    queue()->async([weak = weakSelf()] {
        if (auto self = lockView(weak)) self->drainMpvEvents();
    });
}

void ExpoMpvView::drainMpvEvents() {
    if (isTearingDown_) return;
    while (mpv_handle* handle = mpv_.load()) {
        if (!handleEvent(handle, client_->waitEvent(handle, 0))) break;
    }
}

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
            if (mpv_.compare_exchange_strong(handle, nullptr)) {
                isInitialized_ = false;
                orphanedHandle_.store(handle);
                onMain([](ExpoMpvView& v) { v.releaseAfterCoreShutdown(); });
            }
            return false;
        case MPV_EVENT_LOG_MESSAGE:
            handleLogMessage(static_cast<const mpv_event_log_message*>(e->data));
            return true;
        case MPV_EVENT_START_FILE:
            isFileOpening_ = true;
            endReportedForFile_ = false;
            lastEofReached_ = false;
            bodyCutShort_ = false;
            EXPO_MPV_LOG(Debug, "EVENT: start-file");
            return true;
        case MPV_EVENT_END_FILE: {
            isFileOpening_ = false;
            if (auto* end = static_cast<const mpv_event_end_file*>(e->data)) {
                EXPO_MPV_LOG(Debug, "EVENT: end-file reason=mpv_end_file_reason(rawValue: " + std::to_string(end->reason) +
                                        ") error=" + std::to_string(end->error));
                // With keep-open a natural end was already reported when eof-reached turned true.
                if (!endReportedForFile_) reportEndOfFile(end->reason, end->error);
                endReportedForFile_ = true;
            }
            return true;
        }
        case MPV_EVENT_FILE_LOADED:
            EXPO_MPV_LOG(Debug, "EVENT: file-loaded");
            onMain([](ExpoMpvView& v) { v.handleFileLoaded(); });
            return true;
        case MPV_EVENT_SEEK:
            onMain([](ExpoMpvView& v) {
                if (!v.isTearingDown_) v.onSeek(host::Object{});
            });
            return true;
        case MPV_EVENT_PROPERTY_CHANGE:
            handlePropertyChange(e);
            return true;
        default:
            if (const char* name = client_->eventName(e->event_id)) EXPO_MPV_LOG(Debug, std::string("EVENT: ") + name);
            return true;
    }
}

void ExpoMpvView::handleLogMessage(const mpv_event_log_message* m) {
    if (!m || !m->text) return;
    std::string text(foundation::trim(m->text, foundation::kAsciiWhitespace));
    std::string prefix = m->prefix ? m->prefix : "?";
    // FFmpeg's HTTP reader reports a body that ended before its announced length.
    if (prefix == "ffmpeg" && text.find("Stream ends prematurely") != std::string::npos) bodyCutShort_ = true;
    // libmpv's own level decides the line's; its redaction is done only for a line that is written.
    const foundation::LogLevel level = mpvLogLevel(m->level);
    if (!foundation::logEnabled(foundation::LogComponent::Player, level)) return;
    foundation::log(foundation::LogComponent::Player, level,
                    "[ExpoMpv] [" + prefix + "] [" + (m->level ? m->level : "?") + "] " + redactor_.redact(text));
}

void ExpoMpvView::reportEndOfFile(int reason, int error) {
    if (reason == MPV_END_FILE_REASON_EOF) {
        mpv_handle* handle = mpv_.load();
        double position = 0, duration = 0;
        bool known = handle && readDouble(handle, "time-pos", position) && readDouble(handle, "duration", duration) &&
                     std::isfinite(duration) && duration > 0;
        // libmpv reports a body cut short as a normal end of file. It is told apart by the end
        // coming well before the duration, or by FFmpeg's report of a short body when the end is
        // not right at the duration (a retry may have delivered the rest). FFmpeg's messages reach
        // only one libmpv handle of the process, so the position is the signal that always holds.
        bool cut = known ? (position < duration - 1.0 || (bodyCutShort_ && position < duration - 0.5)) : bodyCutShort_;
        if (cut) {
            reason = MPV_END_FILE_REASON_ERROR;
            error = MPV_ERROR_LOADING_FAILED;
        }
    }
    onMain([reason, error](ExpoMpvView& v) { v.handleEndFile(reason, error); });
}

void ExpoMpvView::handlePropertyChange(mpv_event* e) {
    auto* p = static_cast<const mpv_event_property*>(e->data);
    if (!p || !p->name) return;
    const std::string name = p->name;
    const bool flag = p->format == MPV_FORMAT_FLAG && p->data;
    const bool dbl = p->format == MPV_FORMAT_DOUBLE && p->data;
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
        // With keep-open libmpv stops at the end of the file without an end-file event: the
        // turn of eof-reached to true is the natural end, reported once.
        bool reached = flag && *static_cast<int*>(p->data) != 0;
        if (reached && !lastEofReached_ && !endReportedForFile_) {
            endReportedForFile_ = true;
            reportEndOfFile(MPV_END_FILE_REASON_EOF, 0);
        } else if (!reached && flag) {
            // Seeking back from the end makes a later end a new one.
            endReportedForFile_ = false;
        }
        lastEofReached_ = reached;
    }
}

// ---- main-thread handlers ----------------------------------------------------------------

void ExpoMpvView::emitPlaybackState(bool paused) {
    if (isTearingDown_) return;
    onPlaybackStateChange(host::Object{{"state", paused ? "paused" : "playing"}, {"isPlaying", !paused}});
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
    if (mpv_handle* h = mpv_.load()) readFlag(h, "mute", muted);
    onVolumeChange(host::Object{{"volume", volume}, {"muted", muted}});
}

void ExpoMpvView::emitMuteChanged(bool muted) {
    if (isTearingDown_) return;
    double volume = 0;
    if (mpv_handle* h = mpv_.load()) readDouble(h, "volume", volume);
    onVolumeChange(host::Object{{"volume", volume}, {"muted", muted}});
}

void ExpoMpvView::handleFileLoaded() {
    if (isTearingDown_) return;
    mpv_handle* h = mpv_.load();
    if (!h) return;
    isMediaLoaded_ = true;
    isFileOpening_ = false;
    double duration = 0;
    int64_t width = 0, height = 0;
    readDouble(h, "duration", duration);
    readInt(h, "video-params/w", width);
    readInt(h, "video-params/h", height);
    EXPO_MPV_LOG(Info, "Media loaded: duration=" + formatDouble(duration) + " size=" + std::to_string(width) + "x" +
                           std::to_string(height));
    onLoad(host::Object{{"duration", finiteOrZero(duration)}, {"width", width}, {"height", height}});
    startProgressTimer();
}

void ExpoMpvView::handleEndFile(int reason, int error) {
    if (isTearingDown_) return;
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
            std::string message = "Playback error: " + errorText(error) + " (code " + std::to_string(error) + ")";
            EXPO_MPV_LOG(Error, "ERROR: " + message);
            onError(host::Object{{"error", message}});
            break;
        }
        default:
            mapped = "unknown";
    }
    onEnd(host::Object{{"reason", mapped}});
}

// ---- loading -----------------------------------------------------------------------------

void ExpoMpvView::setSourceProp(const std::optional<std::string>& url) {
    if (!url || isTearingDown_ || didDestroy_) return;
    queue()->sync([this, &url] { loadFile(*url); });
}

void ExpoMpvView::loadFileOnQueue(const std::string& url) {
    if (isTearingDown_ || didDestroy_) return;
    queue()->sync([this, &url] { loadFile(url); });
}

void ExpoMpvView::loadFile(const std::string& url) {
    if (isTearingDown_ || didDestroy_) return;
    redactor_.addSource(url);
    mpv_handle* handle = mpv_.load();
    if (isInitialized_ && handle) {
        if (loadedSource_ == url && (isMediaLoaded_ || isFileOpening_)) {
            EXPO_MPV_LOG(Info, "loadFile skipped (same source already opening/loaded): " + urlForLog(url).substr(0, 96));
            return;
        }
        dropSourceCheck();  // a newer source replaces one still being checked
        loadedSource_ = url;
        isMediaLoaded_ = false;
        isFileOpening_ = true;
        if (needsOriginCheck(url, parsedHttpHeaders_)) {
            // Loaded once its redirects are known; the main thread does not wait for them.
            EXPO_MPV_LOG(Info, "loadFile: " + urlForLog(url));
            checkSourceOrigin(handle, url);
            return;
        }
        fileAtSourceOrigin_ = false;
        applyHttpHeaders(handle, false);
        EXPO_MPV_LOG(Info, "loadFile: " + urlForLog(url));
        runCommand("loadfile", {url, "replace"});
        return;
    }
    EXPO_MPV_LOG(Info, "loadFile deferred (not initialized yet): " + urlForLog(url));
    {
        foundation::MutexLock lock(pendingSourceMutex_);
        pendingSource_ = url;
    }
    loadedSource_ = url;
}

void ExpoMpvView::checkSourceOrigin(mpv_handle* handle, const std::string& url) {
    std::optional<std::string> agent = parsedHttpHeaders_.userAgent;
    if (!agent || agent->empty()) agent = readString(handle, "user-agent");  // the one libmpv sends
    http::URLRequest request = sourceCheckRequest(url, parsedHttpHeaders_, agent);
    std::shared_ptr<http::URLSession> session = sourceCheckSession_ ? sourceCheckSession_ : sourceCheckSession();
    foundation::MutexLock lock(sourceCheckMutex_);
    const uint64_t generation = ++sourceCheckGeneration_;
    sourceCheck_ = session->dataTask(std::move(request), [weak = weakSelf(), queue = queue(), generation, url](
                                                             std::string, std::optional<http::HTTPURLResponse> response,
                                                             std::optional<foundation::Error> error) {
        CheckedSource checked = checkedSource(url, response, error);
        std::string failure = checked.reached ? std::string() : error ? "error " + std::to_string(error->code) : "no reply";
        queue->async([weak, generation, url, checked = std::move(checked), failure = std::move(failure)] {
            if (auto self = lockView(weak)) self->finishSourceCheck(generation, url, checked, failure);
        });
    });
    sourceCheck_->resume();
}

void ExpoMpvView::finishSourceCheck(uint64_t generation, const std::string& source, const CheckedSource& checked,
                                    const std::string& failure) {
    if (isTearingDown_ || didDestroy_) return;
    foundation::MutexLock lock(sourceCheckMutex_);
    if (generation != sourceCheckGeneration_) return;  // a newer source, a stop or the teardown came first
    sourceCheck_.reset();
    mpv_handle* handle = mpv_.load();
    if (!handle || !isInitialized_) return;
    if (!checked.reached) {
        EXPO_MPV_LOG(Warning, "Source redirects not followed (" + failure + "): its origin's own headers are withheld");
    } else if (!checked.atSourceOrigin) {
        EXPO_MPV_LOG(
            Info, "Source leads to another origin: " + urlForLog(checked.url) + "; its origin's own headers are withheld");
    } else if (checked.url != source) {
        EXPO_MPV_LOG(Info, "Source leads to " + urlForLog(checked.url));
    }
    redactor_.addSource(checked.url);
    fileAtSourceOrigin_ = checked.atSourceOrigin;
    applyHttpHeaders(handle, false);
    runCommand("loadfile", {checked.url, "replace"});
}

void ExpoMpvView::dropSourceCheck() {
    foundation::MutexLock lock(sourceCheckMutex_);
    ++sourceCheckGeneration_;
    if (!sourceCheck_) return;
    sourceCheck_->cancel();
    sourceCheck_.reset();
    isFileOpening_ = false;  // its file never reached libmpv
}

// ---- progress ----------------------------------------------------------------------------

void ExpoMpvView::stopProgressTimer() {
    // A start queued in this same turn must not create its timer afterwards.
    ++progressGeneration_;
    if (progressTimer_) {
        progressTimer_->cancel();
        progressTimer_.reset();
    }
    lastProgressEmitPosition_ = kNaN;
    lastProgressEmitDuration_ = kNaN;
    lastProgressEmitBufferedDuration_ = kNaN;
}

void ExpoMpvView::startProgressTimer() {
    if (isTearingDown_) return;
    stopProgressTimer();
    uint64_t generation = progressGeneration_;
    onMain([generation](ExpoMpvView& v) { v.scheduleProgressTimer(generation); });
}

void ExpoMpvView::scheduleProgressTimer(uint64_t generation) {
    if (isTearingDown_ || generation != progressGeneration_) return;
    if (progressTimer_) progressTimer_->cancel();
    progressTimer_ = dispatch::Timer::scheduled(std::chrono::milliseconds(500), dispatch::mainQueue(),
                                                [weak = weakSelf(), generation] {
                                                    auto self = lockView(weak);
                                                    // A tick of a timer that was replaced or stopped meanwhile does nothing.
                                                    if (self && self->progressGeneration_ == generation)
                                                        self->progressTimerFired();
                                                });
}

void ExpoMpvView::progressTimerFired() { emitProgressIfChanged(); }

void ExpoMpvView::emitProgressIfChanged() {
    mpv_handle* h = mpv_.load();
    if (!h) return;
    double p = 0, d = 0, b = 0;
    // Without a position or a duration (between files, after a stop) there is nothing to report;
    // zeros would tell the JavaScript that playback jumped to the start.
    if (!readDouble(h, "time-pos", p) || !readDouble(h, "duration", d)) return;
    readDouble(h, "demuxer-cache-duration", b);
    if (!std::isfinite(p) || !std::isfinite(d)) return;
    if (!std::isfinite(b)) b = 0;
    bool send = std::isnan(lastProgressEmitPosition_) || std::isnan(lastProgressEmitDuration_) ||
                std::isnan(lastProgressEmitBufferedDuration_) || std::fabs(p - lastProgressEmitPosition_) >= 0.25 ||
                d != lastProgressEmitDuration_ || std::fabs(b - lastProgressEmitBufferedDuration_) >= 0.25;
    if (!send) return;
    lastProgressEmitPosition_ = p;
    lastProgressEmitDuration_ = d;
    lastProgressEmitBufferedDuration_ = b;
    double c = readDemuxerCacheBytes(h);
    if (!(c >= 0)) c = 0;
    onProgress(host::Object{{"position", p}, {"duration", d}, {"bufferedDuration", b}, {"demuxerCacheBytes", c}});
}

double ExpoMpvView::readDemuxerCacheBytes(mpv_handle* h) {
    // This libmpv reports the bytes ahead of the position as "fw-bytes" of the cache state.
    mpv_node node{};
    if (client_->getProperty(h, "demuxer-cache-state", MPV_FORMAT_NODE, &node) < 0) return 0;
    double bytes = 0;
    if (node.format == MPV_FORMAT_NODE_MAP && node.u.list) {
        for (int i = 0; i < node.u.list->num; ++i) {
            if (node.u.list->keys && std::strcmp(node.u.list->keys[i], "fw-bytes") == 0) {
                const mpv_node& v = node.u.list->values[i];
                if (v.format == MPV_FORMAT_INT64) bytes = static_cast<double>(v.u.int64);
                if (v.format == MPV_FORMAT_DOUBLE) bytes = v.u.double_;
            }
        }
    }
    client_->freeNodeContents(&node);
    return bytes;
}

}  // namespace quilm::player
