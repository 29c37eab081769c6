#include "platform/foundation/log.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/foundation/thread_annotations.h"

namespace quilm::foundation {

struct LogCapture::Impl {
    explicit Impl(LogOutput o) : output(o) {}
    const LogOutput output;
    mutable Mutex mutex;
    std::vector<std::string> lines GUARDED_BY(mutex);
};

namespace {

struct LogState {
    // One line at a time on the console. On stderr a write of up to PIPE_BUF (a line, or a
    // batch's lines) is one write() that the system keeps whole among other writers (a pipe up to
    // that size, a file always), so such writes share the lock and the busy proxy's threads never
    // queue for each other; a longer one, which a pipe may take in parts, holds it alone. It
    // guards no data, only the order of writes.
    std::shared_mutex writeMutex;
    Mutex captureMutex;
    std::vector<std::shared_ptr<LogCapture::Impl>> captures GUARDED_BY(captureMutex);
    std::atomic<int> captureCount{0};  // captures.size(), read without the lock
    std::array<std::atomic<int>, kLogComponentCount> thresholds{};
};

int levelFromEnvironment() {
    const char* text = std::getenv("QUILM_LOG_LEVEL");
    const std::string name = text ? text : "";
    if (name == "info") return static_cast<int>(LogLevel::Info);
    if (name == "warning") return static_cast<int>(LogLevel::Warning);
    if (name == "error") return static_cast<int>(LogLevel::Error);
    return static_cast<int>(LogLevel::Debug);
}

LogState& logState() {
    static LogState* s = [] {
        auto* state = new LogState;  // never destroyed: threads may log during exit
        const int level = levelFromEnvironment();
        for (auto& t : state->thresholds) t.store(level, std::memory_order_relaxed);
        return state;
    }();
    return *s;
}

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Whole lines, each ending in a line break, to stderr in one write.
void writeSystemLog(const char* text, size_t size) {
    auto& s = logState();
    if (size > PIPE_BUF) {
        std::unique_lock g(s.writeMutex);
        writeAll(STDERR_FILENO, text, size);
    } else {
        std::shared_lock g(s.writeMutex);
        writeAll(STDERR_FILENO, text, size);
    }
}

static_assert(LogBatch::kCapacity <= PIPE_BUF, "a batch goes out in one write that stays whole");
thread_local LogBatch* tlsBatch = nullptr;  // the calling thread's open batch, the innermost

char oneLineChar(char c) { return c == '\n' || c == '\r' ? ' ' : c; }  // one call, one line

}  // namespace

struct LogBatchAccess {
    // Adds the line to the calling thread's open batch; false when none is open or the line
    // alone is longer than a batch holds (the held lines are written first then, so that it
    // follows them).
    static bool hold(std::string_view line) {
        LogBatch* b = tlsBatch;
        if (!b) return false;
        if (line.size() + 1 > LogBatch::kCapacity) {
            b->flush();
            return false;
        }
        if (b->size_ + line.size() + 1 > LogBatch::kCapacity) b->flush();
        char* out = b->text_ + b->size_;
        for (char c : line) *out++ = oneLineChar(c);
        *out = '\n';
        b->size_ += line.size() + 1;
        return true;
    }
};

namespace {

void deliver(LogOutput output, std::string_view line) {
    if (output == LogOutput::SystemLog && LogBatchAccess::hold(line)) return;
    std::string text;
    text.reserve(line.size() + 1);
    for (char c : line) text.push_back(oneLineChar(c));
    text.push_back('\n');
    if (output == LogOutput::Console) {
        std::unique_lock g(logState().writeMutex);
        // Through the stdio stream, flushed per line, as the host's own console output goes.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    } else {
        writeSystemLog(text.data(), text.size());
    }
}

void writeLine(LogOutput output, std::string_view line) {
    auto& s = logState();
    if (s.captureCount.load(std::memory_order_acquire) > 0) {
        std::string text;
        text.reserve(line.size());
        for (char c : line) text.push_back(oneLineChar(c));
        {
            MutexLock g(s.captureMutex);
            for (auto& c : s.captures) {
                if (c->output != output) continue;
                MutexLock cg(c->mutex);
                c->lines.push_back(text);
            }
        }
        deliver(output, text);
        return;
    }
    deliver(output, line);
}

}  // namespace

LogOutput logOutputOf(LogComponent component) {
    return component == LogComponent::Casting ? LogOutput::Console : LogOutput::SystemLog;
}

bool logEnabled(LogComponent component, LogLevel level) {
    return static_cast<int>(level) >= logState().thresholds[static_cast<size_t>(component)].load(std::memory_order_relaxed);
}

void setLogLevel(LogComponent component, LogLevel level) {
    logState().thresholds[static_cast<size_t>(component)].store(static_cast<int>(level), std::memory_order_relaxed);
}

void setLogLevel(LogLevel level) {
    for (auto& t : logState().thresholds) t.store(static_cast<int>(level), std::memory_order_relaxed);
}

void log(LogComponent component, LogLevel level, std::string_view line) {
    if (logEnabled(component, level)) writeLine(logOutputOf(component), line);
}

void systemLog(std::string_view line) { writeLine(LogOutput::SystemLog, line); }

LogBatch::LogBatch() : outer_(tlsBatch) {
    if (outer_) outer_->flush();  // its lines come before this one's
    tlsBatch = this;
}

LogBatch::~LogBatch() {
    flush();
    tlsBatch = outer_;
}

void LogBatch::flush() {
    if (size_ == 0) return;
    writeSystemLog(text_, size_);
    size_ = 0;
}

void LogBatch::flushThisThread() {
    if (LogBatch* b = tlsBatch) b->flush();
}

LogCapture::LogCapture(LogOutput output) : impl_(std::make_shared<Impl>(output)) {
    auto& s = logState();
    MutexLock g(s.captureMutex);
    s.captures.push_back(impl_);
    s.captureCount.store(int(s.captures.size()), std::memory_order_release);
}

LogCapture::~LogCapture() {
    auto& s = logState();
    MutexLock g(s.captureMutex);
    s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), impl_), s.captures.end());
    s.captureCount.store(int(s.captures.size()), std::memory_order_release);
}

std::vector<std::string> LogCapture::lines() const {
    MutexLock g(impl_->mutex);
    return impl_->lines;
}

bool LogCapture::contains(std::string_view needle) const {
    MutexLock g(impl_->mutex);
    for (const auto& l : impl_->lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    MutexLock g(impl_->mutex);
    impl_->lines.clear();
}

}  // namespace quilm::foundation
