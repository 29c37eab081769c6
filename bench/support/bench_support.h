// What the benchmarks share: the even per-connection pacer in front of an upstream (bench/pacer.py,
// run as a child process), a summary of the pacer's byte log (how many connections carried bytes
// at once), and min/median/max of repeated rounds.
//
// Why a pacer of our own: nginx's limit_rate lets the first second of every request through at full
// speed, so 512 KiB and 2 MiB chunk requests would never be throttled by it. The pacer limits every
// connection from its first byte, whatever the requests on it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_util.h"

namespace quilm::bench {

// Relays 127.0.0.1:port() to 127.0.0.1:upstreamPort, the upstream-to-client direction of every
// connection limited to bytesPerSec from its first byte. With a log path, the pacer writes one line
// "connection time bytes" per piece it sends.
class Pacer {
public:
    Pacer(int upstreamPort, double bytesPerSec, std::string logPath = "") : logPath_(std::move(logPath)) {
        port_ = test_support::freeTcpPort();
        test_support::ChildOptions options;
        options.env = {{"PACER_LOG", logPath_}};  // none without a log path
        pacer_ = test_support::ChildProcess(
            {"python3", QUILM_BENCH_PACER, std::to_string(port_), std::to_string(upstreamPort), std::to_string(bytesPerSec)},
            options);
        if (!pacer_.started()) throw std::runtime_error("cannot start the pacer");
        if (!test_support::waitForPort(port_, std::chrono::seconds(10)))
            throw std::runtime_error("the pacer did not listen");
    }
    ~Pacer() { pacer_.stop(SIGTERM); }
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& logPath() const { return logPath_; }

private:
    std::string logPath_;
    int port_ = 0;
    test_support::ChildProcess pacer_;
};

// From a pacer byte log: the mean number of connections that sent something in each 100 ms bin,
// from the first logged byte to the last, and the number of connections seen.
// Also: the time connections stood idle between two pieces for longer than 20 ms (summed over
// connections; a connection's idle time after its last piece is not counted).
struct ConnectionUse {
    double meanBusy = 0;
    int connections = 0;
    double idleGapSec = 0;
    int idleGaps = 0;
};
inline ConnectionUse connectionUse(const std::string& logPath, double binSec = 0.1) {
    std::ifstream in(logPath);
    std::map<long, std::vector<int>> bins;  // bin -> connection ids
    std::map<int, bool> seen;
    std::map<int, double> lastAt;
    ConnectionUse u;
    int cid;
    double t;
    long bytes;
    double first = -1, last = 0;
    while (in >> cid >> t >> bytes) {
        if (first < 0) first = t;
        last = t;
        bins[long(t / binSec)].push_back(cid);
        seen[cid] = true;
        auto it = lastAt.find(cid);
        if (it != lastAt.end() && t - it->second > 0.02) {
            u.idleGapSec += t - it->second;
            ++u.idleGaps;
        }
        lastAt[cid] = t;
    }
    u.connections = int(seen.size());
    if (first < 0) return u;
    long firstBin = long(first / binSec), lastBin = long(last / binSec);
    double busy = 0;
    for (auto& [bin, ids] : bins) {
        std::sort(ids.begin(), ids.end());
        busy += double(std::unique(ids.begin(), ids.end()) - ids.begin());
    }
    u.meanBusy = busy / double(lastBin - firstBin + 1);
    return u;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}
// "median (min–max of n)"
inline std::string describe(const std::vector<double>& v, const char* format = "%.2f") {
    Spread s = spread(v);
    char a[32], b[32], c[32], out[128];
    std::snprintf(a, sizeof a, format, s.median);
    std::snprintf(b, sizeof b, format, s.min);
    std::snprintf(c, sizeof c, format, s.max);
    std::snprintf(out, sizeof out, "%s (min %s, max %s, %zu rounds)", a, b, c, v.size());
    return out;
}

// While alive, everything written to stderr (the proxy's log lines) goes to a file, each line
// prefixed with the milliseconds since the log was opened on the steady clock, so a benchmark's
// log shows where the time between two lines went. Stamps are taken when the line is read from
// the pipe, a few microseconds after it was written.
class TimestampedLog {
public:
    explicit TimestampedLog(const std::string& path) : start_(std::chrono::steady_clock::now()) {
        out_ = std::fopen(path.c_str(), "w");
        int fds[2];
        if (!out_ || ::pipe(fds) != 0) return;
        saved_ = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        readFd_ = fds[0];
        reader_ = std::thread([this] {
            std::string pending;
            char buf[65536];
            for (ssize_t n; (n = ::read(readFd_, buf, sizeof buf)) > 0;) {
                double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
                pending.append(buf, size_t(n));
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                    std::fprintf(out_, "%10.3f %.*s\n", ms, int(nl), pending.data());
            }
            if (!pending.empty()) std::fprintf(out_, "%s\n", pending.c_str());
        });
    }
    ~TimestampedLog() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);  // closes the pipe's last write end: the reader sees its end
            ::close(saved_);
        }
        if (reader_.joinable()) reader_.join();
        if (readFd_ >= 0) ::close(readFd_);
        if (out_) std::fclose(out_);
    }
    TimestampedLog(const TimestampedLog&) = delete;
    TimestampedLog& operator=(const TimestampedLog&) = delete;
    // Milliseconds on the log's clock, for marks a benchmark writes itself.
    double now() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
    FILE* out_ = nullptr;
    int saved_ = -1;
    int readFd_ = -1;
    std::thread reader_;
};

