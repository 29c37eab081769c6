#include "casting/device_description.h"

#include <re2/re2.h>

#include <cstdint>

#include "casting/text_util.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"

namespace quilm::casting {

namespace {

// UPnP versions of a service are backward compatible: a renderer offering AVTransport:2 takes
// the actions of the first version too.
constexpr const char* kAVTransportDeclaration =
    "<serviceType>(urn:schemas-upnp-org:service:AVTransport:[0-9]+)</serviceType>";

bool isXmlCharacter(uint32_t cp) {
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The character a reference ("amp", "#39", "#x27") stands for; none for one XML does not define
// or for a character XML does not allow.
std::optional<uint32_t> referencedCharacter(std::string_view name) {
    if (name == "amp") return '&';
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "quot") return '"';
    if (name == "apos") return '\'';
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t cp = 0;
    for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    if (!isXmlCharacter(cp)) return std::nullopt;
    return cp;
}

// One pass: what a reference produces is not read again, so "&amp;lt;" becomes "&lt;". A
// reference that does not decode is kept as written.
std::string decodeXmlReferences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            const size_t semi = text.find(';', i + 1);
            if (semi != std::string_view::npos && semi - i <= 12) {
                if (auto cp = referencedCharacter(text.substr(i + 1, semi - i - 1))) {
                    foundation::appendUtf8(out, *cp);
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

bool isHttpBase(const std::string& url) {
    auto parts = http::parseUrl(url);
    if (!parts || parts->host.empty()) return false;
    const std::string scheme = foundation::asciiLower(parts->scheme);
    return scheme == "http" || scheme == "https";
}

}  // namespace

std::optional<std::string> extractFriendlyName(std::string_view text) {
    static constexpr std::string_view open = "<friendlyName>";
    static constexpr std::string_view close = "</friendlyName>";
    const size_t b = text.find(open);
    if (b == std::string_view::npos) return std::nullopt;
    const size_t from = b + open.size();
    const size_t e = text.find(close, from);
    if (e == std::string_view::npos) return std::nullopt;
    return decodeXmlReferences(trimWhitespaceAndNewlines(text.substr(from, e - from)));
}

std::optional<std::string> extractControlURL(std::string_view text, std::string_view location) {
    // The value may not span lines: its class leaves out every line end, as "." does in the
    // pattern language descriptions were matched with. RE2 keeps the match linear on a large
    // description.
    static const RE2 pattern(
        "<serviceType>urn:schemas-upnp-org:service:AVTransport:[0-9]+</serviceType>[\\s\\S]*?"
        "<controlURL>([^\\n\\r\\x{85}\\x{2028}\\x{2029}]*?)</controlURL>");
    std::string value;
    if (!RE2::PartialMatch(text, pattern, &value)) return std::nullopt;
    if (value.rfind("http", 0) == 0) return value;
    // A UPnP 1.0 description may name the base of its relative URLs; without one (or with one
    // that is no http URL) they are relative to where the description was read.
    static const RE2 urlBase("<URLBase>([^<]*)</URLBase>");
    std::string base;
    if (RE2::PartialMatch(text, urlBase, &base)) base = std::string(trimWhitespaceAndNewlines(base));
    if (!isHttpBase(base)) {
        base = std::string(location);
        auto parts = http::parseUrl(base);
        if (!parts || parts->scheme.empty() || parts->host.empty()) return std::nullopt;
    }
    return http::resolveUrl(base, value);
}

DeviceDescription parseDeviceDescription(const std::optional<std::string>& data, std::string_view location) {
    DeviceDescription d;
    if (!data || !foundation::isValidUtf8(*data)) return d;
    d.friendlyName = extractFriendlyName(*data);
    d.controlURL = extractControlURL(*data, location);
    static const RE2 declared(kAVTransportDeclaration);
    std::string type;
    if (RE2::PartialMatch(*data, declared, &type)) d.serviceType = type;
    return d;
}

}  // namespace quilm::casting
