// A renderer found on the network (or named by the JavaScript), and its JavaScript form.
#pragma once

#include <optional>
#include <string>

#include "platform/host/value.h"

namespace quilm::casting {

struct DLNADeviceInfo {
    std::string id;       // the USN up to its first "::"
    std::string name;     // friendlyName, else "DLNA Device"
    std::string address;  // host of the description URL
    std::string type = "dlna";
    std::string location;  // the description URL
    std::optional<std::string> controlURL;
    std::optional<std::string> serviceType;  // the AVTransport type the description declares
    bool operator==(const DLNADeviceInfo&) const = default;
};

inline constexpr const char* kDefaultDeviceName = "DLNA Device";

// Seven strings: "id", "name", "address", "type", "location", "controlURL", "serviceType";
// an absent control URL or service type is the empty string.
host::Object deviceDictionary(const DLNADeviceInfo& device);

}  // namespace quilm::casting
