// The system's one log: lines with a level and a component, written to one of two outputs.
//
// - The system log (stderr) takes the lines of the proxy, the player, the application and the
//   platform; the console (stdout) takes those of the casting modules, as their host prints
//   them. One line per call, thread-safe; lines of different threads never interleave.
// - A line is written when its level is at or above its component's threshold: by default every
//   level, or the level QUILM_LOG_LEVEL names ("debug", "info", "warning", "error"), read once;
//   setLogLevel changes it at run time.
// - QUILM_LOG builds its line only when the line will be written, so a diagnostic line costs
//   nothing while its level is off. Lines must not carry secrets: see redactUrl().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::foundation {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };
enum class LogComponent { Proxy = 0, Hls, Player, Casting, App, Platform };
inline constexpr int kLogComponentCount = 6;

// The output a component's lines go to.
enum class LogOutput { SystemLog, Console };
LogOutput logOutputOf(LogComponent component);

bool logEnabled(LogComponent component, LogLevel level);
// The threshold of one component, or of all of them.
void setLogLevel(LogComponent component, LogLevel level);
void setLogLevel(LogLevel level);
// Writes the line when its level is on (line breaks inside it become spaces).
void log(LogComponent component, LogLevel level, std::string_view line);

// The system log output itself, for lines of no component (kept for callers that write there).
void systemLog(std::string_view line);

// While alive, the system-log lines its thread writes are held and go out together in one write
// (a request's lines then cost one system call): when it ends, when flushThisThread() is called,
// or before the held lines would pass what one write keeps whole. The log receives the same
// bytes in the same order as without it; a capture sees each line when it is logged. A batch
// opened inside another first writes out the outer one's lines. Lines of the console are not held.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

    // Writes the lines the calling thread's open batch holds, if any; a thread about to send
    // something its lines describe calls it first, so that the log has them before the peer
    // has the bytes.
    static void flushThisThread();

    static constexpr size_t kCapacity = 4096;  // at most PIPE_BUF: one write the system keeps whole

private:
    friend struct LogBatchAccess;
    void flush();
    LogBatch* outer_;
    size_t size_ = 0;
    char text_[kCapacity];
};

// While alive, every line written to the output (the system log by default) is also kept here;
// tests capture lines this way.
class LogCapture {
public:
    explicit LogCapture(LogOutput output = LogOutput::SystemLog);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view needle) const;
    void clear();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilm::foundation

// Writes the line that the expression builds, building it only when the component's level is on:
//   QUILM_LOG(Hls, Debug, "[HlsProxyDiag] serve id=" + id);
#define QUILM_LOG(component, level, ...)                                                                                 \
    do {                                                                                                                 \
        if (::quilm::foundation::logEnabled(::quilm::foundation::LogComponent::component,                                \
                                            ::quilm::foundation::LogLevel::level))                                       \
            ::quilm::foundation::log(::quilm::foundation::LogComponent::component, ::quilm::foundation::LogLevel::level, \
                                     (__VA_ARGS__));                                                                     \
    } while (0)
