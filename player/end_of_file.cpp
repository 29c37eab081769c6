#include "player/end_of_file.h"

#include <mpv/client.h>

namespace quilm::player {

void EndOfFileTracker::startFile() {
    endReportedForFile_ = false;
    lastEofReached_ = false;
    bodyCutShort_ = false;
}

void EndOfFileTracker::noteLogLine(std::string_view prefix, std::string_view text) {
    if (prefix == "ffmpeg" && text.find("Stream ends prematurely") != std::string_view::npos) bodyCutShort_ = true;
}

bool EndOfFileTracker::eofReachedChanged(bool isFlag, bool reached) {
    bool report = false;
    if (reached && !lastEofReached_ && !endReportedForFile_) {
        endReportedForFile_ = true;
        report = true;
    } else if (!reached && isFlag) {
        // Seeking back from the end makes a later end a new one.
        endReportedForFile_ = false;
    }
    lastEofReached_ = reached;
    return report;
}

bool EndOfFileTracker::endFileEvent() {
    const bool report = !endReportedForFile_;
    endReportedForFile_ = true;
    return report;
}

EndOfFileTracker::Ending EndOfFileTracker::judge(Ending ending, std::optional<double> position,
                                                 std::optional<double> duration) const {
    if (ending.reason != MPV_END_FILE_REASON_EOF) return ending;
    // The end coming well before the duration, or FFmpeg's report of a short body when the end is
    // not right at the duration (a retry may have delivered the rest). FFmpeg's messages reach
    // only one libmpv handle of the process, so the position is the signal that always holds.
    const bool known = position && duration;
    const bool cut = known ? (*position < *duration - 1.0 || (bodyCutShort_ && *position < *duration - 0.5)) : bodyCutShort_;
    if (cut) return {MPV_END_FILE_REASON_ERROR, MPV_ERROR_LOADING_FAILED};
    return ending;
}

}  // namespace quilm::player
