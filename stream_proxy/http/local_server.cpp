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
    const auto isOther = [](const net::InterfaceAddress& a) { return a.up && !a.loopback && !isVirtualBridge(a.name); };
    const auto isBridge = [](const net::InterfaceAddress& a) { return a.up && !a.loopback && isVirtualBridge(a.name); };
    const std::function<bool(const net::InterfaceAddress&)> groups[] = {
        [&](const net::InterfaceAddress& a) { return defaultRouteInterface && a.name == *defaultRouteInterface; },
        [](const net::InterfaceAddress& a) { return a.name == "en0" || startsWith(a.name, "en"); },
        isOther,
        isBridge,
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
