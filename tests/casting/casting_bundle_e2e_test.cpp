// The casting modules as the JavaScript sees them: bundles run by the quilm executable, against
// renderers in a network namespace of the test's own and the scripted audio routes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "casting/airplay_module.h"
#include "platform/host/host.h"
#include "tests/casting/casting_modules.h"
#include "tests/casting/peer_namespace.h"
#include "tests/casting/rygel_renderer.h"
#include "tests/casting/scripted_renderer.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace quilm::casting_test {
namespace {

using namespace std::chrono_literals;
using host::Value;

std::string sourceDir() {
    const char* s = std::getenv("QUILM_SOURCE_DIR");
    return s ? s : ".";
}
std::string bundle(const std::string& name) { return sourceDir() + "/tests/casting/bundles/" + name; }
std::string fixturePath(const std::string& name) { return sourceDir() + "/tests/casting/fixtures/" + name; }
std::string quilmProgram() { return test_support::buildDir() + "/app/quilm"; }

struct Run {
    bool exited = false;
    int exitCode = -1;
    std::string out, err;
    std::map<std::string, Value> results;  // label -> {value} or {code, message}
    std::vector<std::string> lines;
    int count(const std::string& line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }
};

void parse(Run& run) {
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) {
        run.lines.push_back(line);
        if (line.rfind("RESULT ", 0) != 0) continue;
        const size_t sp = line.find(' ', 7);
        auto v = Value::fromJson(line.substr(sp + 1));
        if (v) run.results[line.substr(7, sp - 7)] = *v;
    }
}

Run runBundle(const std::string& dir, const std::string& bundlePath, const Value& launchOptions,
              const std::vector<std::string>& env = {}, std::chrono::milliseconds timeout = 60s) {
    Run run;
    const pid_t pid = spawnProcess({quilmProgram(), "--bundle", bundlePath, "--launch-options", launchOptions.toJson()},
                                   dir + "/quilm.out", dir + "/quilm.err", env);
    int status = 0;
    run.exited = waitForExit(pid, timeout, &status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = test_support::readFile(dir + "/quilm.out");
    run.err = test_support::readFile(dir + "/quilm.err");
    parse(run);
    return run;
}

Value rejected(const char* code, const char* message) { return Value(host::Object{{"code", code}, {"message", message}}); }
Value resolved(Value v) { return Value(host::Object{{"value", std::move(v)}}); }

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override { work = test_support::makeTempDir("casting-bundle"); }
    void TearDown() override { test_support::removeTree(work); }
    std::string work;
};

