// The cache directory on a small tmpfs that fills up (mounted in the test's own mount namespace:
// CTest runs the binary under `unshare -m`). Chunk and segment writes fail with ENOSPC: nothing
// unwritten is ever served as data and the client sees an error or the source's bytes. A
// progressive source whose chunk cannot be stored ends at once, logged with the error: its
// warm-up fails naming it, its replies end and its URL answers 502, nothing more is fetched, its
// file is removed so that the next source that fits is stored, and once space comes back the next
// resolve warms it up again and it serves the whole source. What a killed process left in the
// cache directory is purged when a new source needs its space; what a live process (holding its
// files) uses never is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/foundation/caches.h"
#include "platform/foundation/foundation.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/reliability/reliability_util.h"
#include "tests/support/capability.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace rl = quilm::reliability;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Another process sharing the cache directory (cache_user_main.cpp): it resolves one source on
// a port of its own and serves it until it is ended, or killed.
class CacheUser {
public:
    explicit CacheUser(const std::string& sourceUrl) {
        const std::string exe = ts::buildDir() + "/tests/reliability/reliability_cache_user";
        ts::ChildOptions options;
        options.pipeInput = true;
        options.pipeOutput = true;
        options.errorToCaller = true;
        child_ = ts::ChildProcess({exe, std::to_string(ts::freeTcpPort()), sourceUrl}, options);
        if (!child_.started()) {
            line_ = child_.startError();
            return;
        }
        // Its first line, once its warm-up has ended.
        pollfd p{child_.outFd(), POLLIN, 0};
        for (char c; ::poll(&p, 1, 60000) > 0 && ::read(child_.outFd(), &c, 1) == 1 && c != '\n';) line_ += c;
    }
    ~CacheUser() {
        child_.closeIn();  // it ends once its input does
        if (!child_.wait(5s)) child_.stop(SIGKILL);
    }
    CacheUser(const CacheUser&) = delete;
    CacheUser& operator=(const CacheUser&) = delete;

    // Ends it at once: what it cached stays behind, held by nobody.
    void killHard() { child_.stop(SIGKILL); }
    const std::string& line() const { return line_; }
    std::optional<std::string> proxyUrl() const {
        if (line_.rfind("READY ", 0) != 0) return std::nullopt;
        return line_.substr(6);
    }

private:
    ts::ChildProcess child_;
    std::string line_;
};

