#include "player/platform_video_options.h"

#include <vulkan/vulkan.h>

#include <mutex>
#include <vector>

namespace quilm::player {

std::string defaultHwdec() { return "no"; }

PlatformVideoOptions platformVideoOptions(bool hasNativeSurface) {
    PlatformVideoOptions o;
    o.vo = hasNativeSurface ? "gpu" : "null";
    o.gpuApi = "vulkan";
    o.gpuContext = "x11vk";
    if (hasNativeSurface) {
        std::string device = vulkanDeviceName();
        if (!device.empty()) o.extraOptions.emplace_back("vulkan-device", device);
    }
    // The system's sound services only. Left to itself libmpv goes on to the JACK and SDL
    // outputs when none of them answers (a machine without a sound server), and their client
    // libraries keep process-wide state that several players starting at once corrupt: JACK's
    // client open deadlocks inside libmpv's core, which then never answers the view again, and
    // SDL's audio start-up calls through a null pointer. Without a sound service the player
    // plays without sound, as it does after that probing fails.
    o.extraOptions.emplace_back("ao", "pipewire,pulse,alsa");
    o.extraOptions.emplace_back("ytdl", "no");
    o.extraOptions.emplace_back("load-scripts", "no");
    return o;
}

std::string vulkanDeviceName() {
    static std::once_flag once;
    static std::string name;
    std::call_once(once, [] {
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        VkInstance instance = VK_NULL_HANDLE;
        if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return;
        uint32_t count = 0;
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        if (count) vkEnumeratePhysicalDevices(instance, &count, devices.data());
        for (auto device : devices) {
            VkPhysicalDeviceProperties props;
            vkGetPhysicalDeviceProperties(device, &props);
            if (name.empty() || props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                bool cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
                name = props.deviceName;
                if (cpu) break;
            }
        }
        vkDestroyInstance(instance, nullptr);
    });
    return name;
}

}  // namespace quilm::player
