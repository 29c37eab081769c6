// What the proxy derives from a source and its headers, and what it reads back from the URLs it
// hands out: session ids, proxy URLs and their LAN host, the id inside a proxy URL or request
// path, the two HLS tests, and the two process-wide upstream URL sessions.
//
// All functions are thread-safe. The two shared URL sessions are built once, on first use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/net/net.h"
#include "stream_proxy/http/headers.h"

namespace quilm::stream_proxy {

// The local server's port; every proxy URL carries it.
inline constexpr int kProxyPort = 17654;

// Lowercase hexadecimal SHA-256 of the text's bytes (64 digits).
std::string sha256Hex(std::string_view text);

// The session id: sha256Hex of the URL alone when there are no headers, else of the URL, "\n" and
// one "name:value" line per header ordered by lowercased name, joined by "\n".
std::string sessionIdForUrl(const std::string& sourceUrl, const HeaderMap& headers);

// "http://HOST:PORT/v/ID/media"; HOST is 127.0.0.1, or the LAN address (when there is one) when
// lanAccessible is true.
std::string proxyUrlFor(int port, const std::string& sessionId, bool lanAccessible);
std::string proxyUrlForHost(const std::string& host, int port, const std::string& sessionId);

// The device's first IPv4 address on an interface named "en..." that is neither loopback nor
// link-local; none when there is no such address or the list cannot be read.
std::optional<std::string> lanIPv4Address();
// The same rule over a given interface list (as net::interfaceAddresses() reports it).
std::optional<std::string> lanIPv4AddressFrom(const std::optional<std::vector<net::InterfaceAddress>>& addresses);

// The session id named by a proxy URL, a request path ("/v/ID/media", "/v/ID/r/RES", "/ID") or a
// bare id; none for empty text or a path whose first of several pieces is not "v".
std::optional<std::string> sessionIdFromProxyUrl(const std::string& text);

// Whether a source URL becomes an HLS session.
bool isHlsUrl(const std::string& url);
// The stricter test applied to the resource URLs of an HLS session.
bool isHlsPlaylistUrl(const std::string& url);

// Percent-decoding that fails (none) on a malformed escape or on bytes that are not UTF-8.
std::optional<std::string> percentDecodeStrict(std::string_view text);

// An upstream URL session without a response cache.
std::shared_ptr<http::URLSession> makeUrlSession(long maxConnectionsPerHost, double requestTimeoutSec,
                                                 double resourceTimeoutSec);
// Chunk downloads and HLS fetches: 24 connections per host, 120 s request, 300 s resource.
std::shared_ptr<http::URLSession> sharedChunkSession();
// Probes and the MP4 layout probe: 5 connections per host, 15 s request, 30 s resource.
std::shared_ptr<http::URLSession> sharedProbeSession();

}  // namespace quilm::stream_proxy
