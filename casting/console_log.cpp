/*
 * Writes each logged line to standard output and copies it into every live ConsoleCapture. One
 * global mutex serialises writes against captures registering and unregistering, and each
 * capture's own mutex guards its stored lines for readers.
 */
#include "casting/console_log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include "platform/foundation/thread_annotations.h"

namespace quilm::casting {

struct ConsoleCapture::Impl {
    mutable foundation::Mutex mutex;
    std::vector<std::string> lines GUARDED_BY(mutex);
};

namespace {
std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}
// Registry of live captures, read and changed only under consoleMutex.
std::vector<std::shared_ptr<ConsoleCapture::Impl>>& captures() {
    static std::vector<std::shared_ptr<ConsoleCapture::Impl>> c;
    return c;
}
}  // namespace

void consoleLog(std::string_view line) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // Printing and copying happen under the same lock, so every capture holds lines in the order
    // they were printed.
    for (auto& c : captures()) {
        foundation::MutexLock l(c->mutex);
        c->lines.emplace_back(line);
    }
}

ConsoleCapture::ConsoleCapture() : impl_(std::make_shared<Impl>()) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    captures().push_back(impl_);
}

ConsoleCapture::~ConsoleCapture() {
    std::lock_guard<std::mutex> lock(consoleMutex());
    auto& c = captures();
    // Removing the Impl under the global lock means no consoleLog call can still be appending to
    // it once this returns.
    c.erase(std::remove(c.begin(), c.end(), impl_), c.end());
}

std::vector<std::string> ConsoleCapture::lines() const {
    foundation::MutexLock l(impl_->mutex);
    return impl_->lines;
}

bool ConsoleCapture::contains(std::string_view needle) const {
    foundation::MutexLock l(impl_->mutex);
    for (const auto& line : impl_->lines) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return false;
}

void ConsoleCapture::clear() {
    foundation::MutexLock l(impl_->mutex);
    impl_->lines.clear();
}

}  // namespace quilm::casting
