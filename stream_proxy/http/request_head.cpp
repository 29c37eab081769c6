/*
 * Reads a client's request head. The head must be valid UTF-8; it is split into CRLF-separated
 * views, the method and path are taken from around the first two spaces of the first line, and
 * every line is then scanned for Range, If-Range, Connection and body headers by case-insensitive
 * prefix. An If-Range anywhere in the head removes the Range afterwards. loggableRequestText
 * separately prepares text for log lines.
 */
#include "stream_proxy/http/request_head.h"

#include <vector>

#include "platform/foundation/text.h"

namespace quilm::stream_proxy {

bool isValidUtf8(std::string_view s) { return foundation::isValidUtf8(s); }

std::optional<RequestHead> parseRequestHead(const std::string& head) {
    if (!isValidUtf8(head)) return std::nullopt;
    std::vector<std::string_view> lines;
    std::string_view rest(head);
    // The final piece after the last CRLF is kept too, so even an empty head yields one line and
    // front() below is valid.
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
    // The path ends at the second space, or runs to the end of the line without one; "GET  /p"
    // thus yields an empty path.
    parsed.path = std::string(first.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
    bool ifRange = false;
    bool close = false;
    bool body = false;
    for (std::string_view line : lines) {
        // The prefix match includes the colon, so "Range :" is not read, and only the first Range
        // line counts.
        if (!parsed.range && foundation::startsWithNoCase(line, "range:"))
            parsed.range = std::string(foundation::trim(line.substr(6), foundation::kBlanks));
        if (foundation::startsWithNoCase(line, "if-range:")) ifRange = true;
        if (foundation::startsWithNoCase(line, "connection:")) {
            // Each comma-separated option is trimmed and compared whole, so "closed" does not
            // count as close.
            std::string_view options = line.substr(11);
            while (!options.empty()) {
                size_t comma = options.find(',');
                if (foundation::equalsNoCase(foundation::trim(options.substr(0, comma), foundation::kBlanks), "close"))
                    close = true;
                options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
            }
        }
        if (foundation::startsWithNoCase(line, "transfer-encoding:")) body = true;
        // The trimmed value is compared as text, so only a literal "0" means no body.
        if (foundation::startsWithNoCase(line, "content-length:") &&
            foundation::trim(line.substr(15), foundation::kBlanks) != "0")
            body = true;
    }
    parsed.sendsNothingMore = close && !body;
    // The proxy gives out no validator (no ETag, no Last-Modified), so an If-Range can never
    // match: the request asks for the whole resource.
    if (ifRange) parsed.range.reset();
    return parsed;
}

std::string loggableRequestText(std::string_view text, QueryInLog query) {
    // Everything from the first "?" or "#" is cut; without either the text is kept whole.
    if (query == QueryInLog::Dropped) text = text.substr(0, text.find_first_of("?#"));
    std::string out;
    out.reserve(text.size());
    // The unsigned cast keeps bytes of 0x80 and above as they are; only C0 controls and DEL become
    // "?".
    for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    return out;
}

}  // namespace quilm::stream_proxy
