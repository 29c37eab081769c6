// Progressive proxy benchmarks, each measured side by side with what a user would use instead, in
// one run, reported as ratios on the last lines:
// - cached serving: whole-file reads through the proxy from a fully cached file, against nginx
//   serving the same file from disk;
// - random: random 64 KiB range reads from a fully cached 256 MiB file at 1, 8 and 64 clients at
//   once, each request on a connection of its own (the proxy closes every reply's connection),
//   against nginx serving the same file to the same clients with one worker per CPU (as it is
//   deployed) and, beside it, with a single worker: proxy throughput ÷ nginx's;
// - cold: a 256 MiB file downloaded whole through a new session with 4, 8 and 12 workers, the
//   client reading it front to back, against aria2c with as many connections, both from nginx
//   behind the even per-connection pacer (bench/pacer.py, 2 MiB/s per connection from the first
//   byte): aria2c's time ÷ the proxy's, and the connections that carried bytes per 100 ms;
// - parallel download: a 64 MiB file from an upstream throttled per connection, through the
//   proxy with 1, 4, 8 and 12 workers, against curl fetching it directly over one connection;
// - cold start: from creating the session to the first 2 MiB through the proxy, against curl's
//   time to the same bytes from the same throttled upstream;
// - memory: resident size while a client streams a 1 GiB file through the proxy;
// - idle: wake-ups a second and CPU of this process with 1 and 20 cached sessions that nobody
//   reads, against nginx (one worker per CPU) idle with the same files; then the threads of the
//   process before, during and up to 30 s after 64 clients reading at once.
// The proxy runs in this process on a free port; its log goes to a file beside the data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.h"
#include "bench/support/http_fetch.h"
#include "bench/support/paced_upstream.h"
#include "platform/dispatch/dispatch.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
namespace qb = quilm::bench;
using Clock = std::chrono::steady_clock;
using quilm::bench::fetch;
using quilm::bench::writeRandomFile;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

std::string mustCreate(sp::VideoStreamProxyEngine& engine, const std::string& url, int workers) {
    auto r = engine.createSession(url, {}, {.concurrentWorkers = workers});
    if (!r.ok()) {
        std::fprintf(stderr, "createSession failed: %s\n", r.error().message.c_str());
        std::exit(1);
    }
    return *r;
}

}  // namespace

