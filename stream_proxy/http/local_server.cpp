#include "stream_proxy/http/local_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

namespace quilm::stream_proxy {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isVirtualBridge(const std::string& name) {
    return startsWith(name, "docker") || startsWith(name, "br-") || startsWith(name, "virbr") || startsWith(name, "veth");
}

// A tunnel or point-to-point link (a VPN, a dial-up line): it leads to one far peer, never to the
// devices of the LAN, even when it carries the default route.
bool isTunnel(const net::InterfaceAddress& a) {
    return a.pointToPoint || startsWith(a.name, "tun") || startsWith(a.name, "tap") || startsWith(a.name, "wg") ||
           startsWith(a.name, "ppp");
}

// Interfaces other devices of the LAN cannot reach this machine on.
bool isOffLan(const net::InterfaceAddress& a) { return isVirtualBridge(a.name) || isTunnel(a); }

// The usable address of an entry, or empty text.
std::string usableIPv4(const net::InterfaceAddress& a) {
    if (a.name.empty() || a.address.empty() || a.family != AF_INET) return {};
    // The text ends at the first zero byte, as a C buffer would.
    std::string text = a.address.substr(0, a.address.find('\0'));
    if (text.empty() || startsWith(text, "127.") || startsWith(text, "169.254.")) return {};
    return text;
}

}  // namespace

std::optional<std::string> lanIPv4AddressFrom(const std::optional<std::vector<net::InterfaceAddress>>& addresses,
                                              const std::optional<std::string>& defaultRouteInterface) {
    if (!addresses) return std::nullopt;
    const auto isOther = [](const net::InterfaceAddress& a) { return a.up && !a.loopback && !isOffLan(a); };
    const auto isBridgeOrTunnel = [](const net::InterfaceAddress& a) { return a.up && !a.loopback && isOffLan(a); };
    const std::function<bool(const net::InterfaceAddress&)> groups[] = {
        [&](const net::InterfaceAddress& a) {
            return defaultRouteInterface && a.name == *defaultRouteInterface && !isTunnel(a);
        },
        [](const net::InterfaceAddress& a) { return (a.name == "en0" || startsWith(a.name, "en")) && !isTunnel(a); },
        isOther,
        isBridgeOrTunnel,
    };
    for (const auto& inGroup : groups) {
        for (const auto& a : *addresses) {
            if (!inGroup(a)) continue;
            if (std::string text = usableIPv4(a); !text.empty()) return text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> lanIPv4Address() {
    return lanIPv4AddressFrom(net::interfaceAddresses(), net::defaultRouteInterface());
}

}  // namespace quilm::stream_proxy
