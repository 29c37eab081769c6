// An upstream that claims a length far beyond what it holds (Content-Range ".../10000000000000",
// about 19 million chunks of 512 KiB) must not make a session's memory follow the claim: the
// background download keeps a bounded batch of chunks queued, and the process's memory stays flat
// while it runs. Labelled unit so that it runs under AddressSanitizer as well.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define QUILM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILM_UNDER_ASAN 1
#endif
#endif
#ifndef QUILM_UNDER_ASAN
#define QUILM_UNDER_ASAN 0
#endif
#if QUILM_UNDER_ASAN
// From the sanitizer runtime (its header is not always installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "stream_proxy/progressive/proxy_session.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/progressive_session_peer.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
using namespace std::chrono_literals;

namespace {

constexpr int kChunk = 524288;
constexpr uint64_t kClaimedLength = 10000000000000ULL;

// Bytes the process's heap holds in live allocations. Not the resident size: under
// AddressSanitizer freed blocks stay resident in its quarantine (up to 256 MiB), which would hide
// what the session keeps.
int64_t heapInUse() {
#if QUILM_UNDER_ASAN
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 m = ::mallinfo2();
    return int64_t(m.uordblks + m.hblkhd);
#endif
}

TEST(ClaimedLength, HugeClaimedLengthKeepsTheQueueAndMemoryBounded) {
    static std::string dir = ts::makeTempDir("claimed-length-cache");
    ::setenv("QUILM_CACHES_DIR", dir.c_str(), 1);
    sp::ProxySessionTimings t;
    t.failedChunkPause = 50ms;
    t.upstreamSlotPoll = 10ms;
    t.otherRetryBackoff = 20ms;
    t.chunkRequestTimeout = 2s;

    ts::FaultUpstream upstream;
    const std::string body = ts::patterned(3 * kChunk, 17);
    ts::Behaviour claims;
    claims.claimedLength = kClaimedLength;
    upstream.setBody("/huge.bin", body, claims);  // a generic source: the full download starts at once

    const int64_t before = heapInUse();
    auto s = sp::ProxySession::create(
        sp::ProxySessionPeer::options("claimed-huge", upstream.url("/huge.bin"), 4, kChunk, t));
    auto err = s->warmUp();
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(int64_t(kClaimedLength), s->contentLength());
    // What the upstream does hold arrives and is its bytes.
    ASSERT_FALSE(s->downloads().waitForRange(0, int64_t(body.size()) - 1, std::chrono::seconds(30)));
    EXPECT_TRUE(s->cacheFile().read(0, body.size()) == body);

    // Meanwhile the background download runs over the claimed length; sample it for a while.
    const size_t bound = sp::DownloadQueue::kBackgroundBatch + 64;
    size_t mostQueued = 0, mostPending = 0;
    int64_t mostGrowth = 0;
    for (int k = 0; k < 20; ++k) {
        {
            const auto sizes = s->downloads().sizes();
            mostQueued = std::max(mostQueued, sizes.queued);
            mostPending = std::max(mostPending, sizes.pending);
        }
        mostGrowth = std::max(mostGrowth, heapInUse() - before);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(s->downloads().feedingBackground()) << "the full download stopped queueing";
    std::fprintf(stderr, "queued at most %zu, pending at most %zu, heap growth at most %lld KiB\n", mostQueued, mostPending,
                 (long long)(mostGrowth >> 10));
    EXPECT_LE(mostQueued, bound);
    EXPECT_LE(mostPending, bound);
    EXPECT_LT(mostGrowth, int64_t(64) << 20) << "the heap grew by " << (mostGrowth >> 20) << " MiB";
    s->shutdown();
}

}  // namespace
