// What the proxy derives from a source and its headers, and what it reads back from the URLs it
// hands out: session ids, proxy URLs and their LAN host, the id inside a proxy URL or request
// path. All functions are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/text.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "stream_proxy/http/headers.h"
#include "stream_proxy/http/local_server.h"

namespace quilm::stream_proxy {

// Lowercase hexadecimal SHA-256 of the text's bytes (64 digits).
std::string sha256Hex(std::string_view text);

// The session id: sha256Hex of the URL alone when there are no headers, else of the URL, "\n" and
// one "name:value" line per header ordered by lowercased name, joined by "\n".
std::string sessionIdForUrl(const std::string& sourceUrl, const HeaderMap& headers);

// "http://HOST:PORT/v/ID/media"; HOST is 127.0.0.1, or the LAN address (when there is one) when
// lanAccessible is true.
std::string proxyUrlFor(int port, const std::string& sessionId, bool lanAccessible);
std::string proxyUrlForHost(const std::string& host, int port, const std::string& sessionId);

// The session id named by a proxy URL, a request path ("/v/ID/media", "/v/ID/r/RES", "/ID") or a
// bare id; none for empty text or a path whose first of several pieces is not "v".
std::optional<std::string> sessionIdFromProxyUrl(const std::string& text);

// Percent-decoding that fails (none) on a malformed escape or on bytes that are not UTF-8.
std::optional<std::string> percentDecodeStrict(std::string_view text);

}  // namespace quilm::stream_proxy
