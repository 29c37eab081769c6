/*
 * Implements the recording client declared beside it. Every call that changes libmpv appends one
 * text line to calls_ under mutex_, and tests read copies of those lines through calls,
 * callsStartingWith and count. Property reads answer from the public flags, doubles, ints and
 * strings tables, and events come off a queue that pushEvent fills. create and the two destroy
 * calls keep a count of live handles. The wakeup callback stored by setWakeupCallback runs only
 * through fireWakeup or wakeup, on the calling thread. waitEvent hands out pointers into member
 * storage that the next waitEvent call overwrites.
 */
#include "tests/support/player/recording_mpv_client.h"

#include <cstdlib>
#include <cstring>

#include "player/http_headers.h"

namespace quilm::player::testing {

void RecordingMpvClient::record(std::string line) {
    foundation::MutexLock lock(mutex_);
    calls_.push_back(std::move(line));
}

std::vector<std::string> RecordingMpvClient::calls() const {
    foundation::MutexLock lock(mutex_);
    return calls_;
}

// A starts-with test: rfind anchored at 0 can match only at the front. For example, the prefix
// "property " keeps "property pause=yes" and drops "option x=1". It filters a copy, so the lock is
// not held while filtering.
std::vector<std::string> RecordingMpvClient::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& c : calls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// Counts exact whole-line matches; a line that only contains the text is not counted.
int RecordingMpvClient::count(const std::string& line) const {
    int n = 0;
    for (auto& c : calls()) n += c == line;
    return n;
}

void RecordingMpvClient::clearCalls() {
    foundation::MutexLock lock(mutex_);
    calls_.clear();
}

bool RecordingMpvClient::wakeupInstalled() const {
    foundation::MutexLock lock(mutex_);
    return callback_ != nullptr;
}

int RecordingMpvClient::liveHandles() const {
    foundation::MutexLock lock(mutex_);
    return live_;
}

void RecordingMpvClient::pushEvent(ScriptedEvent e) {
    foundation::MutexLock lock(mutex_);
    events_.push_back(std::move(e));
}

// Copies the callback and context under the lock, then calls the callback after releasing it.
// Every recording call takes mutex_, so a callback that calls back into this client must not run
// while the lock is held.
void RecordingMpvClient::fireWakeup() {
    void (*cb)(void*);
    void* ctx;
    {
        foundation::MutexLock lock(mutex_);
        cb = callback_;
        ctx = context_;
    }
    if (cb) cb(ctx);
}

// Renders a typed value for a recorded line. Flags become yes/no and numbers are written in
// decimal. A node array becomes its elements joined by |, so two strings a and b give "[a|b]". A
// node that is not an array gives "[]", and any other format gives "?". Array elements are read as
// strings whatever their own format.
std::string RecordingMpvClient::describe(mpv_format format, void* data) {
    switch (format) {
        case MPV_FORMAT_FLAG:
            return *static_cast<int*>(data) ? "yes" : "no";
        case MPV_FORMAT_INT64:
            return std::to_string(*static_cast<int64_t*>(data));
        case MPV_FORMAT_DOUBLE:
            return formatDouble(*static_cast<double*>(data));
        case MPV_FORMAT_NODE: {
            auto* node = static_cast<mpv_node*>(data);
            std::string out = "[";
            if (node->format == MPV_FORMAT_NODE_ARRAY) {
                for (int i = 0; i < node->u.list->num; ++i) {
                    if (i) out += "|";
                    out += node->u.list->values[i].u.string;
                }
            }
            return out + "]";
        }
        default:
            return "?";
    }
}

// Records the attempt even when failCreate makes it fail; a failed create returns null without
// counting a live handle or using a handle number. Successful handles are distinct nonzero values,
// 0x1000, 0x2000 and so on.
mpv_handle* RecordingMpvClient::create() {
    record("create");
    if (failCreate) return nullptr;
    foundation::MutexLock lock(mutex_);
    ++live_;
    return reinterpret_cast<mpv_handle*>(static_cast<uintptr_t>(0x1000 * nextHandle_++));
}

int RecordingMpvClient::initialize(mpv_handle*) {
    record("initialize");
    return initializeResult;
}

// destroy and terminateDestroy both lower live_, so liveHandles returns to 0 once each created
// handle has been ended by either one.
void RecordingMpvClient::destroy(mpv_handle*) {
    record("destroy");
    foundation::MutexLock lock(mutex_);
    --live_;
}

void RecordingMpvClient::terminateDestroy(mpv_handle*) {
    record("terminate_destroy");
    foundation::MutexLock lock(mutex_);
    --live_;
}

int RecordingMpvClient::requestLogMessages(mpv_handle*, const char* level) {
    record(std::string("request_log_messages ") + level);
    return 0;
}

int RecordingMpvClient::setOption(mpv_handle*, const char* name, mpv_format format, void* data) {
    record(std::string("option ") + name + "=" + describe(format, data));
    return 0;
}

int RecordingMpvClient::setOptionString(mpv_handle*, const char* name, const char* value) {
    record(std::string("option ") + name + "=" + value);
    return 0;
}

int RecordingMpvClient::setProperty(mpv_handle*, const char* name, mpv_format format, void* data) {
    record(std::string("property ") + name + "=" + describe(format, data));
    return 0;
}

int RecordingMpvClient::setPropertyString(mpv_handle*, const char* name, const char* value) {
    record(std::string("property ") + name + "=" + value);
    return 0;
}

// Answers only when the requested format matches the table that holds the name. A name in flags
// asked for as a double fails with MPV_ERROR_PROPERTY_UNAVAILABLE, as does a name found in no
// table.
int RecordingMpvClient::getProperty(mpv_handle*, const char* name, mpv_format format, void* data) {
    foundation::MutexLock lock(mutex_);
    if (format == MPV_FORMAT_FLAG && flags.count(name)) {
        *static_cast<int*>(data) = flags.at(name);
        return 0;
    }
    if (format == MPV_FORMAT_DOUBLE && doubles.count(name)) {
        *static_cast<double*>(data) = doubles.at(name);
        return 0;
    }
    if (format == MPV_FORMAT_INT64 && ints.count(name)) {
        *static_cast<int64_t*>(data) = ints.at(name);
        return 0;
    }
    return MPV_ERROR_PROPERTY_UNAVAILABLE;
}

// Returns a strdup copy that the caller releases through free below (std::free); returns null when
// the name has no entry.
char* RecordingMpvClient::getPropertyString(mpv_handle*, const char* name) {
    foundation::MutexLock lock(mutex_);
    auto it = strings.find(name);
    return it == strings.end() ? nullptr : strdup(it->second.c_str());
}

void RecordingMpvClient::free(void* data) { std::free(data); }
// Nothing to release, since getProperty never fills a node.
void RecordingMpvClient::freeNodeContents(mpv_node*) {}

// The format goes into the line as its enum number.
int RecordingMpvClient::observeProperty(mpv_handle*, uint64_t reply, const char* name, mpv_format format) {
    record("observe " + std::to_string(reply) + " " + name + " " + std::to_string(format));
    return 0;
}

// Records the call before storing the callback. A null callback is logged as "wakeup_callback
// removed" and clears the stored one, so wakeupInstalled then reports false.
void RecordingMpvClient::setWakeupCallback(mpv_handle*, void (*callback)(void*), void* context) {
    record(callback ? "wakeup_callback set" : "wakeup_callback removed");
    foundation::MutexLock lock(mutex_);
    callback_ = callback;
    context_ = context;
}

// Runs the installed callback immediately on the caller's thread.
void RecordingMpvClient::wakeup(mpv_handle*) {
    record("wakeup");
    fireWakeup();
}

// Never blocks and ignores the timeout. With the queue empty it returns the zeroed event,
// MPV_EVENT_NONE. When endlessEvents is set it returns a verbose cplayer log line instead, so a
// drain loop that stops on NONE never ends.
mpv_event* RecordingMpvClient::waitEvent(mpv_handle*, double) {
    record("wait_event");
    foundation::MutexLock lock(mutex_);
    current_ = mpv_event{};
    if (events_.empty()) {
        if (endlessEvents) {
            logMessage_ = {"cplayer", "v", "still here\n", MPV_LOG_LEVEL_V};
            current_.event_id = MPV_EVENT_LOG_MESSAGE;
            current_.data = &logMessage_;
        }
        return &current_;
    }
    // The script is moved into currentScript_ so the name, prefix, level and text pointers handed
    // out below stay valid until the next waitEvent.
    currentScript_ = std::move(events_.front());
    events_.pop_front();
    const ScriptedEvent& s = currentScript_;
    current_.event_id = s.id;
    if (s.id == MPV_EVENT_END_FILE) {
        endFile_ = {};
        endFile_.reason = static_cast<mpv_end_file_reason>(s.reason);
        endFile_.error = s.error;
        current_.data = &endFile_;
    } else if (s.id == MPV_EVENT_PROPERTY_CHANGE) {
        property_ = {};
        property_.name = s.name.c_str();
        property_.format = s.format;
        currentFlag_ = s.flag;
        currentDouble_ = s.number;
        // Only flag and double values carry data. Any other format leaves property_.data null, a
        // property change without a value.
        if (s.format == MPV_FORMAT_FLAG) property_.data = &currentFlag_;
        if (s.format == MPV_FORMAT_DOUBLE) property_.data = &currentDouble_;
        current_.data = &property_;
    } else if (s.id == MPV_EVENT_LOG_MESSAGE) {
        logMessage_ = {s.prefix.c_str(), s.level.c_str(), s.text.c_str(), MPV_LOG_LEVEL_V};
        current_.data = &logMessage_;
    }
    return &current_;
}

// Joins the null-terminated argument list into one line: {"loadfile", "a.mkv", nullptr} becomes
// "command loadfile a.mkv". The result is looked up in commandResults by the first argument alone,
// and is 0 when absent. args[0] must be non-null.
int RecordingMpvClient::command(mpv_handle*, const char** args) {
    std::string line = "command";
    for (const char** a = args; *a; ++a) line += std::string(" ") + *a;
    record(line);
    auto it = commandResults.find(args[0]);
    return it == commandResults.end() ? 0 : it->second;
}

const char* RecordingMpvClient::errorString(int code) { return mpv_error_string(code); }
const char* RecordingMpvClient::eventName(mpv_event_id event) { return mpv_event_name(event); }

// Returns at once and records the duration in seconds, so 250 ms is recorded as
// formatDouble(0.25). Tests can check waits without spending them.
void RecordingMpvClient::sleep(std::chrono::milliseconds duration) {
    record("sleep " + formatDouble(std::chrono::duration<double>(duration).count()));
}

}  // namespace quilm::player::testing
