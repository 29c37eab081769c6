// The cache directory on a small tmpfs that fills up (mounted in the test's own mount namespace:
// CTest runs the binary under `unshare -m`). Chunk and segment writes fail with ENOSPC: nothing
// unwritten is ever served as data and the client sees an error or the source's bytes. A
// progressive source whose chunk cannot be stored ends at once, logged with the error: its
// warm-up fails naming it, its replies end and its URL answers 502, nothing more is fetched, and
// once space comes back the next resolve warms it up again and it serves the whole source.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/foundation/foundation.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/reliability/reliability_util.h"
#include "tests/support/capability.h"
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
    // Fills the tmpfs up to `leave` bytes of free space with a file of its own.
    static void fillLeaving(size_t leave) {
        fs::remove(filler());
        auto space = fs::space(*mount_);
        size_t fill = space.available > leave ? size_t(space.available - leave) : 0;
        ts::writeFile(filler(), std::string(fill, 'F'));
    }
    static std::string filler() { return *mount_ + "/filler"; }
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
    EXPECT_NE(created.error->message.find("cache write failed"), std::string::npos) << created.error->message;
    EXPECT_NE(created.error->message.find(std::strerror(ENOSPC)), std::string::npos) << created.error->message;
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
    ASSERT_TRUE(created.ok()) << (created.error ? created.error->message : "");
    const std::string url = *created.url;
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
    ASSERT_TRUE(again.ok()) << (again.error ? again.error->message : "");
    EXPECT_EQ(*again.url, url);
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
    auto created = engine().createSession(hlsNginx.url("/" + set.playlist), {}, {.concurrentChunks = 2});
    ASSERT_TRUE(created.ok()) << (created.error ? created.error->message : "");
    auto list = rl::curlGet(*created.url);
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
    engine().destroySession(*created.url);
}

}  // namespace
