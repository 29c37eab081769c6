// The progressive session's cache file: the owner table, the descriptor's positioned I/O and the
// chunk map.
#include "stream_proxy/progressive/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/foundation.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

using namespace detail;

namespace {

// Which cache file owns each path (see the header). Guards creation and removal of the files.
// Both live as long as the process and are never destroyed: sessions may still be shutting down on
// other threads while it ends.
foundation::Mutex& gCacheFilesLock = *new foundation::Mutex;
std::map<std::string, const CacheFile*>& cacheFileOwners() REQUIRES(gCacheFilesLock) {
    static auto* owners = new std::map<std::string, const CacheFile*>;
    return *owners;
}

// Opening races the caches folder's purge at most this many times.
constexpr int kOpenAttempts = 8;

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

CacheFile::CacheFile(std::string path, const std::atomic<bool>& shutdownFlag, const std::atomic<bool>& sourceFailedFlag)
    : path_(std::move(path)), shutdownFlag_(shutdownFlag), sourceFailedFlag_(sourceFailedFlag) {}

CacheFile::~CacheFile() {
    {
        foundation::MutexLock g(gCacheFilesLock);
        auto& owners = cacheFileOwners();
        auto it = owners.find(path_);
        if (it != owners.end() && it->second == this) owners.erase(it);
    }
    if (fd_ >= 0) ::close(fd_);
}

std::optional<foundation::Error> CacheFile::open(int64_t length) {
    foundation::MutexLock files(gCacheFilesLock);
    // A shutdown that ran before this point found no file to remove: make none. One that runs
    // after it removes the file made here, as the owner table then names this file.
    if (shutdownFlag_) return proxyError(ProxyErrorCode::SessionShutdown, "session shutdown");
    auto& owners = cacheFileOwners();
    // Made anew after a discard: the descriptor number readers know stays, and now names the new
    // file.
    const bool remaking = fd_ >= 0;
    const std::string folder = directoryOf(path_);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        auto owner = owners.find(path_);
        bool ownedByOther = owner != owners.end() && owner->second != this;
        struct stat st {};
        int fd = -1;
        bool made = false;
        if (!remaking && !ownedByOther && ::stat(path_.c_str(), &st) == 0) {
            // Left from an earlier run: reused as storage, unchanged; nothing in it is marked ready.
            fd = foundation::openUncached(path_, O_RDWR);
            if (fd < 0 && errno == ENOENT) continue;  // purged just now
            if (fd < 0) return posixError("open cache file");
        } else {
            // An older session of this source may still hold the path: it keeps its own file through
            // its descriptor, and this session gets a new one.
            if (ownedByOther) ::unlink(path_.c_str());
            fd = foundation::openUncached(path_, O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) return posixError("create cache file");
            made = true;
        }
        foundation::Result<foundation::CacheHold> held = foundation::CacheHold::ofOpenFile(fd);
        if (!held) {
            ::close(fd);
            if (made) ::unlink(path_.c_str());
            return held.error();
        }
        foundation::CacheHold hold = std::move(*held);
        if (!hold.names(path_)) {
            ::close(fd);  // the purge took the file before the hold: open or make it again
            continue;
        }
        // A session starting with less space left than its source needs makes room for it first.
        struct stat opened {};
        const uint64_t allocated = ::fstat(fd, &opened) == 0 ? uint64_t(opened.st_blocks) * 512 : 0;
        if (length > 0 && uint64_t(length) > allocated) foundation::makeRoomInCaches(folder, uint64_t(length) - allocated);
        if (made && ::ftruncate(fd, length) != 0) {
            auto err = posixError("truncate cache file");
            ::close(fd);
            ::unlink(path_.c_str());
            return err;
        }
        if (remaking) {
            if (::dup2(fd, fd_) < 0) {
                auto err = posixError("create cache file");
                ::close(fd);
                ::unlink(path_.c_str());
                return err;
            }
            ::close(fd);
        } else {
            fd_ = fd;
        }
        hold_ = std::move(hold);
        owners[path_] = this;
        discarded_ = false;
        return std::nullopt;
    }
    errno = ENOENT;
    return posixError("open cache file");
}

void CacheFile::removeIfOwned() {
    foundation::MutexLock g(gCacheFilesLock);
    auto& owners = cacheFileOwners();
    auto it = owners.find(path_);
    // No entry: the file was never made by this session (or a newer one took the path over).
    if (it != owners.end() && it->second == this) {
        ::unlink(path_.c_str());
        owners.erase(it);
    }
    hold_.release();
}

void CacheFile::discard() {
    // Marked first: the writes waiting for the lock then give up at once instead of each meeting
    // the full disk in turn, and only a write under way is waited for.
    if (discarded_.exchange(true)) return;
    foundation::MutexLock w(fileWriteLock_);
    {
        foundation::MutexLock g(chunkLock_);
        chunkReady_.clear();
        readyPrefix_.store(0, std::memory_order_release);
        ++generation_;
    }
    foundation::MutexLock files(gCacheFilesLock);
    if (fd_ < 0) return;
    auto& owners = cacheFileOwners();
    auto it = owners.find(path_);
    if (it != owners.end() && it->second == this) {
        ::unlink(path_.c_str());
        owners.erase(it);
    }
    // Unlinked, the file would keep its blocks while the descriptor is open.
    if (::ftruncate(fd_, 0) != 0) ::unlink(path_.c_str());
    hold_.release();
}

void CacheFile::waitForWrites() { foundation::MutexLock w(fileWriteLock_); }

