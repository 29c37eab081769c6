// PeerNamespace: a network namespace of the test's own for a peer (a renderer), joined to the
// test's namespace by a veth pair. The test side's interface is named en0 unless the test names it
// otherwise (the LAN address is looked up by name and by the default route) and both sides route
// 239.0.0.0/8 over the pair, so SSDP multicast flows between the two and nowhere else. The test itself runs in a fresh
// namespace (NETNS), so en0 and the addresses are its alone. Processes started in the peer namespace are ended, and the
// namespace deleted, when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quilm::casting_test {

class PeerNamespace {
public:
    // hostInterface names the test side's end of the pair; with defaultRoute, the test's
    // namespace routes everything through the peer, as a LAN with a gateway would.
    explicit PeerNamespace(std::string hostInterface = kHostInterface, bool defaultRoute = false);
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    const std::string& name() const { return name_; }
    std::string hostAddress() const { return "10.231.7.1"; }  // hostInterface(), in the test's namespace
    std::string peerAddress() const { return "10.231.7.2"; }  // peer0, in the peer's namespace
    const std::string& hostInterface() const { return hostInterface_; }
    static constexpr const char* kHostInterface = "en0";
    static constexpr const char* kPeerInterface = "peer0";

    // Starts argv inside the namespace with stdout and stderr to files; returns its pid. With
    // ownProcessGroup, the process leads a group of its own and is ended with all it started
    // (for a peer that runs under a session of helpers, such as a D-Bus session).
    pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath,
                bool ownProcessGroup = false);
    // Ends a process started by spawn (SIGTERM, then SIGKILL after a grace period).
    void stopProcess(pid_t pid);

    // Adds count more addresses of the pair's subnet to the peer's end (10.231.7.100 on), so that
    // one peer can play many hosts; returns them. They go with the namespace.
    std::vector<std::string> addPeerAddresses(int count);

    // Bytes sent from the test side over the pair so far.
    uint64_t hostTxBytes() const;

private:
    std::string name_;
    std::string hostInterface_;
    std::vector<pid_t> children_;
    std::vector<pid_t> groups_;
};

// Starts argv (looked up in PATH) in the test's own namespace with stdout and stderr to files and
// the extra environment entries ("NAME=value") added; returns its pid.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath,
                   const std::vector<std::string>& extraEnvironment = {}, bool ownProcessGroup = false);
// SIGTERM, then SIGKILL after a grace period (to the process's whole group with wholeGroup);
// returns the exit status as waitpid gave it.
int endProcess(pid_t pid, bool wholeGroup = false);
// Waits for the process to exit on its own; false when the time-out passed (it is then killed).
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);

// Polls the file until it contains the text or the time-out passes; returns its contents then.
std::string waitForFileText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout);

}  // namespace quilm::casting_test