TEST_F(BundleTest, DlnaSearchEventsAndEveryCastOutcome) {
    PeerNamespace ns;
    auto startRenderer = [&](const std::string& port, std::vector<std::string> extra) {
        std::vector<std::string> argv = {test_support::buildDir() + "/tests/casting/scripted_renderer",
                                         "--bind",
                                         ns.peerAddress(),
                                         "--port",
                                         port,
                                         "--record",
                                         work + "/rec-" + port};
        test_support::runCommand({"mkdir", "-p", work + "/rec-" + port});
        argv.insert(argv.end(), extra.begin(), extra.end());
        ns.spawn(argv, work + "/r" + port + ".out", work + "/r" + port + ".err");
        ASSERT_NE(waitForFileText(work + "/r" + port + ".out", "READY", 10s).find("READY"), std::string::npos);
    };
    test_support::writeFile(work + "/reply.dgram",
                            "HTTP/1.1 200 OK\r\nLOCATION: {{BASE}}/description.xml\r\nST: "
                            "urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:bundle-renderer::urn:"
                            "schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
    const std::string desc = "/description.xml=" + fixturePath("renderer_absolute.xml");
    startRenderer("8200", {"--file", desc, "--ssdp", "--ssdp-reply", work + "/reply.dgram"});
    startRenderer("8201", {"--file", desc, "--set-uri", "500"});
    startRenderer("8202", {"--file", desc, "--play", "500"});
    startRenderer("8203", {"--file", "/description.xml=" + fixturePath("renderer_file_control.xml")});

    const std::string peer = ns.peerAddress();
    auto run = runBundle(work, bundle("dlna.js"),
                         Value(host::Object{{"deviceId", "uuid:bundle-renderer"},
                                            {"renderers", host::Object{{"ok", peer + ":8200"},
                                                                       {"setUri500", peer + ":8201"},
                                                                       {"play500", peer + ":8202"},
                                                                       {"badControl", peer + ":8203"}}}}));
    ASSERT_TRUE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;

    const std::string base = "http://" + peer + ":8200";
    const Value device(host::Object{{"id", "uuid:bundle-renderer"},
                                    {"name", "Scripted Renderer"},
                                    {"address", peer},
                                    {"type", "dlna"},
                                    {"location", base + "/description.xml"},
                                    {"controlURL", base + "/upnp/control/avt"},
                                    {"serviceType", "urn:schemas-upnp-org:service:AVTransport:1"}});
    EXPECT_EQ(run.count("FOUND " + device.toJson()), 1) << run.out;
    EXPECT_GE(run.count("EVENT " + Value(host::Object{{"devices", host::Array{device}}}).toJson()), 1) << run.out;
    EXPECT_EQ(run.results["startSearch"], resolved(true));
    EXPECT_EQ(run.results["devicesAfterStop"], resolved(host::Array{device}));
    EXPECT_EQ(run.results["castWithoutDevice"], rejected("DEVICE_NOT_FOUND", "设备未找到"));
    EXPECT_EQ(run.results["connect_ok"], resolved(true));
    EXPECT_EQ(run.results["cast_ok"], resolved(true));
    EXPECT_EQ(run.results["cast_setUri500"], rejected("SET_URI_FAILED", "设置视频 URL 失败"));
    EXPECT_EQ(run.results["cast_play500"], rejected("PLAY_FAILED", "播放命令失败"));
    EXPECT_EQ(run.results["cast_badControl"], rejected("SET_URI_FAILED", "设置视频 URL 失败"));
    EXPECT_EQ(run.results["disconnect"], resolved(true));
    // The module's listener came up on the SSDP port.
    EXPECT_EQ(run.count("DLNA: UDP 监听器已启动"), 1) << run.out;
}

TEST_F(BundleTest, AirPlayAnswersFromTheScriptedRoute) {
    auto run = runBundle(work, bundle("airplay.js"), Value(host::Object{}),
                         {"QUILM_AV_ROUTE_OUTPUTS=Speaker|Speaker,Living Room|AirPlay", "QUILM_AV_MULTIPLE_ROUTES=1"});
    ASSERT_TRUE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.results["components"], resolved(true));
    EXPECT_EQ(run.results["isAirPlayAvailable"], resolved(true));
    const Value connected = resolved(host::Object{{"connected", true}, {"deviceName", "Living Room"}});
    EXPECT_EQ(run.results["isConnected"], connected);
    EXPECT_EQ(run.results["isConnectedAgain"], connected);
    EXPECT_EQ(
        run.results["getConnectedDeviceInfo"],
        resolved(host::Object{{"id", "airplay-device"}, {"name", "Living Room"}, {"address", ""}, {"isConnected", true}}));
    EXPECT_EQ(run.results["showRoutePicker"], resolved(true));
    // The unchanged route is logged by the first call only.
    EXPECT_EQ(run.count("[AirPlay] 检测到其他输出: Speaker, 类型: Speaker"), 1) << run.out;
    EXPECT_EQ(run.count("[AirPlay] ✅ 检测到 AirPlay 连接: Living Room, 类型: AirPlay"), 1) << run.out;
}

TEST_F(BundleTest, AirPlayWithoutRouteAndWithoutPickerButton) {
    auto run = runBundle(work, bundle("airplay.js"), Value(host::Object{}), {"QUILM_AV_PICKER_BUTTON=0"});
    ASSERT_TRUE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.results["isAirPlayAvailable"], resolved(false));
    EXPECT_EQ(run.results["isConnected"], resolved(host::Object{{"connected", false}, {"deviceName", ""}}));
    EXPECT_EQ(run.results["showRoutePicker"], rejected("NO_BUTTON", "无法找到路由选择器按钮"));
    EXPECT_EQ(run.count("[AirPlay] ❌ 未检测到 AirPlay 连接。当前路由输出数量: 1"), 1) << run.out;
    EXPECT_EQ(run.count("[AirPlay] 输出 0: Speaker, 类型: Speaker"), 1) << run.out;
}