std::optional<foundation::Error> CacheFile::write(int64_t offset, const std::string& bytes,
                                                  const std::function<void()>& afterWrite) {
    foundation::MutexLock w(fileWriteLock_);
    if (shutdownFlag_) return proxyError(ProxyErrorCode::SessionShutdown, "session shutdown");  // a late body is not written
    if (discarded_) return proxyError(ProxyErrorCode::UpstreamFailed, "cache file given up");
    size_t written = 0;
    bool purged = false;
    while (written < bytes.size()) {
        ssize_t k = ::pwrite(fd_, bytes.data() + written, bytes.size() - written, offset + int64_t(written));
        if (k < 0) {
            if (errno == EINTR) continue;
            // A full disk: the caches folder's purge may free what no live session holds, once.
            if (errno == ENOSPC && !purged) {
                purged = true;
                if (foundation::makeRoomInCaches(directoryOf(path_), bytes.size() - written)) continue;
                errno = ENOSPC;
            }
            return posixError("write cache file");
        }
        written += size_t(k);
    }
    if (afterWrite) afterWrite();
    return std::nullopt;
}

void CacheFile::whileWritesHeld(const std::function<void(bool isOpen)>& f) {
    foundation::MutexLock w(fileWriteLock_);
    f(fd_ >= 0);
}

std::optional<std::string> CacheFile::read(int64_t offset, size_t length) const {
    if (fd_ < 0 || offset < 0) return std::nullopt;
    std::string out(length, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd_, out.data() + got, length - got, offset + int64_t(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    out.resize(got);
    return out;
}

size_t CacheFile::readAppending(std::string& out, int64_t offset, size_t length) const {
    if (fd_ < 0 || offset < 0) return 0;
    const size_t base = out.size();
    out.resize(base + length);
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd_, out.data() + base + got, length - got, offset + int64_t(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            got = 0;
            break;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    out.resize(base + got);
    return got;
}

bool CacheFile::isReady(int64_t index) const {
    if (index >= 0 && index < readyPrefix_.load(std::memory_order_acquire)) return true;
    foundation::MutexLock g(chunkLock_);
    auto it = chunkReady_.find(index);
    return it != chunkReady_.end() && it->second;
}

bool CacheFile::claim(int64_t index) {
    foundation::MutexLock g(chunkLock_);
    auto r = chunkReady_.find(index);
    bool ready = r != chunkReady_.end() && r->second;
    if (ready || activeDownloads_.count(index)) return false;
    activeDownloads_.emplace(index, generation_);
    return true;
}

void CacheFile::finishDownload(int64_t index, bool downloaded) {
    bool turnedReady = false;
    {
        foundation::MutexLock g(chunkLock_);
        auto active = activeDownloads_.find(index);
        // Bytes written before the file was discarded are not in the file there is now.
        const bool sameFile = active != activeDownloads_.end() && active->second == generation_;
        if (downloaded && sameFile && !shutdownFlag_) chunkReady_[index] = turnedReady = true;
        if (turnedReady) advanceReadyPrefixLocked();
        if (active != activeDownloads_.end()) activeDownloads_.erase(active);
    }
    if (turnedReady) readyChanged_.notify_all();
}

bool CacheFile::waitUntilReady(int64_t index, std::chrono::steady_clock::time_point until) const {
    foundation::UniqueLock g(chunkLock_);
    auto ready = [&] {
        chunkLock_.assertHeld();
        auto it = chunkReady_.find(index);
        return it != chunkReady_.end() && it->second;
    };
    readyChanged_.wait_until(g.native(), until, [&] { return ready() || shutdownFlag_ || sourceFailedFlag_; });
    return ready();
}

void CacheFile::wakeWaiters() {
    // Under the lock, so a waiter between its test of the flag and its wait is not missed.
    { foundation::MutexLock g(chunkLock_); }
    readyChanged_.notify_all();
}

void CacheFile::advanceReadyPrefixLocked(PrefixScan scan) {
    int64_t n = scan == PrefixScan::FromStart ? 0 : readyPrefix_.load(std::memory_order_relaxed);
    for (auto it = chunkReady_.find(n); it != chunkReady_.end() && it->first == n && it->second; ++it) ++n;
    readyPrefix_.store(n, std::memory_order_release);
}

std::vector<int64_t> CacheFile::chunksNotReady(int64_t first, int64_t last) const {
    std::vector<int64_t> out;
    if (last < readyPrefix_.load(std::memory_order_acquire)) return out;
    foundation::MutexLock g(chunkLock_);
    auto it = chunkReady_.lower_bound(first);
    for (int64_t i = first; i <= last; ++i) {
        while (it != chunkReady_.end() && it->first < i) ++it;
        if (it == chunkReady_.end() || it->first != i || !it->second) out.push_back(i);
    }
    return out;
}

bool CacheFile::isDownloading(int64_t index) const {
    foundation::MutexLock g(chunkLock_);
    return activeDownloads_.count(index) > 0;
}

size_t CacheFile::activeDownloadCount() const {
    foundation::MutexLock g(chunkLock_);
    return activeDownloads_.size();
}

int64_t CacheFile::readyRunFromStart() const { return readyPrefix_.load(std::memory_order_acquire); }

int64_t CacheFile::readyRunStartingAtOrAbove(int64_t last, int64_t floor) const {
    foundation::MutexLock g(chunkLock_);
    int64_t first = -1;
    for (int64_t c = last; c >= 0; --c) {
        auto it = chunkReady_.find(c);
        if (it == chunkReady_.end() || !it->second) break;
        first = c;
        if (c <= floor) break;
    }
    return first;
}

std::vector<int64_t> CacheFile::readyChunks() const {
    std::vector<int64_t> ready;
    {
        foundation::MutexLock g(chunkLock_);
        for (const auto& [index, isReady] : chunkReady_)
            if (isReady) ready.push_back(index);
    }
    return ready;  // the map's order: ascending
}

}  // namespace quilm::stream_proxy
