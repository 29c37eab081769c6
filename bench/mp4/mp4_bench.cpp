// MP4 benchmarks, each measured side by side with what a user would use instead, in one run,
// reported as ratios on the last lines (each round measures both sides; median, min and max of the
// rounds' ratios):
// - seek: while a fast-start MP4 of about 200 MB plays in mpv, seek to 70 % and time the first
//   frame after the seek: through the proxy (prepareSeekForPlayback first, as the JavaScript does)
//   against mpv seeking the same file direct, both from nginx behind the even per-connection pacer
//   (bench/pacer.py, 2 MiB/s per connection from the first byte): direct ÷ proxy. nginx's own
//   limit_rate lets every request have its first second of bytes at once, so chunk-sized requests
//   would never be throttled by it; "nginxseek" runs the same against nginx's limit_rate (4 MiB/s);
// - start: the first frame of an index-last MP4 of about 200 MB through the proxy (session creation
//   with its warm-up, then mpv) against mpv direct, from the same paced upstream: proxy ÷ direct.
//   The warm-up waits for the last 128 MiB (its floor: bytes ÷ (workers × rate)); a session of the
//   benchmark's own, warmed up the same way while a sampler watches its chunks, gives the time
//   spent in that tail wait, and the figure without it;
// - index: building the index from a 16 MiB moov box against nginx serving those 16 MiB on
//   loopback, and the peak memory of the build against the tables' own size.
// An argument picks parts: any of "index", "seek", "nginxseek", "start" (default: index, seek and
// start); MP4_BENCH_RUNS sets the rounds (default 3).
// The proxy runs in this process on a free port; its log goes to a file beside the data.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "platform/foundation/foundation.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/support/child_process.h"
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

constexpr size_t kRate = 4 << 20;      // nginx: bytes per second per connection
constexpr size_t kDripRate = 2 << 20;  // the paced upstream: bytes per second per connection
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
        mpv_ = ts::ChildProcess({"mpv", "--no-config", "--vo=null", "--ao=null", "--ytdl=no", "--idle=no", "--really-quiet",
                                 "--input-ipc-server=" + socketPath_, url});
        for (int i = 0; i < 500 && fd_ < 0 && mpv_.started(); ++i) {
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
        mpv_.stop(SIGTERM);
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
    ts::ChildProcess mpv_;
    int fd_ = -1;
    std::string buffer_;
};

