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

// The device's first IPv4 address on an interface named "en..." that is neither loopback nor
// link-local; none when there is no such address or the list cannot be read.
std::optional<std::string> lanIPv4Address();
// The same rule over a given interface list (as net::interfaceAddresses() reports it).
std::optional<std::string> lanIPv4AddressFrom(const std::optional<std::vector<net::InterfaceAddress>>& addresses);

}  // namespace quilm::stream_proxy
