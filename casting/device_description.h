// Reading a UPnP device description: the renderer's friendly name and its AVTransport control URL.
// The description is read as XML (in the encoding it declares, with or without namespace
// prefixes, its elements in any order), leniently: what comes before a syntax error counts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::casting {

// The AVTransport service type of the first version; the actions sent to a renderer whose
// description declares no AVTransport name it.
inline constexpr const char* kAVTransportServiceType = "urn:schemas-upnp-org:service:AVTransport:1";

struct DeviceDescription {
    std::optional<std::string> friendlyName;
    std::optional<std::string> controlURL;   // absolute
    std::optional<std::string> serviceType;  // the AVTransport type as declared, any version
    // A description was read at all: false when none was fetched or it could not be decoded.
    bool read = false;
};

// The friendlyName of the first device (of the document's top when it has no device element),
// trimmed, its predefined entities and character references decoded once, CDATA as written.
std::optional<std::string> extractFriendlyName(std::string_view text);
// The control URL of the first AVTransport service (of any version), that service's own, made
// absolute against the description's URLBase when it has a usable one, else against the location.
// None when it spans lines.
std::optional<std::string> extractControlURL(std::string_view text, std::string_view location);
// All three results; all absent without data, or when the data is neither UTF-8 nor in an
// encoding its declaration names.
DeviceDescription parseDeviceDescription(const std::optional<std::string>& data, std::string_view location);

}  // namespace quilm::casting