// The same bundle in a host runtime that has no window: the picker has nowhere to go.
TEST_F(BundleTest, RoutePickerWithoutAWindowRejects) {
    std::mutex mutex;
    std::vector<std::string> lines;
    host::RuntimeOptions options;
    options.consoleSink = [&](host::ConsoleStream, const std::string& line) {
        std::lock_guard<std::mutex> l(mutex);
        lines.push_back(line);
    };
    std::atomic<bool> exited{false};
    options.onExit = [&](int) { exited = true; };
    registerCastingModules();
    auto runtime = host::createRuntime(options);
    runtime->evaluateScript(test_support::readFile(bundle("airplay.js")), bundle("airplay.js"));
    runtime->runApplication("quilm", Value(host::Object{}));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return exited.load(); }, 20s));
    runtime->shutdown();
    const std::string expected = "RESULT showRoutePicker " + rejected("NO_WINDOW", "无法获取窗口").toJson();
    std::lock_guard<std::mutex> l(mutex);
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
}

// A proxied source cast to the real renderer: the renderer fetches it from the proxy over the
// link (the upstream listens on the test's loopback only, where the renderer cannot reach). A
// renderer built on GStreamer takes a reply that ends early for the end of the file, so a file
// beyond the proxy's download windows (32 MiB) must reach it whole as well. The LAN is found on
// an interface named as on a phone, and on one named as on a Linux machine that carries the
// default route.
TEST_F(BundleTest, RealRendererFetchesAProxiedUrlOverTheLink) {
    // Codecs the renderer can decode, so it reads the file through to its end: VP8 and Vorbis,
    // and H.264 and AAC in an MP4 of 36 MiB with its index last, which GStreamer reads with
    // open-ended ranges (the index at the end first, then the media from its start).
    const std::string small = test_support::webm({.durationSec = 4, .videoKbps = 600}, test_support::WebmCodecs::Vp8Vorbis);
    const std::string large = test_support::mp4IndexLast(
        {.durationSec = 10, .width = 640, .height = 480, .videoKbps = test_support::kbpsForSize(36u << 20, 10)});
    struct Case {
        std::string clip;
        std::string hostInterface;
        bool defaultRoute;
    };
    const std::vector<Case> cases = {{small, "en0", false}, {large, "en0", false}, {small, "eth0", true}};
    for (const auto& [clip, hostInterface, defaultRoute] : cases) {
        SCOPED_TRACE(clip + " over " + hostInterface);
        const std::string dir = test_support::makeTempDir("casting-clip");
        const size_t clipSize = test_support::readFile(clip).size();
        if (clip == large) {
            ASSERT_GT(clipSize, size_t(32) << 20);
        }
        test_support::runCommand({"mkdir", "-p", dir + "/www"});
        const std::string name = clip == large ? "/clip.mp4" : "/clip.webm";
        test_support::runCommand({"cp", clip, dir + "/www" + name});
        test_support::NginxFixture upstream(dir + "/www");

        PeerNamespace ns(hostInterface, defaultRoute);
        ns.spawn({"gmediarender", "-I", PeerNamespace::kPeerInterface, "-p", "49494", "-f", "Quilm Test Renderer", "-u",
                  "5c9e4a6e-0000-4000-8000-000000000002", "--gstout-audiosink=fakesink", "--gstout-videosink=fakesink",
                  "--logfile", "stdout"},
                 dir + "/gmediarender.out", dir + "/gmediarender.err");
        ASSERT_TRUE(test_support::waitForPort(49494, 15s, ns.peerAddress()));

        const uint64_t txBefore = ns.hostTxBytes();
        const pid_t pid = spawnProcess(
            {quilmProgram(), "--bundle", bundle("cast_proxied.js"), "--launch-options",
             Value(host::Object{{"source", upstream.url(name)}, {"deviceId", "uuid:5c9e4a6e-0000-4000-8000-000000000002"}})
                 .toJson()},
            dir + "/quilm.out", dir + "/quilm.err");
        const std::string out = waitForFileText(dir + "/quilm.out", "RESULT cast", 40s);
        EXPECT_NE(out.find("PROXY http://" + ns.hostAddress() + ":17654/v/"), std::string::npos) << out;
        EXPECT_NE(out.find("RESULT cast {\"value\":true}"), std::string::npos)
            << out << test_support::readFile(dir + "/quilm.err");
        // The renderer reads the whole proxied file: all its bytes go out over the link.
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (ns.hostTxBytes() - txBefore < clipSize && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(ns.hostTxBytes() - txBefore, clipSize) << test_support::readFile(dir + "/gmediarender.out");
        EXPECT_NE(upstream.accessLog().find(name), std::string::npos);
        endProcess(pid);
        test_support::removeTree(dir);
    }
}

// A tunnel interface of the test's namespace with an address of its own, carrying the default
// route, as a VPN client sets it up; no peer answers on it. It goes with the object.
struct VpnTunnel {
    static constexpr const char* kName = "tun0";
    static constexpr const char* kAddress = "10.8.0.2";
    VpnTunnel() {
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{"ip", "tuntap", "add", "dev", kName, "mode", "tun"},
              {"ip", "addr", "add", std::string(kAddress) + "/24", "dev", kName},
              {"ip", "link", "set", kName, "up"},
              {"ip", "route", "add", "default", "dev", kName}}) {
            const auto r = test_support::runCommand(argv, 10s);
            if (r.exitCode != 0) throw std::runtime_error("cannot set up " + std::string(kName) + ": " + r.err);
        }
    }
    ~VpnTunnel() { test_support::runCommand({"ip", "link", "del", kName}, 10s); }
};

