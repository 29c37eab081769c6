// HLS through the proxy against the same player or server without it, measured side by side in
// one run and reported as ratios:
//   start   time to the first decoded frame (ffmpeg), upstream throttled per connection
//   seek    prepareSeekForPlayback to 70 % then ffmpeg's seek, against ffmpeg seeking direct
//   rewrite one request for a 10,000-segment playlist (fetch, timeline, rewrite) against
//           reading the same playlist from nginx
//   serve   cached segments through the proxy against nginx serving the same files
// Not run by CTest:  cmake --build <build> --target hls_bench && <build>/bench/hls/hls_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/foundation.h"
#include "stream_proxy/hls_proxy_session.h"
#include "tests/hls/hls_test_front.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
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
        auto s = std::make_shared<sp::HlsProxySession>(id, url, std::map<std::string, std::string>{}, front.port(), false, 4,
                                                       cacheRoot);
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

std::string urlOf(const ts::NginxFixture& nginx, const ts::HlsSet& set) {
    return nginx.url("/" + fs::relative(set.dir, ts::mediaDir()).string() + "/" + set.playlist);
}

}  // namespace

int main() {
    // Keep the proxy's per-request log lines out of the report.
    std::freopen("/dev/null", "w", stderr);
    ts::MediaOptions o;
    o.durationSec = 60;
    o.videoKbps = 800;
    ts::HlsSet set = ts::hlsVodTs(o, 2);

    ts::NginxOptions throttledOptions;
    throttledOptions.root = ts::mediaDir();
    throttledOptions.limitRate = 128 << 10;  // 128 KiB/s per connection (after a first burst of as much)
    ts::NginxFixture throttled(throttledOptions);
    ts::NginxFixture plain(ts::mediaDir());
    Proxy proxy;
    const int runs = std::getenv("HLS_BENCH_RUNS") ? std::atoi(std::getenv("HLS_BENCH_RUNS")) : 3;

    // ---- start ------------------------------------------------------------------------------
    std::vector<double> startDirect, startProxy, startLoad, startHead;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        firstFrame(urlOf(throttled, set), 0);
        startDirect.push_back(msSince(t0));
        t0 = Clock::now();
        auto s = proxy.open(urlOf(throttled, set));  // what resolveProxyUrl does for a new source
        startLoad.push_back(msSince(t0));
        s->coldStartHead(2.5);
        startHead.push_back(msSince(t0));
        firstFrame(proxy.media(*s), 0);
        startProxy.push_back(msSince(t0));
    }

    // ---- seek -------------------------------------------------------------------------------
    std::vector<double> seekDirect, seekProxy;
    double seekAt = o.durationSec * 0.7;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        firstFrame(urlOf(throttled, set), seekAt);
        seekDirect.push_back(msSince(t0));
        // A session that started playing from the beginning (its head is cached), then seeks.
        auto s = proxy.open(urlOf(throttled, set));
        s->coldStartHead(2.5);
        s->prepareSeekForPlayback(0, 18, o.durationSec, 15);
        t0 = Clock::now();
        s->prepareSeekForPlayback(0.7, 4, o.durationSec, 15);
        firstFrame(proxy.media(*s), seekAt);
        seekProxy.push_back(msSince(t0));
    }

    // ---- rewrite ----------------------------------------------------------------------------
    std::string longDir = ts::mediaDir() + "/hls-bench-10000";
    fs::create_directories(longDir);
    {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (int i = 0; i < 10000; ++i) {
            char line[96];
            std::snprintf(line, sizeof line, "#EXTINF:2.000000,\nseg%05d.ts?sig=0123456789abcdef%05d\n", i, i);
            text += line;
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

    // ---- cached serving ---------------------------------------------------------------------
    auto served = proxy.open(urlOf(plain, set));
    served->prepareSeekForPlayback(0, o.durationSec, o.durationSec, 60);
    std::vector<std::pair<std::string, std::string>> pairs;  // proxy URL, nginx URL
    for (const auto& [id, url] : served->snapshot().resourceMap)
        if (served->isSegmentCached(id)) pairs.emplace_back(proxy.front.base(served->sessionId()) + "/r/" + id + ".ts", url);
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

    std::printf("HLS benchmarks (%d-s TS set at %d kb/s, 2-s segments; upstream throttled to 128 KiB/s per connection)\n",
                static_cast<int>(o.durationSec), o.videoKbps);
    std::printf("start   direct %.0f ms  proxy %.0f ms (session creation with its head wait included)\n", median(startDirect),
                median(startProxy));
    std::printf("        (proxy: playlist loaded at %.0f ms, head ready at %.0f ms)\n", median(startLoad), median(startHead));
    std::printf("seek    direct %.0f ms  proxy %.0f ms (prepareSeekForPlayback included)\n", median(seekDirect), median(seekProxy));
    std::printf("rewrite nginx %.2f ms  proxy %.2f ms per request of a 10,000-segment playlist\n", median(rewriteNginx),
                median(rewriteProxy));
    std::printf("serve   nginx %.1f MiB/s  proxy %.1f MiB/s over %zu cached segments\n", nginxMBps, proxyMBps, pairs.size());
    std::printf("ratio start direct/proxy = %.2f (target >= 1)\n", median(startDirect) / median(startProxy));
    std::printf("ratio seek direct/proxy = %.2f (target >= 2)\n", median(seekDirect) / median(seekProxy));
    std::printf("ratio rewrite proxy/nginx = %.2f (proxy %.2f ms, target < 50 ms)\n", median(rewriteProxy) / median(rewriteNginx),
                median(rewriteProxy));
    std::printf("ratio serve proxy/nginx = %.2f (target >= 0.8)\n", proxyMBps / nginxMBps);
    return 0;
}
