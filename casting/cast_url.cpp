#include "casting/cast_url.h"

#include "casting/ssdp_message.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"

namespace quilm::casting {

namespace {

bool isLocalAddress(const std::string& host, const CastNetworkView& view) {
    for (const auto& a : view.interfaces) {
        if (sameAddress(a.address, host)) return true;
    }
    return false;
}

// The interface that holds the address, or empty text.
std::string interfaceOf(const std::string& address, const CastNetworkView& view) {
    for (const auto& a : view.interfaces) {
        if (sameAddress(a.address, address)) return a.name;
    }
    return {};
}

bool isStreamProxyUrl(const std::string& url) {
    auto parts = http::parseUrl(url);
    return parts && foundation::asciiLower(parts->scheme) == "http" && parts->port == kStreamProxyPort &&
           parts->path.rfind("/v/", 0) == 0;
}

// The URL with its authority replaced by the host and the proxy's port.
std::string onHost(const std::string& url, const std::string& host) {
    const size_t start = url.find("://") + 3;
    const size_t end = url.find_first_of("/?#", start);
    return url.substr(0, start) + host + ":" + kStreamProxyPort + (end == std::string::npos ? "" : url.substr(end));
}

}  // namespace

std::optional<std::string> urlHost(const std::string& url) {
    auto parts = http::parseUrl(url);
    if (!parts || parts->host.empty()) return std::nullopt;
    std::string host = foundation::asciiLower(parts->host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

bool isLoopbackHost(const std::string& host) { return host == "localhost" || net::isLoopbackAddress(host); }

std::optional<std::string> castableVideoUrl(const std::string& videoUrl, const std::string& rendererHost,
                                            const CastNetworkView& view) {
    const auto videoHost = urlHost(videoUrl);
    if (!videoHost) return videoUrl;
    // A renderer on this machine reaches every address of it.
    if (isLoopbackHost(rendererHost) || isLocalAddress(rendererHost, view)) return videoUrl;
    if (isLoopbackHost(*videoHost)) return std::nullopt;
    // Where the route to the renderer is not known, nothing more can be told.
    if (!view.facingAddress || !isLocalAddress(*videoHost, view)) return videoUrl;
    const std::string facingInterface = interfaceOf(*view.facingAddress, view);
    if (!facingInterface.empty() && interfaceOf(*videoHost, view) == facingInterface) return videoUrl;
    // Another interface of this machine (a VPN's tunnel, a second network): the renderer's
    // requests to it would go to its own gateway, which does not know the address.
    if (isStreamProxyUrl(videoUrl)) return onHost(videoUrl, *view.facingAddress);
    return std::nullopt;
}

}  // namespace quilm::casting
