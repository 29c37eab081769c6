// The purge of the application's caches folder. The mobile system removes what an application
// keeps in its caches folder when space runs low, but never what a live session holds; on Linux
// nothing does, so the platform does it here, at the moments the system would: when a cache write
// finds the disk full and when a session starts while little space is left.
//
// A session holds the file or folder it uses with a CacheHold: a shared flock on the item, which
// other processes sharing the caches folder see as well, and which the kernel drops when the
// process ends however it ends. makeRoomInCaches removes the items directly inside a folder that no
// hold covers, least recently used first (by modification time; taking and releasing a hold count
// as a use), until the space asked for is free.
//
// Thread safety: every function may be called from any thread. A CacheHold is used by one owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/foundation/error.h"

namespace quilm::foundation {

class CacheHold {
public:
    CacheHold() = default;
    ~CacheHold();
    CacheHold(CacheHold&& other) noexcept;
    CacheHold& operator=(CacheHold&& other) noexcept;
    CacheHold(const CacheHold&) = delete;
    CacheHold& operator=(const CacheHold&) = delete;

    // Holds the file open on fd (the hold has a descriptor of its own on the same open file). The
    // hold may have come too late: check names(path) when the path could have been purged.
    static Result<CacheHold> ofOpenFile(int fd);
    // Holds the folder at path, making it (and its parents) when missing; a folder purged while it
    // was being held is made again.
    static Result<CacheHold> ofFolder(const std::string& path);

    bool isHeld() const { return fd_ >= 0; }
    // Whether path still names the held file or folder (it was not purged before the hold).
    bool names(const std::string& path) const;
    // Marks the item as used now.
    void touch() const;
    // Ends the hold (marking the item as used now).
    void release();

private:
    explicit CacheHold(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Bytes free for this process on the file system of path; 0 when that cannot be told.
uint64_t availableBytes(const std::string& path);

// Removes, oldest use first, the files and folders directly inside folder that no hold covers,
// until bytesNeeded bytes are free on its file system or nothing more may go. Returns whether that
// much is free afterwards.
bool makeRoomInCaches(const std::string& folder, uint64_t bytesNeeded);

}  // namespace quilm::foundation