// A laptop on a VPN: its LAN on wlan0, where the renderer is, and the default route on the VPN's
// tunnel. The proxy URL is on the LAN's address; cast on the tunnel's address, it goes to the
// renderer on the address that faces it; another URL on the tunnel's address, which the renderer
// cannot reach, is refused.
TEST_F(BundleTest, ALaptopOnAVpnCastsOnTheAddressThatFacesTheRenderer) {
    const std::string clip = test_support::webm({.durationSec = 4, .videoKbps = 600}, test_support::WebmCodecs::Vp8Vorbis);
    const size_t clipSize = test_support::readFile(clip).size();
    test_support::runCommand({"mkdir", "-p", work + "/www"});
    test_support::runCommand({"cp", clip, work + "/www/clip.webm"});
    test_support::NginxFixture upstream(work + "/www");

    PeerNamespace ns("wlan0");
    VpnTunnel vpn;
    ns.spawn({"gmediarender", "-I", PeerNamespace::kPeerInterface, "-p", "49494", "-f", "Quilm Test Renderer", "-u",
              "5c9e4a6e-0000-4000-8000-000000000003", "--gstout-audiosink=fakesink", "--gstout-videosink=fakesink",
              "--logfile", "stdout"},
             work + "/gmediarender.out", work + "/gmediarender.err");
    ASSERT_TRUE(test_support::waitForPort(49494, 15s, ns.peerAddress()));
    // It is found on the network a moment before its player is set up: a cast then can fail.
    ASSERT_NE(waitForFileText(work + "/gmediarender.out", "Ready for rendering", 15s).find("Ready for rendering"),
              std::string::npos);

    const uint64_t txBefore = ns.hostTxBytes();
    const std::string otherUrl = "http://" + std::string(VpnTunnel::kAddress) + ":8080/clip.webm";
    const pid_t pid = spawnProcess({quilmProgram(), "--bundle", bundle("cast_proxied.js"), "--launch-options",
                                    Value(host::Object{{"source", upstream.url("/clip.webm")},
                                                       {"deviceId", "uuid:5c9e4a6e-0000-4000-8000-000000000003"},
                                                       {"castHost", VpnTunnel::kAddress},
                                                       {"otherUrl", otherUrl}})
                                        .toJson()},
                                   work + "/quilm.out", work + "/quilm.err");
    struct EndOnExit {
        pid_t pid;
        ~EndOnExit() { endProcess(pid); }
    } quilmRunning{pid};
    const std::string out = waitForFileText(work + "/quilm.out", "RESULT cast", 40s);
    EXPECT_NE(out.find("PROXY http://" + ns.hostAddress() + ":17654/v/"), std::string::npos) << out;
    struct Run run;
    run.out = out;
    parse(run);
    EXPECT_EQ(run.results["other"], rejected("URL_NOT_REACHABLE", "视频 URL 仅本机可访问，设备无法播放"))
        << run.results["other"].toJson() << "\n"
        << out;
    ASSERT_EQ(run.results["cast"], resolved(true)) << out << test_support::readFile(work + "/quilm.err");
    // The renderer reads the whole proxied file over the LAN.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (ns.hostTxBytes() - txBefore < clipSize && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(ns.hostTxBytes() - txBefore, clipSize) << test_support::readFile(work + "/gmediarender.out");
    EXPECT_NE(upstream.accessLog().find("/clip.webm"), std::string::npos);
}

