#include "stream_proxy/http/request_head.h"

#include <vector>

#include "platform/foundation/text.h"

namespace quilm::stream_proxy {

bool isValidUtf8(std::string_view s) { return foundation::isValidUtf8(s); }

std::optional<RequestHead> parseRequestHead(const std::string& head) {
    if (!isValidUtf8(head)) return std::nullopt;
    std::vector<std::string_view> lines;
    std::string_view rest(head);
    while (true) {
        size_t crlf = rest.find("\r\n");
        lines.push_back(rest.substr(0, crlf));
        if (crlf == std::string_view::npos) break;
        rest.remove_prefix(crlf + 2);
    }
    std::string_view first = lines.front();
    size_t sp1 = first.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    size_t sp2 = first.find(' ', sp1 + 1);
    RequestHead parsed;
    parsed.method = foundation::asciiUpper(std::string(first.substr(0, sp1)));
    parsed.path = std::string(first.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
    bool ifRange = false;
    for (std::string_view line : lines) {
        if (!parsed.range && line.size() >= 6 && foundation::asciiLower(std::string(line.substr(0, 6))) == "range:")
            parsed.range = std::string(foundation::trim(line.substr(6), foundation::kBlanks));
        if (line.size() >= 9 && foundation::asciiLower(std::string(line.substr(0, 9))) == "if-range:") ifRange = true;
    }
    // The proxy gives out no validator (no ETag, no Last-Modified), so an If-Range can never
    // match: the request asks for the whole resource.
    if (ifRange) parsed.range.reset();
    return parsed;
}

}  // namespace quilm::stream_proxy
