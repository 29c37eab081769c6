// What many clients, one client alone and many sessions cost, each measured side by side with nginx
// (worker_processes auto, as it is deployed) in one run, reported as ratios on the last lines:
// - keepalive: 64 clients reading random 64 KiB ranges of a cached file, a connection per request,
//   clients that ask for "Connection: close" against clients that ask for nothing (keep-alive, as
//   mpv and ffmpeg do, closing their end after the reply): the proxy's keep-alive throughput ÷ its
//   close throughput, and its CPU per request keep-alive ÷ close; nginx's figures beside them;
// - tail: 200 clients at once, the same reads: the 99th percentile of the time a request takes
//   (connect to last byte), proxy ÷ nginx, and the threads of the process during the load;
// - single: one client, a new connection per request, rounds alternating which server goes first:
//   throughput proxy ÷ nginx, and the time to the reply's first byte of each;
// - sessions: the threads of the process with no session and with 100 cached sessions nobody reads,
//   and for a session that was idle, the time from a client's request for bytes that are not cached
//   to the upstream's arrival of the first chunk request it causes.
// The proxy runs in this process on a free port; its log goes to a file beside the data.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/http_fetch.h"
#include "bench/support/paced_upstream.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace qb = quilm::bench;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

std::string mustCreate(sp::VideoStreamProxyEngine& engine, const std::string& url, int workers = 4) {
    auto r = engine.createSession(url, {}, {.concurrentWorkers = workers});
    if (!r.ok()) {
        std::fprintf(stderr, "createSession failed: %s\n", r.error().message.c_str());
        std::exit(1);
    }
    return *r;
}

// A server under load: this process (the proxy, its clients' threads left out) or nginx's
// processes.
struct Server {
    std::string url;
    long nginxMaster = 0;  // 0: this process
};

Server nginxServer(const ts::NginxFixture& nginx, const std::string& path) {
    return Server{nginx.url(path), nginx.masterPid()};
}

// The processes whose CPU counts: none for this process, else nginx's master and its workers,
// listed when a load starts. The master forks its workers after its port is open, so a list taken
// right after the start can miss some of them, and the requests they serve would cost nothing.
std::vector<long> serverProcesses(const Server& server) {
    if (server.nginxMaster == 0) return {};
    std::vector<long> pids = qb::childProcesses(server.nginxMaster);
    pids.push_back(server.nginxMaster);
    return pids;
}

struct LoadResult {
    double seconds = 0;
    double cpuUsPerRequest = 0;   // the server's
    double runsPerRequest = 0;    // times a server thread was put on a CPU
    std::vector<double> totalMs;  // per request, connect to last byte
    std::vector<double> firstByteUs;
    size_t peakThreads = 0;  // this process's but the clients' and the sampler's, while the proxy is under load
    bool ok = true;
};

