// Socket helpers that the connection, listener and datagram files share.
#pragma once

#include <poll.h>
#include <sys/socket.h>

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

}  // namespace quilm::net::detail
