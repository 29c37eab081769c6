#include "stream_proxy/http/request_head.h"

#include <cctype>
#include <cstdint>
#include <vector>

namespace quilm::stream_proxy {

namespace {

std::string asciiLower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string asciiUpper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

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
    parsed.method = asciiUpper(std::string(first.substr(0, sp1)));
    parsed.path = std::string(first.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
    bool ifRange = false;
    for (std::string_view line : lines) {
        if (!parsed.range && line.size() >= 6 && asciiLower(std::string(line.substr(0, 6))) == "range:")
            parsed.range = trimmed(line.substr(6), " \t");
        if (line.size() >= 9 && asciiLower(std::string(line.substr(0, 9))) == "if-range:") ifRange = true;
    }
    // The proxy gives out no validator (no ETag, no Last-Modified), so an If-Range can never
    // match: the request asks for the whole resource.
    if (ifRange) parsed.range.reset();
    return parsed;
}

}  // namespace quilm::stream_proxy
