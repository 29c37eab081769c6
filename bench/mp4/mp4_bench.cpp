// MP4 benchmarks, each measured side by side with what a user would use instead, in one run,
// reported as ratios on the last lines:
// - seek: while a fast-start MP4 of about 200 MB plays in mpv, seek to 70 % and time the first
//   frame after the seek: through the proxy (prepareSeekForPlayback first, as the JavaScript does)
//   against mpv seeking the same file direct from the same per-connection-throttled nginx;
// - warm-up: resolving an index-last MP4 of about 200 MB (the warm-up waits for its last 128 MiB
//   and first MiB) against the floor the throttle sets: bytes waited for ÷ (workers × rate); the
//   start time against mpv direct for information;
// - index: building the index from a 16 MiB moov box against nginx serving those 16 MiB on
//   loopback, and the peak memory of the build against the tables' own size.
// The proxy runs in this process on a free port; its log goes to a file beside the data.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/foundation.h"
#include "stream_proxy/mp4_parser.h"
#include "stream_proxy/proxy_session.h"
#include "stream_proxy/video_stream_proxy_engine.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr size_t kRate = 4 << 20;  // bytes per second per upstream connection
constexpr int kWorkers = 8;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// mpv with its JSON IPC: started in the background, driven and observed through the socket.
class Mpv {
public:
    Mpv(const std::string& url, const std::string& dir) : socketPath_(dir + "/mpv-" + std::to_string(counter_++) + ".sock") {
        std::vector<std::string> args = {"mpv", "--no-config", "--vo=null", "--ao=null", "--ytdl=no", "--idle=no",
                                         "--really-quiet", "--input-ipc-server=" + socketPath_, url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "mpv", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && fd_ < 0; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath_.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    ~Mpv() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        ::unlink(socketPath_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string& json) {
        std::string line = json + "\n";
        (void)!::write(fd_, line.data(), line.size());
    }
    // Waits for the next event line holding the text; false after the time-out.
    bool waitFor(const std::string& text, std::chrono::seconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.find(text) != std::string::npos) return true;
            }
            char buf[4096];
            timeval tv{0, 100000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n == 0) return false;
            if (n > 0) buffer_.append(buf, size_t(n));
        }
        return false;
    }

private:
    static inline int counter_ = 0;
    std::string socketPath_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

// Seconds from the seek command to the first frame after it; -1 when it did not come.
double seekTime(const std::string& url, const std::string& dir, const std::function<void()>& beforeSeek) {
    Mpv mpv(url, dir);
    if (!mpv.ok() || !mpv.waitFor("\"playback-restart\"", 60s)) return -1;
    std::this_thread::sleep_for(2s);  // it plays for a while
    auto t0 = Clock::now();
    if (beforeSeek) beforeSeek();
    mpv.send(R"({"command":["seek","70","absolute-percent"]})");
    if (!mpv.waitFor("\"playback-restart\"", 60s)) return -1;
    return since(t0);
}

double startTime(const std::string& url, const std::string& dir) {
    auto t0 = Clock::now();
    Mpv mpv(url, dir);
    if (!mpv.ok() || !mpv.waitFor("\"playback-restart\"", 120s)) return -1;
    return since(t0);
}

std::string sessionUrl(sp::VideoStreamProxyEngine& engine, const std::string& source, double* seconds = nullptr) {
    auto t0 = Clock::now();
    auto r = engine.createSession(source, {}, kWorkers, std::nullopt, false, 0, 0);
    if (seconds) *seconds = since(t0);
    return r.url.value_or("");
}

// A moov box of about 16 MiB: one track with 3.5 million listed sample sizes and half a million
// chunk offsets.
std::string bigMoov(size_t& tableBytes) {
    auto u32 = [](std::string& s, uint32_t v) {
        char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        s.append(b, 4);
    };
    auto box = [&](const char* type, const std::string& payload) {
        std::string s;
        u32(s, uint32_t(8 + payload.size()));
        s.append(type, 4);
        return s + payload;
    };
    const uint32_t samples = 3500000, chunks = 500000;
    std::string stts, stss, stsc, stsz, stco;
    u32(stts, 0), u32(stts, 1), u32(stts, samples), u32(stts, 512);
    u32(stss, 0), u32(stss, samples / 30);
    for (uint32_t i = 0; i < samples / 30; ++i) u32(stss, 1 + i * 30);
    u32(stsc, 0), u32(stsc, 1), u32(stsc, 1), u32(stsc, 7), u32(stsc, 1);
    u32(stsz, 0), u32(stsz, 0), u32(stsz, samples);
    for (uint32_t i = 0; i < samples; ++i) u32(stsz, 1000 + (i % 97));
    u32(stco, 0), u32(stco, chunks);
    for (uint32_t i = 0; i < chunks; ++i) u32(stco, 4096 + i * 7000);
    std::string stbl = box("stts", stts) + box("stss", stss) + box("stsc", stsc) + box("stsz", stsz) + box("stco", stco);
    std::string mdhd;
    u32(mdhd, 0), u32(mdhd, 0), u32(mdhd, 0), u32(mdhd, 12800), u32(mdhd, 0);
    std::string hdlr;
    u32(hdlr, 0), u32(hdlr, 0);
    hdlr += "vide" + std::string(12, '\0');
    std::string trak = box("trak", box("mdia", box("mdhd", mdhd) + box("hdlr", hdlr) + box("minf", box("stbl", stbl))));
    std::string ftyp = box("ftyp", std::string("isom\0\0\0\0", 8));
    tableBytes = size_t(samples) / 30 * 4 + 2 * 8 + 12 + size_t(samples) * 4 + size_t(chunks) * 8;
    return ftyp + box("moov", trak);
}

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

}  // namespace