int main(int argc, char** argv) {
    // Optional argument: the parts to run, any of "cached", "random", "cold", "parallel", "memory",
    // "idle" (default all); PROGRESSIVE_BENCH_RUNS sets the rounds of "random", "cold" and "idle"
    // (default 3).
    const std::optional<qb::BenchRun> run = qb::startBench(
        argc, argv, "progressive-bench", "cached,random,cold,parallel,memory,idle", "PROGRESSIVE_BENCH_RUNS", 3);
    if (!run) return 1;
    const int rounds = run->rounds;
    auto runs = [&](const char* part) { return run->runs(part); };
    const std::string& dir = run->dir;
    const std::string& data = run->data;

    sp::EngineConfiguration config;
    config.port = ts::freeTcpPort();
    auto engine = std::make_shared<sp::VideoStreamProxyEngine>(config);

    std::vector<std::string> ratios;
    char line[256];

    // ---- cached serving ------------------------------------------------------------------
    if (runs("cached")) {
        const size_t size = 256u << 20;
        writeRandomFile(data + "/cached.bin", size);
        ts::NginxFixture nginx(data);
        const std::string direct = nginx.url("/cached.bin");
        const std::string proxied = mustCreate(*engine, direct, 8);
        if (fetch(proxied) != int64_t(size)) return 1;  // fills the cache
        double proxyFull = 0, nginxFull = 0;
        for (int round = 0; round < 3; ++round) {
            auto t = Clock::now();
            fetch(direct);
            nginxFull += since(t);
            t = Clock::now();
            fetch(proxied);
            proxyFull += since(t);
        }
        std::printf("cached full read 256 MiB x3: proxy %.2fs nginx %.2fs\n", proxyFull, nginxFull);
        std::snprintf(line, sizeof line, "ratio cached_full_read throughput proxy/nginx = %.2f", nginxFull / proxyFull);
        ratios.push_back(line);
        engine->destroySession(proxied);
        std::filesystem::remove(data + "/cached.bin");
    }

    // ---- random 64 KiB reads from the cache, 1, 8 and 64 clients at once ----------------------
    if (runs("random")) {
        const size_t size = 256u << 20;
        writeRandomFile(data + "/random.bin", size);
        const std::string source = ts::readFile(data + "/random.bin");
        ts::NginxFixture nginx(data);  // one worker process
        ts::NginxOptions deployed;
        deployed.root = data;
        deployed.workerProcesses = "auto";
        ts::NginxFixture nginxAuto(deployed);
        const std::string direct = nginx.url("/random.bin");
        const std::string directAuto = nginxAuto.url("/random.bin");
        const std::string proxied = mustCreate(*engine, direct, 8);
        auto filling = Clock::now();
        for (int64_t pos = 0; pos < int64_t(size);) {  // fills the cache
            int64_t got = fetch(proxied, "bytes=" + std::to_string(pos) + "-");
            if (got <= 0) return 1;
            pos += got;
        }
        std::printf("random: cache of 256 MiB filled in %.2f s\n", since(filling));
        std::fflush(stdout);
        // The answer of the server front alone (a 404 with no session work), for comparison.
        const std::string missing = "http://127.0.0.1:" + std::to_string(config.port) + "/v/none/media";
        for (int clients : {1, 8, 64}) {
            // Enough requests that one side takes about half a second or more: shorter rounds swing with
            // the scheduler more than the two servers differ.
            const int n = clients == 1 ? 6000 : clients == 8 ? 8000 : 12800;
            std::mt19937_64 rng(7 + clients);
            std::vector<uint64_t> offsets;
            for (int i = 0; i < n; ++i) offsets.push_back(rng() % (size - 65536));
            // n requests over `clients` threads; false when a reply was short or differed.
            // CPU time of the server side of the last timed run, in seconds: this process's without
            // its client threads, or nginx's processes'.
            double serverCpu = 0;
            double serverRuns = 0;  // times the server's threads were put on a CPU
            std::vector<long> nginxPids;
            const long mainTid = long(::syscall(SYS_gettid));
            auto serverActivity = [&] {
                if (nginxPids.empty()) return qb::processActivity(::getpid(), mainTid);
                qb::ProcessActivity all;
                for (long pid : nginxPids)
                    for (auto& [tid, a] : qb::processActivity(pid)) all[tid] = a;
                return all;
            };
            auto nginxCpuNow = [&] {
                uint64_t ns = 0;
                for (long pid : nginxPids)
                    for (const auto& [tid, a] : qb::processActivity(pid)) ns += a.cpuNs;
                return double(ns) / 1e9;
            };
            auto timed = [&](const std::string& url, bool ranged, double& seconds) {
                std::atomic<int> next{0};
                std::atomic<bool> bad{false};
                std::atomic<int64_t> clientCpuNs{0};
                nginxPids.clear();
                for (const auto* fixture : {&nginx, &nginxAuto})
                    if (url.find(fixture->baseUrl()) == 0) {
                        nginxPids = qb::childProcesses(fixture->masterPid());
                        nginxPids.push_back(fixture->masterPid());
                    }
                const double processCpu0 = qb::processCpuSeconds(), nginxCpu0 = nginxCpuNow();
                // Read again once the client threads have ended: what is left is the server's.
                const qb::ProcessActivity activity0 = serverActivity();
                auto t0 = Clock::now();
                std::vector<std::thread> threads;
                for (int c = 0; c < clients; ++c)
                    threads.emplace_back([&] {
                        struct CountCpu {
                            std::atomic<int64_t>& sum;
                            ~CountCpu() { sum += qb::threadCpuNs(); }
                        } count{clientCpuNs};
                        for (int i; (i = next++) < n;) {
                            if (!ranged) {
                                fetch(url);
                                continue;
                            }
                            bool mismatch = false;
                            uint64_t off = offsets[size_t(i)];
                            int64_t got = fetch(url, "bytes=" + std::to_string(off) + "-" + std::to_string(off + 65535),
                                                &source, off, &mismatch);
                            if (got != 65536 || mismatch) bad = true;
                        }
                    });
                for (auto& th : threads) th.join();
                seconds = since(t0);
                serverCpu = nginxPids.empty() ? qb::processCpuSeconds() - processCpu0 - double(clientCpuNs) / 1e9
                                              : nginxCpuNow() - nginxCpu0;
                serverRuns = double(qb::activitySince(activity0, serverActivity()).runs);
                return !bad;
            };
            std::vector<double> ratio, ratioAuto, nginxRate, nginxAutoRate, proxyRate;
            std::vector<double> nginxUs, nginxAutoUs, proxyUs;        // server CPU per request
            std::vector<double> nginxRuns, nginxAutoRuns, proxyRuns;  // and its threads' runs
            for (int round = 0; round < rounds; ++round) {
                double tn = 0, ta = 0, tp = 0;
                bool ok = true;
                // The three in turn, each round starting with another.
                for (int turn = 0; turn < 3; ++turn) {
                    switch ((round + turn) % 3) {
                        case 0:
                            ok &= timed(directAuto, true, ta);
                            nginxAutoUs.push_back(serverCpu / n * 1e6);
                            nginxAutoRuns.push_back(serverRuns / n);
                            break;
                        case 1:
                            ok &= timed(proxied, true, tp);
                            proxyUs.push_back(serverCpu / n * 1e6);
                            proxyRuns.push_back(serverRuns / n);
                            break;
                        default:
                            ok &= timed(direct, true, tn);
                            nginxUs.push_back(serverCpu / n * 1e6);
                            nginxRuns.push_back(serverRuns / n);
                            break;
                    }
                }
                if (!ok) std::printf("random c=%d: a reply was short or differed from the file\n", clients);
                ratio.push_back(tn / tp);
                ratioAuto.push_back(ta / tp);
                nginxRate.push_back(n / tn);
                nginxAutoRate.push_back(n / ta);
                proxyRate.push_back(n / tp);
            }
            double front = 0;
            timed(missing, false, front);
            std::printf(
                "random 64 KiB, %d clients, %d requests: nginx (a worker per CPU) %s req/s, nginx (one worker) %s "
                "req/s, proxy %s req/s; the front alone answers %.0f 404s/s\n",
                clients, n, qb::describe(nginxAutoRate, "%.0f").c_str(), qb::describe(nginxRate, "%.0f").c_str(),
                qb::describe(proxyRate, "%.0f").c_str(), n / front);
            std::printf(
                "random 64 KiB, %d clients: CPU per request: nginx (a worker per CPU) %s us, nginx (one worker) %s "
                "us, proxy %s us\n",
                clients, qb::describe(nginxAutoUs, "%.0f").c_str(), qb::describe(nginxUs, "%.0f").c_str(),
                qb::describe(proxyUs, "%.0f").c_str());
            std::printf(
                "random 64 KiB, %d clients: times a server thread was put on a CPU, per request: nginx (a worker "
                "per CPU) %s, nginx (one worker) %s, proxy %s\n",
                clients, qb::describe(nginxAutoRuns).c_str(), qb::describe(nginxRuns).c_str(),
                qb::describe(proxyRuns).c_str());
            std::fflush(stdout);
            std::snprintf(line, sizeof line,
                          "ratio cached_random_64k c=%d throughput proxy/nginx (a worker per CPU; >1: proxy faster; "
                          "target >= 0.95) = %s",
                          clients, qb::describe(ratioAuto).c_str());
            ratios.push_back(line);
            std::snprintf(line, sizeof line,
                          "ratio cached_random_64k c=%d throughput proxy/nginx (one worker; >1: proxy faster) = %s", clients,
                          qb::describe(ratio).c_str());
            ratios.push_back(line);
        }
        engine->destroySession(proxied);
        std::filesystem::remove(data + "/random.bin");
    }

    // ---- cold download of 256 MiB against aria2c ----------------------------------------------
    if (runs("cold")) {
        const size_t size = 256u << 20;
        const double rate = 2 << 20;
        writeRandomFile(data + "/cold.bin", size);
        const std::string source = ts::readFile(data + "/cold.bin");
        ts::NginxFixture nginx(data);
        for (int n : {4, 8, 12}) {
            std::vector<double> ratio, aria, proxy, ariaBusy, proxyBusy;
            for (int round = 0; round < rounds; ++round) {
                double ta = 0, tp = 0;
                for (int turn = 0; turn < 2; ++turn) {
                    if ((round + turn) % 2 == 0) {
                        qb::Pacer pacer(nginx.port(), rate, dir + "/pacer-aria2c.log");
                        std::filesystem::remove(dir + "/aria2c.bin");
                        auto t = Clock::now();
                        auto r = ts::runCommand({"aria2c", "-q", "-x", std::to_string(n), "-s", std::to_string(n), "-k",
                                                 "1M", "--file-allocation=none", "--allow-overwrite=true",
                                                 "--auto-file-renaming=false", "-d", dir, "-o", "aria2c.bin",
                                                 pacer.url("/cold.bin")});
                        ta = since(t);
                        if (r.exitCode != 0 || std::filesystem::file_size(dir + "/aria2c.bin") != size) {
                            std::printf("aria2c failed: %s\n", r.err.c_str());
                            return 1;
                        }
                        std::filesystem::remove(dir + "/aria2c.bin");
                    } else {
                        qb::Pacer pacer(nginx.port(), rate, dir + "/pacer-proxy.log");
                        auto t = Clock::now();
                        std::string proxied = mustCreate(
                            *engine, pacer.url("/cold.bin?n=" + std::to_string(n) + "&r=" + std::to_string(round)), n);
                        bool mismatch = false;
                        for (int64_t pos = 0; pos < int64_t(size);) {
                            int64_t got = fetch(proxied, "bytes=" + std::to_string(pos) + "-", &source, size_t(pos),
                                                &mismatch);
                            if (got <= 0) return 1;
                            pos += got;
                        }
                        tp = since(t);
                        engine->destroySession(proxied);
                        if (mismatch) std::printf("cold n=%d: the bytes through the proxy differ from the file\n", n);
                    }
                }
                ratio.push_back(ta / tp);
                aria.push_back(ta);
                proxy.push_back(tp);
                auto ua = qb::connectionUse(dir + "/pacer-aria2c.log"), up = qb::connectionUse(dir + "/pacer-proxy.log");
                ariaBusy.push_back(ua.meanBusy);
                proxyBusy.push_back(up.meanBusy);
                std::printf(
                    "cold 256 MiB, %d connections, round %d: aria2c %.2f s (%.2f busy, %d connections, idle gaps "
                    "%d / %.2f s), proxy %.2f s (%.2f busy, %d connections, idle gaps %d / %.2f s)\n",
                    n, round, ta, ua.meanBusy, ua.connections, ua.idleGaps, ua.idleGapSec, tp, up.meanBusy, up.connections,
                    up.idleGaps, up.idleGapSec);
                std::fflush(stdout);
            }
            std::printf(
                "cold 256 MiB, %d connections at 2 MiB/s each (floor %.1f s): aria2c %s s, proxy %s s; connections "
                "carrying bytes per 100 ms: aria2c %s, proxy %s\n",
                n, double(size) / (rate * n), qb::describe(aria).c_str(), qb::describe(proxy).c_str(),
                qb::describe(ariaBusy).c_str(), qb::describe(proxyBusy).c_str());
            std::snprintf(line, sizeof line,
                          "ratio cold_download_256m n=%d time aria2c/proxy (>1: proxy faster; target >= 0.97) = %s", n,
                          qb::describe(ratio).c_str());
            ratios.push_back(line);
        }
        std::filesystem::remove(data + "/cold.bin");
    }

    // ---- parallel download and cold start ----------------------------------------------------
    // Paced per connection by qb::PacedUpstream, evenly from its first byte: nginx's limit_rate lets
    // each request run unthrottled for its first second, which covers a whole chunk request.
    if (runs("parallel")) {
        const size_t size = 64u << 20;
        const size_t rate = 2u << 20;
        std::string body(size, '\0');
        {
            std::mt19937_64 rng(9);
            for (size_t i = 0; i + 8 <= size; i += 8) {
                uint64_t v = rng();
                std::memcpy(&body[i], &v, 8);
            }
        }
        qb::PacedUpstream upstream(std::move(body), rate);
        const std::string direct = upstream.url("/throttled.bin");
        auto t = Clock::now();
        auto curl = ts::runCommand({"curl", "-s", "--http1.1", "-o", "/dev/null", direct});
        double curlTime = since(t);
        if (curl.exitCode != 0) return 1;
        std::printf("parallel download 64 MiB at 2 MiB/s per connection: curl direct %.2fs\n", curlTime);
        double oneWorker = 0;
        for (int workers : {1, 4, 8, 12}) {
            t = Clock::now();
            std::string proxied = mustCreate(*engine, direct + "?workers=" + std::to_string(workers), workers);
            if (fetch(proxied) != int64_t(size)) return 1;
            double proxyTime = since(t);
            engine->destroySession(proxied);
            if (workers == 1) oneWorker = proxyTime;
            double speedup = curlTime / proxyTime;
            std::printf("  %2d workers: %.2fs, speed-up %.2f\n", workers, proxyTime, speedup);
            std::snprintf(
                line, sizeof line,
                "ratio parallel_download workers=%d speed-up/workers = %.2f (speed-up %.2f vs curl, %.2f vs 1 worker)",
                workers, speedup / workers, speedup, oneWorker / proxyTime);
            ratios.push_back(line);
        }

        double proxyCold = 0, curlCold = 0;
        for (int round = 0; round < 3; ++round) {
            t = Clock::now();
            auto c = ts::runCommand({"curl", "-s", "--http1.1", "-r", "0-2097151", "-o", "/dev/null", direct});
            curlCold += since(t);
            if (c.exitCode != 0) return 1;
            t = Clock::now();
            std::string proxied = mustCreate(*engine, direct + "?cold=" + std::to_string(round), 4);
            if (fetch(proxied, "bytes=0-2097151") != 2097152) return 1;
            proxyCold += since(t);
            engine->destroySession(proxied);
        }
        std::printf("cold start to 2 MiB x3 (4 workers): proxy %.2fs curl direct %.2fs\n", proxyCold, curlCold);
        std::snprintf(line, sizeof line, "ratio cold_start time proxy/curl = %.2f", proxyCold / curlCold);
        ratios.push_back(line);
    }

    // ---- memory while streaming 1 GiB --------------------------------------------------------
    if (runs("memory")) {
        const size_t size = 1u << 30;
        writeRandomFile(data + "/large.bin", size);
        ts::NginxFixture nginx(data);
        const long before = rssKiB();
        std::atomic<long> peak{before};
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                long r = rssKiB();
                if (r > peak) peak = r;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        auto t = Clock::now();
        std::string proxied = mustCreate(*engine, nginx.url("/large.bin"), 8);
        int64_t got = fetch(proxied);
        double took = since(t);
        done = true;
        sampler.join();
        engine->destroySession(proxied);
        if (got != int64_t(size)) return 1;
        std::printf("streaming 1 GiB: %.2fs, RSS before %ld KiB, peak %ld KiB\n", took, before, peak.load());
        std::snprintf(line, sizeof line, "ratio rss_growth/file_size streaming 1 GiB = %.4f (%.1f MiB)",
                      double(peak - before) * 1024 / double(size), double(peak - before) / 1024);
        ratios.push_back(line);
        std::filesystem::remove(data + "/large.bin");
    }

    // ---- idle cached sessions, and the threads a burst of clients leaves ---------------------
    if (runs("idle")) {
        constexpr int kSessions = 20;
        constexpr size_t kFileSize = 8u << 20;
        const double windowSec = 5;
        for (int k = 0; k < kSessions; ++k) writeRandomFile(data + "/idle-" + std::to_string(k) + ".bin", kFileSize);
        ts::NginxOptions nginxOptions;
        nginxOptions.root = data;
        nginxOptions.workerProcesses = "auto";
        ts::NginxFixture nginx(nginxOptions);
        const long self = ::getpid();
        const long mainTid = long(::syscall(SYS_gettid));  // this thread only sleeps while measuring
        std::vector<long> nginxPids = qb::childProcesses(nginx.masterPid());
        nginxPids.push_back(nginx.masterPid());
        auto nginxActivity = [&] {
            qb::ProcessActivity all;
            for (long pid : nginxPids)
                for (auto& [tid, a] : qb::processActivity(pid)) all[tid] = a;
            return all;
        };
        // Wake-ups a second and the share of a core over one window, for this process (without the
        // measuring thread) and for nginx (master and workers), one after the other.
        struct Idle {
            double wakeups = 0, cpuPercent = 0;
        };
        auto measure = [&](bool proxy) {
            auto before = proxy ? qb::processActivity(self, mainTid) : nginxActivity();
            std::this_thread::sleep_for(std::chrono::duration<double>(windowSec));
            auto after = proxy ? qb::processActivity(self, mainTid) : nginxActivity();
            qb::ThreadActivity d = qb::activitySince(before, after);
            return Idle{double(d.runs) / windowSec, double(d.cpuNs) / 1e9 / windowSec * 100};
        };
        auto threadCount = [&] { return qb::threadIds(self).size(); };

        std::vector<std::string> proxied;
        auto addCachedSession = [&](int k) {
            const std::string name = "/idle-" + std::to_string(k) + ".bin";
            if (fetch(nginx.url(name)) != int64_t(kFileSize)) std::exit(1);  // nginx has served it too
            proxied.push_back(mustCreate(*engine, nginx.url(name), 4));
            // The background download fills the cache; then the file is read once through the proxy.
            for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
                auto progress = engine->bufferProgress(proxied.back());
                int64_t cached = 0;
                if (progress.progressive && progress.progressive->chunks)
                    for (const auto& span : progress.progressive->chunks->segments) cached += span.endByte - span.startByte;
                if (cached >= int64_t(kFileSize)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (fetch(proxied.back()) != int64_t(kFileSize)) std::exit(1);
        };
        // Threads of a burst leave after a few seconds idle, the closing thread after a second:
        // measured once all of that is over.
        const auto settle = std::chrono::seconds(7);
        for (int count : {1, kSessions}) {
            while (int(proxied.size()) < count) addCachedSession(int(proxied.size()));
            std::this_thread::sleep_for(settle);
            std::vector<double> proxyWakeups, proxyCpu, nginxWakeups, nginxCpu;
            for (int round = 0; round < rounds; ++round) {
                for (int turn = 0; turn < 2; ++turn) {
                    if ((round + turn) % 2 == 0) {
                        Idle p = measure(true);
                        proxyWakeups.push_back(p.wakeups);
                        proxyCpu.push_back(p.cpuPercent);
                    } else {
                        Idle n = measure(false);
                        nginxWakeups.push_back(n.wakeups);
                        nginxCpu.push_back(n.cpuPercent);
                    }
                }
            }
            std::vector<double> perSession;
            for (double w : proxyWakeups) perSession.push_back(w / count);
            std::printf(
                "idle, %d cached sessions, %zu threads, %.0f s windows: proxy %s wake-ups/s, %s %% of a core; nginx (%zu "
                "processes) %s wake-ups/s, %s %% of a core\n",
                count, threadCount(), windowSec, qb::describe(proxyWakeups, "%.1f").c_str(),
                qb::describe(proxyCpu, "%.3f").c_str(), nginxPids.size(), qb::describe(nginxWakeups, "%.1f").c_str(),
                qb::describe(nginxCpu, "%.3f").c_str());
            std::fflush(stdout);
            std::snprintf(line, sizeof line,
                          "idle wake-ups per second per cached session, %d sessions (nginx: %.1f/s in all; target <= 1) "
                          "= %s",
                          count, qb::spread(nginxWakeups).median, qb::describe(perSession).c_str());
            ratios.push_back(line);
        }

        // The application polls every session's progress every 100 ms, before, during and after the
        // burst, its calls coming in on the queue the burst's requests are served on. The idle
        // count is taken once the polling's own threads are there (its thread, the pool thread its
        // calls keep), so that what stays after the burst is what the burst left.
        std::atomic<bool> polling{true};
        std::thread poller([&] {
            while (polling) {
                for (const auto& url : proxied) {
                    quilm::dispatch::Semaphore done;
                    quilm::dispatch::globalQueue(quilm::dispatch::Qos::UserInitiated)->async([&] {
                        engine->bufferProgress(url);
                        done.signal();
                    });
                    done.wait();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(6));  // pool threads the polling does not keep leave

        // 64 clients at once, random 64 KiB ranges over the sessions' files, a connection each.
        const size_t idleThreads = threadCount();
        std::atomic<size_t> peakThreads{idleThreads};
        std::atomic<bool> bursting{true};
        std::thread sampler([&] {
            while (bursting) {
                peakThreads = std::max(peakThreads.load(), threadCount());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        {
            std::atomic<int> next{0};
            std::vector<std::thread> clients;
            for (int c = 0; c < 64; ++c)
                clients.emplace_back([&, c] {
                    std::mt19937_64 rng(uint64_t(c) + 1);
                    for (int i; (i = next++) < 64 * 60;) {
                        uint64_t off = rng() % (kFileSize - 65536);
                        fetch(proxied[size_t(i) % proxied.size()],
                              "bytes=" + std::to_string(off) + "-" + std::to_string(off + 65535));
                    }
                });
            for (auto& th : clients) th.join();
        }
        bursting = false;
        sampler.join();
        const auto burstEnd = Clock::now();
        std::string after;
        size_t at30 = 0;
        for (int s : {1, 5, 10, 20, 30}) {
            std::this_thread::sleep_until(burstEnd + std::chrono::seconds(s));
            at30 = threadCount();
            after += " " + std::to_string(s) + " s: " + std::to_string(at30) + ";";
        }
        polling = false;
        poller.join();
        std::printf("threads: idle (progress polled) %zu, during 64 clients at most %zu, after them%s\n", idleThreads,
                    peakThreads.load(), after.c_str());
        std::snprintf(line, sizeof line,
                      "threads 30 s after 64 clients - idle threads (target 0) = %ld (idle %zu, at most %zu during)",
                      long(at30) - long(idleThreads), idleThreads, peakThreads.load());
        ratios.push_back(line);
        for (const auto& url : proxied) engine->destroySession(url);
        for (int k = 0; k < kSessions; ++k) std::filesystem::remove(data + "/idle-" + std::to_string(k) + ".bin");
    }

    engine->stop();
    std::printf("load average at end: %s\n", qb::loadAverage().c_str());
    for (const auto& r : ratios) std::printf("%s\n", r.c_str());
    ts::removeTree(dir);
    return 0;
}
