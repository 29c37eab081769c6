// What a very long HLS playlist costs in memory, and what is given back when its session goes:
// playlists of 100,000 and 590,000 one-second entries (the longer one 15 MB, under the 16 MB
// playlist cap) served by nginx. Each round loads the playlist into a session, has the player's
// first request for it (curl) answered (fetch, timeline, rewrite), then shuts the session down and drops
// it, as a release of its URL does.
//   peak          the process's resident peak during the round, less the resident size before it
//   per segment   that peak divided by the entries
//   after release resident size after the round, less where the first round started
// Each size runs HLS_MEMORY_BENCH_ROUNDS rounds (default 5), and the after-release figure of the
// last round is the one that counts: memory that is never given back grows round by round.
// Not run by CTest:  cmake --build <build> --target hls_memory_bench && <build>/bench/hls/hls_memory_bench

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "platform/foundation/foundation.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "tests/hls/hls_test_front.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace qb = quilm::bench;

namespace {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
double statusMiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
    return 0;
}
double residentMiB() { return statusMiB("VmRSS"); }
double peakMiB() { return statusMiB("VmHWM"); }
// The peak starts again from the resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// "#EXTINF:1,\nseg/s000000.ts\n" per entry: about 26 bytes.
std::string longPlaylist(size_t entries) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
    text.reserve(entries * 27 + 100);
    char line[64];
    for (size_t i = 0; i < entries; ++i) {
        std::snprintf(line, sizeof line, "#EXTINF:1,\nseg/s%06zu.ts\n", i);
        text += line;
    }
    text += "#EXT-X-ENDLIST\n";
    return text;
}

struct Round {
    double peak = 0;          // MiB above the resident size before the round
    double afterRelease = 0;  // MiB above the resident size before the first round
};

}  // namespace

int main() {
    std::freopen("/dev/null", "w", stderr);  // the proxy's log lines
    std::printf("load average at start: %s\n", qb::loadAverage().c_str());
    const int rounds = std::getenv("HLS_MEMORY_BENCH_ROUNDS") ? std::atoi(std::getenv("HLS_MEMORY_BENCH_ROUNDS")) : 5;
    const std::string root = ts::makeTempDir("hls-memory-bench");
    ts::NginxFixture nginx(root);
    quilm::hls_test::HlsTestFront front;
    const std::string cacheRoot = ts::makeTempDir("hls-memory-bench-cache");
    std::vector<std::string> figures;
    char line[320];
    int n = 0;
    for (size_t entries : {size_t{100000}, size_t{590000}}) {
        const std::string name = "long" + std::to_string(entries) + ".m3u8";
        {
            std::string text = longPlaylist(entries);
            std::printf("playlist of %zu entries: %.1f MB\n", entries, static_cast<double>(text.size()) / 1e6);
            ts::writeFile(root + "/" + name, text);
        }
        const double start = residentMiB();
        std::vector<Round> results;
        for (int r = 0; r < rounds; ++r) {
            Round round;
            const double before = residentMiB();
            resetPeak();
            {
                sp::HlsProxySessionOptions options;
                options.sessionId = quilm::foundation::sha256Hex(name + "#" + std::to_string(++n));
                options.originUrl = nginx.url("/" + name);
                options.port = front.port();
                options.concurrentWorkers = 4;
                options.cacheRoot = cacheRoot;
                auto session = std::make_shared<sp::HlsProxySession>(std::move(options));
                front.setSession(session);
                if (auto e = session->loadPlaylist()) std::printf("loadPlaylist: %s\n", e->message.c_str());
                // The player is a process of its own: what it holds is not the proxy's.
                auto r = ts::runCommand({"curl", "-s", "-f", "-o", "/dev/null", front.base(session->sessionId()) + "/media"},
                                        std::chrono::seconds(300));
                if (r.exitCode != 0) std::printf("playlist request failed: %s\n", r.err.c_str());
                session->shutdown();
                front.setSession(nullptr);
            }
            round.peak = peakMiB() - before;
            round.afterRelease = residentMiB() - start;
            std::printf("%zu entries round %d: peak +%.0f MiB (%.0f bytes per segment), after release +%.0f MiB\n", entries,
                        r, round.peak, round.peak * 1048576.0 / static_cast<double>(entries), round.afterRelease);
            results.push_back(round);
        }
        double peak = 0;
        for (const Round& r : results) peak = std::max(peak, r.peak);
        std::snprintf(line, sizeof line,
                      "memory hls_long_playlist %zu entries: peak +%.0f MiB = %.0f bytes per segment (target: a few "
                      "hundred); after %d releases +%.0f MiB (target <= 64)",
                      entries, peak, peak * 1048576.0 / static_cast<double>(entries), rounds,
                      results.empty() ? 0 : results.back().afterRelease);
        figures.push_back(line);
    }
    std::printf("load average at end: %s\n", qb::loadAverage().c_str());
    for (const auto& f : figures) std::printf("%s\n", f.c_str());
    return 0;
}
