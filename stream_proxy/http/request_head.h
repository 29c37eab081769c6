// The request head of a client of the local server, as the front reads it. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilm::stream_proxy {

// Parts of a request head as the front reads them.
struct RequestHead {
    std::string method;                // uppercased
    std::string path;                  // as sent
    std::optional<std::string> range;  // the first "range:" line's value, trimmed; none beside an If-Range
    // The client said "Connection: close" and announced no body: it sends nothing after this head
    // (a client that asks for close sends no further request), so its connection needs no reading
    // away of late input once the reply is out.
    bool sendsNothingMore = false;
};
// None when the head is not UTF-8 or its first line has fewer than two space-separated parts.
std::optional<RequestHead> parseRequestHead(const std::string& head);

// Whether a text in a log line keeps what follows a "?" or "#" (a query and a fragment can carry
// tokens).
enum class QueryInLog { Kept, Dropped };
// A request target, method or header value as it may appear in a log line: with control
// characters as "?" (a client must not be able to forge log lines).
std::string loggableRequestText(std::string_view text, QueryInLog query);

// True for well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace quilm::stream_proxy
