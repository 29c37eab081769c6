// HLS through the proxy against the same player or server without it, measured side by side in
// one run and reported as ratios:
//   start   time to the first decoded frame (ffmpeg), from a TS set of 2-s segments behind the even
//           per-connection pacer (bench/pacer.py, 128 KiB/s per connection from the first byte):
//           direct ÷ proxy, the proxy's time counted from creating the session (playlist load
//           and the cold-start head wait included)
//   seek    a session whose head is cached: prepareSeekForPlayback to 70 % then ffmpeg's seek,
//           against ffmpeg seeking direct: direct ÷ proxy
//   rewrite one request for a 10,000-segment playlist (fetch, timeline, rewrite) against
//           reading the same playlist from nginx
//   serve   cached segments through the proxy against nginx serving the same files
// Each round measures both sides; the ratios are given per round as median, min and max.
// An argument picks parts: any of "start", "seek", "rewrite", "serve" (default all);
// HLS_BENCH_RUNS sets the rounds (default 3).
// Not run by CTest:  cmake --build <build> --target hls_bench && <build>/bench/hls/hls_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "platform/foundation/foundation.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "tests/hls/hls_test_front.h"
#include "tests/support/hls_session_peer.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace qb = quilm::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool firstFrame(const std::string& url, double seekSec) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
    if (seekSec > 0) {
        argv.push_back("-ss");
        argv.push_back(std::to_string(seekSec));
    }
    for (const char* a : {"-i", url.c_str(), "-frames:v", "1", "-f", "null", "-"}) argv.emplace_back(a);
    auto r = ts::runCommand(argv, 120s);
    if (r.exitCode != 0) std::fprintf(stderr, "ffmpeg failed on %s: %s\n", url.c_str(), r.err.c_str());
    return r.exitCode == 0;
}

struct Proxy {
    quilm::hls_test::HlsTestFront front;
    std::string cacheRoot = ts::makeTempDir("hls-bench-cache");
    int n = 0;
    std::vector<std::shared_ptr<sp::HlsProxySession>> sessions;

    // A session with a cache of its own (nothing cached from an earlier run).
    std::shared_ptr<sp::HlsProxySession> open(const std::string& url) {
        std::string id = quilm::foundation::sha256Hex(url + "#" + std::to_string(++n));
        sp::HlsProxySessionOptions options;
        options.sessionId = id;
        options.originUrl = url;
        options.port = front.port();
        options.concurrentWorkers = 4;
        options.cacheRoot = cacheRoot;
        auto s = std::make_shared<sp::HlsProxySession>(std::move(options));
        front.setSession(s);
        sessions.push_back(s);
        if (auto e = s->loadPlaylist()) std::fprintf(stderr, "loadPlaylist: %s\n", e->message.c_str());
        return s;
    }
    std::string media(const sp::HlsProxySession& s) const { return front.base(s.sessionId()) + "/media"; }
    ~Proxy() {
        for (auto& s : sessions) s->shutdown();
    }
};

