// MP4 benchmarks, each measured side by side with what a user would use instead, in one run,
// reported as ratios on the last lines:
// - seek: while a fast-start MP4 of about 200 MB plays in mpv, seek to 70 % and time the first
//   frame after the seek: through the proxy (prepareSeekForPlayback first, as the JavaScript does)
//   against mpv seeking the same file direct from the same per-connection-throttled nginx;
// - warm-up: resolving an index-last MP4 of about 200 MB (the warm-up waits for its last 128 MiB
//   and first MiB) against the floor the throttle sets: bytes waited for ÷ (workers × rate); the
//   start time against mpv direct for information. nginx lets every request have its first second
//   of bytes at once, so chunk-sized requests are never throttled by it: this upstream is a small
//   range server here that paces every reply at a fixed rate from its first byte;
// - index: building the index from a 16 MiB moov box against nginx serving those 16 MiB on
//   loopback, and the peak memory of the build against the tables' own size.
// The proxy runs in this process on a free port; its log goes to a file beside the data.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

constexpr size_t kRate = 4 << 20;      // nginx: bytes per second per connection
constexpr size_t kDripRate = 2 << 20;  // the paced upstream: bytes per second per reply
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
std::string bigMoov() {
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
    return ftyp + box("moov", trak);
}

// One GET over a fresh loopback connection, read to the end; the bytes received (head included).
size_t fetchAll(int port, const std::string& path) {
    int fd = ts::connectLoopback(port);
    if (fd < 0) return 0;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    std::vector<char> buf(1 << 20);
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += size_t(n);
    ::close(fd);
    return total;
}

// Serves one file with single byte ranges (and HEAD), every reply body paced at `rate` bytes per
// second from its first byte: a per-connection throttle without nginx's first-second burst.
class PacedServer {
public:
    PacedServer(std::string path, size_t rate) : path_(std::move(path)), rate_(rate), size_(fs::file_size(path_)) {
        listenFd_ = ts::listenLoopback(64, &port_);
        std::thread([this] {
            for (;;) {
                int fd = ::accept(listenFd_, nullptr, nullptr);
                if (fd < 0) return;
                std::thread([this, fd] { serve(fd); }).detach();
            }
        }).detach();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/media.mp4"; }

private:
    // Requests on one connection are answered in turn (kept alive like nginx's).
    void serve(int fd) {
        std::string in;
        char buf[4096];
        int file = ::open(path_.c_str(), O_RDONLY);
        std::vector<char> piece(16384);
        for (bool ok = true; ok;) {
            size_t headEnd;
            while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                in.append(buf, size_t(n));
            }
            if (!ok) break;
            std::string head = in.substr(0, headEnd + 4);
            in.erase(0, headEnd + 4);
            bool headOnly = head.rfind("HEAD ", 0) == 0;
            uint64_t start = 0, end = size_ - 1;
            bool ranged = false;
            auto r = head.find("Range: bytes=");
            if (r != std::string::npos) {
                ranged = true;
                start = std::strtoull(head.c_str() + r + 13, nullptr, 10);
                auto dash = head.find('-', r + 13);
                if (dash != std::string::npos && std::isdigit(static_cast<unsigned char>(head[dash + 1])))
                    end = std::min<uint64_t>(std::strtoull(head.c_str() + dash + 1, nullptr, 10), size_ - 1);
            }
            std::string h = std::string(ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                            "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                            std::to_string(end - start + 1) + "\r\n" +
                            (ranged ? "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                          std::to_string(size_) + "\r\n"
                                    : "") +
                            "\r\n";
            ok = ::send(fd, h.data(), h.size(), MSG_NOSIGNAL) == ssize_t(h.size());
            if (!ok || headOnly) continue;
            auto t0 = Clock::now();
            for (uint64_t sent = 0; ok && start + sent <= end;) {
                std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(double(sent) / double(rate_))));
                size_t n = size_t(std::min<uint64_t>(piece.size(), end - (start + sent) + 1));
                ssize_t got = ::pread(file, piece.data(), n, off_t(start + sent));
                ok = got > 0 && ::send(fd, piece.data(), size_t(got), MSG_NOSIGNAL) == got;
                sent += got > 0 ? uint64_t(got) : 0;
            }
        }
        ::close(file);
        ::close(fd);
    }

    std::string path_;
    size_t rate_;
    uint64_t size_;
    int listenFd_ = -1;
    int port_ = 0;
};