class DiskFull : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mount_ = new std::string(ts::makeTempDir("disk-full-cache"));
        // Private propagation first, so the tmpfs never shows outside this namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount_->c_str(), "tmpfs", 0, "size=16m") != 0) {
            skipReason_ = new std::string(std::string("no mount namespace of our own: ") + std::strerror(errno));
            return;
        }
        mounted_ = true;
        ::setenv("QUILM_CACHES_DIR", mount_->c_str(), 1);
        root_ = new std::string(ts::makeTempDir("disk-full-root"));
        source_ = new std::string(ts::patterned(12 << 20, 3));
        ts::writeFile(*root_ + "/big.mp4", *source_);
        nginx_ = new ts::NginxFixture(*root_);
        sp::EngineConfiguration c;
        c.port = ts::freeTcpPort();
        // Long on purpose: a reply that ends within seconds ended because its source did.
        c.progressiveTimings.blockDeadline = 30s;
        c.progressiveTimings.chunkRequestTimeout = 10s;
        engine_ = new std::shared_ptr<sp::VideoStreamProxyEngine>(std::make_shared<sp::VideoStreamProxyEngine>(c));
    }
    static void TearDownTestSuite() {
        if (engine_) (*engine_)->stop();
        delete engine_;
        delete nginx_;
        if (mounted_) ::umount2(mount_->c_str(), MNT_DETACH);
    }
    void SetUp() override {
        if (skipReason_) QUILM_SKIP_WITHOUT_CAPABILITY(*skipReason_);
    }
    // Fills the tmpfs up to `leave` bytes of free space with a file of its own. A session still
    // downloading may take some of that space meanwhile: the filler then stops where the disk is
    // full.
    static void fillLeaving(size_t leave) {
        fs::remove(filler());
        auto space = fs::space(*mount_);
        size_t fill = space.available > leave ? size_t(space.available - leave) : 0;
        int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(1 << 16, 'F');
        for (size_t written = 0; written < fill;) {
            ssize_t n = ::write(fd, block.data(), std::min(block.size(), fill - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // full already
            written += size_t(n);
        }
        ::close(fd);
    }
    static std::string filler() { return *mount_ + "/filler"; }
    // Where a progressive source without headers is cached.
    static std::string cacheFileOf(const std::string& sourceUrl) {
        return *mount_ + "/video_stream_proxy/" + ts::sha256Hex(sourceUrl) + ".bin";
    }
    static sp::VideoStreamProxyEngine& engine() { return **engine_; }

    static inline std::string* mount_ = nullptr;
    static inline std::string* skipReason_ = nullptr;
    static inline bool mounted_ = false;
    static inline std::string* root_ = nullptr;
    static inline std::string* source_ = nullptr;
    static inline ts::NginxFixture* nginx_ = nullptr;
    static inline std::shared_ptr<sp::VideoStreamProxyEngine>* engine_ = nullptr;
};

TEST_F(DiskFull, WarmUpMeetingAFullCacheFailsNamingIt) {
    // Room for the warm-up's first chunks and little more: the tail of the 12 MB source (an
    // index-last MP4 to the warm-up) cannot fit.
    fillLeaving(3 << 20);
    ts::FaultUpstream up;
    up.setBody("/big.mp4", *source_);
    quilm::foundation::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    auto created = engine().createSession(up.url("/big.mp4"), {});
    const auto reported = std::chrono::steady_clock::now();
    EXPECT_LT(reported - started, 8s);
    ASSERT_FALSE(created.ok());
    EXPECT_NE(created.error().message.find("cache write failed"), std::string::npos) << created.error().message;
    EXPECT_NE(created.error().message.find(std::strerror(ENOSPC)), std::string::npos) << created.error().message;
    EXPECT_TRUE(log.contains("VideoStreamProxy cache write failed session="));
    const std::string url = engine().makeProxyUrl(up.url("/big.mp4"), {});
    EXPECT_EQ(rl::curlGet(url, "bytes=0-", 10).status, 502);
    // Nothing more is fetched to be thrown away. A chunk's request a worker sent while another
    // chunk's write was failing may still reach the upstream just after the failure is
    // reported; none starts later.
    std::this_thread::sleep_for(2s);
    for (const auto& request : up.requestsFor("/big.mp4"))
        EXPECT_LT(request.arrival, reported + 250ms) << request.range.value_or("") << " asked for after the failure";
    engine().destroySession(url);
}

TEST_F(DiskFull, ProgressiveSourceEndsWhenItsCacheFillsAndServesOnceSpaceIsBack) {
    fs::remove(filler());
    ts::FaultUpstream up;
    // A source of no known container (no warm-up waits), honest but slow, so that most of it is
    // still to come when the disk fills up.
    ts::Behaviour slow;
    slow.dripBytesPerSec = 1 << 20;
    const std::string path = "/big.bin";
    const std::string source = source_->substr(0, 8 << 20);
    up.setBody(path, source, slow);
    auto created = engine().createSession(up.url(path), {});
    ASSERT_TRUE(created.ok()) << (created ? "" : created.error().message);
    const std::string url = *created;
    fillLeaving(1 << 20);

    const auto started = std::chrono::steady_clock::now();
    auto r = rl::curlGet(url, "bytes=6000000-6500000", 20);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "the reply waited for chunks that cannot be stored";
    EXPECT_TRUE(rl::bytesMatchSource(r, source));
    EXPECT_TRUE(r.status == 502 || (r.status == 206 && r.exitCode != 0)) << r.status << " " << r.exitCode;
    EXPECT_EQ(rl::curlGet(url, "bytes=0-", 10).status, 502);

    // Nothing is fetched any more, and nothing spins.
    const size_t asked = up.requestsFor(path).size();
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(2s);
    const double burnt = cpuSeconds() - cpu0;
    EXPECT_LT(burnt, 0.5) << "the process used " << burnt << " s of CPU in 2 s while the disk was full";
    EXPECT_EQ(asked, up.requestsFor(path).size());

    // Space comes back: the next resolve warms the session up again, with every byte right.
    fs::remove(filler());
    up.setBehaviour(path, {});
    auto again = engine().createSession(up.url(path), {});
    ASSERT_TRUE(again.ok()) << (again ? "" : again.error().message);
    EXPECT_EQ(*again, url);
    auto after = rl::curlGet(url, std::nullopt, 60);
    EXPECT_EQ(after.exitCode, 0);
    EXPECT_TRUE(after.body == source) << after.body.size() << " bytes";
    engine().destroySession(url);
}

TEST_F(DiskFull, HlsSegmentsAreServedRightWhenTheyCannotBeStored) {
    ts::MediaOptions o;
    o.durationSec = 6;
    const ts::HlsSet set = ts::hlsVodTs(o);
    ts::NginxFixture hlsNginx(set.dir);
    fillLeaving(4096);
    auto created = engine().createSession(hlsNginx.url("/" + set.playlist), {}, {.concurrentWorkers = 2});
    ASSERT_TRUE(created.ok()) << (created ? "" : created.error().message);
    auto list = rl::curlGet(*created);
    ASSERT_EQ(list.status, 200);
    std::vector<std::string> uris, files;
    {
        std::istringstream a(list.body), b(ts::readFile(set.dir + "/" + set.playlist));
        for (std::string line; std::getline(a, line);)
            if (!line.empty() && line[0] != '#') uris.push_back(line);
        for (std::string line; std::getline(b, line);)
            if (!line.empty() && line[0] != '#') files.push_back(line);
    }
    ASSERT_EQ(uris.size(), files.size());
    for (size_t i = 0; i < uris.size(); ++i) {
        const std::string source = ts::readFile(set.dir + "/" + files[i]);
        auto seg = rl::curlGet(uris[i]);
        EXPECT_TRUE(rl::bytesMatchSource(seg, source)) << files[i];
        if (seg.exitCode == 0 && seg.status == 200) {
            EXPECT_TRUE(seg.body == source) << files[i];
        }
    }
    fs::remove(filler());
    for (size_t i = 0; i < uris.size(); ++i) {
        auto seg = rl::curlGet(uris[i]);
        EXPECT_TRUE(seg.body == ts::readFile(set.dir + "/" + files[i])) << files[i] << " once space is back";
    }
    engine().destroySession(*created);
}

// A source too large for what is left fails naming the full disk, and gives its space back: the
// next, small source resolves and serves every byte (its partial file used to stay and lock every
// later source out).
TEST_F(DiskFull, ASourceEndedByAFullCacheGivesItsSpaceBackToTheNextSource) {
    fillLeaving(8 << 20);
    ts::FaultUpstream up;
    up.setBody("/too-big.mp4", *source_);
    const std::string small = ts::patterned(1200000, 11);
    up.setBody("/small.mp4", small);

    auto big = engine().createSession(up.url("/too-big.mp4"), {});
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().message.find("cache write failed"), std::string::npos) << big.error().message;
    EXPECT_NE(big.error().message.find(std::strerror(ENOSPC)), std::string::npos) << big.error().message;
    EXPECT_FALSE(fs::exists(cacheFileOf(up.url("/too-big.mp4"))));

    auto next = engine().createSession(up.url("/small.mp4"), {});
    ASSERT_TRUE(next.ok()) << (next ? "" : next.error().message);
    auto r = rl::curlGet(*next, std::nullopt, 30);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.body == small) << r.body.size() << " bytes";
    engine().destroySession(*next);
    engine().destroySession(engine().makeProxyUrl(up.url("/too-big.mp4"), {}));
}

