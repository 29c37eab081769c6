// Where clients reach the local server: its port and the LAN address other devices use.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net/net.h"

namespace quilm::stream_proxy {

// The local server's port; every proxy URL carries it.
inline constexpr int kProxyPort = 17654;

// The device's IPv4 address on its LAN; none when it has none or the list cannot be read. Only
// addresses that are neither loopback nor link-local count, and the first of them in the system's
// order is taken from the first of these groups that has one:
//   1. the interface that carries the default route (where the LAN is, whatever its name);
//   2. interfaces named "en..." (the LAN of a phone, and of Linux machines named by slot);
//   3. any other interface that is up ("eth0", "wlan0", "br0", ...), but not a loopback one;
//   4. container and virtual-machine bridges and their links ("docker0", "br-...", "virbr0",
//      "veth..."), tunnels and point-to-point links ("tun...", "tap...", "wg...", "ppp...", any
//      with IFF_POINTOPOINT), which other devices cannot reach, so only when nothing else exists:
//      a VPN that carries the default route does not make its address the LAN's.
std::optional<std::string> lanIPv4Address();
// The same rule over a given interface list (as net::interfaceAddresses() reports it) and the
// name of the interface of the default route (as net::defaultRouteInterface() reports it).
std::optional<std::string> lanIPv4AddressFrom(const std::optional<std::vector<net::InterfaceAddress>>& addresses,
                                              const std::optional<std::string>& defaultRouteInterface = std::nullopt);

}  // namespace quilm::stream_proxy
