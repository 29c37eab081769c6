// DLNA discovery and casting against renderers in a network namespace of their own: the
// scripted renderer (with hostile and odd announcements) and real ones (gmediarender, Rygel). SSDP
// goes to the real group and port; multicast stays on the veth pair between the two namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "casting/console_log.h"
#include "casting/dlna_module.h"
#include "platform/host/host.h"
#include "tests/casting/casting_modules.h"
#include "tests/casting/peer_namespace.h"
#include "tests/casting/promise_probe.h"
#include "tests/casting/rygel_renderer.h"
#include "tests/casting/scripted_renderer.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace quilm::casting_test {
namespace {

using casting::DLNADeviceInfo;
using casting::DLNAModule;
using namespace std::chrono_literals;

std::string sourceDir() {
    const char* s = std::getenv("QUILM_SOURCE_DIR");
    return s ? s : ".";
}
std::string fixturePath(const std::string& name) { return sourceDir() + "/tests/casting/fixtures/" + name; }
std::string rendererProgram() { return test_support::buildDir() + "/tests/casting/scripted_renderer"; }

std::string reply(const std::string& location, const std::string& usn) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
           "\r\nSERVER: Linux/6 UPnP/1.0 Scripted/1\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: " + usn +
           "::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}

std::vector<std::string> filesIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(prefix, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<DLNADeviceInfo> deviceWithId(const DLNAModule& m, const std::string& id) {
    for (const auto& d : m.devicesSnapshot()) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}

bool waitForDevices(const DLNAModule& m, const std::vector<std::string>& ids, std::chrono::milliseconds timeout) {
    return dispatch::runMainLoopUntil(
        [&] {
            for (const auto& id : ids) {
                if (!deviceWithId(m, id)) return false;
            }
            return true;
        },
        timeout);
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        work = test_support::makeTempDir("dlna-discovery");
        module = std::make_shared<DLNAModule>();
        DLNAModule::Timings t;
        t.searchInterval = 1000ms;
        t.searchResolveDelay = 1500ms;
        module->setTimingsForTesting(t);
    }
    void TearDown() override {
        module->stopSearch();
        module.reset();
        ns.reset();
        test_support::removeTree(work);
    }

    // Starts the scripted renderer in the peer namespace on port 8200.
    void startScripted(const std::vector<std::string>& extraArgs, const std::vector<std::string>& replies) {
        std::vector<std::string> argv = {rendererProgram(), "--bind", ns->peerAddress(), "--port", "8200", "--ssdp",
                                         "--record",        work};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        for (size_t i = 0; i < replies.size(); ++i) {
            const std::string path = work + "/reply-" + std::to_string(i) + ".dgram";
            test_support::writeFile(path, replies[i]);
            argv.push_back("--ssdp-reply");
            argv.push_back(path);
        }
        ns->spawn(argv, work + "/renderer.out", work + "/renderer.err");
        const std::string out = waitForFileText(work + "/renderer.out", "READY", 10s);
        ASSERT_NE(out.find("READY"), std::string::npos) << test_support::readFile(work + "/renderer.err");
    }

    std::string work;
    std::unique_ptr<PeerNamespace> ns = std::make_unique<PeerNamespace>();
    std::shared_ptr<DLNAModule> module;
};

TEST_F(DiscoveryTest, FindsTheRendererAndIgnoresAnnouncementsItMustNotFollow) {
    // A server on the test's own side of the link: an announcement pointing here must never be
    // fetched, since it did not come from here.
    RendererScript trapScript;
    trapScript.bindAddress = ns->hostAddress();
    trapScript.files["/trap.xml"] = "<friendlyName>Trap</friendlyName>";
    ScriptedRenderer trap(trapScript);

    const std::string huge(600 * 1024, 'x');
    test_support::writeFile(work + "/huge.xml", "<friendlyName>Huge</friendlyName>" + huge);
    startScripted({"--file", "/description.xml=" + fixturePath("renderer_absolute.xml"), "--file",
                   "/large.xml=" + fixturePath("renderer_large.xml"), "--file",
                   "/entities.xml=" + fixturePath("renderer_entities.xml"), "--file",
                   "/other.xml=" + fixturePath("renderer_relative.xml"), "--file", "/huge.xml=" + work + "/huge.xml",
                   "--redirect", "/moved.xml={{BASE}}/other.xml"},
                  {reply("{{BASE}}/description.xml", "uuid:scripted-1"),
                   reply("{{BASE}}/description.xml", "uuid:scripted-1"), reply(trap.baseUrl() + "/trap.xml", "uuid:trap"),
                   reply("ftp://" + ns->peerAddress() + "/description.xml", "uuid:ftp"),
                   reply("{{BASE}}/moved.xml", "uuid:moved"), reply("{{BASE}}/huge.xml", "uuid:huge"),
                   reply("{{BASE}}/large.xml", "uuid:large"), reply("{{BASE}}/entities.xml", "uuid:entities")});

    PromiseProbe started;
    module->startSearch(started.promise());
    ASSERT_TRUE(waitForDevices(*module, {"uuid:scripted-1", "uuid:moved", "uuid:huge", "uuid:large", "uuid:entities"}, 15s));
    ASSERT_TRUE(started.wait(5s));
    EXPECT_EQ(*started.value(), host::Value(true));

    const std::string base = "http://" + ns->peerAddress() + ":8200";
    const auto renderer = deviceWithId(*module, "uuid:scripted-1");
    EXPECT_EQ(*renderer,
              (DLNADeviceInfo{"uuid:scripted-1", "Scripted Renderer", ns->peerAddress(), "dlna", base + "/description.xml",
                              base + "/upnp/control/avt", "urn:schemas-upnp-org:service:AVTransport:1"}));
    // A redirected description is not followed, an oversized one is not read: both devices stay
    // nameless and without a control URL.
    for (const char* id : {"uuid:moved", "uuid:huge"}) {
        const auto d = deviceWithId(*module, id);
        EXPECT_EQ(d->name, "DLNA Device") << id;
        EXPECT_FALSE(d->controlURL) << id;
        EXPECT_FALSE(d->serviceType) << id;
    }
    EXPECT_EQ(deviceWithId(*module, "uuid:large")->controlURL, base + "/large/avt");
    // The name as written, its entity and character reference decoded.
    EXPECT_EQ(deviceWithId(*module, "uuid:entities")->name, "Tom & Jerry's TV");

    // Let further searches and replies come and go, then check what never happened.
    dispatch::runMainLoopUntil([] { return false; }, 1500ms);
    EXPECT_FALSE(deviceWithId(*module, "uuid:trap"));
    EXPECT_FALSE(deviceWithId(*module, "uuid:ftp"));
    EXPECT_TRUE(trap.requests().empty());
    EXPECT_EQ(module->devicesSnapshot().size(), 5u);
    for (const auto& f : filesIn(work, "req-")) {
        EXPECT_EQ(test_support::readFile(f).find("/other.xml"), std::string::npos) << "redirect followed";
    }

    // The search reached the renderer as the exact request, from the test's side of the link,
    // and was repeated by the timer.
    const auto searches = filesIn(work, "search-");
    ASSERT_GE(searches.size(), 2u);
    EXPECT_EQ(test_support::readFile(searches.front()),
              ns->hostAddress() +
                  "\nM-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                  "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nMX: 3\r\n\r\n");
}

TEST_F(DiscoveryTest, StopKeepsTheDevicesAndANewSearchStartsAfresh) {
    startScripted({"--file", "/description.xml=" + fixturePath("renderer_root_relative.xml")},
                  {reply("{{BASE}}/description.xml", "uuid:scripted-2")});
    PromiseProbe first;
    module->startSearch(first.promise());
    ASSERT_TRUE(waitForDevices(*module, {"uuid:scripted-2"}, 15s));
    // A second start while searching resolves at once and keeps the map.
    PromiseProbe again;
    module->startSearch(again.promise());
    EXPECT_TRUE(again.settled());
    EXPECT_EQ(module->devicesSnapshot().size(), 1u);

    module->stopSearch();
    EXPECT_FALSE(module->isSearching());
    EXPECT_FALSE(module->hasListenerForTesting());
    PromiseProbe listed;
    module->getAvailableDevices(listed.promise());
    ASSERT_TRUE(listed.wait());
    ASSERT_EQ(listed.value()->asArray().size(), 1u);
    EXPECT_EQ(listed.value()->asArray()[0]["controlURL"],
              host::Value("http://" + ns->peerAddress() + ":8200/MediaRenderer/AVTransport/Control"));
    // The first search's promise still settles, after its delay, although the search stopped.
    EXPECT_TRUE(first.wait(5s));

    PromiseProbe second;
    module->startSearch(second.promise());
    EXPECT_TRUE(module->devicesSnapshot().empty());
    EXPECT_TRUE(waitForDevices(*module, {"uuid:scripted-2"}, 15s));
}

TEST_F(DiscoveryTest, WithoutTheListenerRepliesStillArriveOnTheSearchSocket) {
    startScripted({"--file", "/description.xml=" + fixturePath("renderer_absolute.xml")},
                  {reply("{{BASE}}/description.xml", "uuid:scripted-4")});
    // Something else holds the SSDP port without sharing it.
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1900);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    casting::ConsoleCapture log;
    PromiseProbe started;
    module->startSearch(started.promise());
    EXPECT_FALSE(module->hasListenerForTesting());
    EXPECT_TRUE(waitForDevices(*module, {"uuid:scripted-4"}, 15s));
    ::close(holder);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("DLNA: 启动 UDP 监听器失败: ", 0), 0u) << lines[0];
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "DLNA: UDP 监听器已启动"), lines.end());
}

