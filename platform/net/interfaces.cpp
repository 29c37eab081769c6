/*
 * Answers questions about the host's network addresses: whether a textual address is loopback,
 * which IP addresses each interface holds, which local IPv4 address the kernel would use to reach
 * a remote host, and which interface carries the default route. The route lookup is split in two.
 * defaultRouteInterface only reads the kernel route table, and defaultRouteInterfaceFrom parses
 * the text, so the parser can be fed a table directly.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>

#include "platform/foundation/thread_annotations.h"
#include "platform/net/socket_util.h"

namespace quilm::net {

using dispatch::Clock;
using dispatch::Duration;
using dispatch::QueuePtr;
using namespace std::chrono_literals;
using namespace detail;

bool isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    // An interface with both IPv4 and IPv6 addresses yields one entry per address.
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char host[NI_MAXHOST];
        // getnameinfo needs the length that matches the family.
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        out.push_back(InterfaceAddress{i->ifa_name ? i->ifa_name : "", family, host, (i->ifa_flags & IFF_UP) != 0,
                                       (i->ifa_flags & IFF_LOOPBACK) != 0, (i->ifa_flags & IFF_POINTOPOINT) != 0});
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<std::string> facingAddress(const std::string& remote) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // any port: connecting a datagram socket only picks the route
    if (::inet_pton(AF_INET, remote.c_str(), &to.sin_addr) != 1) return std::nullopt;
    // No packet is sent. connect on UDP only binds a local address for the route.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::string text;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        text = addressText(local).first;
    }
    ::close(fd);
    // Reached when connect or getsockname failed. A non-IPv4 remote already returned at the parse
    // step.
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> defaultRouteInterfaceFrom(std::string_view routeTable) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; numbers in hexadecimal
    // (addresses, flags) and decimal (metric). The first line names the columns.
    constexpr unsigned long kRouteUp = 0x1;  // RTF_UP
    std::optional<std::string> best;
    unsigned long bestMetric = 0;
    // Starting at the first newline skips the header line. Input with no newline yields nullopt.
    size_t pos = routeTable.find('\n');
    while (pos != std::string_view::npos && pos < routeTable.size()) {
        const size_t start = pos + 1;
        pos = routeTable.find('\n', start);
        // A trailing newline leaves an empty last line, which sscanf rejects.
        std::string line(routeTable.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        char name[64] = {};
        unsigned long destination = 0, gateway = 0, flags = 0, refCount = 0, use = 0, metric = 0, mask = 0;
        if (std::sscanf(line.c_str(), "%63s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refCount,
                        &use, &metric, &mask) != 8)
            continue;
        // A default route has destination 0 and mask 0.
        if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0) continue;
        // The lowest metric wins and ties keep the earlier line. With eth0 at 100 and wlan0 at
        // 600, eth0 is chosen.
        if (!best || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<std::string> defaultRouteInterface() {
    // /proc/net follows the namespace of the thread that reads it.
    const int fd = ::open("/proc/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    // A route table of a machine is a few lines; one of a thousand routes is still far below this.
    constexpr size_t kMaxTableBytes = 1 << 20;
    ssize_t n;
    while (text.size() < kMaxTableBytes && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return defaultRouteInterfaceFrom(text);
}

}  // namespace quilm::net
