// A stand-in of the libmpv client for tests of call order, arguments, drains and waits: every
// call that changes libmpv is recorded as one line, property reads answer from tables, events
// come from a script, and sleeps are recorded instead of slept.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/thread_annotations.h"
#include "player/mpv_client.h"

namespace quilm::player::testing {

struct ScriptedEvent {
    mpv_event_id id = MPV_EVENT_NONE;
    // end-file
    int reason = 0;
    int error = 0;
    // property-change: name with a flag, double or no value
    std::string name;
    mpv_format format = MPV_FORMAT_NONE;
    int flag = 0;
    double number = 0;
    // log-message
    std::string prefix, level, text;
};

class RecordingMpvClient : public MpvClient {
public:
    // ---- script ----
    bool failCreate = false;
    int initializeResult = 0;
    std::map<std::string, int> commandResults;  // by command name; default 0
    // Reads: present keys answer, others fail with MPV_ERROR_PROPERTY_UNAVAILABLE.
    std::map<std::string, int> flags;
    std::map<std::string, double> doubles;
    std::map<std::string, int64_t> ints;
    std::map<std::string, std::string> strings;
    // When set, waitEvent never runs dry (a libmpv that keeps producing log lines).
    bool endlessEvents = false;

    void pushEvent(ScriptedEvent e);
    // Calls the installed wakeup callback as libmpv's thread would.
    void fireWakeup();

    // ---- record ----
    std::vector<std::string> calls() const;
    // Recorded lines that start with the prefix.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;
    int count(const std::string& line) const;
    void clearCalls();
    bool wakeupInstalled() const;
    int liveHandles() const;

    mpv_handle* create() override;
    int initialize(mpv_handle* handle) override;
    void destroy(mpv_handle* handle) override;
    void terminateDestroy(mpv_handle* handle) override;
    int requestLogMessages(mpv_handle* handle, const char* minLevel) override;
    int setOption(mpv_handle* handle, const char* name, mpv_format format, void* data) override;
    int setOptionString(mpv_handle* handle, const char* name, const char* value) override;
    int setProperty(mpv_handle* handle, const char* name, mpv_format format, void* data) override;
    int setPropertyString(mpv_handle* handle, const char* name, const char* value) override;
    int getProperty(mpv_handle* handle, const char* name, mpv_format format, void* data) override;
    char* getPropertyString(mpv_handle* handle, const char* name) override;
    void free(void* data) override;
    void freeNodeContents(mpv_node* node) override;
    int observeProperty(mpv_handle* handle, uint64_t replyUserdata, const char* name, mpv_format format) override;
    void setWakeupCallback(mpv_handle* handle, void (*callback)(void*), void* context) override;
    void wakeup(mpv_handle* handle) override;
    mpv_event* waitEvent(mpv_handle* handle, double timeout) override;
    int command(mpv_handle* handle, const char** args) override;
    const char* errorString(int code) override;
    const char* eventName(mpv_event_id event) override;
    void sleep(std::chrono::milliseconds duration) override;

private:
    void record(std::string line);
    static std::string describe(mpv_format format, void* data);

    mutable foundation::Mutex mutex_;
    std::vector<std::string> calls_ GUARDED_BY(mutex_);
    std::deque<ScriptedEvent> events_ GUARDED_BY(mutex_);
    int nextHandle_ GUARDED_BY(mutex_) = 1;
    int live_ GUARDED_BY(mutex_) = 0;
    void (*callback_)(void*) GUARDED_BY(mutex_) = nullptr;
    void* context_ GUARDED_BY(mutex_) = nullptr;
    // Storage of the event last returned by waitEvent (valid until the next call, as in libmpv).
    mpv_event current_{};
    mpv_event_end_file endFile_{};
    mpv_event_property property_{};
    mpv_event_log_message logMessage_{};
    ScriptedEvent currentScript_;
    int currentFlag_ = 0;
    double currentDouble_ = 0;
};

}  // namespace quilm::player::testing
