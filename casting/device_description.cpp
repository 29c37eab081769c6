#include "casting/device_description.h"

#include <re2/re2.h>

#include "casting/text_util.h"
#include "platform/http/http.h"

namespace quilm::casting {

std::optional<std::string> extractFriendlyName(std::string_view text) {
    static constexpr std::string_view open = "<friendlyName>";
    static constexpr std::string_view close = "</friendlyName>";
    const size_t b = text.find(open);
    if (b == std::string_view::npos) return std::nullopt;
    const size_t from = b + open.size();
    const size_t e = text.find(close, from);
    if (e == std::string_view::npos) return std::nullopt;
    return std::string(trimWhitespaceAndNewlines(text.substr(from, e - from)));
}

std::optional<std::string> extractControlURL(std::string_view text, std::string_view location) {
    // The value may not span lines: its class leaves out every line end, as "." does in the
    // pattern language descriptions were matched with. RE2 keeps the match linear on a large
    // description.
    static const RE2 pattern(
        "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>[\\s\\S]*?"
        "<controlURL>([^\\n\\r\\x{85}\\x{2028}\\x{2029}]*?)</controlURL>");
    std::string value;
    if (!RE2::PartialMatch(text, pattern, &value)) return std::nullopt;
    if (value.rfind("http", 0) == 0) return value;
    auto base = http::parseUrl(std::string(location));
    if (!base || base->scheme.empty() || base->host.empty()) return std::nullopt;
    return http::resolveUrl(std::string(location), value);
}

DeviceDescription parseDeviceDescription(const std::optional<std::string>& data, std::string_view location) {
    DeviceDescription d;
    if (!data || !isValidUtf8(*data)) return d;
    d.friendlyName = extractFriendlyName(*data);
    d.controlURL = extractControlURL(*data, location);
    static constexpr std::string_view declared =
        "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>";
    if (data->find(declared) != std::string::npos) d.serviceType = kAVTransportServiceType;
    return d;
}

}  // namespace quilm::casting
