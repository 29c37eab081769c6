// Typed and string properties, commands, and the information functions.
#include "platform/foundation/text.h"
#include "player/expo_mpv_log.h"
#include "player/expo_mpv_view.h"
#include "player/mpv_command.h"
#include "player/mpv_media_info.h"

namespace quilm::player {

namespace {

// Properties whose values become request header lines.
bool isHeaderProperty(const std::string& name) {
    // Exact, case-sensitive comparison: only these three names get the line-break refusal and the
    // redacted failure log in applyPropertyString.
    return name == "user-agent" || name == "referrer" || name == "http-header-fields";
}

}  // namespace

// ---- typed setters -----------------------------------------------------------------------

void ExpoMpvView::setPropertyFlag(const std::string& name, bool value) {
    // With no handle (before creation, after a shutdown event or after destroy) the setter returns
    // silently, without a log line.
    mpv_handle* h = mpv_.load();
    if (!h) return;
    // libmpv's flag format is an int holding 1 or 0, so the bool is widened before its address is
    // handed over.
    int v = value ? 1 : 0;
    int r = client_->setProperty(h, name.c_str(), MPV_FORMAT_FLAG, &v);
    // A negative result is a libmpv error code; it is only logged through errorText, and unlike a
    // failed command no onError reaches JavaScript.
    if (r < 0)
        EXPO_MPV_LOG(Error, "ERROR: set flag '" + name + "'=" + (value ? "true" : "false") + " failed: " + errorText(r));
}

void ExpoMpvView::setPropertyDouble(const std::string& name, double value) {
    mpv_handle* h = mpv_.load();
    if (!h) return;
    double v = value;
    // Same pattern as the flag setter, with MPV_FORMAT_DOUBLE and a local double; formatDouble
    // gives the value for the log line.
    int r = client_->setProperty(h, name.c_str(), MPV_FORMAT_DOUBLE, &v);
    if (r < 0) EXPO_MPV_LOG(Error, "ERROR: set property '" + name + "'=" + formatDouble(value) + " failed: " + errorText(r));
}

void ExpoMpvView::setPropertyInt(const std::string& name, int64_t value) {
    mpv_handle* h = mpv_.load();
    if (!h) return;
    int64_t v = value;
    // 64-bit integers go as MPV_FORMAT_INT64; std::to_string is enough for the log because the
    // value is integral.
    int r = client_->setProperty(h, name.c_str(), MPV_FORMAT_INT64, &v);
    if (r < 0)
        EXPO_MPV_LOG(Error, "ERROR: set property '" + name + "'=" + std::to_string(value) + " failed: " + errorText(r));
}

void ExpoMpvView::setLoopProp(bool loop) {
    // "inf" makes libmpv repeat the file without end and "no" plays it once; the result is not
    // checked, and the test sees loop true arrive as property loop-file=inf.
    if (mpv_handle* h = mpv_.load()) client_->setPropertyString(h, "loop-file", loop ? "inf" : "no");
}

void ExpoMpvView::setHwdecProp(const std::optional<std::string>& hwdec) {
    // A null prop keeps the earlier choice, as the test that sets hwdec to null before creation
    // shows.
    if (!hwdec) return;
    // Kept even before creation; the creation test sees the value given as option hwdec=auto-copy.
    pendingHwdec_ = *hwdec;
    // Once the player runs, the choice is also set live through the queued string setter.
    if (isInitialized_ && mpv_.load()) setPropertyString("hwdec", *hwdec);
}

void ExpoMpvView::togglePlay() {
    mpv_handle* h = mpv_.load();
    if (!h) return;
    // Defaults to false so that a flag that cannot be read toggles to paused; the test with an
    // unreadable flag expects property pause=yes.
    bool paused = false;
    // Read and write are separate calls, so a pause change made by libmpv in between is not seen
    // here.
    reader_.readFlag(h, "pause", paused);
    setPropertyFlag("pause", !paused);
}

void ExpoMpvView::stopPlayback() {
    dropSourceCheck();  // a source still being checked is not loaded after the stop
    // Issued even when nothing is loaded; with no handle runCommand only logs a warning.
    runCommand("stop", {});
    // Stopped at once rather than waiting for the end-file event the stop causes, which
    // handleEndFile also answers by stopping the timer.
    stopProgressTimer();
}

// ---- string properties -------------------------------------------------------------------

void ExpoMpvView::setPropertyString(const std::string& name, const std::string& value) {
    // Refused once teardown has begun or the player was destroyed, before any redaction or queue
    // work.
    if (isTearingDown_ || didDestroy_) return;
    if (name == "http-header-fields") {
        ParsedHttpHeaders parsed = parseHttpHeaders(value);
        std::vector<std::string> secrets;
        if (parsed.userAgent) secrets.push_back(*parsed.userAgent);
        // Each field value, taken after its first colon and trimmed of blanks, joins the user
        // agent as a secret; for Cookie: a=1; b=2 the secret is a=1; b=2, which the log test never
        // finds in any line.
        for (const auto& field : parsed.fields) {
            size_t colon = field.find(':');
            secrets.push_back(std::string(foundation::trim(std::string_view(field).substr(colon + 1), foundation::kBlanks)));
        }
        // The redactor learns the secrets before libmpv gets the values, so a line libmpv echoes
        // about them is already masked.
        redactor_.setHeaderSecrets(std::move(secrets));
        // Stored on the event queue, which also reads the record when a source check ends.
        queue()->sync([this, &parsed] {
            requestHeaders_.setParsed(std::move(parsed));
            // Pushes the new record at once only when the core is initialized; otherwise it waits
            // in requestHeaders_ for creation.
            reapplyHttpHeaders();
        });
        return;
    }
    // name and value are captured by reference, valid only because sync blocks until the queue has
    // run the block.
    queue()->sync([this, &name, &value] { applyPropertyString(name, value); });
}

void ExpoMpvView::applyPropertyString(const std::string& name, const std::string& value) {
    mpv_handle* h = mpv_.load();
    // Checked again on the queue, since teardown or a shutdown may have come while the block
    // waited.
    if (isTearingDown_ || !h) return;
    // The test sees user-agent "x\r\nCookie: stolen" produce no property call at all.
    if (isHeaderProperty(name) && containsLineBreak(value)) {
        // A line break would let the value add header lines of its own to every request.
        EXPO_MPV_LOG(Error, "ERROR: set property string '" + name + "' refused: the value contains a line break");
        return;
    }
    int r = client_->setPropertyString(h, name.c_str(), value.c_str());
    if (r < 0) {
        // Header values may hold secrets, so a failure logs kRedacted in their place; every other
        // value is logged whole.
        std::string shown = isHeaderProperty(name) ? std::string(kRedacted) : value;
        EXPO_MPV_LOG(Error, "ERROR: set property string '" + name + "'='" + shown + "' failed: " + errorText(r));
    }
}

void ExpoMpvView::reapplyHttpHeaders() {
    // Called whenever the header record changes; before initialization it does nothing, and the
    // record goes to libmpv as options at creation instead.
    if (isTearingDown_) return;
    mpv_handle* h = mpv_.load();
    if (h && isInitialized_) requestHeaders_.apply(h, MpvRequestHeaders::Core::Initialized);
}

// ---- commands ----------------------------------------------------------------------------

void ExpoMpvView::runCommand(const std::string& name, const std::vector<std::string>& args) {
    mpv_handle* h = mpv_.load();
    // Before creation or after a shutdown the command is dropped with a warning; the test before
    // creation checks this line for stop.
    if (!h) {
        EXPO_MPV_LOG(Warning, "commandAsync ignored (mpv is nil): " + name);
        return;
    }
    // A result of zero or more counts as success.
    int r = runMpvCommand(*client_, h, name, args);
    if (r >= 0) {
        EXPO_MPV_LOG(Debug, "Command OK: " + name + " " + commandArgsForLog(name, args));
        return;
    }
    std::string err = errorText(r);
    EXPO_MPV_LOG(Error, "ERROR: command '" + name + " " + commandArgsForLog(name, args) + "' failed: " + err + " (" +
                            std::to_string(r) + ")");
    // The posted block captures name and err by value since it runs later on the main thread; the
    // test sees a failing sub-remove become the onError text Command 'sub-remove' failed: error
    // running command.
    onMain([name, err](ExpoMpvView& v) { v.emitCommandError(name, err); });
}

void ExpoMpvView::emitCommandError(const std::string& name, const std::string& message) {
    // The post from runCommand can land after teardown began; such a report is dropped.
    if (isTearingDown_) return;
    onError(host::Object{{"error", "Command '" + name + "' failed: " + message}});
}

void ExpoMpvView::addSubtitle(const std::string& url, const std::string& flag, const std::optional<std::string>& title,
                              const std::optional<std::string>& lang) {
    if (!mpv_.load()) return;
    // sub-add takes its arguments by position: url, flag, title, language.
    std::vector<std::string> args{url, flag};
    if (title) args.push_back(*title);
    if (lang) {
        if (!title) args.push_back("");
        args.push_back(*lang);
    }
    // urlForLog leaves out user-info, query and fragment, so a query such as ?k=1 is not written
    // to the log.
    EXPO_MPV_LOG(Info, "addSubtitle: " + urlForLog(url) + " flags=" + flag);
    runCommand("sub-add", args);
}

// ---- information -------------------------------------------------------------------------

host::Value ExpoMpvView::getPlaybackInfo() { return playbackInfo(reader_, mpv_.load()); }
// Each getter reads live through reader_; with no handle the helpers return defaults, which the
// test before creation sees as zeros with isPlaying true and an empty track list or object.
host::Value ExpoMpvView::getTrackList() { return trackList(reader_, mpv_.load()); }
host::Value ExpoMpvView::getCurrentTrackIds() { return currentTrackIds(reader_, mpv_.load()); }
host::Value ExpoMpvView::getMediaInfo() { return mediaInfo(reader_, mpv_.load()); }

}  // namespace quilm::player
