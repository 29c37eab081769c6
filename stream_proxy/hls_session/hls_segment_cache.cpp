#include "stream_proxy/hls_session/hls_segment_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/foundation/foundation.h"

namespace quilm::stream_proxy {

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The room a session asks the caches folder for when it starts: its first segments.
constexpr uint64_t kRoomAtStartBytes = 8ull << 20;

std::string parentOf(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    size_t slash = d.rfind('/');
    return slash == std::string::npos ? std::string(".") : d.substr(0, slash);
}

}  // namespace

HlsSegmentCache::HlsSegmentCache(std::string directory, const std::string& label, int concurrentWorkers, Download download)
    : directory_(std::move(directory)),
      localPlaylistFile_(joinPath(directory_, "local.m3u8")),
      download_(std::move(download)),
      workers_("HlsProxyDownload." + label, WorkerPool::Workers::OnDemand, concurrentWorkers,
               [this] { return downloadNext(); }) {}

// ---- the files ---------------------------------------------------------------------------------------

std::string HlsSegmentCache::filePath(const std::string& id) const { return joinPath(directory_, "seg_" + id); }

bool HlsSegmentCache::isCached(const std::string& id) const {
    struct stat st {};
    if (::stat(filePath(id).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

void HlsSegmentCache::hold() {
    if (closed_.load()) return;  // a write finishing after the session ended holds nothing
    foundation::MutexLock g(holdLock_);
    if (hold_.isHeld() && hold_.names(directory_)) return;
    foundation::makeRoomInCaches(parentOf(directory_), kRoomAtStartBytes);
    auto held = foundation::CacheHold::ofFolder(directory_);
    hold_ = held ? std::move(*held) : foundation::CacheHold{};
}

std::optional<foundation::Error> HlsSegmentCache::store(const std::string& id, const std::string& body) {
    hold();
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    if (ec) return foundation::Error{"NSPOSIXErrorDomain", ec.value(), "cannot create segment directory: " + ec.message()};
    // Written under a temporary name and renamed: a reader, or a later session after a crash,
    // never takes a half-written file for a cached segment.
    std::optional<foundation::Error> error = foundation::writeFileAtomically(filePath(id), body);
    if (!error) return std::nullopt;
    // A full disk: the caches folder's purge may free what no live session holds, once.
    if (error->code != ENOSPC || !foundation::makeRoomInCaches(parentOf(directory_), body.size())) return error;
    return foundation::writeFileAtomically(filePath(id), body);
}

bool HlsSegmentCache::ensureLink(const std::string& id, const std::string& extension) const {
    std::string target = filePath(id);
    std::string link = target + extension;
    struct stat st {};
    if (::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
    ::unlink(link.c_str());
    if (::link(target.c_str(), link.c_str()) == 0 || errno == EEXIST) return true;
    return ::symlink(target.c_str(), link.c_str()) == 0 || errno == EEXIST;
}

// ---- what was downloaded and cached ---------------------------------------------------------------------

void HlsSegmentCache::markDownloaded(const std::string& id) {
    foundation::MutexLock lock(lock_);
    downloadedSegmentIds_.insert(id);
}

void HlsSegmentCache::markCached(const std::string& id) {
    foundation::MutexLock lock(lock_);
    cachedSegmentIds_.insert(id);
}

void HlsSegmentCache::markCachedAndDownloaded(const std::string& id) {
    foundation::MutexLock lock(lock_);
    cachedSegmentIds_.insert(id);
    downloadedSegmentIds_.insert(id);
}

bool HlsSegmentCache::isSettled(const std::string& id) {
    if (!isCached(id)) return false;
    foundation::MutexLock lock(lock_);
    return inflightDownloads_.count(id) == 0;
}

std::vector<std::string> HlsSegmentCache::downloadedIds() const {
    foundation::MutexLock lock(lock_);
    return {downloadedSegmentIds_.begin(), downloadedSegmentIds_.end()};
}

size_t HlsSegmentCache::downloadedCount() const {
    foundation::MutexLock lock(lock_);
    return downloadedSegmentIds_.size();
}

size_t HlsSegmentCache::cachedCount() const {
    foundation::MutexLock lock(lock_);
    return cachedSegmentIds_.size();
}

// ---- downloads ------------------------------------------------------------------------------------------

void HlsSegmentCache::enqueue(const std::string& id, const std::weak_ptr<const void>& owner) {
    if (closed_.load()) return;
    if (isCached(id)) {
        markDownloaded(id);
        return;
    }
    {
        foundation::MutexLock lock(lock_);
        if (!inflightDownloads_.insert(id).second) return;
        pendingDownloads_.push_back(id);
    }
    workers_.start(owner);  // the first id gives the pool its owner
    workers_.wake();
}

// Workers take queued ids in order until none is left.
bool HlsSegmentCache::downloadNext() {
    std::string id;
    {
        foundation::MutexLock lock(lock_);
        if (pendingDownloads_.empty()) return false;
        id = std::move(pendingDownloads_.front());
        pendingDownloads_.pop_front();
    }
    runDownload(id);
    return true;
}

void HlsSegmentCache::runDownload(const std::string& id) {
    if (isCached(id)) {
        {
            foundation::MutexLock lock(lock_);
            downloadedSegmentIds_.insert(id);
            inflightDownloads_.erase(id);
        }
        noteWrite();
        return;
    }
    bool ok = download_(id);
    {
        foundation::MutexLock lock(lock_);
        if (ok) downloadedSegmentIds_.insert(id);
        inflightDownloads_.erase(id);
    }
    noteWrite();  // a window wait may be waiting for this download to end
}

// ---- segment writes -------------------------------------------------------------------------------------

uint64_t HlsSegmentCache::writeCount() {
    foundation::MutexLock lock(writesLock_);
    return writes_;
}

void HlsSegmentCache::noteWrite() {
    {
        foundation::MutexLock lock(writesLock_);
        ++writes_;
    }
    written_.notify_all();
}

void HlsSegmentCache::waitForWrite(uint64_t seen, dispatch::Clock::time_point until) {
    foundation::UniqueLock lock(writesLock_);
    written_.wait_until(lock.native(), until, [&] {
        writesLock_.assertHeld();
        return writes_ != seen || closed_.load();
    });
}

// ---- the whole cache --------------------------------------------------------------------------------------

void HlsSegmentCache::close() {
    closed_.store(true);
    {
        // The files stay for a later session of the source; only the purge may take them now.
        foundation::MutexLock g(holdLock_);
        hold_.release();
    }
    workers_.stop();  // a worker ends after its download, and none starts any more
    noteWrite();      // waits for segments end now
    foundation::MutexLock lock(lock_);
    downloadedSegmentIds_.clear();
    cachedSegmentIds_.clear();
    inflightDownloads_.clear();
    pendingDownloads_.clear();
}

void HlsSegmentCache::copyTo(HlsSessionSnapshot& s) const {
    foundation::MutexLock lock(lock_);
    s.downloadedSegmentIds.insert(downloadedSegmentIds_.begin(), downloadedSegmentIds_.end());
    s.cachedSegmentIds.insert(cachedSegmentIds_.begin(), cachedSegmentIds_.end());
    s.inflightDownloads.insert(inflightDownloads_.begin(), inflightDownloads_.end());
}

}  // namespace quilm::stream_proxy
