// Which URL a renderer is told to play: one it can reach from where it is on the network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net/net.h"

namespace quilm::casting {

// The local stream proxy's port: a URL on this machine with this port and a "/v/" path is the
// proxy's own, served on every interface.
inline constexpr const char* kStreamProxyPort = "17654";

// The host of an http URL, lowercased and without brackets; none when the URL has none.
std::optional<std::string> urlHost(const std::string& url);

// A host that names the machine it is used on (its text as urlHost gives it).
bool isLoopbackHost(const std::string& host);

// What this machine looks like from the renderer: its interface addresses, and the address the
// kernel's route to the renderer leaves from (none when that is not known).
struct CastNetworkView {
    std::vector<net::InterfaceAddress> interfaces;
    std::optional<std::string> facingAddress;
};

// The URL to send for videoUrl to a renderer at rendererHost, or none when the renderer cannot
// reach it:
// - a loopback URL reaches only a renderer on this machine (a proxy URL on loopback names a
//   session made for this machine alone, and the playlists it serves name loopback too);
// - a URL on an address of this machine reaches the renderer only on the interface that faces
//   it; the proxy's own URL on another address is sent on the facing address instead;
// - any other URL (another host, a name) is sent as it is.
std::optional<std::string> castableVideoUrl(const std::string& videoUrl, const std::string& rendererHost,
                                            const CastNetworkView& view);

}  // namespace quilm::casting
