// The progressive session's use of the MP4 index and its playback operations, without an
// upstream: hand-built files written into the cache file, chunks marked ready by hand, and worker
// loops that never run, so the queue and the anchor can be inspected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/foundation/foundation.h"
#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/support/mp4_test_boxes.h"
#include "tests/support/progressive_session_peer.h"

namespace quilm::stream_proxy {
namespace {

using namespace mp4_boxes;

constexpr int kChunk = 524288;

class Mp4SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::string dir = [] {
            std::string tmpl = (std::filesystem::temp_directory_path() / "quilm-mp4-session-XXXXXX").string();
            return std::string(::mkdtemp(tmpl.data()));
        }();
        ::setenv("QUILM_CACHES_DIR", dir.c_str(), 1);
    }

    // An initialized MP4 session whose cache file holds `file` (the rest of len is a hole).
    static std::shared_ptr<ProxySession> session(int64_t len, const Bytes& file = {}, int chunk = kChunk) {
        static int n = 0;
        auto s = std::make_shared<ProxySession>(
            ProxySessionPeer::options("mp4test" + std::to_string(++n), "http://up.test/v.mp4", 4, chunk));
        int fd = ::open(s->cacheFilePath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(0, ::ftruncate(fd, len));
        if (!file.empty()) {
            EXPECT_EQ(ssize_t(file.size()), ::pwrite(fd, file.data(), file.size(), 0));
        }
        ProxySessionPeer::initialize(*s, len, std::nullopt, fd);
        return s;
    }
    static void writeAt(ProxySession& s, int64_t at, const Bytes& b) {
        ASSERT_EQ(ssize_t(b.size()), ::pwrite(ProxySessionPeer::descriptor(s.cacheFile()), b.data(), b.size(), at));
    }
    static void markReady(ProxySession& s, int64_t first, int64_t last) {
        for (int64_t c = first; c <= last; ++c) ProxySessionPeer::setChunkReady(s.cacheFile(), c);
    }
    static void markAllReady(ProxySession& s) { markReady(s, 0, (s.contentLength() - 1) / s.chunkSize()); }
    static std::optional<int> pending(ProxySession& s, int64_t chunk) { return s.downloads().pendingPriority(chunk); }
    static size_t queued(ProxySession& s) { return s.downloads().sizes().queued; }
    static int64_t anchor(ProxySession& s) { return s.anchor().byte(); }
    // Consumes the index semaphore's signals; how many there were.
    static int signals(ProxySession& s) { return ProxySessionPeer::takeSignals(s.mp4Index()); }
};

Bytes ftyp() { return box("ftyp", {fourcc("isom"), u32(512), fourcc("isom"), fourcc("mp41")}); }

// A fast-start file whose moov is followed by an mdat of the given payload size.
Bytes fastStartHead(const Bytes& moovBox) { return cat({ftyp(), moovBox, rawHeader("mdat", 8 + 100)}); }

TEST_F(Mp4SessionTest, HeadAttemptReadsTheReadyRunFromTheStart) {
    // A moov that ends inside chunk 4: found when chunks 0..4 are ready, not with chunk 4 missing.
    Bytes big = moov({mvhd(1000), trak(goodStbl()), box("free", {zeros(4 * kChunk)})});
    Bytes file = cat({ftyp(), big});
    struct Case {
        const char* name;
        int64_t readyLast;
        bool indexed;
    } cases[] = {{"chunks 0..3 ready", 3, false}, {"chunks 0..4 ready", 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = session(40 * int64_t(kChunk), file);
        markReady(*s, 0, c.readyLast);
        markReady(*s, 6, 39);  // a later run does not count for the head
        s->loadMoovFromCache();
        EXPECT_EQ(s->currentMp4Parser() != nullptr, c.indexed);
        EXPECT_EQ(s->mp4Index().indexed(), c.indexed);
        // The build finished either way: one signal, and no second one from a second run.
        EXPECT_EQ(signals(*s), 1);
        s->loadMoovFromCache();
        EXPECT_EQ(signals(*s), 0);
    }
}

TEST_F(Mp4SessionTest, TinyFilesAreNeverParsed) {
    Bytes file = fastStartHead(moov({mvhd(1000), trak(goodStbl())}));
    auto s = session(8191, file);
    markAllReady(*s);
    s->loadMoovFromCache();
    EXPECT_FALSE(s->currentMp4Parser());
}

// The tail attempt takes only the ready run that ends at the file's end: a moov left in the cache
// file from an earlier run (its chunk not ready in this session) is never read.
TEST_F(Mp4SessionTest, TailAttemptReadsOnlyTheReadyRunAtTheEnd) {
    const int64_t len = 3 * int64_t(kChunk);
    Bytes moovBox = moov({mvhd(1000), trak(goodStbl())});
    // moov in chunk 1 at 600000, a free box from there to the file's end.
    int64_t moovAt = 600000;
    int64_t freeAt = moovAt + int64_t(moovBox.size());
    Bytes tail = cat({moovBox, rawHeader("free", uint32_t(len - freeAt))});
    Bytes head = cat({ftyp(), rawHeader("mdat", uint32_t(moovAt - int64_t(ftyp().size())))});
    struct Case {
        const char* name;
        std::vector<int64_t> ready;
        bool indexed;
    } cases[] = {
        {"chunks 1 and 2 ready", {1, 2}, true},
        {"chunk 1 stale, chunks 0 and 2 ready", {0, 2}, false},
        {"only chunk 2 ready", {2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = session(len, head);
        writeAt(*s, moovAt, tail);
        for (int64_t r : c.ready) markReady(*s, r, r);
        s->loadMoovFromCache();
        EXPECT_EQ(s->currentMp4Parser() != nullptr, c.indexed);
        EXPECT_EQ(signals(*s), 1);
    }
}

// A failed index build ends every later wait at once (the wait here would otherwise outlast the
// test's time-out); a fragmented file's moov without samples is no index.
TEST_F(Mp4SessionTest, FailedBuildEndsTheIndexWait) {
    Bytes file = fastStartHead(
        moov({mvhd(1000), trak(cat({table("stts", {}), table("stsc", {}), stszList({}), table("stco", {})}))}));
    auto s = session(20 * int64_t(kChunk), file);
    markAllReady(*s);
    s->loadMoovFromCache();
    EXPECT_FALSE(s->currentMp4Parser());
    s->waitForMp4Index(std::chrono::seconds(100000));
    s->waitForMp4Index(std::chrono::seconds(100000));
    // Without an index the pump maps linearly and still gets its window.
    foundation::LogCapture log;
    EXPECT_TRUE(s->pumpPlaybackAt({0.5, 4, 10}, false));
    EXPECT_TRUE(log.contains("pumpPlaybackAt (Linear)"));
}

// The playback operations map through the index: the example movie's key frame 121 at 4.5 s
// starts at byte 6010000 of a 15010000-byte file.
TEST_F(Mp4SessionTest, PlaybackOperationsMapThroughTheIndex) {
    const int64_t len = 15010000;
    auto s = session(len, fastStartHead(mappingMoov(kEverySecond, false)));
    markReady(*s, 0, 0);
    s->loadMoovFromCache();
    ASSERT_TRUE(s->currentMp4Parser());
    markAllReady(*s);

    foundation::LogCapture log;
    EXPECT_TRUE(s->prepareSeek({0.45, 4, 10}, std::chrono::seconds(5)));
    EXPECT_EQ(anchor(*s), 6010000);
    EXPECT_TRUE(s->pumpPlaybackAt({0.2, 4, 10}, true));  // 2 s: key frame 61, chunk 6
    EXPECT_EQ(anchor(*s), 10000 + 6 * 500000);
    EXPECT_TRUE(
        log.contains("VideoStreamProxy pumpPlaybackAt (Parser): pos=0.2 time=2 -> startByte=3010000 endByte=6010000"));
    // Not ready chunks: the prefetch queues from the mapped byte for aheadSec of the mean rate.
    auto t = session(len, fastStartHead(mappingMoov(kEverySecond, false)));
    markReady(*t, 0, 0);
    t->loadMoovFromCache();
    t->prefetch({0.45, 0, 10});
    EXPECT_EQ(pending(*t, 6010000 / kChunk), -1000);
    EXPECT_EQ(queued(*t), 1u);
}

TEST_F(Mp4SessionTest, PumpDebounceAndQueueResets) {
    const int64_t len = 200 * int64_t(kChunk);
    auto s = session(len);
    ProxySessionPeer::initialize(*s, len, "video/x-matroska");
    markAllReady(*s);
    EXPECT_TRUE(s->pumpPlaybackAt({0.5, 4, 100}, true));
    int64_t first = anchor(*s);
    s->anchor().set(7);
    EXPECT_TRUE(s->pumpPlaybackAt({0.5, 4, 100}, true));  // a repeat within 0.5 s changes nothing
    EXPECT_EQ(anchor(*s), 7);
    EXPECT_TRUE(s->pumpPlaybackAt({0.5001, 4, 100}, true));
    EXPECT_GT(anchor(*s), first);

    // A lightweight pump keeps what is queued; a full one and a prepare-seek drop it and end the
    // background download's generation.
    auto q = session(len);
    ProxySessionPeer::initialize(*q, len, "application/octet-stream");
    q->downloads().enqueueChunk(190, 1000);
    markReady(*q, 0, 180);
    int version = q->downloads().backgroundGeneration();
    q->pumpPlaybackAt({0.1, 1, 100}, true);
    EXPECT_EQ(pending(*q, 190), 1000);
    EXPECT_EQ(q->downloads().backgroundGeneration(), version);
    q->pumpPlaybackAt({0.2, 1, 100}, false);
    EXPECT_FALSE(pending(*q, 190));
    EXPECT_EQ(q->downloads().backgroundGeneration(), version + 1);
    EXPECT_FALSE(q->prepareSeek({0.3, 1, 0.1}, std::chrono::seconds(1)));  // too short a duration
    EXPECT_FALSE(q->pumpPlaybackAt({std::nan(""), 1, 100}, false));
}

TEST_F(Mp4SessionTest, BackgroundDownloadAndPlanAhead) {
    const int64_t len = 1000 * int64_t(kChunk);
    auto s = session(len);
    s->backgroundDownloadLoop(10 * int64_t(kChunk) + 5, len, s->downloads().backgroundGeneration());
    EXPECT_FALSE(pending(*s, 9));
    EXPECT_EQ(pending(*s, 10), -100);
    EXPECT_EQ(pending(*s, 265), -100);
    // 734 chunks after the near run: four runs of 184 (the last one shorter).
    EXPECT_EQ(pending(*s, 266), 1000);
    EXPECT_EQ(pending(*s, 449), 1000);
    EXPECT_EQ(pending(*s, 450), 1001);
    EXPECT_EQ(pending(*s, 818), 1003);
    EXPECT_EQ(pending(*s, 999), 1003);

    // A moved-on generation stops the loop before its first chunk.
    auto stopped = session(len);
    stopped->backgroundDownloadLoop(0, len, stopped->downloads().backgroundGeneration() + 1);
    EXPECT_EQ(queued(*stopped), 0u);

    struct Case {
        int64_t anchor;
        int priority;
    } cases[] = {{0, -110}, {8388608, -110}, {8388609, -800}, {len - 67108864, -110}};
    for (const auto& c : cases) {
        auto p = session(len);
        p->anchor().set(c.anchor);
        p->planAheadPrefetch(100 * int64_t(kChunk));
        EXPECT_EQ(pending(*p, 100), c.priority) << c.anchor;
        EXPECT_EQ(pending(*p, 228), c.priority);  // 64 MiB ahead
        EXPECT_FALSE(pending(*p, 229));
    }
}

// A length far beyond any real file, as an upstream may claim: the background download keeps one
// bounded batch queued and tops it up as entries are taken, in the runs' order and at their
// priorities, passing over ready chunks; more urgent entries are still taken first, and a moved-on
// generation stops the queueing for good.
TEST_F(Mp4SessionTest, BackgroundDownloadOfAClaimedHugeLengthIsQueuedInBatches) {
    const int64_t len = 10000000000000;  // 19,073,487 chunks
    const size_t batch = DownloadQueue::kBackgroundBatch;
    auto s = session(len);
    s->backgroundDownloadLoop(0, len, s->downloads().backgroundGeneration());
    EXPECT_EQ(queued(*s), batch);
    EXPECT_EQ(pending(*s, 255), -100);
    EXPECT_EQ(pending(*s, 256), 1000);
    EXPECT_FALSE(pending(*s, int64_t(batch)));
    s->downloads().enqueueChunk(5000000, -1000);
    markReady(*s, 5000, 5009);

    auto first = s->downloads().takeNextQueued();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 5000000);
    int64_t expected = 0;
    for (size_t k = 0; k < 3 * batch; ++k) {
        auto e = s->downloads().takeNextQueued();
        ASSERT_TRUE(e);
        ASSERT_EQ(e->index, expected) << k;
        ASSERT_EQ(e->priority, expected < 256 ? -100 : 1000);
        expected = expected == 4999 ? 5010 : expected + 1;
        const auto sizes = s->downloads().sizes();
        ASSERT_LE(sizes.queued, batch);
        ASSERT_LE(sizes.pending, batch);
    }

    s->downloads().newBackgroundGeneration();
    size_t rest = 0;
    while (s->downloads().takeNextQueued()) ++rest;
    EXPECT_LE(rest, batch);
    EXPECT_EQ(queued(*s), 0u);
    EXPECT_FALSE(s->downloads().takeNextQueued());
    ::unlink(s->cacheFilePath().c_str());  // sparse, but not left behind at that size
}

}  // namespace
}  // namespace quilm::stream_proxy
