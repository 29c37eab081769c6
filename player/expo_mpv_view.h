// The player view behind the ExpoMpv module: one libmpv handle, created at the view's first
// stable layout and destroyed by prepareDestroy or the view's release; libmpv's events become
// the view's events for the JavaScript; layout changes detach and re-attach the video output.
//
// Threads: every public method runs on the main thread (notifyViewportChanged on any thread).
// libmpv's events are drained on the view's serial event queue; loading, string properties,
// video-output suspension and shutdown run there while the main thread waits; a source whose
// headers are bound to its origin is loaded there once its redirects are known, which nobody
// waits for (player/source_origin.h). The handle and the flags both sides touch are atomics.
//
// Its parts, one concern each: typed property reads (mpv_reader.h), the information functions
// (mpv_media_info.h), the request headers libmpv gets (mpv_request_headers.h), the redirect check
// of a source (source_origin_check.h), the end of a file (end_of_file.h), the progress events
// (progress_reporter.h), the subtitle fonts (subtitle_fonts.h) and commands (mpv_command.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/host/host.h"
#include "platform/http/http.h"
#include "platform/ui/ui.h"
#include "player/end_of_file.h"
#include "player/http_headers.h"
#include "player/mpv_client.h"
#include "player/mpv_log_redactor.h"
#include "player/mpv_reader.h"
#include "player/mpv_request_headers.h"
#include "player/progress_reporter.h"
#include "player/source_origin.h"
#include "player/source_origin_check.h"
#include "player/stable_layout.h"
#include "player/video_layer.h"

namespace quilm::player {

class ExpoMpvView : public ui::View {
public:
    // sourceCheckSession follows the redirects of sources whose headers are bound to their origin
    // (player/source_origin.h); none: the process-wide session.
    explicit ExpoMpvView(std::shared_ptr<MpvClient> client = defaultMpvClient(),
                         std::shared_ptr<http::URLSession> sourceCheckSession = nullptr);
    ~ExpoMpvView() override;

    // ---- events (sent on the main thread) ----
    host::EventDispatcher onPlaybackStateChange;
    host::EventDispatcher onProgress;
    host::EventDispatcher onLoad;
    host::EventDispatcher onError;
    host::EventDispatcher onEnd;
    host::EventDispatcher onBuffer;
    host::EventDispatcher onSeek;
    host::EventDispatcher onVolumeChange;
    host::EventDispatcher onViewportRestored;

    // ---- props ----
    void setSourceProp(const std::optional<std::string>& url);
    void setLoopProp(bool loop);
    void setHwdecProp(const std::optional<std::string>& hwdec);

    // ---- property and command access ----
    void setPropertyFlag(const std::string& name, bool value);
    void setPropertyDouble(const std::string& name, double value);
    void setPropertyInt(const std::string& name, int64_t value);
    void setPropertyString(const std::string& name, const std::string& value);
    // Runs the command on the calling thread and returns when libmpv has run it; a failure is
    // logged and reported as a command error event. Its log lines keep the name "commandAsync".
    void runCommand(const std::string& name, const std::vector<std::string>& args);
    void addSubtitle(const std::string& url, const std::string& flag, const std::optional<std::string>& title,
                     const std::optional<std::string>& lang);
    void togglePlay();
    void stopPlayback();  // the "stop" view function

    host::Value getPlaybackInfo();
    host::Value getTrackList();
    host::Value getCurrentTrackIds();
    host::Value getMediaInfo();

    // ---- layout and lifecycle ----
    void notifyViewportChanged();  // any thread
    void prepareDestroy();

protected:
    void layoutSubviews() override;
    void didMoveToWindow() override;

private:
    friend class ExpoMpvViewPeer;  // tests/support/player/expo_mpv_view_peer.h

    using Weak = std::weak_ptr<ui::View>;
    Weak weakSelf() { return weak_from_this(); }
    static std::shared_ptr<ExpoMpvView> lockView(const Weak& weak);
    // Async on the main queue through a weak reference: nothing once the view is gone.
    void onMain(std::function<void(ExpoMpvView&)> f);

    dispatch::QueuePtr queue();
    ScreenMetrics screenMetrics() const;