TEST_F(DiscoveryTest, DevicesReachTheJavaScriptThroughTheEmitter) {
    startScripted({"--file", "/description.xml=" + fixturePath("renderer_absolute.xml")},
                  {reply("{{BASE}}/description.xml", "uuid:scripted-3")});
    std::mutex mutex;
    std::vector<std::string> lines;
    host::RuntimeOptions options;
    options.consoleSink = [&](host::ConsoleStream, const std::string& line) {
        std::lock_guard<std::mutex> l(mutex);
        lines.push_back(line);
    };
    registerCastingModules();
    auto runtime = host::createRuntime(options);
    auto jsModule = std::dynamic_pointer_cast<DLNAModule>(runtime->moduleForName("DLNAModule"));
    ASSERT_TRUE(jsModule);
    DLNAModule::Timings t;
    t.searchResolveDelay = 500ms;
    jsModule->setTimingsForTesting(t);
    runtime->evaluateScript(R"JS(
        const emitter = new NativeEventEmitter(NativeModules.DLNAEventEmitter);
        emitter.addListener("DLNADeviceFound", (event) => {
          for (const d of event.devices) console.log("found " + d.id + " " + d.name + " " + d.controlURL);
        });
        NativeModules.DLNAModule.startSearch().then((v) => console.log("started " + v));
    )JS");
    const std::string expected = "found uuid:scripted-3 Scripted Renderer http://" + ns->peerAddress() +
                                 ":8200/upnp/control/avt";
    auto has = [&](const std::string& text) {
        std::lock_guard<std::mutex> l(mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return has(expected) && has("started true"); }, 15s));
    jsModule->stopSearch();
    runtime->shutdown();
}

