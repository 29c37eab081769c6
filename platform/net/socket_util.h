// Socket helpers that the connection, listener and datagram files share.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/net.h"

namespace quilm::net::detail {

using dispatch::Clock;

Error posixError(int e);
// A connection operation's failure in the URL error vocabulary the rest of the system checks.
Error connectionError(int e);
void setNonBlocking(int fd);
void wake(int efd);
// Text form of a socket address; IPv4 clients of a dual-stack socket appear as plain IPv4.
std::pair<std::string, uint16_t> addressText(const sockaddr_storage& ss);
// Milliseconds for poll() until the deadline; -1 without one.
int pollTimeout(std::optional<Clock::time_point> deadline);

enum class WaitResult { Ready, Woken, TimedOut, Error };

// Waits for the socket to become readable or writable, for the wake descriptor, or the deadline.
WaitResult waitFor(int fd, short events, int wakeFd, std::optional<Clock::time_point> deadline);

// The lingering closes (a reply's end sent, the peer's end awaited) of the connections a thread
// that takes clients serves: while clients keep coming, the thread ends them as it comes back for
// its next client, by when most peers have read their reply and closed, and watches the others in
// an epoll set of its own, which it looks at on the way. So under load these closes cost no other
// thread's wake-up and no shared lock, and they keep pace with the threads that serve. Before the
// thread sleeps, and when it ends, what it holds goes to the shared closing thread, which also
// takes it over while the thread is held long by one client.
class ThreadLingering {
public:
    // Becomes this thread's. epollFd: the thread's own set; otherTag: the data of its events that
    // are not these connections'.
    ThreadLingering(int epollFd, const void* otherTag);
    ~ThreadLingering();
    ThreadLingering(const ThreadLingering&) = delete;
    ThreadLingering& operator=(const ThreadLingering&) = delete;

    // As the thread comes back for a client: the connections handed over before the last look
    // whose peers are done end, the others are watched, and the watched ones are looked at every
    // kCollectGap. The newer ones wait for the next look (their peers are still reading).
    void look(Clock::time_point now);
    // The thread goes into a client's handling with what it keeps.
    void carry();
    // Everything to the shared closing thread, for a thread about to sleep.
    void handOver();

    struct State;

private:
    static constexpr auto kCollectGap = std::chrono::milliseconds(2);
    std::unique_ptr<State> state_;
    State* previous_;  // the thread's lingering closes before these
};

}  // namespace quilm::net::detail