    // creation and teardown
    void setupMpv();
    // setupMpv's steps: the layer laid out to the bounds, the options before initialization,
    // and the properties whose changes become events.
    void layOutForCreation();
    void applyStartupOptions(mpv_handle* handle);
    void observeProperties(mpv_handle* handle);
    void setOptionString(const std::string& name, const std::string& value);
    bool checkMpvResult(int code, const std::string& context);
    void emitError(const std::string& message);
    void beginTeardown();
    void shutdownMpv(const std::string& reason);
    void destroyPlayer();
    void appDidEnterBackground();
    void appWillEnterForeground();
    void setVideoTrackProperty(const std::string& value);
    void releaseAfterCoreShutdown();

    // events, loading, progress
    static void mpvWakeupCallback(void* context);
    void scheduleEventDrain();
    void drainMpvEvents();
    // Handles one event as the event loop does; false when the drain should stop.
    bool handleEvent(mpv_handle* handle, mpv_event* event);
    void handlePropertyChange(mpv_event* event);
    void handleLogMessage(const mpv_event_log_message* message);
    // Judges a file's end (a body cut short is an error) and reports it on the main thread.
    void reportEndOfFile(int reason, int error);
    void handleFileLoaded();
    void handleEndFile(int reason, int error);
    void emitPlaybackState(bool paused);
    void emitBuffering(bool isBuffering);
    void emitVolumeChanged(double volume);
    void emitMuteChanged(bool muted);
    void loadFileOnQueue(const std::string& url);
    void loadFile(const std::string& url);
    // A source whose headers are bound to its origin: its redirects are followed off the main
    // thread, then finishSourceCheck loads the file it leads to, on the event queue.
    void checkSourceOrigin(mpv_handle* handle, const std::string& url);
    void finishSourceCheck(const std::string& source, const CheckedSource& checked, const std::string& failure);
    // A newer source, a stop or the teardown: a check still running is dropped.
    void dropSourceCheck();
    void startProgressTimer();
    void stopProgressTimer();
    void scheduleProgressTimer(uint64_t generation);
    void progressTimerFired();

    // property access
    void applyPropertyString(const std::string& name, const std::string& value);
    void reapplyHttpHeaders();
    void emitCommandError(const std::string& name, const std::string& message);
    std::string errorText(int code) const { return reader_.errorText(code); }

    // layout
    void handleBoundsChange();
    void onWindowObserved();
    bool applyDrawableSize(double w, double h);
    bool drawableSizeChanged(double w, double h) const;
    void setLayerFrameToBounds();
    void suspendVideoForTransition();
    void scheduleViewportNotify(dispatch::Duration delay);
    void applyViewportChange();
    void suspendVideoOutputAndDrain(bool suspend, mpv_handle* handle);
    void drainForTransition(mpv_handle* handle, int maxCalls);
    void reattachVideoOutput(bool suspended);
    void finishViewportRestore();
    void setupVideoLayer();

    std::shared_ptr<MpvClient> client_;
    MpvReader reader_;
    std::unique_ptr<VideoLayer> videoLayer_;
    std::atomic<mpv_handle*> mpv_{nullptr};
    // A handle whose core shut down on its own: destroyed while the main thread waits.
    std::atomic<mpv_handle*> orphanedHandle_{nullptr};
    foundation::Mutex queueMutex_;
    dispatch::QueuePtr queue_ GUARDED_BY(queueMutex_);
    std::atomic<bool> isInitialized_{false};
    mutable foundation::Mutex pendingSourceMutex_;
    std::optional<std::string> pendingSource_ GUARDED_BY(pendingSourceMutex_);
    std::optional<std::string> loadedSource_;
    std::atomic<bool> isMediaLoaded_{false};
    std::atomic<bool> isFileOpening_{false};
    Size lastLayoutSize_;
    Size lastDrawableSize_;
    Size lastVoAppliedDrawableSize_;
    StableLayoutMode lastStableLayoutMode_ = StableLayoutMode::none;
    struct WorkItem {
        std::atomic<bool> cancelled{false};
    };
    std::shared_ptr<WorkItem> viewportNotifyWorkItem_;
    bool voSuspendedForTransition_ = false;
    std::atomic<bool> isTearingDown_{false};
    std::atomic<bool> didDestroy_{false};
    std::string pendingHwdec_;
    ProgressReporter progress_;  // main thread
    std::vector<foundation::NotificationCenter::Token> notificationTokens_;
    // Written on the event queue while the main thread waits; applied on the event queue.
    MpvRequestHeaders requestHeaders_;
    std::shared_ptr<http::URLSession> sourceCheckSession_;
    SourceOriginCheck sourceCheck_;
    MpvLogRedactor redactor_;
    EndOfFileTracker endOfFile_;  // event queue
};

}  // namespace quilm::player
