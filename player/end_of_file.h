// How the end of one file is told and reported once. With keep-open libmpv stops at the end of
// the file without an end-file event, so the turn of eof-reached to true is the natural end; an
// end-file event reports the end only when that did not already. libmpv also reports a body cut
// short as a normal end of file, which is told apart here by where it ended.
//
// Threads: the view's event queue.
#pragma once

#include <optional>
#include <string_view>

namespace quilm::player {

class EndOfFileTracker {
public:
    struct Ending {
        int reason = 0;  // an mpv_end_file_reason
        int error = 0;   // an mpv_error
    };

    // A new file starts: nothing reported for it yet.
    void startFile();
    // A line of libmpv's log: FFmpeg's HTTP reader reports a body that ended before its
    // announced length.
    void noteLogLine(std::string_view prefix, std::string_view text);
    // eof-reached changed (isFlag: the change carried a flag value): true when this is the
    // natural end, to be reported now.
    bool eofReachedChanged(bool isFlag, bool reached);
    // An end-file event: true when the end is still to be reported.
    bool endFileEvent();
    // The ending to report: a natural end that came well before the duration, or with FFmpeg's
    // report of a short body not right at the duration, is a loading error. The position and
    // duration are given when they are known (duration finite and above 0).
    Ending judge(Ending ending, std::optional<double> position, std::optional<double> duration) const;

private:
    bool endReportedForFile_ = false;
    bool lastEofReached_ = false;
    bool bodyCutShort_ = false;
};

}  // namespace quilm::player