// Seconds from the seek command to the first frame after it; -1 when it did not come.
double seekTime(const std::string& url, const std::string& dir, const std::function<void()>& beforeSeek) {
    Mpv mpv(url, dir);
    if (!mpv.ok() || !mpv.waitFor("\"playback-restart\"", 60s)) return -1;
    std::this_thread::sleep_for(2s);  // it plays for a while
    auto t0 = Clock::now();
    std::fprintf(stderr, "bench: seek starts\n");
    if (beforeSeek) beforeSeek();
    std::fprintf(stderr, "bench: seek command sent\n");
    mpv.send(R"({"command":["seek","70","absolute-percent"]})");
    if (!mpv.waitFor("\"playback-restart\"", 60s)) return -1;
    std::fprintf(stderr, "bench: first frame after the seek\n");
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
    auto r = engine.createSession(source, {}, {.concurrentWorkers = kWorkers});
    if (seconds) *seconds = since(t0);
    return r.valueOr("");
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
    const std::string only = argc > 1 ? argv[1] : "index,seek,start";
    auto part = [&](const char* name) {
        for (size_t at = 0; (at = only.find(name, at)) != std::string::npos; ++at)
            if ((at == 0 || only[at - 1] == ',') &&
                (at + std::strlen(name) == only.size() || only[at + std::strlen(name)] == ','))
                return true;
        return false;
    };
    const int runs = std::getenv("MP4_BENCH_RUNS") ? std::atoi(std::getenv("MP4_BENCH_RUNS")) : 3;
    // Large tables come from their own mappings, so the resident peak shows what a build costs.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    std::string dir = ts::makeTempDir("mp4-bench");
    ::setenv("QUILM_CACHES_DIR", (dir + "/cache").c_str(), 1);
    // The proxy's log goes to a file; progress and results to the terminal.
    FILE* out = fdopen(::dup(2), "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    // Each line of it carries the milliseconds since the start, with the benchmark's own marks
    // ("bench: ...") between the proxy's lines.
    qb::TimestampedLog log(dir + "/proxy.log");
    std::fprintf(out, "data and proxy log in %s; load average at start: %s\n", dir.c_str(), qb::loadAverage().c_str());
    std::vector<std::string> ratios;
    char line[400];

    // ---- index ------------------------------------------------------------------------------
    ts::NginxFixture fast(ts::mediaDir());
    if (part("index")) {
        std::string moovBytes = bigMoov();
        ts::writeFile(ts::mediaDir() + "/bench-moov-16mib.mp4", moovBytes);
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
        std::fprintf(out,
                     "index: build %.4f s (first, on fresh pages: %.4f s), nginx %.4f s, peak %ld KiB, tables %zu bytes\n",
                     median(parse), coldBuild, median(serve), peakKb, tables);

        std::snprintf(line, sizeof line,
                      "ratio index build of a %zu-byte moov time/nginx serve time = %.3f (first build %.3f); peak "
                      "memory/tables = %.2f",
                      moovBytes.size(), median(parse) / median(serve), coldBuild / median(serve),
                      double(peakKb) * 1024 / double(tables));
        ratios.push_back(line);
    }

    if (part("seek") || part("nginxseek") || part("start")) {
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
        qb::Pacer paced(fast.port(), double(kDripRate));

        // ---- seek -------------------------------------------------------------------------------
        const double duration = 100;
        auto seekRounds = [&](const std::string& directUrl, const char* label, const char* ratioLabel) {
            std::vector<double> direct, proxied, prepares, ratio;
            for (int round = 0; round < runs; ++round) {
                double d = 0, p = 0, prepare = 0;
                // Alternating which side goes first, so neither always finds nginx's page cache warmer.
                for (int turn = 0; turn < 2; ++turn) {
                    if ((round + turn) % 2 == 0) {
                        d = seekTime(directUrl, dir, nullptr);
                    } else {
                        std::string url = sessionUrl(*engine, directUrl +
                                                                  (directUrl.find('?') == std::string::npos ? "?" : "&") +
                                                                  "round=" + std::to_string(round));
                        p = seekTime(url, dir, [&] {
                            auto t0 = Clock::now();
                            engine->prepareSeek(url, {0.7, 4, duration}, std::chrono::seconds(10));
                            prepare = since(t0);
                        });
                        engine->destroySession(url);
                    }
                }
                direct.push_back(d);
                proxied.push_back(p);
                prepares.push_back(prepare);
                ratio.push_back(d > 0 && p > 0 ? d / p : 0);
                std::fprintf(out, "seek round %d (%s): direct %.3f s, proxy %.3f s (of it prepareSeekForPlayback %.3f s)\n",
                             round, label, d, p, prepare);
            }
            std::fprintf(out,
                         "seek to 70%% (%s): mpv direct %s s, through the proxy %s s, of it prepareSeekForPlayback %s s\n",
                         label, qb::describe(direct, "%.3f").c_str(), qb::describe(proxied, "%.3f").c_str(),
                         qb::describe(prepares, "%.3f").c_str());
            std::snprintf(line, sizeof line, "ratio %s direct/proxy (>1: proxy faster) = %s", ratioLabel,
                          qb::describe(ratio).c_str());
            ratios.push_back(line);
        };
        const std::string firstName = "/" + fs::path(first).filename().string();
        if (part("nginxseek")) {
            ts::NginxOptions throttled;
            throttled.root = ts::mediaDir();
            throttled.limitRate = kRate;
            ts::NginxFixture slow(throttled);
            seekRounds(slow.url(firstName), "nginx limit_rate 4 MiB/s", "mp4_seek70 nginx-limit_rate");
        }
        if (part("seek"))
            seekRounds(paced.url(firstName), "paced 2 MiB/s per connection",
                       "mp4_seek70 prepareSeekForPlayback paced 2 MiB/s (target >= 2)");

        // ---- start of an index-last MP4 ---------------------------------------------------------
        if (part("start")) {
            const std::string lastUrl = paced.url("/" + fs::path(last).filename().string());
            const double rate = double(kDripRate);
            const int64_t len = int64_t(fs::file_size(last));
            const int64_t tailStart = std::max<int64_t>(len - (128 << 20), 0);
            const double waited = double(len - tailStart + std::min<int64_t>(tailStart, 1 << 20));
            const double floorSec = waited / (double(kWorkers) * rate);
            const double tailFloorSec = double(len - tailStart) / (double(kWorkers) * rate);
            std::vector<double> resolve, proxyStart, directStart, ratio, tailWait, probe, headWait, indexLoad, ratioWithout;
            for (int round = 0; round < runs; ++round) {
                // The phases of the warm-up, in a session of our own watched by a sampler.
                {
                    const int64_t chunk = 524288;
                    sp::ProxySessionOptions options;
                    options.sessionId = quilm::foundation::sha256Hex(lastUrl + "#phases" + std::to_string(round));
                    options.originUrl = lastUrl + "?phases=" + std::to_string(round);
                    options.concurrentWorkers = kWorkers;
                    options.chunkSize = int(chunk);
                    auto session = sp::ProxySession::create(std::move(options));
                    std::atomic<bool> stop{false};
                    std::atomic<double> tailAt{-1}, headAt{-1};
                    auto t0 = Clock::now();
                    std::thread sampler([&] {
                        int64_t nextTail = tailStart / chunk, lastTail = (len - 1) / chunk, nextHead = 0;
                        const int64_t lastHead = (std::min<int64_t>(len, 1 << 20) - 1) / chunk;
                        while (!stop) {
                            while (nextTail <= lastTail && session->isChunkReady(nextTail)) ++nextTail;
                            if (nextTail > lastTail && tailAt < 0) tailAt = since(t0);
                            while (nextHead <= lastHead && session->isChunkReady(nextHead)) ++nextHead;
                            if (nextHead > lastHead && headAt < 0) headAt = since(t0);
                            std::this_thread::sleep_for(2ms);
                        }
                    });
                    session->ensureInitialized();
                    double probed = since(t0);
                    session->warmUp();
                    double warmed = since(t0);
                    stop = true;
                    sampler.join();
                    session->shutdown();
                    probe.push_back(probed);
                    tailWait.push_back(tailAt - probed);
                    headWait.push_back(headAt - tailAt);
                    indexLoad.push_back(warmed - headAt);
                }
                double seconds = 0, play = 0, direct = 0;
                for (int turn = 0; turn < 2; ++turn) {
                    if ((round + turn) % 2 == 0) {
                        direct = startTime(lastUrl, dir);
                    } else {
                        auto t0 = Clock::now();
                        std::string url = sessionUrl(*engine, lastUrl + "?round=" + std::to_string(round), &seconds);
                        double p = startTime(url, dir);
                        play = p < 0 ? -1 : since(t0);
                        engine->destroySession(url);
                    }
                }
                resolve.push_back(seconds);
                proxyStart.push_back(play);
                directStart.push_back(direct);
                ratio.push_back(play / direct);
                ratioWithout.push_back((play - tailWait.back()) / direct);
                std::fprintf(
                    out,
                    "start round %d: via the proxy %.3f s (resolve %.3f s), mpv direct %.3f s; warm-up phases: probe "
                    "%.3f s, tail wait %.3f s (floor %.3f s), head %.3f s, index %.3f s\n",
                    round, play, seconds, direct, probe.back(), tailWait.back(), tailFloorSec, headWait.back(),
                    indexLoad.back());
            }
            std::fprintf(out, "index-last MP4 (%.1f MiB, moov at the end), %d workers at %.0f MiB/s per connection:\n",
                         double(len) / 1048576, kWorkers, rate / 1048576);
            std::fprintf(
                out,
                "  first frame via the proxy %s s (resolve %s s: %.2fx the %.3f s floor of its waits), mpv direct %s s\n",
                qb::describe(proxyStart, "%.3f").c_str(), qb::describe(resolve, "%.3f").c_str(), median(resolve) / floorSec,
                floorSec, qb::describe(directStart, "%.3f").c_str());
            std::fprintf(out,
                         "  warm-up phases: probe %s s, tail wait %s s (floor %.3f s), head wait %s s, index load %s s\n",
                         qb::describe(probe, "%.3f").c_str(), qb::describe(tailWait, "%.3f").c_str(), tailFloorSec,
                         qb::describe(headWait, "%.3f").c_str(), qb::describe(indexLoad, "%.3f").c_str());
            std::snprintf(
                line, sizeof line,
                "ratio mp4_index_last start proxy/direct (<1: proxy faster) = %s; tail wait %s s; without the tail wait "
                "proxy/direct = %s",
                qb::describe(ratio).c_str(), qb::describe(tailWait, "%.3f").c_str(), qb::describe(ratioWithout).c_str());
            ratios.push_back(line);
        }
        engine->stop();
    }

    std::fprintf(out, "load average at end: %s\n", qb::loadAverage().c_str());
    for (const auto& r : ratios) std::fprintf(out, "%s\n", r.c_str());
    std::fflush(out);
    return 0;
}