// What the threads of a process have done so far, per thread, from /proc/PID/task/*/schedstat:
// the times each was put on a CPU (for a thread that sleeps between events: its wake-ups) and its
// CPU time. Threads that end between two readings drop out of both; for an idle process there
// are none.
struct ThreadActivity {
    uint64_t runs = 0;
    uint64_t cpuNs = 0;
};
using ProcessActivity = std::map<long, ThreadActivity>;  // by thread id

inline std::vector<long> threadIds(long pid) {
    std::vector<long> ids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ids.push_back(std::atol(e->d_name));
        ::closedir(d);
    }
    return ids;
}

inline ProcessActivity processActivity(long pid, long excludeTid = -1) {
    ProcessActivity out;
    for (long tid : threadIds(pid)) {
        if (tid == excludeTid) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
        ThreadActivity a;
        uint64_t waitNs = 0;
        if (in >> a.cpuNs >> waitNs >> a.runs) out[tid] = a;
    }
    return out;
}

// The change from one reading to a later one, summed over the threads present in the later one
// (a thread that started in between counts whole).
inline ThreadActivity activitySince(const ProcessActivity& before, const ProcessActivity& after) {
    ThreadActivity d;
    for (const auto& [tid, a] : after) {
        auto it = before.find(tid);
        const ThreadActivity b = it == before.end() ? ThreadActivity{} : it->second;
        d.runs += a.runs - std::min(a.runs, b.runs);
        d.cpuNs += a.cpuNs - std::min(a.cpuNs, b.cpuNs);
    }
    return d;
}

// CPU time of this whole process so far (threads that ended included), and of the calling thread.
inline double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
inline int64_t threadCpuNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The children of a process (nginx's workers under its master), from every process's stat line.
inline std::vector<long> childProcesses(long parent) {
    std::vector<long> out;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            std::getline(in, line);
            size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            long ppid = 0;
            if (rest >> state >> ppid && ppid == parent) out.push_back(std::atol(e->d_name));
        }
        ::closedir(d);
    }
    return out;
}

// The load of the machine when a benchmark starts and ends (it is shared with other work).
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// What a benchmark of the proxy runs and where: the parts its command line names (all by default),
// its rounds from an environment variable, and a fresh folder holding its data, the proxy's caches
// and the proxy's log, where standard error goes from then on. The folder and the load are printed.
struct BenchRun {
    std::string only;
    int rounds = 0;
    std::string dir;
    std::string data;
    bool runs(const char* part) const { return only.find(part) != std::string::npos; }
};

inline std::optional<BenchRun> startBench(int argc, char** argv, const char* name, const char* allParts,
                                          const char* roundsVariable, int defaultRounds) {
    BenchRun run;
    run.only = argc > 1 ? argv[1] : allParts;
    const char* rounds = std::getenv(roundsVariable);
    run.rounds = rounds ? std::atoi(rounds) : defaultRounds;
    run.dir = test_support::makeTempDir(name);
    run.data = run.dir + "/data";
    std::filesystem::create_directories(run.data);
    ::setenv("QUILM_CACHES_DIR", (run.dir + "/cache").c_str(), 1);
    if (!std::freopen((run.dir + "/proxy.log").c_str(), "w", stderr)) return std::nullopt;
    std::printf("data and proxy log in %s; load average at start: %s\n", run.dir.c_str(), loadAverage().c_str());
    std::fflush(stdout);
    return run;
}

}  // namespace quilm::bench
