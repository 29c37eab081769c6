#include "casting/device_description.h"

#include <pugixml.hpp>

#include <cstdint>
#include <vector>

#include "casting/text_util.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"

namespace quilm::casting {

namespace {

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

// Descriptions come with and without namespace prefixes ("u:device"); the local name decides.
std::string_view localName(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first element below `from`, in document order, for which `match` holds. Iterative: a
// description may nest as deeply as its size allows.
template <typename Match>
pugi::xml_node findElement(const pugi::xml_node& from, Match match) {
    pugi::xml_node n = from.first_child();
    while (n) {
        if (n.type() == pugi::node_element && match(n)) return n;
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n != from && !n.next_sibling()) n = n.parent();
        if (n == from) break;
        n = n.next_sibling();
    }
    return {};
}

pugi::xml_node firstNamed(const pugi::xml_node& from, std::string_view name) {
    return findElement(from, [name](const pugi::xml_node& n) { return localName(n) == name; });
}

pugi::xml_node childNamed(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && localName(c) == name) return c;
    }
    return {};
}

// The text of an element as written, trimmed of white space and line ends at both ends, with
// the references of its character data decoded once and its CDATA sections taken as they are.
std::string elementText(const pugi::xml_node& element) {
    struct Piece {
        std::string_view text;
        bool decode;
    };
    std::vector<Piece> pieces;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            pieces.push_back({c.value(), c.type() == pugi::node_pcdata});
        }
    }
    while (!pieces.empty()) {
        const std::string_view t = trimWhitespaceAndNewlines(pieces.front().text);
        if (!t.empty()) {
            pieces.front().text.remove_prefix(static_cast<size_t>(t.data() - pieces.front().text.data()));
            break;
        }
        pieces.erase(pieces.begin());
    }
    while (!pieces.empty()) {
        const std::string_view t = trimWhitespaceAndNewlines(pieces.back().text);
        if (!t.empty()) {
            pieces.back().text = pieces.back().text.substr(
                0, static_cast<size_t>(t.data() - pieces.back().text.data()) + t.size());
            break;
        }
        pieces.pop_back();
    }
    std::string out;
    for (const auto& p : pieces) out += p.decode ? decodeXmlReferences(p.text) : std::string(p.text);
    return out;
}

// A value that may not span lines (a control URL written over two is not one).
bool hasLineEnd(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp;
        const size_t n = foundation::decodeUtf8At(text, i, cp);
        if (n == 0) return true;
        if (cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029) return true;
        i += n;
    }
    return false;
}

// UPnP versions of a service are backward compatible: a renderer offering AVTransport:2 takes
// the actions of the first version too.
bool isAVTransportType(std::string_view type) {
    static constexpr std::string_view prefix = "urn:schemas-upnp-org:service:AVTransport:";
    if (type.size() <= prefix.size() || type.substr(0, prefix.size()) != prefix) return false;
    for (char c : type.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A description parsed as XML. Renderers in the field do not always write well-formed documents:
// what was read up to the first error counts. Several top-level elements and text outside them
// are taken too. References are decoded by elementText, once, the way they always were.
class ParsedDescription {
public:
    explicit ParsedDescription(std::string_view data) {
        const unsigned options = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_fragment;
        const auto result = doc_.load_buffer(data.data(), data.size(), options, pugi::encoding_auto);
        // Text in no encoding the document declares (or in bytes that are not UTF-8 when it
        // declares none) is not read at all.
        usable_ = result.encoding != pugi::encoding_utf8 || foundation::isValidUtf8(data);
    }
    bool usable() const { return usable_; }

    // The root device's name; a fragment without a device element may hold it at its top.
    std::optional<std::string> friendlyName() const {
        const pugi::xml_node device = firstNamed(doc_, "device");
        const pugi::xml_node name = childNamed(device ? device : doc_, "friendlyName");
        if (!name) return std::nullopt;
        return validText(elementText(name));
    }

    // The first AVTransport service (of any version), by the element that declares its type.
    pugi::xml_node avTransportType() const {
        return findElement(doc_, [](const pugi::xml_node& n) {
            return localName(n) == "serviceType" && isAVTransportType(elementText(n));
        });
    }

    std::optional<std::string> urlBase() const {
        const pugi::xml_node base = firstNamed(doc_, "URLBase");
        if (!base) return std::nullopt;
        return validText(elementText(base));
    }

private:
    // What a document in another encoding gave must still be valid UTF-8 here.
    static std::optional<std::string> validText(std::string text) {
        if (!foundation::isValidUtf8(text)) return std::nullopt;
        return text;
    }

    pugi::xml_document doc_;
    bool usable_ = false;
};

std::optional<std::string> controlURLOf(const ParsedDescription& parsed, std::string_view location) {
    const pugi::xml_node type = parsed.avTransportType();
    if (!type) return std::nullopt;
    // The service's own control URL, wherever it stands among the service's elements.
    const pugi::xml_node control = childNamed(type.parent(), "controlURL");
    if (!control) return std::nullopt;
    const std::string value = elementText(control);
    if (hasLineEnd(value) || !foundation::isValidUtf8(value)) return std::nullopt;
    if (value.rfind("http", 0) == 0) return value;
    // A UPnP 1.0 description may name the base of its relative URLs; without one (or with one
    // that is no http URL) they are relative to where the description was read.
    std::string base = parsed.urlBase().value_or("");
    if (!isHttpBase(base)) {
        base = std::string(location);
        auto parts = http::parseUrl(base);
        if (!parts || parts->scheme.empty() || parts->host.empty()) return std::nullopt;
    }
    return http::resolveUrl(base, value);
}

}  // namespace

std::optional<std::string> extractFriendlyName(std::string_view text) {
    const ParsedDescription parsed(text);
    if (!parsed.usable()) return std::nullopt;
    return parsed.friendlyName();
}

std::optional<std::string> extractControlURL(std::string_view text, std::string_view location) {
    const ParsedDescription parsed(text);
    if (!parsed.usable()) return std::nullopt;
    return controlURLOf(parsed, location);
}

DeviceDescription parseDeviceDescription(const std::optional<std::string>& data, std::string_view location) {
    DeviceDescription d;
    if (!data) return d;
    const ParsedDescription parsed(*data);
    if (!parsed.usable()) return d;
    d.read = true;
    d.friendlyName = parsed.friendlyName();
    d.controlURL = controlURLOf(parsed, location);
    if (const pugi::xml_node type = parsed.avTransportType()) d.serviceType = elementText(type);
    return d;
}

}  // namespace quilm::casting
