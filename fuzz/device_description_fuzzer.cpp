// UPnP device descriptions as fetched from a renderer. Input: the location URL, NUL, the body.
#include <cstdint>
#include <optional>
#include <string>

#include "casting/device_description.h"
#include "fuzz/fuzz_input.h"

using namespace quilm::casting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quilm::fuzz::InputReader in(data, size);
    std::string location(in.field());
    if (location.empty()) location = "http://192.168.1.20:49152/description.xml";
    std::optional<std::string> body{std::string(in.rest())};
    auto d = parseDeviceDescription(body, location);
    (void)d;
    (void)extractFriendlyName(*body);
    (void)extractControlURL(*body, location);
    return 0;
}
