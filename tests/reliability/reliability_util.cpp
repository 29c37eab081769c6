/*
 * Measures the test process's own resources through /proc/self: thread and descriptor counts,
 * resident memory, sockets connected on a local port, and descriptors open under a directory.
 * waitForResources polls currentResources until the counts fall to a baseline or time runs out,
 * and resourcesLeftOver builds on it to describe whatever stays above. curlGet runs the curl
 * command-line tool into temporary files and reads back body, headers, status and range start,
 * which bytesMatchSource checks against the source.
 */
#include "tests/reliability/reliability_util.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/foundation/text.h"
#include "tests/support/test_util.h"

namespace quilm::reliability {

namespace ts = quilm::test_support;

namespace {

// Entries whose names start with a dot, such as "." and "..", are not counted; -1 means the
// directory could not be opened.
int countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

}  // namespace

ProcessResources currentResources() {
    ProcessResources r;
    r.threads = countEntries("/proc/self/task");
    // While countEntries lists /proc/self/fd, its own open directory holds one descriptor, so one
    // is taken off.
    r.fds = countEntries("/proc/self/fd") - 1;  // the directory being read
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) r.rssKiB = std::stol(line.substr(6));
    return r;
}

ProcessResources waitForResources(const ProcessResources& base, std::chrono::seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        ProcessResources now = currentResources();
        // Returns the last sample once the deadline passes, even if still above base, so callers
        // must compare it themselves.
        if ((now.threads <= base.threads && now.fds <= base.fds) || std::chrono::steady_clock::now() > deadline) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

namespace {

std::vector<std::string> fdTargets() {
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char buf[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminating nul, so its length builds the string; n > 0 skips a
        // descriptor that closed meanwhile.
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n > 0) out.emplace_back(buf, size_t(n));
    }
    ::closedir(d);
    return out;
}

}  // namespace

int connectedSocketsOnPort(int port) {
    std::set<std::string> inodes;
    for (const auto& t : fdTargets())
        if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    int n = 0;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The local address is hex "ADDR:PORT", so "0100007F:1F90" gives port 8080.
            int localPort = int(std::stoul(local.substr(colon + 1), nullptr, 16));
            // State "0A" is a listening socket, so only connections count; the inode check drops
            // sockets owned by other processes.
            if (localPort == port && state != "0A" && inodes.count(inode)) ++n;
        }
    }
    return n;
}

int openFilesUnder(const std::string& dir) {
    int n = 0;
    for (const auto& t : fdTargets())
        if (t.rfind(dir + "/", 0) == 0) ++n;
    return n;
}

std::string resourcesLeftOver(const ProcessResources& base, int proxyPort, const std::string& cacheDir,
                              std::chrono::seconds within) {
    ProcessResources slack = base;
    // Descriptors get the slack for idle upstream connections; threads are held to the exact
    // baseline.
    slack.fds += kUpstreamConnectionCacheSlack;
    ProcessResources after = waitForResources(slack, within);
    std::string left;
    if (after.threads > base.threads)
        left += " threads " + std::to_string(base.threads) + " -> " + std::to_string(after.threads);
    if (after.fds > slack.fds) left += " descriptors " + std::to_string(base.fds) + " -> " + std::to_string(after.fds);
    if (int n = connectedSocketsOnPort(proxyPort)) left += " " + std::to_string(n) + " connections on the proxy port";
    if (int n = openFilesUnder(cacheDir)) left += " " + std::to_string(n) + " cache files open";
    return left;
}

CurlResult curlGet(const std::string& url, const std::optional<std::string>& range, int maxTimeSec,
                   const std::vector<std::string>& extraArgs) {
    static std::atomic<int> counter{0};
    static const std::string dir = ts::makeTempDir("curl-out");
    // The process id and the shared counter keep the file names of concurrent calls apart.
    std::string base = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::vector<std::string> argv{"curl", "-sS",          "--max-time", std::to_string(maxTimeSec),
                                  "-o",   base + ".body", "-D",         base + ".head"};
    if (range) {
        argv.push_back("-H");
        argv.push_back("Range: " + *range);
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(url);
    // Fifteen seconds beyond curl's own --max-time let curl normally end by itself; only a kill by
    // runCommand is reported as -1.
    auto run = ts::runCommand(argv, std::chrono::seconds(maxTimeSec + 15));
    CurlResult r;
    r.exitCode = run.timedOut ? -1 : run.exitCode;
    if (ts::fileExists(base + ".body")) r.body = ts::readFile(base + ".body");
    if (ts::fileExists(base + ".head")) r.headers = ts::readFile(base + ".head");
    ::unlink((base + ".body").c_str());
    ::unlink((base + ".head").c_str());
    std::istringstream head(r.headers);
    std::string line;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // For "HTTP/1.1 206 Partial Content" the code starts at offset 9; with several replies the
        // last status line wins.
        if (line.rfind("HTTP/", 0) == 0 && line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
        // The prefix is 21 characters, so "bytes 100-199/1000" yields 100, stoll stopping at the
        // dash.
        if (foundation::startsWithNoCase(line, "content-range: bytes ")) r.rangeStart = std::stoll(line.substr(21));
    }
    return r;
}

bool bytesMatchSource(const CurlResult& r, const std::string& source) {
    // Status 0 means no status line was read.
    if (r.status >= 400 || r.status == 0) return true;  // an error body is no media
    int64_t start = r.rangeStart.value_or(0);
    if (start < 0 || start > int64_t(source.size())) return false;
    // The start was checked against the size above, so this subtraction cannot wrap.
    if (r.body.size() > source.size() - size_t(start)) return false;
    return source.compare(size_t(start), r.body.size(), r.body) == 0;
}

}  // namespace quilm::reliability
