#include "platform/foundation/caches.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/foundation/thread_annotations.h"

namespace quilm::foundation {

namespace fs = std::filesystem;

namespace {

// A folder purged between its making and its hold is made again; more than this many times in a
// row means something else keeps removing it.
constexpr int kHoldAttempts = 8;

Error posixError(const std::string& what) { return Error{"NSPOSIXErrorDomain", errno, what + ": " + std::strerror(errno)}; }

int lockRetryingInterrupts(int fd, int operation) {
    int r;
    do {
        r = ::flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Bytes an item takes on disk: a file's blocks, a folder's with everything below it.
uint64_t diskBytes(const std::string& path, const struct stat& st) {
    uint64_t bytes = uint64_t(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) return bytes;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat inner {};
        if (::lstat(it->path().c_str(), &inner) == 0) bytes += uint64_t(inner.st_blocks) * 512;
    }
    return bytes;
}

}  // namespace

// ---- CacheHold ---------------------------------------------------------------------------------

CacheHold::~CacheHold() { release(); }

CacheHold::CacheHold(CacheHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

CacheHold& CacheHold::operator=(CacheHold&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Result<CacheHold> CacheHold::ofOpenFile(int fd) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        return posixError("hold cache file");
    }
    if (lockRetryingInterrupts(own, LOCK_SH) != 0) {
        Error e = posixError("hold cache file");
        ::close(own);
        return e;
    }
    CacheHold hold(own);
    hold.touch();
    return hold;
}

Result<CacheHold> CacheHold::ofFolder(const std::string& path) {
    for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) {
            return Error{"NSPOSIXErrorDomain", ec.value(), "cannot create cache folder: " + ec.message()};
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // purged just now
            return posixError("hold cache folder");
        }
        if (lockRetryingInterrupts(fd, LOCK_SH) != 0) {
            Error e = posixError("hold cache folder");
            ::close(fd);
            return e;
        }
        CacheHold hold(fd);
        if (hold.names(path)) {
            hold.touch();
            return hold;
        }
        // Purged between its opening and the lock: the hold is on a folder that is gone.
    }
    errno = ENOENT;
    return posixError("hold cache folder");
}

bool CacheHold::names(const std::string& path) const {
    struct stat held {
    }, named{};
    return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && sameItem(held, named);
}

void CacheHold::touch() const {
    if (fd_ >= 0) ::futimens(fd_, nullptr);
}

void CacheHold::release() {
    if (fd_ < 0) return;
    touch();
    ::close(fd_);  // drops the lock
    fd_ = -1;
}

// ---- the purge ---------------------------------------------------------------------------------

uint64_t availableBytes(const std::string& path) {
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) return 0;
    return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

bool makeRoomInCaches(const std::string& folder, uint64_t bytesNeeded) {
    if (availableBytes(folder) >= bytesNeeded) return true;
    // One purge at a time in this process; never destroyed, as sessions may still write while the
    // process ends.
    static Mutex& purgeLock = *new Mutex;
    MutexLock g(purgeLock);
    if (availableBytes(folder) >= bytesNeeded) return true;  // another purge made the room

    struct Item {
        std::string path;
        struct timespec used;
    };
    std::vector<Item> items;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
        items.push_back({it->path().string(), st.st_mtim});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });

    for (const Item& item : items) {
        if (availableBytes(folder) >= bytesNeeded) break;
        struct stat st {};
        if (::lstat(item.path.c_str(), &st) != 0) continue;
        const bool isFolder = S_ISDIR(st.st_mode);
        int fd = ::open(item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
        if (fd < 0) continue;
        // Held by a live session, here or in another process: it stays.
        struct stat opened {};
        if (lockRetryingInterrupts(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 || !sameItem(opened, st)) {
            ::close(fd);
            continue;
        }
        const uint64_t bytes = diskBytes(item.path, st);
        // Removed under the exclusive lock: a session about to hold it waits, then finds it gone.
        std::error_code removeError;
        if (isFolder)
            fs::remove_all(item.path, removeError);
        else if (::unlink(item.path.c_str()) != 0)
            removeError = std::error_code(errno, std::generic_category());
        ::close(fd);
        if (removeError) {
            QUILM_LOG(Platform, Warning, "caches purge could not remove " + item.path + ": " + removeError.message());
            continue;
        }
        QUILM_LOG(Platform, Info,
                  "caches purge removed " + fs::path(item.path).filename().string() + " bytes=" + std::to_string(bytes));
    }
    return availableBytes(folder) >= bytesNeeded;
}

}  // namespace quilm::foundation