// A renderer of the second UPnP version (MediaRenderer:2 with AVTransport:2, Rygel's playbin
// renderer) in the peer namespace: found, cast a proxied URL to, fetches it over the link and
// says it is playing.
TEST_F(BundleTest, RygelRendererPlaysAProxiedUrl) {
    // H.264/AAC in MP4 (a type the renderer accepts), long enough to be still playing when asked.
    const std::string clip = test_support::mp4IndexFirst(
        {.durationSec = 20, .width = 160, .height = 120, .videoKbps = 60, .audioKbps = 32});
    const size_t clipSize = test_support::readFile(clip).size();
    test_support::runCommand({"mkdir", "-p", work + "/www"});
    test_support::runCommand({"cp", clip, work + "/www/clip.mp4"});
    test_support::NginxFixture upstream(work + "/www");

    PeerNamespace ns;
    ASSERT_TRUE(startRygelRenderer(ns, work + "/rygel", 49600, "Quilm Rygel Renderer"))
        << test_support::readFile(work + "/rygel/rygel.err");

    const uint64_t txBefore = ns.hostTxBytes();
    const pid_t pid = spawnProcess(
        {quilmProgram(), "--bundle", bundle("cast_proxied.js"), "--launch-options",
         Value(host::Object{{"source", upstream.url("/clip.mp4")}, {"deviceName", "Quilm Rygel Renderer"}}).toJson()},
        work + "/quilm.out", work + "/quilm.err");
    const std::string out = waitForFileText(work + "/quilm.out", "RESULT cast", 40s);
    struct EndOnExit {
        pid_t pid;
        ~EndOnExit() { endProcess(pid); }
    } quilmRunning{pid};
    EXPECT_NE(out.find("PROXY http://" + ns.hostAddress() + ":17654/v/"), std::string::npos) << out;
    ASSERT_NE(out.find("RESULT cast {\"value\":true}"), std::string::npos)
        << out << test_support::readFile(work + "/quilm.err") << test_support::readFile(work + "/rygel/rygel.err");

    // Found with the AVTransport:2 control URL of its description.
    const size_t at = out.find("FOUND ");
    ASSERT_NE(at, std::string::npos) << out;
    const auto device = Value::fromJson(out.substr(at + 6, out.find('\n', at) - at - 6));
    ASSERT_TRUE(device) << out;
    const std::string serviceType = (*device)["serviceType"].asString();
    const std::string controlURL = (*device)["controlURL"].asString();
    EXPECT_EQ(serviceType, "urn:schemas-upnp-org:service:AVTransport:2");
    EXPECT_EQ(controlURL.rfind("http://" + ns.peerAddress() + ":49600/", 0), 0u) << controlURL;

    // The renderer fetches the proxied file over the link, and says it plays it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ns.hostTxBytes() - txBefore < clipSize && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(ns.hostTxBytes() - txBefore, clipSize) << test_support::readFile(work + "/rygel/rygel.err");
    EXPECT_NE(upstream.accessLog().find("/clip.mp4"), std::string::npos);
    std::string state;
    for (int i = 0; i < 50 && state.find("<CurrentTransportState>PLAYING<") == std::string::npos; ++i) {
        if (i > 0) std::this_thread::sleep_for(200ms);
        state = queryAVTransport(controlURL, serviceType, "GetTransportInfo");
    }
    EXPECT_NE(state.find("<CurrentTransportState>PLAYING</CurrentTransportState>"), std::string::npos) << state;
}

}  // namespace
}  // namespace quilm::casting_test