std::string notify(const std::string& nt, const std::string& nts, const std::string& location, const std::string& usn) {
    std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nNT: " + nt +
                       "\r\nNTS: " + nts + "\r\n";
    if (!location.empty()) text += "LOCATION: " + location + "\r\n";
    return text + "SERVER: Linux/6 UPnP/1.0 Scripted/1\r\nUSN: " + usn + "\r\n\r\n";
}

// A renderer that never answers a search, only announces itself to the group: the listener
// hears it as a member of the group (nothing else in the test's namespace joins it).
TEST_F(DiscoveryTest, RendererThatOnlyAnnouncesIsFoundAndLeavesWithItsByebye) {
    const std::vector<std::pair<std::string, std::string>> datagrams = {
        {"renderer", notify("urn:schemas-upnp-org:device:MediaRenderer:1", "ssdp:alive", "{{BASE}}/description.xml",
                            "uuid:announcing::urn:schemas-upnp-org:device:MediaRenderer:1")},
        {"light", notify("urn:schemas-upnp-org:device:BinaryLight:1", "ssdp:alive", "{{BASE}}/light.xml",
                         "uuid:light::urn:schemas-upnp-org:device:BinaryLight:1")},
        {"root", notify("upnp:rootdevice", "ssdp:alive", "{{BASE}}/light.xml", "uuid:light::upnp:rootdevice")},
        {"bye", notify("upnp:rootdevice", "ssdp:byebye", "", "uuid:announcing::upnp:rootdevice")},
    };
    for (const auto& [name, text] : datagrams) test_support::writeFile(work + "/" + name + ".dgram", text);
    test_support::writeFile(work + "/light.xml", "<friendlyName>Light</friendlyName>");
    const pid_t announcer = ns->spawn(
        {rendererProgram(), "--bind", ns->peerAddress(), "--port", "8200", "--record", work, "--file",
         "/description.xml=" + fixturePath("renderer_absolute.xml"), "--file", "/light.xml=" + work + "/light.xml",
         "--notify", work + "/renderer.dgram", "--notify", work + "/light.dgram", "--notify", work + "/root.dgram"},
        work + "/renderer.out", work + "/renderer.err");
    ASSERT_NE(waitForFileText(work + "/renderer.out", "READY", 10s).find("READY"), std::string::npos);

    PromiseProbe started;
    module->startSearch(started.promise());
    ASSERT_TRUE(waitForDevices(*module, {"uuid:announcing"}, 5s));
    EXPECT_EQ(deviceWithId(*module, "uuid:announcing")->name, "Scripted Renderer");
    // Several rounds of announcements later, the light is still not a device, nor fetched.
    dispatch::runMainLoopUntil([] { return false; }, 1000ms);
    EXPECT_FALSE(deviceWithId(*module, "uuid:light"));
    EXPECT_EQ(module->devicesSnapshot().size(), 1u);
    for (const auto& f : filesIn(work, "req-")) {
        EXPECT_EQ(test_support::readFile(f).find("/light.xml"), std::string::npos) << "light fetched";
    }

    // The renderer goes, saying so: it is removed and stays removed.
    ns->stopProcess(announcer);
    ns->spawn({rendererProgram(), "--bind", ns->peerAddress(), "--notify", work + "/bye.dgram"}, work + "/bye.out",
              work + "/bye.err");
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !deviceWithId(*module, "uuid:announcing"); }, 5s));
    dispatch::runMainLoopUntil([] { return false; }, 1000ms);
    EXPECT_TRUE(module->devicesSnapshot().empty());
}