std::string pathOf(const ts::HlsSet& set) {
    return "/" + fs::relative(set.dir, ts::mediaDir()).string() + "/" + set.playlist;
}
std::string urlOf(const ts::NginxFixture& nginx, const ts::HlsSet& set) { return nginx.url(pathOf(set)); }
std::string urlOf(const qb::Pacer& pacer, const ts::HlsSet& set) { return pacer.url(pathOf(set)); }

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "start,seek,rewrite,serve";
    auto part = [&](const char* name) { return only.find(name) != std::string::npos; };
    // Keep the proxy's per-request log lines out of the report; HLS_BENCH_LOG names a file that
    // gets them with time stamps instead (with the benchmark's own marks between them).
    std::unique_ptr<qb::TimestampedLog> log;
    if (const char* path = std::getenv("HLS_BENCH_LOG"))
        log = std::make_unique<qb::TimestampedLog>(path);
    else
        std::freopen("/dev/null", "w", stderr);
    auto mark = [&](const std::string& what) {
        if (log) std::fprintf(stderr, "bench: %s\n", what.c_str());
    };
    std::printf("load average at start: %s\n", qb::loadAverage().c_str());
    std::vector<std::string> ratios;
    char line[320];
    ts::MediaOptions o;
    o.durationSec = 60;
    o.videoKbps = 800;
    ts::HlsSet set = ts::hlsVodTs(o, 2);

    ts::NginxFixture plain(ts::mediaDir());
    // 128 KiB/s per connection from its first byte (nginx's limit_rate would let the first second
    // of every segment request through, which is most of a 2-s segment).
    const double rate = 128 << 10;
    qb::Pacer throttled(plain.port(), rate);
    Proxy proxy;
    const int runs = std::getenv("HLS_BENCH_RUNS") ? std::atoi(std::getenv("HLS_BENCH_RUNS")) : 3;

    // ---- start ------------------------------------------------------------------------------
    // Alternating which side goes first, so neither always finds the upstream's page cache warmer.
    if (part("start")) {
        std::vector<double> direct, proxied, load, head, ratio;
        for (int i = 0; i < runs; ++i) {
            double d = 0, p = 0;
            for (int turn = 0; turn < 2; ++turn) {
                if ((i + turn) % 2 == 0) {
                    auto t0 = Clock::now();
                    firstFrame(urlOf(throttled, set), 0);
                    d = msSince(t0);
                } else {
                    auto t0 = Clock::now();
                    mark("start round " + std::to_string(i) + ": session opens");
                    auto s = proxy.open(urlOf(throttled, set));  // what resolveProxyUrl does for a new source
                    load.push_back(msSince(t0));
                    s->coldStartHead(sp::HlsSessionTimings{}.headWait);
                    head.push_back(msSince(t0));
                    mark("start round " + std::to_string(i) + ": head ready, ffmpeg starts");
                    firstFrame(proxy.media(*s), 0);
                    mark("start round " + std::to_string(i) + ": ffmpeg done");
                    p = msSince(t0);
                }
            }
            direct.push_back(d);
            proxied.push_back(p);
            ratio.push_back(d / p);
            std::printf(
                "start round %d: direct %.0f ms, proxy %.0f ms (playlist loaded at %.0f ms, head ready at %.0f ms)\n", i, d,
                p, load.back(), head.back());
        }
        std::printf("start   direct %s ms, proxy %s ms (session creation with its head wait included)\n",
                    qb::describe(direct, "%.0f").c_str(), qb::describe(proxied, "%.0f").c_str());
        std::printf("        proxy phases: playlist loaded at %s ms, cold-start head ready at %s ms, rest is ffmpeg\n",
                    qb::describe(load, "%.0f").c_str(), qb::describe(head, "%.0f").c_str());
        std::snprintf(line, sizeof line, "ratio hls_start first frame direct/proxy (>1: proxy faster; target >= 1.0) = %s",
                      qb::describe(ratio).c_str());
        ratios.push_back(line);
    }

    // ---- seek -------------------------------------------------------------------------------
    double seekAt = o.durationSec * 0.7;
    if (part("seek")) {
        std::vector<double> direct, proxied, prepare, ratio;
        for (int i = 0; i < runs; ++i) {
            double d = 0, p = 0;
            for (int turn = 0; turn < 2; ++turn) {
                if ((i + turn) % 2 == 0) {
                    auto t0 = Clock::now();
                    firstFrame(urlOf(throttled, set), seekAt);
                    d = msSince(t0);
                } else {
                    // A session that started playing from the beginning (its head is cached), then seeks.
                    auto s = proxy.open(urlOf(throttled, set));
                    s->coldStartHead(sp::HlsSessionTimings{}.headWait);
                    s->prepareSeek({0, 18, o.durationSec}, std::chrono::seconds(15));
                    mark("seek round " + std::to_string(i) + ": prepareSeekForPlayback starts");
                    auto t0 = Clock::now();
                    s->prepareSeek({0.7, 4, o.durationSec}, std::chrono::seconds(15));
                    prepare.push_back(msSince(t0));
                    mark("seek round " + std::to_string(i) + ": prepared, ffmpeg starts");
                    firstFrame(proxy.media(*s), seekAt);
                    mark("seek round " + std::to_string(i) + ": ffmpeg done");
                    p = msSince(t0);
                }
            }
            direct.push_back(d);
            proxied.push_back(p);
            ratio.push_back(d / p);
            std::printf("seek round %d: direct %.0f ms, proxy %.0f ms (prepareSeekForPlayback %.0f ms of it)\n", i, d, p,
                        prepare.back());
        }
        std::printf("seek    direct %s ms, proxy %s ms (prepareSeekForPlayback included: %s ms)\n",
                    qb::describe(direct, "%.0f").c_str(), qb::describe(proxied, "%.0f").c_str(),
                    qb::describe(prepare, "%.0f").c_str());
        std::snprintf(line, sizeof line, "ratio hls_seek70 first frame direct/proxy (>1: proxy faster; target >= 1.5) = %s",
                      qb::describe(ratio).c_str());
        ratios.push_back(line);
    }

    // ---- rewrite ----------------------------------------------------------------------------
    if (part("rewrite")) {
        std::string longDir = ts::mediaDir() + "/hls-bench-10000";
        fs::create_directories(longDir);
        {
            std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
            for (int i = 0; i < 10000; ++i) {
                char l[96];
                std::snprintf(l, sizeof l, "#EXTINF:2.000000,\nseg%05d.ts?sig=0123456789abcdef%05d\n", i, i);
                text += l;
            }
            text += "#EXT-X-ENDLIST\n";
            ts::writeFile(longDir + "/index.m3u8", text);
        }
        std::string longUrl = plain.url("/hls-bench-10000/index.m3u8");
        auto longSession = proxy.open(longUrl);
        const int requests = 20;
        std::vector<double> rewriteProxy, rewriteNginx;
        for (int i = 0; i < requests; ++i) {
            auto t0 = Clock::now();
            auto r = ts::httpGet(longUrl);
            rewriteNginx.push_back(msSince(t0));
            t0 = Clock::now();
            auto p = ts::httpGet(proxy.media(*longSession));
            rewriteProxy.push_back(msSince(t0));
            if (r.status != 200 || p.status != 200) std::printf("rewrite request failed: %d %d\n", r.status, p.status);
        }
        std::printf("rewrite nginx %.2f ms  proxy %.2f ms per request of a 10,000-segment playlist\n", median(rewriteNginx),
                    median(rewriteProxy));
        std::snprintf(line, sizeof line, "ratio rewrite time proxy/nginx = %.2f (proxy %.2f ms, target < 50 ms)",
                      median(rewriteProxy) / median(rewriteNginx), median(rewriteProxy));
        ratios.push_back(line);
    }

    // ---- cached serving ---------------------------------------------------------------------
    if (part("serve")) {
        auto served = proxy.open(urlOf(plain, set));
        served->prepareSeek({0, o.durationSec, o.durationSec}, std::chrono::seconds(60));
        std::vector<std::pair<std::string, std::string>> pairs;  // proxy URL, nginx URL
        for (const auto& [id, url] : sp::HlsProxySessionPeer::snapshot(*served).resourceMap)
            if (sp::HlsProxySessionPeer::isSegmentCached(*served, id))
                pairs.emplace_back(proxy.front.base(served->sessionId()) + "/r/" + id + ".ts", url);
        double proxyBytes = 0, nginxBytes = 0, proxyMs = 0, nginxMs = 0;
        for (int round = 0; round < 3; ++round) {
            for (const auto& [viaProxy, viaNginx] : pairs) {
                auto t0 = Clock::now();
                auto a = ts::httpGet(viaNginx);
                nginxMs += msSince(t0);
                nginxBytes += static_cast<double>(a.body.size());
                t0 = Clock::now();
                auto b = ts::httpGet(viaProxy);
                proxyMs += msSince(t0);
                proxyBytes += static_cast<double>(b.body.size());
                if (a.body != b.body) std::printf("serve mismatch on %s\n", viaProxy.c_str());
            }
        }
        double proxyMBps = proxyBytes / 1048576.0 / (proxyMs / 1000.0);
        double nginxMBps = nginxBytes / 1048576.0 / (nginxMs / 1000.0);
        std::printf("serve   nginx %.1f MiB/s  proxy %.1f MiB/s over %zu cached segments\n", nginxMBps, proxyMBps,
                    pairs.size());
        std::snprintf(line, sizeof line, "ratio serve throughput proxy/nginx = %.2f (target >= 0.8)", proxyMBps / nginxMBps);
        ratios.push_back(line);
    }

    std::printf(
        "HLS benchmarks (%d-s TS set at %d kb/s, 2-s segments; throttled upstream: %.0f KiB/s per connection "
        "through the even pacer); load average at end: %s\n",
        static_cast<int>(o.durationSec), o.videoKbps, rate / 1024, qb::loadAverage().c_str());
    for (const auto& r : ratios) std::printf("%s\n", r.c_str());
    return 0;
}
