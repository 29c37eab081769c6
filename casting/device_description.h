// Reading a UPnP device description: the renderer's friendly name and its AVTransport control URL.
// The description is read as text, the way renderers in the field write it.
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
};

// The text between the first "<friendlyName>" and the first "</friendlyName>" after it, trimmed,
// with its predefined XML entities and character references decoded once.
std::optional<std::string> extractFriendlyName(std::string_view text);
// The control URL of the first AVTransport service (of any version), made absolute against the
// description's URLBase when it has a usable one, else against the location.
std::optional<std::string> extractControlURL(std::string_view text, std::string_view location);
// All three results; all absent without data or when the data is not UTF-8.
DeviceDescription parseDeviceDescription(const std::optional<std::string>& data, std::string_view location);

}  // namespace quilm::casting