// A real renderer: found by its own SSDP replies, then told to play a file served from the test's
// side of the link, which it then fetches.
TEST_F(DiscoveryTest, RealRendererIsFoundAndFetchesWhatItIsCastToPlay) {
    const std::string clip = test_support::mp4IndexFirst({.durationSec = 2, .width = 160, .height = 120});
    RendererScript media;
    media.bindAddress = ns->hostAddress();
    media.files["/clip.mp4"] = test_support::readFile(clip);
    ScriptedRenderer server(media);

    ns->spawn({"gmediarender", "-I", PeerNamespace::kPeerInterface, "-p", "49494", "-f", "Quilm Test Renderer", "-u",
               "5c9e4a6e-0000-4000-8000-000000000001", "--gstout-audiosink=fakesink", "--gstout-videosink=fakesink",
               "--logfile", "stdout"},
              work + "/gmediarender.out", work + "/gmediarender.err");
    ASSERT_TRUE(test_support::waitForPort(49494, 15s, ns->peerAddress()))
        << test_support::readFile(work + "/gmediarender.out");

    PromiseProbe started;
    module->startSearch(started.promise());
    const std::string id = "uuid:5c9e4a6e-0000-4000-8000-000000000001";
    ASSERT_TRUE(waitForDevices(*module, {id}, 20s)) << test_support::readFile(work + "/gmediarender.out");
    const auto device = deviceWithId(*module, id);
    EXPECT_EQ(device->name, "Quilm Test Renderer");
    EXPECT_EQ(device->address, ns->peerAddress());
    EXPECT_EQ(device->controlURL, "http://" + ns->peerAddress() + ":49494/upnp/control/rendertransport1");

    PromiseProbe cast;
    module->castVideo(id, ns->peerAddress(), server.baseUrl() + "/clip.mp4", "Clip & Co", cast.promise());
    ASSERT_TRUE(cast.wait(20s));
    ASSERT_TRUE(cast.value()) << cast.code() << " " << test_support::readFile(work + "/gmediarender.out");
    EXPECT_TRUE(server.waitFor(
        [&](const std::vector<RecordedRequest>& rs) {
            for (const auto& r : rs) {
                if (r.target == "/clip.mp4" && r.peer == ns->peerAddress()) return true;
            }
            return false;
        },
        20s))
        << test_support::readFile(work + "/gmediarender.out");
}

