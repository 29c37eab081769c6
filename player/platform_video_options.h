// The values of libmpv's options that depend on where the player runs, kept in one place so the
// view's option table reads in its fixed order. On Linux the video output draws through Vulkan
// into an X11 window (Mesa's software device under a virtual display), or nowhere when there is
// no display.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quilm::player {

struct PlatformVideoOptions {
    std::string vo;          // "gpu", or "null" without a display
    std::string gpuApi;      // "vulkan"
    std::string gpuContext;  // the window-system context of the Vulkan output
    // Set after the fixed table: the Vulkan device to use, the audio outputs libmpv may try, and
    // what libmpv would otherwise do on its own (run URL resolvers, load scripts and
    // configuration files).
    std::vector<std::pair<std::string, std::string>> extraOptions;
};

// The hardware-decoding choice a view starts with (the hwdec prop replaces it).
std::string defaultHwdec();

// For a layer that has a native window (drawing) or not (headless).
PlatformVideoOptions platformVideoOptions(bool hasNativeSurface);

// The name of the Vulkan device libmpv should render on (the software device when there is
// one, else the first), as libplacebo expects it in "vulkan-device"; empty when none is found.
// Looked up once per process.
std::string vulkanDeviceName();

}  // namespace quilm::player