// The caches folder's purge. A process killed with SIGKILL leaves its cached source behind; a new
// source that fits only without it resolves and serves every byte, as the leftover is removed.
// A source that would need the files of a process still running fails naming the full disk, and
// that process keeps its files and serves them exactly.
TEST_F(DiskFull, LeftoversOfAKilledProcessMakeRoomAndALiveProcessKeepsItsFiles) {
    fs::remove(filler());
    ts::FaultUpstream up;
    const std::string left = ts::patterned(4 << 20, 21), kept = ts::patterned(3 << 20, 22);
    const std::string fits = ts::patterned(4 << 20, 23), tooBig = ts::patterned(5 << 20, 24);
    up.setBody("/left.mp4", left);
    up.setBody("/kept.mp4", kept);
    up.setBody("/fits.mp4", fits);
    up.setBody("/too-big.mp4", tooBig);

    {
        CacheUser killed(up.url("/left.mp4"));
        ASSERT_TRUE(killed.proxyUrl()) << killed.line();
        killed.killHard();
    }
    ASSERT_TRUE(fs::exists(cacheFileOf(up.url("/left.mp4"))));
    CacheUser live(up.url("/kept.mp4"));
    ASSERT_TRUE(live.proxyUrl()) << live.line();

    // Room for the new source only once the killed process's file is gone.
    fillLeaving(2 << 20);
    auto created = engine().createSession(up.url("/fits.mp4"), {});
    ASSERT_TRUE(created.ok()) << (created ? "" : created.error().message);
    auto r = rl::curlGet(*created, std::nullopt, 30);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.body == fits) << r.body.size() << " bytes";
    EXPECT_FALSE(fs::exists(cacheFileOf(up.url("/left.mp4"))));

    // Only the live process's files (and this one's) could make room for this one.
    auto refused = engine().createSession(up.url("/too-big.mp4"), {});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find(std::strerror(ENOSPC)), std::string::npos) << refused.error().message;
    EXPECT_TRUE(fs::exists(cacheFileOf(up.url("/kept.mp4"))));
    const size_t fetched = up.requestsFor("/kept.mp4").size();
    auto served = rl::curlGet(*live.proxyUrl(), std::nullopt, 30);
    EXPECT_EQ(served.exitCode, 0);
    EXPECT_TRUE(served.body == kept) << served.body.size() << " bytes";
    EXPECT_EQ(up.requestsFor("/kept.mp4").size(), fetched) << "served from its cache, not fetched again";

    engine().destroySession(*created);
    engine().destroySession(engine().makeProxyUrl(up.url("/too-big.mp4"), {}));
}