// Rygel's renderer, playing, takes a new URI by itself and refuses the Play that follows as a
// transition it cannot make: a second cast while the first plays resolves all the same, and the
// renderer plays the second URL.
TEST_F(DiscoveryTest, RygelTakesASecondCastWhileItPlays) {
    const std::string clip = test_support::mp4IndexFirst(
        {.durationSec = 20, .width = 160, .height = 120, .videoKbps = 60, .audioKbps = 32});
    RendererScript media;
    media.bindAddress = ns->hostAddress();
    media.files["/first.mp4"] = test_support::readFile(clip);
    media.files["/second.mp4"] = media.files["/first.mp4"];
    ScriptedRenderer server(media);
    ASSERT_TRUE(startRygelRenderer(*ns, work + "/rygel", 49600, "Quilm Rygel Renderer"))
        << test_support::readFile(work + "/rygel/rygel.err");

    PromiseProbe started;
    module->startSearch(started.promise());
    std::optional<DLNADeviceInfo> device;
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            for (const auto& d : module->devicesSnapshot()) {
                if (d.name == "Quilm Rygel Renderer" && d.controlURL) device = d;
            }
            return device.has_value();
        },
        20s));
    module->stopSearch();
    const std::string serviceType = device->serviceType.value_or("");
    auto playing = [&](const std::string& url) {
        std::string state, media;
        for (int i = 0; i < 50; ++i) {
            if (i > 0) std::this_thread::sleep_for(200ms);
            state = queryAVTransport(*device->controlURL, serviceType, "GetTransportInfo");
            media = queryAVTransport(*device->controlURL, serviceType, "GetMediaInfo");
            if (state.find("<CurrentTransportState>PLAYING</CurrentTransportState>") != std::string::npos &&
                media.find("<CurrentURI>" + url + "</CurrentURI>") != std::string::npos)
                return true;
        }
        ADD_FAILURE() << url << "\n" << state << "\n" << media;
        return false;
    };

    for (const std::string path : {"/first.mp4", "/second.mp4"}) {
        SCOPED_TRACE(path);
        const std::string url = server.baseUrl() + path;
        PromiseProbe cast;
        module->castVideo(device->id, device->address, url, path, cast.promise());
        ASSERT_TRUE(cast.wait(30s));
        ASSERT_TRUE(cast.value()) << cast.code() << " " << test_support::readFile(work + "/rygel/rygel.err");
        ASSERT_TRUE(playing(url));
    }
    EXPECT_FALSE(server.requestsTo("/second.mp4").empty());
}

}  // namespace
}  // namespace quilm::casting_test
