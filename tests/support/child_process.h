// A program run as a child of a test or benchmark, without a shell: nothing in its arguments is
// interpreted. Its output goes to the caller's own, to a file, or to pipes the caller reads; it
// is ended and reaped by stop() or at the latest by the destructor, so no child outlives the
// object that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilm::test_support {

struct ChildOptions {
    // Variables set in the child's environment; an empty value removes the variable.
    std::vector<std::pair<std::string, std::string>> env;
    // Standard input from /dev/null instead of the caller's.
    bool stdinFromNull = false;
    // Standard input from a pipe the caller writes (inFd()); closing it ends the child's input.
    bool pipeInput = false;
    // Standard output and error appended to this file (created when missing).
    std::string outputFile;
    // Standard output and error on pipes the caller reads (outFd(), errFd()).
    bool pipeOutput = false;
    // With pipeOutput, standard error stays the caller's (errFd() is -1).
    bool errorToCaller = false;
    // Descriptors of the caller the child keeps under the same numbers (every other one opened
    // with close-on-exec stays closed in it).
    std::vector<int> inheritFds;
    // The child leads a process group of its own: stop() then signals the whole group.
    bool ownProcessGroup = false;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Starts argv[0], looked up in PATH when it holds no slash. started() says whether it runs;
    // startError() why not.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed (SIGKILL) and reaped.
    ~ChildProcess();

    bool started() const { return pid_ > 0; }
    const std::string& startError() const { return startError_; }
    pid_t pid() const { return pid_; }
    // The write end of the input pipe (-1 without pipeInput or once closed).
    int inFd() const { return inFd_; }
    void closeIn();
    // The read ends of the output pipes (-1 without pipeOutput or once closed).
    int outFd() const { return outFd_; }
    int errFd() const { return errFd_; }
    void closeOut();
    void closeErr();
    void closeOutput() {
        closeOut();
        closeErr();
    }

    // Sends a signal to the child (to its group with ownProcessGroup) while it has not been reaped.
    void signal(int sig) const;
    // The exit status once the child ended (128 + the signal's number when one ended it), reaping
    // it; none while it runs or when it never started.
    std::optional<int> poll();
    // Waits for the end up to the time-out (a zero time-out waits for ever): the exit status, or
    // none when it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
    // Sends sig, waits up to grace for the end, then kills it: the exit status (-1 when it never
    // started).
    int stop(int sig, std::chrono::milliseconds grace = std::chrono::seconds{5});

private:
    void release();

    pid_t pid_ = -1;
    bool group_ = false;
    std::optional<int> status_;
    int inFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string startError_;
};

}  // namespace quilm::test_support