// The purge itself: leftovers go least recently used first, only as many as the room asked for
// needs, and a held file or folder stays whatever its age.
TEST_F(DiskFull, PurgeRemovesTheLeastRecentlyUsedUnheldItemsUntilTheRoomIsThere) {
    const std::string folder = *mount_ + "/video_stream_proxy";
    fs::create_directories(folder);
    auto item = [&](const std::string& name, bool isFolder, time_t age) {
        const std::string path = folder + "/" + name;
        if (isFolder) {
            fs::create_directories(path);
            ts::writeFile(path + "/seg_a", std::string(1 << 20, 'a'));
        } else {
            ts::writeFile(path, std::string(1 << 20, 'b'));
        }
        const timespec when[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), when, 0);
        return path;
    };
    const std::string oldest = item("oldest.bin", false, 4000), heldFile = item("held.bin", false, 3000);
    const std::string heldFolder = item("hls_held", true, 2500), older = item("hls_older", true, 2000);
    const std::string newer = item("newer.bin", false, 1000);
    int fd = ::open(heldFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto fileHold = quilm::foundation::CacheHold::ofOpenFile(fd);
    ::close(fd);
    auto folderHold = quilm::foundation::CacheHold::ofFolder(heldFolder);
    ASSERT_TRUE(fileHold && fileHold->isHeld() && folderHold && folderHold->isHeld());

    // Room for about two of them more than there is.
    fillLeaving(512 << 10);
    EXPECT_TRUE(quilm::foundation::makeRoomInCaches(folder, (2 << 20) + (256 << 10)));
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(newer)) << "removed more than the room asked for needed";
    EXPECT_TRUE(fs::exists(heldFile));
    EXPECT_TRUE(fs::exists(heldFolder + "/seg_a"));

    // More than anything may give: what is held still stays.
    EXPECT_FALSE(quilm::foundation::makeRoomInCaches(folder, 64 << 20));
    EXPECT_FALSE(fs::exists(newer));
    EXPECT_TRUE(fs::exists(heldFile));
    EXPECT_TRUE(fs::exists(heldFolder + "/seg_a"));
    fileHold->release();
    folderHold->release();
    fs::remove(heldFile);
    fs::remove_all(heldFolder);
    fs::remove(filler());
}

// An HLS session holds its segment folder while it lives: the purge leaves it alone, however
// much room is asked for, and takes it once the session is released (its files stay until then).
TEST_F(DiskFull, ALiveHlsSessionKeepsItsSegmentFolderUntilReleased) {
    fs::remove(filler());
    ts::MediaOptions o;
    o.durationSec = 4;
    const ts::HlsSet set = ts::hlsVodTs(o);
    ts::NginxFixture hlsNginx(set.dir);
    const std::string source = hlsNginx.url("/" + set.playlist);
    auto created = engine().createSession(source, {}, {.concurrentWorkers = 2});
    ASSERT_TRUE(created.ok()) << (created ? "" : created.error().message);
    auto list = rl::curlGet(*created);
    ASSERT_EQ(list.status, 200);
    std::istringstream lines(list.body);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            EXPECT_EQ(rl::curlGet(line).status, 200);
        }
    }
    const std::string root = *mount_ + "/video_stream_proxy";
    const std::string folder = root + "/hls_" + ts::sha256Hex(source);
    auto segmentFiles = [&] {
        size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            n += it->path().filename().string().rfind("seg_", 0) == 0;
        return n;
    };
    ASSERT_GT(segmentFiles(), 0u);

    EXPECT_FALSE(quilm::foundation::makeRoomInCaches(root, 1ull << 40));
    EXPECT_GT(segmentFiles(), 0u) << "the purge took a live session's segments";
    engine().destroySession(*created);
    EXPECT_TRUE(fs::exists(folder)) << "kept for a later session of the source";
    EXPECT_FALSE(quilm::foundation::makeRoomInCaches(root, 1ull << 40));
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
