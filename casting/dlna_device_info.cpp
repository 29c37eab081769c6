/*
 * Builds the host-object form of a renderer, the shape each device takes both in found-device
 * events and in the device list returned to the JavaScript.
 */
#include "casting/dlna_device_info.h"

namespace quilm::casting {

host::Object deviceDictionary(const DLNADeviceInfo& device) {
    return host::Object{
        {"id", device.id},
        {"name", device.name},
        {"address", device.address},
        {"type", device.type},
        {"location", device.location},
        {"controlURL", device.controlURL.value_or("")},
        {"serviceType", device.serviceType.value_or("")},
    };
}

}  // namespace quilm::casting
