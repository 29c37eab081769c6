#include "tests/casting/peer_namespace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/test_util.h"

extern char** environ;

namespace quilm::casting_test {

namespace {

// Runs a setup command with a 20 s limit and turns any non-zero exit into an exception naming the
// command and its stderr, so each setup step either succeeds or aborts the constructor.
void run(const std::vector<std::string>& argv) {
    auto r = test_support::runCommand(argv, std::chrono::seconds(20));
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("command failed (" + std::to_string(r.exitCode) + "): " + cmd + r.err);
    }
}

// Returns the whole file as bytes; a file that cannot be opened reads as empty text.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

PeerNamespace::PeerNamespace(std::string hostInterface, bool defaultRoute) : hostInterface_(std::move(hostInterface)) {
    static std::atomic<int> counter{0};
    // The pid plus a per-process counter keeps names apart across parallel test processes and
    // across several objects in one process: pid 4242 gives quilm-cast-4242-0, then
    // quilm-cast-4242-1.
    name_ = "quilm-cast-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const std::string in = name_;
    // The namespace is made before the try, so a failure here leaves nothing to undo.
    run({"ip", "netns", "add", name_});
    try {
        // Creates the pair and moves its peer end straight into the new namespace, so only the
        // host end stays in the test's namespace.
        run({"ip", "link", "add", hostInterface_, "type", "veth", "peer", "name", kPeerInterface, "netns", name_});
        run({"ip", "addr", "add", hostAddress() + "/24", "dev", hostInterface_});
        run({"ip", "link", "set", hostInterface_, "up"});
        run({"ip", "route", "add", "239.0.0.0/8", "dev", hostInterface_});
        // Comes after the host end gets its /24 address, whose subnet holds the gateway
        // peerAddress().
        if (defaultRoute) run({"ip", "route", "add", "default", "via", peerAddress(), "dev", hostInterface_});
        // A new namespace's loopback starts down; bringing it up lets processes inside reach
        // themselves on 127.0.0.1.
        run({"ip", "netns", "exec", in, "ip", "link", "set", "lo", "up"});
        run({"ip", "netns", "exec", in, "ip", "addr", "add", peerAddress() + "/24", "dev", kPeerInterface});
        run({"ip", "netns", "exec", in, "ip", "link", "set", kPeerInterface, "up"});
        run({"ip", "netns", "exec", in, "ip", "route", "add", "239.0.0.0/8", "dev", kPeerInterface});
    } catch (...) {
        // Undoes whatever was made before the failure and then rethrows the original exception.
        // The exit status of these commands is ignored, since the link may not exist yet.
        test_support::runCommand({"ip", "link", "del", hostInterface_}, std::chrono::seconds(10));
        test_support::runCommand({"ip", "netns", "del", name_}, std::chrono::seconds(10));
        throw;
    }
}

PeerNamespace::~PeerNamespace() {
    // Iterates over a copy because stopProcess erases each pid from children_ as it goes.
    for (pid_t pid : std::vector<pid_t>(children_)) stopProcess(pid);
    // Deleting the namespace removes the peer end and with it the pair.
    test_support::runCommand({"ip", "netns", "del", name_}, std::chrono::seconds(10));
    // Its exit status is ignored, so the pair already being gone after the namespace deletion does
    // no harm.
    test_support::runCommand({"ip", "link", "del", hostInterface_}, std::chrono::seconds(10));
}

// The strings are copied into full and envText so that the char* arrays handed to posix_spawnp
// point at storage that lives until the call returns. The extraEnvironment entries are placed
// before the inherited ones.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath,
                   const std::vector<std::string>& extraEnvironment, bool ownProcessGroup) {
    std::vector<std::string> full = argv;
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envText(extraEnvironment);
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // posix_spawn opens the child's stdout and stderr itself, creating or truncating them, so each
    // run starts with empty log files.
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownProcessGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Process group 0 makes the child lead a group whose id equals its pid, which is what lets
        // endProcess signal the whole group as -pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, full.front().c_str(), &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp reports failure through its return value rather than errno, and no pid is
    // returned then.
    if (rc != 0) throw std::runtime_error("cannot start " + argv.front());
    return pid;
}

// Polls every 20 ms without blocking. On time-out, endProcess terminates and reaps the process,
// and its status is reported instead.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            if (status) *status = st;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int s = endProcess(pid);
    if (status) *status = s;
    return false;
}

// After SIGTERM the process gets a grace period of 100 polls of 20 ms, about 2 s, before SIGKILL
// and a blocking wait. waitpid reaps only pid itself; the rest of a group is only signalled.
int endProcess(pid_t pid, bool wholeGroup) {
    int st = 0;
    const pid_t target = wholeGroup ? -pid : pid;
    ::kill(target, SIGTERM);
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
        exited = ::waitpid(pid, &st, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What the leader started may outlive it: the group goes in any case.
    if (wholeGroup) ::kill(target, SIGKILL);
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    return st;
}

pid_t PeerNamespace::spawn(const std::vector<std::string>& argv, const std::string& stdoutPath,
                           const std::string& stderrPath, bool ownProcessGroup) {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    // No extra environment is passed, so the child inherits the test's environment as it is.
    const pid_t pid = spawnProcess(full, stdoutPath, stderrPath, {}, ownProcessGroup);
    children_.push_back(pid);
    if (ownProcessGroup) groups_.push_back(pid);
    return pid;
}

// Only pids recorded by spawn are ended. An unknown or already stopped pid returns at once, so a
// second call for the same pid does nothing and the destructor skips it.
void PeerNamespace::stopProcess(pid_t pid) {
    auto it = std::find(children_.begin(), children_.end(), pid);
    if (it == children_.end()) return;
    children_.erase(it);
    auto group = std::find(groups_.begin(), groups_.end(), pid);
    const bool wholeGroup = group != groups_.end();
    if (wholeGroup) groups_.erase(group);
    endProcess(pid, wholeGroup);
}

std::vector<std::string> PeerNamespace::addPeerAddresses(int count) {
    std::vector<std::string> added;
    for (int i = 0; i < count; ++i) {
        const std::string address = "10.231.7." + std::to_string(100 + i);
        run({"ip", "-n", name_, "addr", "add", address + "/24", "dev", kPeerInterface});
        added.push_back(address);
    }
    return added;
}

uint64_t PeerNamespace::hostTxBytes() const {
    // /proc/net follows the reader's namespace (sysfs would show the one it was mounted in).
    std::istringstream in(readAll("/proc/net/dev"));
    std::string line;
    const std::string prefix = hostInterface_ + ":";
    // Lines look like "  en0: 1234 10 0 ...". Leading blanks are skipped and the name with its
    // colon must match exactly, so en0 does not match en01.
    while (std::getline(in, line)) {
        const size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos || line.compare(at, prefix.size(), prefix) != 0) continue;
        std::istringstream fields(line.substr(at + prefix.size()));
        uint64_t v[9] = {};
        for (auto& x : v) fields >> x;
        return v[8];  // receive: bytes packets errs drop fifo frame compressed multicast; then transmit bytes
    }
    // An interface that is not listed yields 0, the same as one that has sent nothing.
    return 0;
}

// Reads at least once, even with a zero time-out. It returns the last contents read whether or not
// they hold the text, so callers check the result themselves.
std::string waitForFileText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string contents;
    while (true) {
        contents = readAll(path);
        if (contents.find(text) != std::string::npos || std::chrono::steady_clock::now() >= deadline) return contents;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace quilm::casting_test
