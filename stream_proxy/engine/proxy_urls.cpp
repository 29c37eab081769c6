#include "stream_proxy/engine/proxy_urls.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/foundation.h"
#include "platform/foundation/text.h"
#include "stream_proxy/http/request_head.h"

namespace quilm::stream_proxy {

namespace {

// Returns the value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters a URL may carry as written (RFC 3986), escapes checked separately.
bool isUrlChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case ':':
        case '/':
        case '?':
        case '#':
        case '[':
        case ']':
        case '@':  // gen-delims
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':  // sub-delims
        case '+':
        case ',':
        case ';':
        case '=':
        case '%':
            return true;
        default:
            return false;
    }
}

// The path of a URL reference (absolute or relative), still escaped; none when the text is no
// well-formed URL reference.
std::optional<std::string_view> urlPath(std::string_view text) {
    // Rejects the whole text at any character outside isUrlChar, or at a "%" not followed by two
    // hex digits, such as "%4" or "%zz".
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!isUrlChar(c)) return std::nullopt;
        if (c == '%' && (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0))
            return std::nullopt;
    }
    // Query and fragment are cut off before looking for a scheme, so a ":" in them does not count.
    std::string_view rest = text.substr(0, text.find_first_of("?#"));
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":" before any "/".
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        bool scheme = true;
        for (size_t i = 1; i < colon; ++i) {
            auto c = static_cast<unsigned char>(rest[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
        }
        if (scheme) rest = rest.substr(colon + 1);
    }
    // An authority runs to the next "/". "//host:8080/v/x" leaves "/v/x", and "//host" with no
    // path leaves the empty path.
    if (rest.substr(0, 2) == "//") {
        size_t slash = rest.find('/', 2);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    return rest;
}

}  // namespace

std::string sha256Hex(std::string_view text) { return foundation::sha256Hex(text); }

std::string sessionIdForUrl(const std::string& sourceUrl, const HeaderMap& headers) {
    if (headers.empty()) return sha256Hex(sourceUrl);
    // Each entry is keyed by its lower-cased name but points at the map's own entry, so the
    // original spelling and value go into the hash.
    std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> keyed;
    keyed.reserve(headers.size());
    for (const auto& entry : headers) keyed.emplace_back(foundation::asciiLower(entry.first), &entry);
    // Names equal but for case keep the map's own (byte-wise) order: a fixed order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // URL "u" with headers B: 2 and a: 1 hashes "u\na:1\nB:2": names are sorted ignoring case,
    // written as given, one per line after the URL.
    std::string input = sourceUrl;
    input += "\n";
    for (size_t i = 0; i < keyed.size(); ++i) {
        if (i > 0) input += "\n";
        input += keyed[i].second->first + ":" + keyed[i].second->second;
    }
    return sha256Hex(input);
}

std::string proxyUrlForHost(const std::string& host, int port, const std::string& sessionId) {
    return "http://" + host + ":" + std::to_string(port) + "/v/" + sessionId + "/media";
}

std::string proxyUrlFor(int port, const std::string& sessionId, bool lanAccessible) {
    std::string host = "127.0.0.1";
    if (lanAccessible) {
        // Falls back to loopback when no LAN IPv4 address is found.
        if (auto lan = lanIPv4Address()) host = *lan;
    }
    return proxyUrlForHost(host, port, sessionId);
}

std::optional<std::string> percentDecodeStrict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A "%" needs two hex digits after it. A short escape at the end, a non-hex digit, or a
        // result that is not valid UTF-8 such as "%FF" makes the whole decode fail.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!foundation::isValidUtf8(out)) return std::nullopt;
    return out;
}

std::optional<std::string> sessionIdFromProxyUrl(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::string decoded;
    std::string_view subject = text;
    // If the text is no URL reference, or either decoding pass fails, subject stays the whole
    // original text rather than its path. Two passes turn a doubly encoded "%252F" into "%2F" and
    // then "/".
    if (auto path = urlPath(text)) {
        if (path->find('%') == std::string_view::npos) {
            subject = *path;  // nothing to decode: the path's characters are ASCII, so valid UTF-8
        } else {
            auto once = percentDecodeStrict(*path);
            auto twice = once ? percentDecodeStrict(*once) : std::nullopt;
            if (twice) subject = decoded = std::move(*twice);
        }
    }
    // Slashes at both ends are ignored, and a text of only slashes has no id.
    size_t b = subject.find_first_not_of('/');
    if (b == std::string_view::npos) return std::nullopt;
    size_t e = subject.find_last_not_of('/');
    std::string_view trimmed = subject.substr(b, e - b + 1);
    // Only the first two pieces between slashes matter.
    std::string_view pieces[2];
    size_t count = 0;
    // Empty pieces from doubled slashes are skipped, so "v//abc/media" gives "v" and "abc".
    for (size_t pos = 0; pos <= trimmed.size() && count < 2;) {
        size_t slash = trimmed.find('/', pos);
        if (slash == std::string_view::npos) slash = trimmed.size();
        if (slash > pos) pieces[count++] = trimmed.substr(pos, slash - pos);
        pos = slash + 1;
    }
    if (count == 0) return std::nullopt;
    // A single piece is taken as a bare id. With two pieces the first must be "v": "/v/abc/media"
    // gives "abc", and "/x/abc" gives none.
    if (count == 1) return std::string(pieces[0]);
    if (pieces[0] != "v") return std::nullopt;
    return std::string(pieces[1]);
}

}  // namespace quilm::stream_proxy