size_t tableBytes(const sp::Mp4Parser& p) {
    size_t n = 0;
    for (const auto& t : p.tracks)
        n += t->stts.capacity() * 8 + t->stss.capacity() * 4 + t->stsc.capacity() * sizeof(sp::StscEntry) +
             t->stsz.capacity() * 4 + t->stco.capacity() * 8;
    return n;
}

long statusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool indexOnly = argc > 1 && std::string(argv[1]) == "index";
    // Large tables come from their own mappings, so the resident peak shows what a build costs.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    std::string dir = ts::makeTempDir("mp4-bench");
    ::setenv("QUILM_CACHES_DIR", (dir + "/cache").c_str(), 1);
    // The proxy's log goes to a file; progress and results to the terminal.
    FILE* out = fdopen(::dup(2), "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    int logFd = ::open((dir + "/proxy.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(logFd, 2);
    std::fprintf(out, "data and proxy log in %s\n", dir.c_str());

    // ---- index ------------------------------------------------------------------------------
    std::string moovBytes = bigMoov();
    ts::writeFile(ts::mediaDir() + "/bench-moov-16mib.mp4", moovBytes);
    ts::NginxFixture fast(ts::mediaDir());
    std::vector<double> parse, serve;
    long peakKb = 0;
    size_t tables = 0;
    sp::ByteSpan bytes(reinterpret_cast<const uint8_t*>(moovBytes.data()), moovBytes.size());
    auto build = [&] {
        auto extent = sp::locateMoovAtStart(bytes);
        return extent ? sp::Mp4Parser::fromMoovBox(bytes.subspan(extent->start, extent->end - extent->start)) : nullptr;
    };
    // The resident peak one build adds, measured in a child whose tables each get a mapping of
    // their own (so freed heap from elsewhere cannot hide them).
    {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        pid_t child = ::fork();
        if (child == 0) {
            mallopt(M_MMAP_THRESHOLD, 64 * 1024);
            {
                std::ofstream clear("/proc/self/clear_refs");
                clear << "5";  // resets the peak resident size
            }
            long before = statusKb("VmRSS:");
            auto parser = build();
            long peak[2] = {statusKb("VmHWM:") - before, parser ? long(tableBytes(*parser)) : 0};
            (void)!::write(fds[1], peak, sizeof peak);
            ::_exit(0);
        }
        long peak[2] = {0, 0};
        (void)!::read(fds[0], peak, sizeof peak);
        ::waitpid(child, nullptr, 0);
        ::close(fds[0]);
        ::close(fds[1]);
        peakKb = peak[0];
        tables = size_t(peak[1]);
        if (!tables) {
            std::fprintf(out, "index build failed\n");
            return 1;
        }
    }
    // The first build touches fresh pages; later ones reuse what the allocator already holds.
    for (int round = 0; round < 6; ++round) {
        auto t0 = Clock::now();
        auto parser = build();
        parse.push_back(since(t0));
        auto t1 = Clock::now();
        size_t got = fetchAll(fast.port(), "/bench-moov-16mib.mp4");
        serve.push_back(since(t1));
        if (got < moovBytes.size()) std::fprintf(out, "nginx reply short\n");
    }
    const double coldBuild = parse.front();
    parse.erase(parse.begin());
    std::fprintf(out, "index: build %.4f s (first, on fresh pages: %.4f s), nginx %.4f s, peak %ld KiB, tables %zu bytes\n",
                 median(parse), coldBuild, median(serve), peakKb, tables);

    if (indexOnly) return 0;
    std::fprintf(out, "making media (about 200 MB each, once)...\n");
    ts::MediaOptions o;
    o.durationSec = 100;
    o.width = 640;
    o.height = 360;
    o.videoKbps = 16000;
    std::string first = ts::mp4IndexFirst(o);
    std::string last = ts::mp4IndexLast(o);

    sp::EngineConfiguration config;
    config.port = ts::freeTcpPort();
    auto engine = std::make_shared<sp::VideoStreamProxyEngine>(config);

    // ---- seek -------------------------------------------------------------------------------
    ts::NginxOptions throttled;
    throttled.root = ts::mediaDir();
    throttled.limitRate = kRate;
    ts::NginxFixture slow(throttled);
    const double duration = 100;
    auto seekRounds = [&](const std::string& directUrl, const char* label, std::vector<double>& direct,
                          std::vector<double>& proxied) {
        for (int round = 0; round < 3; ++round) {
            direct.push_back(seekTime(directUrl, dir, nullptr));
            std::string url = sessionUrl(*engine, directUrl);
            double prepare = 0;
            proxied.push_back(seekTime(url, dir, [&] {
                auto t0 = Clock::now();
                engine->prepareSeekForPlayback(url, 0.7, 4, duration, 10);
                prepare = since(t0);
            }));
            engine->destroySession(url);
            std::fprintf(out, "seek round %d (%s): direct %.3f s, proxy %.3f s (of it prepareSeekForPlayback %.3f s)\n",
                         round, label, direct.back(), proxied.back(), prepare);
        }
    };
    std::vector<double> direct, proxied, pacedDirect, pacedProxied;
    seekRounds(slow.url("/" + fs::path(first).filename().string()), "nginx", direct, proxied);
    // nginx sends every request's first second of bytes at once, so a chunk-sized request is not
    // throttled by it; the paced server throttles every byte.
    PacedServer pacedFirst(first, kDripRate);
    seekRounds(pacedFirst.url(), "paced", pacedDirect, pacedProxied);

    // ---- warm-up ----------------------------------------------------------------------------
    PacedServer paced(last, kDripRate);
    const std::string lastUrl = paced.url();
    const double rate = double(kDripRate);
    const int64_t len = int64_t(fs::file_size(last));
    const double waited = double(std::min<int64_t>(len, 128 << 20) +
                                 std::min<int64_t>(std::max<int64_t>(len - (128 << 20), 0), 1 << 20));
    const double floorSec = waited / (double(kWorkers) * rate);
    std::vector<double> resolve, proxyStart, directStart;
    for (int round = 0; round < 2; ++round) {
        double seconds = 0;
        auto t0 = Clock::now();
        std::string url = sessionUrl(*engine, lastUrl, &seconds);
        resolve.push_back(seconds);
        double play = startTime(url, dir);
        proxyStart.push_back(play < 0 ? -1 : since(t0));
        engine->destroySession(url);
        directStart.push_back(startTime(lastUrl, dir));
        std::fprintf(out, "warm-up round %d: resolve %.3f s (floor %.3f s at %.2f MiB/s per connection), start via proxy %.3f s, direct %.3f s\n",
                     round, resolve.back(), floorSec, rate / 1048576, proxyStart.back(), directStart.back());
    }
    engine->stop();

    std::fprintf(out, "seek to 70%% (nginx, %zu MiB/s per connection): mpv direct %.3f s, through the proxy %.3f s: proxy %.2fx faster\n",
                 kRate >> 20, median(direct), median(proxied), median(direct) / median(proxied));
    std::fprintf(out, "seek to 70%% (paced, %zu MiB/s per connection): mpv direct %.3f s, through the proxy %.3f s: proxy %.2fx faster\n",
                 kDripRate >> 20, median(pacedDirect), median(pacedProxied), median(pacedDirect) / median(pacedProxied));
    std::fprintf(out, "warm-up of an index-last MP4: resolve %.3f s, throttle floor %.3f s: %.2fx the floor\n",
                 median(resolve), floorSec, median(resolve) / floorSec);
    std::fprintf(out, "start to first frame (information): via the proxy %.3f s, mpv direct %.3f s (ratio %.2f)\n",
                 median(proxyStart), median(directStart), median(proxyStart) / median(directStart));
    std::fprintf(out, "index build of a %zu-byte moov: %.4f s (first %.4f s), nginx serving it: %.4f s: build %.3fx the serve time (first %.3fx); peak %.2fx the tables\n",
                 moovBytes.size(), median(parse), coldBuild, median(serve), median(parse) / median(serve),
                 coldBuild / median(serve), double(peakKb) * 1024 / double(tables));
    std::fflush(out);
    return 0;
}