int main() {
    std::string dir = ts::makeTempDir("mp4-bench");
    ::setenv("QUILM_CACHES_DIR", (dir + "/cache").c_str(), 1);
    std::fprintf(stderr, "making media (about 200 MB each, once)...\n");
    ts::MediaOptions o;
    o.durationSec = 100;
    o.width = 640;
    o.height = 360;
    o.videoKbps = 16000;
    std::string first = ts::mp4IndexFirst(o);
    std::string last = ts::mp4IndexLast(o);
    std::string moovBytes;
    size_t tableBytes = 0;
    moovBytes = bigMoov(tableBytes);
    ts::writeFile(ts::mediaDir() + "/bench-moov-16mib.mp4", moovBytes);

    sp::EngineConfiguration config;
    config.port = ts::freeTcpPort();
    auto engine = std::make_shared<sp::VideoStreamProxyEngine>(config);
    ts::NginxOptions throttled;
    throttled.root = ts::mediaDir();
    throttled.limitRate = kRate;
    ts::NginxFixture slow(throttled);
    ts::NginxFixture fast(ts::mediaDir());
    std::string log = dir + "/proxy.log";
    std::fprintf(stderr, "proxy log lines: suppressed; data in %s\n", dir.c_str());
    int saved = ::dup(2);
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto quiet = [&] { ::dup2(logFd, 2); };
    auto loud = [&] { ::dup2(saved, 2); };

    // ---- seek -------------------------------------------------------------------------------
    const double duration = 100;
    std::vector<double> direct, proxied;
    const std::string firstUrl = slow.url("/" + fs::path(first).filename().string());
    for (int round = 0; round < 3; ++round) {
        direct.push_back(seekTime(firstUrl, dir, nullptr));
        quiet();
        std::string url = sessionUrl(*engine, firstUrl);
        loud();
        proxied.push_back(seekTime(url, dir, [&] {
            quiet();
            engine->prepareSeekForPlayback(url, 0.7, 4, duration, 10);
            loud();
        }));
        quiet();
        engine->destroySession(url);
        loud();
        std::fprintf(stderr, "seek round %d: direct %.3f s, proxy %.3f s\n", round, direct.back(), proxied.back());
    }

    // ---- warm-up ----------------------------------------------------------------------------
    const std::string lastUrl = slow.url("/" + fs::path(last).filename().string());
    const int64_t len = int64_t(fs::file_size(last));
    const double waited = double(std::min<int64_t>(len, 128 << 20) + std::min<int64_t>(std::max<int64_t>(len - (128 << 20), 0), 1 << 20));
    const double floorSec = waited / (double(kWorkers) * double(kRate));
    std::vector<double> resolve, proxyStart, directStart;
    for (int round = 0; round < 2; ++round) {
        double seconds = 0;
        quiet();
        auto t0 = Clock::now();
        std::string url = sessionUrl(*engine, lastUrl, &seconds);
        loud();
        resolve.push_back(seconds);
        double play = startTime(url, dir);
        proxyStart.push_back(play < 0 ? -1 : since(t0));
        quiet();
        engine->destroySession(url);
        loud();
        directStart.push_back(startTime(lastUrl, dir));
        std::fprintf(stderr, "warm-up round %d: resolve %.3f s (floor %.3f s), start via proxy %.3f s, direct %.3f s\n",
                     round, resolve.back(), floorSec, proxyStart.back(), directStart.back());
    }

    // ---- index ------------------------------------------------------------------------------
    std::vector<double> parse, serve;
    long peakKb = 0;
    for (int round = 0; round < 5; ++round) {
        {
            std::ofstream clear("/proc/self/clear_refs");
            clear << "5";  // resets the peak resident size
        }
        long before = statusKb("VmRSS:");
        auto t0 = Clock::now();
        sp::ByteSpan bytes(reinterpret_cast<const uint8_t*>(moovBytes.data()), moovBytes.size());
        auto extent = sp::locateMoovAtStart(bytes);
        auto parser = extent ? sp::Mp4Parser::fromMoovBox(bytes.subspan(extent->start, extent->end - extent->start)) : nullptr;
        parse.push_back(since(t0));
        peakKb = std::max(peakKb, statusKb("VmHWM:") - before);
        if (!parser) std::fprintf(stderr, "index build failed\n");
        auto t1 = Clock::now();
        auto reply = ts::httpGet(fast.url("/bench-moov-16mib.mp4"));
        serve.push_back(since(t1));
        if (reply.body.size() != moovBytes.size()) std::fprintf(stderr, "nginx reply short\n");
    }
    engine->stop();
    ::close(logFd);

    std::printf("moov of %zu bytes: tables %zu bytes, build peak %ld KiB\n", moovBytes.size(), tableBytes, peakKb);
    std::printf("seek to 70%%: mpv direct %.3f s, through the proxy %.3f s: proxy %.2fx faster\n", median(direct),
                median(proxied), median(direct) / median(proxied));
    std::printf("warm-up of an index-last MP4: resolve %.3f s, throttle floor %.3f s: %.2fx the floor\n", median(resolve),
                floorSec, median(resolve) / floorSec);
    std::printf("start to first frame: via the proxy %.3f s, mpv direct %.3f s (ratio %.2f)\n", median(proxyStart),
                median(directStart), median(proxyStart) / median(directStart));
    std::printf("index build of 16 MiB: %.4f s, nginx serving 16 MiB: %.4f s: build %.2fx the serve time; peak %.2fx the tables\n",
                median(parse), median(serve), median(parse) / median(serve), double(peakKb) * 1024 / double(tableBytes));
    return 0;
}
