#include "stream_proxy/http/local_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace quilm::stream_proxy {

std::optional<std::string> lanIPv4AddressFrom(const std::optional<std::vector<net::InterfaceAddress>>& addresses) {
    if (!addresses) return std::nullopt;
    for (const auto& a : *addresses) {
        if (a.name.empty() || a.address.empty()) continue;
        if (a.family != AF_INET) continue;
        if (a.name != "en0" && a.name.rfind("en", 0) != 0) continue;
        // The text ends at the first zero byte, as a C buffer would.
        std::string text = a.address.substr(0, a.address.find('\0'));
        if (text.empty() || text.rfind("127.", 0) == 0 || text.rfind("169.254.", 0) == 0) continue;
        return text;
    }
    return std::nullopt;
}

std::optional<std::string> lanIPv4Address() { return lanIPv4AddressFrom(net::interfaceAddresses()); }

}  // namespace quilm::stream_proxy
