// The URL a renderer is given: one it can reach from where it is, and the proxy's own URL moved
// to the address that faces the renderer.
#include "casting/cast_url.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace quilm::casting {
namespace {

TEST(CastableVideoUrl, OnlyWhatTheRendererCanReach) {
    // A laptop: the LAN on wlan0, a VPN's tunnel on tun0 (with the default route), a container
    // bridge, and a second address on wlan0.
    const CastNetworkView laptop{{{"lo", AF_INET, "127.0.0.1", true, true},
                                  {"wlan0", AF_INET, "192.168.1.20"},
                                  {"wlan0", AF_INET, "192.168.1.21"},
                                  {"tun0", AF_INET, "10.8.0.2", true, false, true},
                                  {"docker0", AF_INET, "172.17.0.1"},
                                  {"wlan0", AF_INET6, "fe80::1"}},
                                 "192.168.1.20"};
    CastNetworkView unrouted = laptop;
    unrouted.facingAddress.reset();
    const std::string proxyPath = ":17654/v/0123abcd/media";
    struct Case {
        const char* label;
        std::string videoUrl;
        std::optional<std::string> expected;  // none: not reachable
        std::string renderer = "192.168.1.30";
        const CastNetworkView* view = nullptr;  // the laptop's when null
    } cases[] = {
        {"the proxy on the facing address", "http://192.168.1.20" + proxyPath, "http://192.168.1.20" + proxyPath},
        {"another address of the facing interface", "http://192.168.1.21:8080/v.mp4", "http://192.168.1.21:8080/v.mp4"},
        {"the proxy on the tunnel's address", "http://10.8.0.2" + proxyPath + "?t=1#x",
         "http://192.168.1.20" + proxyPath + "?t=1#x"},
        {"the proxy on a container bridge", "http://172.17.0.1" + proxyPath, "http://192.168.1.20" + proxyPath},
        {"another server on the tunnel's address", "http://10.8.0.2:8080/v.mp4", std::nullopt},
        {"another port of this machine's tunnel", "http://10.8.0.2:17655/v/0123abcd/media", std::nullopt},
        {"not a proxy path", "http://10.8.0.2:17654/media", std::nullopt},
        {"not http", "https://10.8.0.2" + proxyPath, std::nullopt},
        // Loopback reaches only a renderer on this machine.
        {"the proxy on loopback", "http://127.0.0.1" + proxyPath, std::nullopt},
        {"localhost", "http://LocalHost/v.mp4", std::nullopt},
        {"IPv6 loopback", "http://[::1]" + proxyPath, std::nullopt},
        {"a renderer on loopback", "http://127.0.0.1" + proxyPath, "http://127.0.0.1" + proxyPath, "127.0.0.1"},
        {"a renderer on this machine's address", "http://10.8.0.2:8080/v.mp4", "http://10.8.0.2:8080/v.mp4", "192.168.1.20"},
        // Other hosts, names and what cannot be told are sent as they are.
        {"another host", "http://203.0.113.5/v.mp4", "http://203.0.113.5/v.mp4"},
        {"a name", "http://media.example/v.mp4", "http://media.example/v.mp4"},
        {"not a URL", "no url", "no url"},
        {"no route to the renderer", "http://10.8.0.2:8080/v.mp4", "http://10.8.0.2:8080/v.mp4", "192.168.1.30", &unrouted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(castableVideoUrl(c.videoUrl, c.renderer, c.view ? *c.view : laptop), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace quilm::casting
