/*
 * Maps errno values to Error objects, in the POSIX domain or onto URL error codes, and holds the
 * socket steps the network code repeats. waitFor is the blocking point: it polls a socket with an
 * optional wake eventfd, which wake signals, and an optional deadline that pollTimeout converts.
 */
#include "platform/net/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quilm::net::detail {

namespace {
constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";

}  // namespace

Error posixError(int e) { return Error{kPosixDomain, e, std::strerror(e)}; }

Error connectionError(int e) {
    // Unlisted errno values stay Unknown; the message always comes from strerror of the original
    // errno.
    long code = foundation::kURLErrorUnknown;
    switch (e) {
        case ECANCELED:
            code = foundation::kURLErrorCancelled;
            break;
        case ETIMEDOUT:
            code = foundation::kURLErrorTimedOut;
            break;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNABORTED:
            code = foundation::kURLErrorNetworkConnectionLost;
            break;
        case ECONNREFUSED:
            code = foundation::kURLErrorCannotConnectToHost;
            break;
        default:
            break;
    }
    return Error{foundation::kURLErrorDomain, code, std::strerror(e)};
}

void setNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void wake(int efd) {
    // Adds one to the eventfd counter; nothing here reads it back, so once signalled it stays
    // readable and every later waitFor on it returns Woken.
    uint64_t one = 1;
    ssize_t r = ::write(efd, &one, sizeof one);
    (void)r;
}

namespace {

// Dotted decimal, as inet_ntop writes it, without the formatted printing it goes through: every
// accepted client's address is written this way.
std::string dottedQuad(const unsigned char* b) {
    std::string out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i) out += '.';
        const unsigned v = b[i];
        // Leading zeros are skipped by testing the value: 105 gives 1, 0, 5, while 7 gives just 7.
        if (v >= 100) out += char('0' + v / 100);
        if (v >= 10) out += char('0' + v / 10 % 10);
        out += char('0' + v % 10);
    }
    return out;
}

}  // namespace

std::pair<std::string, uint16_t> addressText(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        return {dottedQuad(reinterpret_cast<const unsigned char*>(&a->sin_addr)), ntohs(a->sin_port)};
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        // A mapped address keeps its IPv4 part in the last four bytes, from index 12.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return {dottedQuad(&a->sin6_addr.s6_addr[12]), ntohs(a->sin6_port)};
        char host[INET6_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return {host, ntohs(a->sin6_port)};
    }
    return {"", 0};
}

int pollTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // duration_cast truncates, so 2.7 ms left is 2 and the added millisecond makes 3, which keeps
    // poll from returning just before the deadline; single waits are capped at 60000 ms.
    return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

WaitResult waitFor(int fd, short events, int wakeFd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(p, wakeFd >= 0 ? 2 : 1, pollTimeout(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Error;
        }
        // The wake descriptor is checked first, so a cancel wins even when data is ready too.
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) return WaitResult::Woken;
        if (p[0].revents) return WaitResult::Ready;
        // No event before the deadline, as after a capped wait, loops and polls again.
        if (deadline && Clock::now() >= *deadline) return WaitResult::TimedOut;
    }
}

}  // namespace quilm::net::detail
