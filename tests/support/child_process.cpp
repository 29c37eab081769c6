/*
 * Starts a program with posix_spawnp and wires its standard streams to /dev/null, an appended file
 * or close-on-exec pipes, as ChildOptions asks. It keeps the child's pid, the caller's pipe ends
 * and, once the child is reaped, its exit status. poll() and wait() reap the child and fill
 * status_. signal() acts only while status_ is empty, and stop() moves on to SIGKILL and a wait
 * with no limit. Moving hands the pid and descriptors over and leaves -1 in the source, so
 * release() kills and reaps only a child that this object still holds.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quilm::test_support {

namespace {

// Maps a waitpid status to one number: the exit code, 128 plus the signal number for a child ended
// by a signal (SIGKILL, 9, gives 137), or -1 otherwise.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1; }

// The caller's environment with the changes applied.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool changed = false;
        // An entry is dropped when it starts with a changed name followed by '=', so a change to
        // FOO removes FOO=1 but keeps FOOBAR=1.
        for (const auto& [name, value] : changes) changed = changed || entry.rfind(name + "=", 0) == 0;
        if (!changed) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        // An empty value only removes the name. A non-empty one is appended after the entries that
        // were kept.
        if (!value.empty()) env.push_back(name + "=" + value);
    }
    return env;
}

}  // namespace

// On every failure path pid_ stays -1 and startError_ is set, so started() is false and the
// destructor has nothing to kill.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) {
        startError_ = "no program given";
        return;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Standard error gets a pipe of its own only when output is piped and errorToCaller is unset;
    // otherwise errFd() stays -1.
    const bool pipeError = options.pipeOutput && !options.errorToCaller;
    // Pipes are close-on-exec, so the child keeps only the ends later dup2'd onto 0, 1 and 2. If
    // any pipe fails, every end already opened is closed.
    if ((options.pipeInput && ::pipe2(in, O_CLOEXEC) != 0) || (options.pipeOutput && ::pipe2(out, O_CLOEXEC) != 0) ||
        (pipeError && ::pipe2(err, O_CLOEXEC) != 0)) {
        startError_ = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order, so with pipeInput as well the dup2 below replaces this /dev/null
    // on descriptor 0.
    if (options.stdinFromNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipeInput) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (!options.outputFile.empty()) {
        // Descriptor 1 is opened on the file and then duplicated onto 2, so both streams share one
        // appending file description. With pipeOutput, the actions that follow take over 1 and,
        // unless errorToCaller is set, 2.
        posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (options.pipeOutput) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (pipeError) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // A descriptor duplicated onto itself loses its close-on-exec flag in the child.
    for (int fd : options.inheritFds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.ownProcessGroup) {
        // A group id of 0 makes the child the leader of a new group numbered by its own pid, which
        // signal() then addresses as -pid.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = environmentWith(options.env);
    std::vector<char*> envp;
    // envp points into env, which must stay alive until posix_spawnp returns.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp returns an error number rather than setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends. Closing inFd() then gives the child end of file, and
    // outFd() reaches end of file once every holder of the write end has closed it.
    for (int fd : {in[0], out[1], err[1]}) {
        if (fd >= 0) ::close(fd);
    }
    inFd_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
        pid_ = -1;
        closeIn();
        closeOutput();
        startError_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return;
    }
    group_ = options.ownProcessGroup;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// A child this object already holds is killed and reaped first. The source is left at -1
// everywhere, so its destructor leaves the moved child alone.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    status_ = std::exchange(other.status_, std::nullopt);
    inFd_ = std::exchange(other.inFd_, -1);
    outFd_ = std::exchange(other.outFd_, -1);
    errFd_ = std::exchange(other.errFd_, -1);
    startError_ = std::move(other.startError_);
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    // A zero grace skips the wait in stop(), which then sends SIGKILL and reaps the child with a
    // blocking wait.
    if (pid_ > 0 && !status_) stop(SIGKILL, std::chrono::milliseconds{0});
    closeIn();
    closeOutput();
    pid_ = -1;
    status_.reset();
}

void ChildProcess::closeIn() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
}

void ChildProcess::closeOut() {
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
}

void ChildProcess::closeErr() {
    if (errFd_ >= 0) ::close(errFd_);
    errFd_ = -1;
}

void ChildProcess::signal(int sig) const {
    // Once the child is reaped its pid may already belong to another process, so nothing is sent.
    if (pid_ <= 0 || status_) return;
    ::kill(group_ ? -pid_ : pid_, sig);
}

std::optional<int> ChildProcess::poll() {
    if (pid_ <= 0 || status_) return status_;
    int raw = 0;
    // With WNOHANG, a return of 0 means the child still runs and status_ stays empty.
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        status_ = statusOf(raw);
    } else if (r < 0 && errno == ECHILD) {
        status_ = -1;  // reaped elsewhere
    }
    return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || status_) return status_;
    // A zero time-out blocks in waitpid and retries on EINTR; any other error records -1.
    if (timeout.count() == 0) {
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0) {
            if (errno != EINTR) return status_ = -1;
        }
        return status_ = statusOf(raw);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Otherwise the child is polled every 10 ms until the deadline: a 50 ms time-out checks about
    // five or six times before returning none.
    while (!poll()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return status_;
}

int ChildProcess::stop(int sig, std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (status_) return *status_;
    signal(sig);
    // With SIGKILL or a zero grace the wait is skipped. When the grace runs out, SIGKILL follows
    // and wait() with no limit reaps the child, so a started child always yields a status.
    if (sig != SIGKILL && grace.count() > 0 && wait(grace)) return *status_;
    signal(SIGKILL);
    return *wait();
}

}  // namespace quilm::test_support