// offsets.size() requests of 64 KiB at the offsets, over `clients` threads.
LoadResult runLoad(const Server& server, int clients, const std::vector<uint64_t>& offsets, bool keepAlive,
                   const std::string& source) {
    const long self = ::getpid();
    const long mainTid = long(::syscall(SYS_gettid));
    const std::vector<long> pids = serverProcesses(server);
    auto activity = [&] {
        if (pids.empty()) return qb::processActivity(self, mainTid);
        qb::ProcessActivity all;
        for (long pid : pids)
            for (auto& [tid, a] : qb::processActivity(pid)) all[tid] = a;
        return all;
    };
    auto nginxCpu = [&] {
        uint64_t ns = 0;
        for (long pid : pids)
            for (const auto& [tid, a] : qb::processActivity(pid)) ns += a.cpuNs;
        return double(ns) / 1e9;
    };
    LoadResult r;
    const size_t n = offsets.size();
    std::vector<double> totalMs(n), firstUs(n);
    std::atomic<size_t> next{0};
    std::atomic<bool> bad{false}, loading{true};
    std::atomic<int64_t> clientCpuNs{0};
    // This process's threads but the clients' and the sampler's.
    std::atomic<size_t> liveClients{0};
    std::atomic<size_t> peak{0};
    std::thread sampler;
    if (pids.empty())
        sampler = std::thread([&] {
            while (loading) {
                // Counted only while every client runs: a thread made but not yet started, or
                // ended but not yet gone, would count as the server's.
                if (liveClients == size_t(clients)) {
                    const size_t all = qb::threadIds(self).size();
                    if (liveClients == size_t(clients))
                        peak = std::max(peak.load(), all - std::min(all, size_t(clients) + 1));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    const double processCpu0 = qb::processCpuSeconds(), nginxCpu0 = nginxCpu();
    const qb::ProcessActivity activity0 = activity();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            ++liveClients;
            struct CountCpu {
                std::atomic<int64_t>& sum;
                std::atomic<size_t>& live;
                ~CountCpu() {
                    sum += qb::threadCpuNs();
                    --live;
                }
            } count{clientCpuNs, liveClients};
            for (size_t i; (i = next++) < n;) {
                const uint64_t off = offsets[i];
                qb::Fetched f = qb::fetchOnce(
                    server.url,
                    {"bytes=" + std::to_string(off) + "-" + std::to_string(off + 65535), keepAlive, &source, size_t(off)});
                if (f.body != 65536 || f.mismatch) bad = true;
                totalMs[i] = f.totalSec * 1e3;
                firstUs[i] = f.firstByteSec * 1e6;
            }
        });
    for (auto& th : threads) th.join();
    r.seconds = since(t0);
    const double cpu = pids.empty() ? qb::processCpuSeconds() - processCpu0 - double(clientCpuNs) / 1e9
                                    : nginxCpu() - nginxCpu0;
    r.runsPerRequest = double(qb::activitySince(activity0, activity()).runs) / double(n);
    loading = false;
    if (sampler.joinable()) sampler.join();
    r.cpuUsPerRequest = cpu / double(n) * 1e6;
    r.totalMs = std::move(totalMs);
    r.firstByteUs = std::move(firstUs);
    r.peakThreads = peak;
    r.ok = !bad;
    return r;
}

std::vector<uint64_t> randomOffsets(size_t n, size_t fileSize, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(rng() % (fileSize - 65536));
    return v;
}

// An upstream that serves one body at every path with single byte ranges, one request per
// connection, and notes when each request head arrived and what range it asked for.

}  // namespace

int main(int argc, char** argv) {
    // Optional argument: the parts to run, any of "keepalive", "tail", "single", "sessions" (default
    // all); CLIENTS_BENCH_RUNS sets the rounds (default 5; "single" runs at least 9).
    const std::optional<qb::BenchRun> run = qb::startBench(argc, argv, "clients-bench", "keepalive,tail,single,sessions",
                                                           "CLIENTS_BENCH_RUNS", 5);
    if (!run) return 1;
    const int rounds = run->rounds;
    auto runs = [&](const char* part) { return run->runs(part); };
    const std::string& dir = run->dir;
    const std::string& data = run->data;
    const long self = ::getpid();
    auto threadCount = [&] { return qb::threadIds(self).size(); };

    sp::EngineConfiguration config;
    config.port = ts::freeTcpPort();
    auto engine = std::make_shared<sp::VideoStreamProxyEngine>(config);
    std::vector<std::string> ratios;
    char line[512];

    if (runs("keepalive") || runs("tail") || runs("single")) {
        const size_t size = 128u << 20;
        qb::writeRandomFile(data + "/random.bin", size);
        const std::string source = ts::readFile(data + "/random.bin");
        ts::NginxOptions deployed;
        deployed.root = data;
        deployed.workerProcesses = "auto";
        ts::NginxFixture nginx(deployed);
        const Server nginxSide = nginxServer(nginx, "/random.bin");
        const Server proxy{mustCreate(*engine, nginx.url("/random.bin"), 8)};
        for (int64_t pos = 0; pos < int64_t(size);) {  // fills the cache
            int64_t got = qb::fetch(proxy.url, "bytes=" + std::to_string(pos) + "-");
            if (got <= 0) return 1;
            pos += got;
        }
        const size_t idleThreads = threadCount();

        if (runs("keepalive")) {
            constexpr int kClients = 64;
            const auto offsets = randomOffsets(12800, size, 11);
            // proxy close, proxy keep-alive, nginx close, nginx keep-alive, in turn.
            std::vector<double> rate[4], cpu[4], wakes[4], ratio, cpuRatio;
            const char* names[4] = {"proxy, close clients", "proxy, keep-alive clients", "nginx, close clients",
                                    "nginx, keep-alive clients"};
            for (int round = 0; round < rounds; ++round) {
                double seconds[4] = {}, us[4] = {};
                bool ok = true;
                for (int turn = 0; turn < 4; ++turn) {
                    const int k = (round + turn) % 4;
                    LoadResult r = runLoad(k < 2 ? proxy : nginxSide, kClients, offsets, k % 2 == 1, source);
                    ok &= r.ok;
                    seconds[k] = r.seconds;
                    us[k] = r.cpuUsPerRequest;
                    rate[k].push_back(double(offsets.size()) / r.seconds);
                    cpu[k].push_back(r.cpuUsPerRequest);
                    wakes[k].push_back(r.runsPerRequest);
                }
                if (!ok) std::printf("keepalive: a reply was short or differed from the file\n");
                ratio.push_back(seconds[0] / seconds[1]);
                cpuRatio.push_back(us[1] / us[0]);
            }
            for (int k = 0; k < 4; ++k)
                std::printf("keepalive, %d clients, %s: %s req/s, %s us CPU per request, %s runs per request\n", kClients,
                            names[k], qb::describe(rate[k], "%.0f").c_str(), qb::describe(cpu[k], "%.0f").c_str(),
                            qb::describe(wakes[k]).c_str());
            std::fflush(stdout);
            std::snprintf(line, sizeof line,
                          "ratio keepalive c=64 throughput keep-alive/close clients (proxy; target >= 0.9) = %s",
                          qb::describe(ratio).c_str());
            ratios.push_back(line);
            std::snprintf(line, sizeof line,
                          "ratio keepalive c=64 CPU per request keep-alive/close clients (proxy; target <= 1.2) = %s",
                          qb::describe(cpuRatio).c_str());
            ratios.push_back(line);
            std::vector<double> vsNginx;
            for (size_t i = 0; i < rate[1].size(); ++i) vsNginx.push_back(rate[1][i] / rate[3][i]);
            std::snprintf(line, sizeof line,
                          "ratio keepalive c=64 keep-alive clients throughput proxy/nginx (>1: proxy faster) = %s",
                          qb::describe(vsNginx).c_str());
            ratios.push_back(line);
        }

        if (runs("tail")) {
            constexpr int kClients = 200;
            const auto offsets = randomOffsets(20000, size, 13);
            std::vector<double> ratio, proxyP99, nginxP99, proxyP50, nginxP50, peaks, rateRatio;
            for (int round = 0; round < rounds; ++round) {
                LoadResult p, g;
                for (int turn = 0; turn < 2; ++turn) {
                    if ((round + turn) % 2 == 0)
                        p = runLoad(proxy, kClients, offsets, false, source);
                    else
                        g = runLoad(nginxSide, kClients, offsets, false, source);
                }
                if (!p.ok || !g.ok) std::printf("tail: a reply was short or differed from the file\n");
                proxyP99.push_back(percentile(p.totalMs, 0.99));
                nginxP99.push_back(percentile(g.totalMs, 0.99));
                proxyP50.push_back(percentile(p.totalMs, 0.5));
                nginxP50.push_back(percentile(g.totalMs, 0.5));
                ratio.push_back(proxyP99.back() / nginxP99.back());
                rateRatio.push_back(g.seconds / p.seconds);
                peaks.push_back(double(p.peakThreads));
            }
            std::printf(
                "tail, %d clients, %zu requests: p99 proxy %s ms, nginx %s ms; p50 proxy %s ms, nginx %s ms; threads "
                "idle %zu, at most %s during the proxy's load\n",
                kClients, offsets.size(), qb::describe(proxyP99).c_str(), qb::describe(nginxP99).c_str(),
                qb::describe(proxyP50).c_str(), qb::describe(nginxP50).c_str(), idleThreads,
                qb::describe(peaks, "%.0f").c_str());
            std::fflush(stdout);
            std::snprintf(line, sizeof line, "ratio tail c=200 p99 proxy/nginx (<1: proxy faster; target <= 2) = %s",
                          qb::describe(ratio).c_str());
            ratios.push_back(line);
            std::snprintf(line, sizeof line, "ratio tail c=200 throughput proxy/nginx (>1: proxy faster) = %s",
                          qb::describe(rateRatio).c_str());
            ratios.push_back(line);
        }

        if (runs("single")) {
            const int singleRounds = std::max(rounds, 9);
            const auto offsets = randomOffsets(4000, size, 17);
            std::vector<double> ratio, proxyFirst, nginxFirst, proxyCpu, nginxCpu;
            for (int round = 0; round < singleRounds; ++round) {
                LoadResult p, g;
                for (int turn = 0; turn < 2; ++turn) {
                    if ((round + turn) % 2 == 0)
                        p = runLoad(proxy, 1, offsets, false, source);
                    else
                        g = runLoad(nginxSide, 1, offsets, false, source);
                }
                if (!p.ok || !g.ok) std::printf("single: a reply was short or differed from the file\n");
                ratio.push_back(g.seconds / p.seconds);
                proxyFirst.push_back(percentile(p.firstByteUs, 0.5));
                nginxFirst.push_back(percentile(g.firstByteUs, 0.5));
                proxyCpu.push_back(p.cpuUsPerRequest);
                nginxCpu.push_back(g.cpuUsPerRequest);
            }
            std::printf(
                "single client, %zu requests a round, %d rounds: first byte (median of a round) proxy %s us, nginx %s "
                "us; server CPU per request proxy %s us, nginx %s us\n",
                offsets.size(), singleRounds, qb::describe(proxyFirst, "%.0f").c_str(),
                qb::describe(nginxFirst, "%.0f").c_str(), qb::describe(proxyCpu, "%.0f").c_str(),
                qb::describe(nginxCpu, "%.0f").c_str());
            std::fflush(stdout);
            std::snprintf(line, sizeof line,
                          "ratio single c=1 throughput proxy/nginx (a worker per CPU; >1: proxy faster) = %s",
                          qb::describe(ratio).c_str());
            ratios.push_back(line);
        }
        engine->destroySession(proxy.url);
        std::filesystem::remove(data + "/random.bin");
    }

    if (runs("sessions")) {
        constexpr int kSessions = 100;
        constexpr size_t kFileSize = 1u << 20;
        const auto settle = std::chrono::seconds(7);  // the pool's idle threads leave after 5 s
        std::string body(256u << 20, '\0');
        {
            std::mt19937_64 rng(5);
            for (size_t i = 0; i + 8 <= body.size(); i += 8) {
                uint64_t v = rng();
                std::memcpy(&body[i], &v, 8);
            }
        }
        qb::PacedUpstream small(body.substr(0, kFileSize));
        // Paced, so that the background download cannot fetch the whole file before the seek stops it.
        qb::PacedUpstream large(body, 2u << 20);
        // The listener's own threads are there with no session.
        std::string warm = mustCreate(*engine, small.url("/warm"));
        qb::fetch(warm);
        engine->destroySession(warm);
        std::this_thread::sleep_for(settle);
        const size_t none = threadCount();
        std::vector<std::string> proxied;
        for (int k = 0; k < kSessions; ++k) {
            proxied.push_back(mustCreate(*engine, small.url("/s" + std::to_string(k))));
            if (qb::fetch(proxied.back()) != int64_t(kFileSize)) return 1;
        }
        // Every file cached whole (the background download fills it), then nobody reads.
        for (const auto& url : proxied)
            for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
                auto progress = engine->bufferProgress(url);
                int64_t cached = 0;
                if (progress.progressive && progress.progressive->chunks)
                    for (const auto& span : progress.progressive->chunks->segments) cached += span.endByte - span.startByte;
                if (cached >= int64_t(kFileSize)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        std::this_thread::sleep_for(settle);
        const size_t idle = threadCount();
        std::printf("sessions: threads with no session %zu, with %d cached idle sessions %zu\n", none, kSessions, idle);

        // Sessions on a larger file whose download was stopped (a seek resets the queue and ends
        // the background download): idle with most of the file not cached. Then a client asks
        // for bytes further on.
        std::vector<double> firstRequestMs;
        for (int k = 0; k < std::max(rounds, 5); ++k) {
            const auto created = Clock::now();
            const std::string url = mustCreate(*engine, large.url("/l" + std::to_string(k)));
            // Once the background download runs (its far chunks are asked for), the seek stops it.
            while (!large.firstRequestFor(int64_t(body.size()) / 4, int64_t(body.size()), created))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            engine->prepareSeek(url, {0.0, 1.0, 600.0}, std::chrono::seconds(10));
            // Idle: no request reached the upstream for a second, and the pool's idle threads left.
            while (Clock::now() - large.lastRequest() < std::chrono::seconds(1))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(settle);
            const int64_t at = int64_t(body.size()) * 3 / 4;
            const auto t0 = Clock::now();
            std::thread client([&] { qb::fetch(url, "bytes=" + std::to_string(at) + "-" + std::to_string(at + 65535)); });
            client.join();
            auto first = large.firstRequestFor(at - (1 << 20), at, t0);
            if (std::getenv("CLIENTS_BENCH_DEBUG")) large.dump(t0);
            if (first) firstRequestMs.push_back(std::chrono::duration<double, std::milli>(*first - t0).count());
            engine->destroySession(url);
        }
        std::printf("sessions: a request for bytes not cached, idle session: first chunk request after %s ms\n",
                    qb::describe(firstRequestMs, "%.2f").c_str());
        std::snprintf(line, sizeof line,
                      "sessions: threads with %d cached idle sessions - threads with none (target <= 24) = %ld (%zu, %zu)",
                      kSessions, long(idle) - long(none), idle, none);
        ratios.push_back(line);
        std::snprintf(line, sizeof line,
                      "sessions: idle session, request to its first chunk request (ms; target a few) = %s",
                      qb::describe(firstRequestMs, "%.2f").c_str());
        ratios.push_back(line);
        for (const auto& url : proxied) engine->destroySession(url);
    }

    engine->stop();
    std::printf("load average at end: %s\n", qb::loadAverage().c_str());
    for (const auto& r : ratios) std::printf("%s\n", r.c_str());
    ts::removeTree(dir);
    return 0;
}
