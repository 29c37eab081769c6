// What the HLS session's serving exposes beside the session: the route of a request target.
#pragma once

#include <optional>
#include <string>

namespace quilm::stream_proxy {

// The route ("media", "r/<id>...") of a request target for the session, or none.
std::optional<std::string> hlsRouteFromPath(const std::string& path, const std::string& sessionId);

}  // namespace quilm::stream_proxy
