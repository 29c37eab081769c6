// DLNA discovery and casting against renderers in a network namespace of their own: the
// scripted renderer (with hostile and odd announcements) and real ones (gmediarender, Rygel). SSDP
// goes to the real group and port; multicast stays on the veth pair between the two namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "casting/dlna_module.h"
#include "platform/foundation/log.h"
#include "platform/host/host.h"
#include "tests/casting/casting_modules.h"
#include "tests/casting/peer_namespace.h"
#include "tests/casting/promise_probe.h"
#include "tests/casting/rygel_renderer.h"
#include "tests/casting/scripted_renderer.h"
#include "tests/support/casting/dlna_module_peer.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace quilm::casting_test {
namespace {

using casting::DLNADeviceInfo;
using casting::DLNAModule;
using namespace std::chrono_literals;

// Root of the source tree, taken from QUILM_SOURCE_DIR. When the variable is unset it falls back
// to the working directory, so fixture paths then resolve relative to wherever the test binary
// runs.
std::string sourceDir() {
    const char* s = std::getenv("QUILM_SOURCE_DIR");
    return s ? s : ".";
}
// Fixtures live under tests/casting/fixtures of the source tree: "renderer_absolute.xml" becomes
// "<source>/tests/casting/fixtures/renderer_absolute.xml".
std::string fixturePath(const std::string& name) { return sourceDir() + "/tests/casting/fixtures/" + name; }
// The scripted renderer is a built program, so it is looked up in the build tree rather than the
// source tree.
std::string rendererProgram() { return test_support::buildDir() + "/tests/casting/scripted_renderer"; }

// Builds an SSDP search reply for a MediaRenderer. The headers are CRLF-separated and end in a
// blank line, and the USN is the given id followed by "::" and the device type. A location holding
// the {{BASE}} placeholder is passed through exactly as written.
std::string reply(const std::string& location, const std::string& usn) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
           "\r\nSERVER: Linux/6 UPnP/1.0 Scripted/1\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: " + usn +
           "::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}

// Lists the files in dir whose names start with prefix and end in ".txt", as full paths. A missing
// or unreadable directory yields an empty list.
std::vector<std::string> filesIn(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // rfind(prefix, 0) == 0 is a prefix test. The size check keeps compare from being
            // asked for four characters of a shorter name.
            if (n.rfind(prefix, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0)
                out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    // readdir returns names in no set order. Sorting makes front() the first-named file, which the
    // search check below relies on.
    std::sort(out.begin(), out.end());
    return out;
}

// Scans a snapshot of the module's devices for the id. It returns nullopt when none matches, so
// callers can use the result directly as a presence test.
std::optional<DLNADeviceInfo> deviceWithId(const DLNAModule& m, const std::string& id) {
    for (const auto& d : m.devicesSnapshot()) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}

// Runs the main loop until every id is present at the same moment, or until the timeout passes.
// The predicate rechecks all ids on each pass, so a device that appears and goes again no longer
// counts.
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

// Fixture for the namespace tests: each test gets a fresh scratch directory, a peer namespace and
// a module with shortened timers.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        work = test_support::makeTempDir("dlna-discovery");
        DLNAModule::Options options;
        // A one-second interval makes the timer repeat the M-SEARCH well within the test waits,
        // and startSearch's promise settles 1.5 s after the start.
        options.timings.searchInterval = 1000ms;
        options.timings.searchResolveDelay = 1500ms;
        module = std::make_shared<DLNAModule>(options);
    }
    // The search is stopped and the module released before the namespace and its processes go. The
    // scratch directory is removed last, after everything that writes into it is gone.
    void TearDown() override {
        module->stopSearch();
        module.reset();
        ns.reset();
        test_support::removeTree(work);
    }

    // Starts the scripted renderer in the peer namespace on port 8200.
    void startScripted(const std::vector<std::string>& extraArgs, const std::vector<std::string>& replies) {
        // The renderer binds the peer address on port 8200, answers SSDP and records what it
        // receives into work. Those records are the req- and search- files the tests read back.
        std::vector<std::string> argv = {rendererProgram(), "--bind", ns->peerAddress(), "--port", "8200", "--ssdp",
                                         "--record",        work};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        // Each canned reply is written to its own numbered file and passed by path, one
        // --ssdp-reply per reply, in the order given.
        for (size_t i = 0; i < replies.size(); ++i) {
            const std::string path = work + "/reply-" + std::to_string(i) + ".dgram";
            test_support::writeFile(path, replies[i]);
            argv.push_back("--ssdp-reply");
            argv.push_back(path);
        }
        // The renderer's stdout and stderr go to files in work. Startup counts as done once READY
        // shows up in stdout within ten seconds; otherwise stderr is printed with the failure.
        ns->spawn(argv, work + "/renderer.out", work + "/renderer.err");
        const std::string out = waitForFileText(work + "/renderer.out", "READY", 10s);
        ASSERT_NE(out.find("READY"), std::string::npos) << test_support::readFile(work + "/renderer.err");
    }

    // Per-test scratch directory, created in SetUp and removed in TearDown.
    std::string work;
    // Built with the fixture object, before SetUp runs, so SetUp-time helpers and the tests can
    // use its addresses at once.
    std::unique_ptr<PeerNamespace> ns = std::make_unique<PeerNamespace>();
    std::shared_ptr<DLNAModule> module;
};

TEST_F(DiscoveryTest, FindsTheRendererAndIgnoresAnnouncementsItMustNotFollow) {
    // A server on the test's own side of the link: an announcement pointing here must never be
    // fetched, since it did not come from here.
    RendererScript trapScript;
    // The trap binds the test's own side of the link, so a LOCATION naming it points at a
    // different host than the one that sent the datagram (the peer).
    trapScript.bindAddress = ns->hostAddress();
    trapScript.files["/trap.xml"] = "<friendlyName>Trap</friendlyName>";
    ScriptedRenderer trap(trapScript);

    // Appends 600 KiB of filler after the name. The test expects this device to be listed
    // nameless, as if its description was never read.
    const std::string huge(600 * 1024, 'x');
    test_support::writeFile(work + "/huge.xml", "<friendlyName>Huge</friendlyName>" + huge);
    // The scripted renderer serves four description fixtures, the huge file and a redirect. The
    // replies point at them, plus the trap and an ftp location, and scripted-1's reply is sent
    // twice with the same USN.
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
    // Waits for the five ids whose replies carry an http location on the sender's own host. Trap
    // and ftp are left out because they must never appear.
    ASSERT_TRUE(waitForDevices(*module, {"uuid:scripted-1", "uuid:moved", "uuid:huge", "uuid:large", "uuid:entities"}, 15s));
    // The startSearch promise settles only after its resolve delay, so it is checked once the
    // devices are already there.
    ASSERT_TRUE(started.wait(5s));
    EXPECT_EQ(*started.value(), host::Value(true));

    const std::string base = "http://" + ns->peerAddress() + ":8200";
    const auto renderer = deviceWithId(*module, "uuid:scripted-1");
    // The full record: id, friendly name, sender address, type "dlna", description URL, and the
    // control URL resolved against the renderer's base, plus the AVTransport service type.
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
    // The large fixture is still within the limit, unlike the 600 KiB file, and its control URL is
    // resolved against the base.
    EXPECT_EQ(deviceWithId(*module, "uuid:large")->controlURL, base + "/large/avt");
    // The name as written, its entity and character reference decoded.
    EXPECT_EQ(deviceWithId(*module, "uuid:entities")->name, "Tom & Jerry's TV");

    // Let further searches and replies come and go, then check what never happened.
    dispatch::runMainLoopUntil([] { return false; }, 1500ms);
    // Both are still absent after the extra wait: a location on another host and a non-http scheme
    // are each dropped without a fetch.
    EXPECT_FALSE(deviceWithId(*module, "uuid:trap"));
    EXPECT_FALSE(deviceWithId(*module, "uuid:ftp"));
    // Not a single request reached the trap server.
    EXPECT_TRUE(trap.requests().empty());
    // Five devices, which shows the two identical scripted-1 replies collapsed into one entry.
    EXPECT_EQ(module->devicesSnapshot().size(), 5u);
    // Each req- file records a request the renderer received. None of them may name /other.xml,
    // the redirect's target.
    for (const auto& f : filesIn(work, "req-")) {
        EXPECT_EQ(test_support::readFile(f).find("/other.xml"), std::string::npos) << "redirect followed";
    }

    // The search reached the renderer as the exact request, from the test's side of the link,
    // and was repeated by the timer.
    const auto searches = filesIn(work, "search-");
    // At least two recorded searches show that the one-second timer repeated the M-SEARCH.
    ASSERT_GE(searches.size(), 2u);
    // A search file holds the sender's address on its first line, followed by the datagram. This
    // checks both the source and the exact bytes, including MX 3 and the MediaRenderer search
    // target.
    EXPECT_EQ(test_support::readFile(searches.front()),
              ns->hostAddress() +
                  "\nM-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                  "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nMX: 3\r\n\r\n");
}

TEST_F(DiscoveryTest, StopKeepsTheDevicesAndANewSearchStartsAfresh) {
    // The root-relative fixture's control path resolves against the host root, as the
    // getAvailableDevices check below shows.
    startScripted({"--file", "/description.xml=" + fixturePath("renderer_root_relative.xml")},
                  {reply("{{BASE}}/description.xml", "uuid:scripted-2")});
    PromiseProbe first;
    module->startSearch(first.promise());
    ASSERT_TRUE(waitForDevices(*module, {"uuid:scripted-2"}, 15s));
    // A second start while searching resolves at once and keeps the map.
    PromiseProbe again;
    module->startSearch(again.promise());
    // Settled synchronously, without waiting for the resolve delay.
    EXPECT_TRUE(again.settled());
    // Still one device: a repeated start leaves the map as it was.
    EXPECT_EQ(module->devicesSnapshot().size(), 1u);

    module->stopSearch();
    EXPECT_FALSE(module->isSearching());
    // Stopping closes the multicast listener as well as the search.
    EXPECT_FALSE(casting::DLNAModulePeer::hasListener(*module));
    PromiseProbe listed;
    // After the stop the kept device is still returned, as an array of objects whose controlURL is
    // the fixture's root-relative path joined to the peer's host and port.
    module->getAvailableDevices(listed.promise());
    ASSERT_TRUE(listed.wait());
    ASSERT_EQ(listed.value()->asArray().size(), 1u);
    EXPECT_EQ(listed.value()->asArray()[0]["controlURL"],
              host::Value("http://" + ns->peerAddress() + ":8200/MediaRenderer/AVTransport/Control"));
    // The first search's promise still settles, after its delay, although the search stopped.
    EXPECT_TRUE(first.wait(5s));

    PromiseProbe second;
    module->startSearch(second.promise());
    // Checked right after the call, before the main loop runs, so a new start empties the list
    // synchronously.
    EXPECT_TRUE(module->devicesSnapshot().empty());
    // The same renderer is then found again by the new search.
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

    // Captures console log lines from here until the capture object goes.
    foundation::LogCapture log(foundation::LogOutput::Console);
    PromiseProbe started;
    module->startSearch(started.promise());
    // No listener is running, yet the device is still found through the replies that come back to
    // the search socket.
    EXPECT_FALSE(casting::DLNAModulePeer::hasListener(*module));
    EXPECT_TRUE(waitForDevices(*module, {"uuid:scripted-4"}, 15s));
    ::close(holder);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The first captured line must begin with the listener-failure message, and the
    // listener-started message must appear nowhere in the log.
    EXPECT_EQ(lines[0].rfind("DLNA: 启动 UDP 监听器失败: ", 0), 0u) << lines[0];
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "DLNA: UDP 监听器已启动"), lines.end());
}

TEST_F(DiscoveryTest, DevicesReachTheJavaScriptThroughTheEmitter) {
    startScripted({"--file", "/description.xml=" + fixturePath("renderer_absolute.xml")},
                  {reply("{{BASE}}/description.xml", "uuid:scripted-3")});
    // The console sink may run off the test thread, so the collected lines are guarded by a mutex.
    std::mutex mutex;
    std::vector<std::string> lines;
    host::RuntimeOptions options;
    options.consoleSink = [&](host::ConsoleStream, const std::string& line) {
        std::lock_guard<std::mutex> l(mutex);
        lines.push_back(line);
    };
    DLNAModule::Options dlna;
    // A shorter resolve delay lets "started true" arrive well within the wait.
    dlna.timings.searchResolveDelay = 500ms;
    // Registering before createRuntime is what makes the runtime's DLNAModule use these options.
    registerCastingModules(dlna);
    auto runtime = host::createRuntime(options);
    // The instance the runtime built, kept so the search can be stopped directly before shutdown.
    auto jsModule = std::dynamic_pointer_cast<DLNAModule>(runtime->moduleForName("DLNAModule"));
    ASSERT_TRUE(jsModule);
    runtime->evaluateScript(R"JS(
        const emitter = new NativeEventEmitter(NativeModules.DLNAEventEmitter);
        emitter.addListener("DLNADeviceFound", (event) => {
          for (const d of event.devices) console.log("found " + d.id + " " + d.name + " " + d.controlURL);
        });
        NativeModules.DLNAModule.startSearch().then((v) => console.log("started " + v));
    )JS");
    // The exact line the script's listener prints: id, friendly name and control URL, joined by
    // single spaces.
    const std::string expected = "found uuid:scripted-3 Scripted Renderer http://" + ns->peerAddress() +
                                 ":8200/upnp/control/avt";
    auto has = [&](const std::string& text) {
        std::lock_guard<std::mutex> l(mutex);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    // Both the event line and the resolved promise's line must reach the console within 15 s.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return has(expected) && has("started true"); }, 15s));
    // The search is stopped before the runtime shuts down.
    jsModule->stopSearch();
    runtime->shutdown();
}

// Builds a NOTIFY datagram for the SSDP group. The LOCATION header is left out when location is
// empty, as it is for a byebye.
std::string notify(const std::string& nt, const std::string& nts, const std::string& location, const std::string& usn) {
    std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nNT: " + nt +
                       "\r\nNTS: " + nts + "\r\n";
    if (!location.empty()) text += "LOCATION: " + location + "\r\n";
    return text + "SERVER: Linux/6 UPnP/1.0 Scripted/1\r\nUSN: " + usn + "\r\n\r\n";
}

// A renderer that never answers a search, only announces itself to the group: the listener
// hears it as a member of the group (nothing else in the test's namespace joins it).
TEST_F(DiscoveryTest, RendererThatOnlyAnnouncesIsFoundAndLeavesWithItsByebye) {
    // Four datagrams: an alive renderer, an alive light under its own type, the light again as
    // root device, and a byebye for the renderer under upnp:rootdevice. Only the first three go to
    // the announcer; the byebye is sent later by another process.
    const std::vector<std::pair<std::string, std::string>> datagrams = {
        {"renderer", notify("urn:schemas-upnp-org:device:MediaRenderer:1", "ssdp:alive", "{{BASE}}/description.xml",
                            "uuid:announcing::urn:schemas-upnp-org:device:MediaRenderer:1")},
        {"light", notify("urn:schemas-upnp-org:device:BinaryLight:1", "ssdp:alive", "{{BASE}}/light.xml",
                         "uuid:light::urn:schemas-upnp-org:device:BinaryLight:1")},
        {"root", notify("upnp:rootdevice", "ssdp:alive", "{{BASE}}/light.xml", "uuid:light::upnp:rootdevice")},
        {"bye", notify("upnp:rootdevice", "ssdp:byebye", "", "uuid:announcing::upnp:rootdevice")},
    };
    // Each datagram is written to <name>.dgram in work, which is how --notify takes it.
    for (const auto& [name, text] : datagrams) test_support::writeFile(work + "/" + name + ".dgram", text);
    // A minimal light description is served, so any fetch of it would show up in the req- files.
    test_support::writeFile(work + "/light.xml", "<friendlyName>Light</friendlyName>");
    // Started without --ssdp, so this process only announces and never answers a search.
    const pid_t announcer = ns->spawn(
        {rendererProgram(), "--bind", ns->peerAddress(), "--port", "8200", "--record", work, "--file",
         "/description.xml=" + fixturePath("renderer_absolute.xml"), "--file", "/light.xml=" + work + "/light.xml",
         "--notify", work + "/renderer.dgram", "--notify", work + "/light.dgram", "--notify", work + "/root.dgram"},
        work + "/renderer.out", work + "/renderer.err");
    ASSERT_NE(waitForFileText(work + "/renderer.out", "READY", 10s).find("READY"), std::string::npos);

    PromiseProbe started;
    module->startSearch(started.promise());
    // Five seconds is enough here because the announcements alone bring the device in.
    ASSERT_TRUE(waitForDevices(*module, {"uuid:announcing"}, 5s));
    EXPECT_EQ(deviceWithId(*module, "uuid:announcing")->name, "Scripted Renderer");
    // Several rounds of announcements later, the light is still not a device, nor fetched.
    dispatch::runMainLoopUntil([] { return false; }, 1000ms);
    // The light's notices carry a non-renderer NT, or upnp:rootdevice with a light location.
    // Neither makes it a device, and its description is never fetched.
    EXPECT_FALSE(deviceWithId(*module, "uuid:light"));
    EXPECT_EQ(module->devicesSnapshot().size(), 1u);
    for (const auto& f : filesIn(work, "req-")) {
        EXPECT_EQ(test_support::readFile(f).find("/light.xml"), std::string::npos) << "light fetched";
    }

    // The renderer goes, saying so: it is removed and stays removed.
    ns->stopProcess(announcer);
    // A second process sends only the byebye. Its USN is under upnp:rootdevice, yet its uuid part
    // matches the renderer's id.
    ns->spawn({rendererProgram(), "--bind", ns->peerAddress(), "--notify", work + "/bye.dgram"}, work + "/bye.out",
              work + "/bye.err");
    // The device must be removed within five seconds of the byebye being sent.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !deviceWithId(*module, "uuid:announcing"); }, 5s));
    // Waiting past the removal lets a late re-add show up as a non-empty list.
    dispatch::runMainLoopUntil([] { return false; }, 1000ms);
    EXPECT_TRUE(module->devicesSnapshot().empty());
}

// A real renderer: found by its own SSDP replies, then told to play a file served from the test's
// side of the link, which it then fetches.
TEST_F(DiscoveryTest, RealRendererIsFoundAndFetchesWhatItIsCastToPlay) {
    // A two-second 160x120 MP4 with its index first. It is served from the test's side of the
    // link, so the renderer's fetch has to cross the veth pair.
    const std::string clip = test_support::mp4IndexFirst({.durationSec = 2, .width = 160, .height = 120});
    RendererScript media;
    media.bindAddress = ns->hostAddress();
    media.files["/clip.mp4"] = test_support::readFile(clip);
    ScriptedRenderer server(media);

    // The real renderer runs on the peer interface at port 49494, with a fixed uuid and fake sinks
    // so it plays without output. Its log goes to stdout, captured in work.
    ns->spawn({"gmediarender", "-I", PeerNamespace::kPeerInterface, "-p", "49494", "-f", "Quilm Test Renderer", "-u",
               "5c9e4a6e-0000-4000-8000-000000000001", "--gstout-audiosink=fakesink", "--gstout-videosink=fakesink",
               "--logfile", "stdout"},
              work + "/gmediarender.out", work + "/gmediarender.err");
    // An open port only shows that its HTTP side is up; on failure the renderer's log is printed.
    ASSERT_TRUE(test_support::waitForPort(49494, 15s, ns->peerAddress()))
        << test_support::readFile(work + "/gmediarender.out");
    // It is found on the network a moment before its player is set up: a cast then can fail.
    ASSERT_NE(waitForFileText(work + "/gmediarender.out", "Ready for rendering", 15s).find("Ready for rendering"),
              std::string::npos);

    PromiseProbe started;
    module->startSearch(started.promise());
    // The USN carries the -u value behind a "uuid:" prefix.
    const std::string id = "uuid:5c9e4a6e-0000-4000-8000-000000000001";
    ASSERT_TRUE(waitForDevices(*module, {id}, 20s)) << test_support::readFile(work + "/gmediarender.out");
    const auto device = deviceWithId(*module, id);
    EXPECT_EQ(device->name, "Quilm Test Renderer");
    EXPECT_EQ(device->address, ns->peerAddress());
    // The control URL is the one the renderer's description publishes, resolved against its
    // address and port.
    EXPECT_EQ(device->controlURL, "http://" + ns->peerAddress() + ":49494/upnp/control/rendertransport1");

    PromiseProbe cast;
    // The title holds an ampersand, a character that XML cannot carry unescaped.
    module->castVideo(id, ns->peerAddress(), server.baseUrl() + "/clip.mp4", "Clip & Co", cast.promise());
    ASSERT_TRUE(cast.wait(20s));
    // On failure the error code and the renderer's log are printed.
    ASSERT_TRUE(cast.value()) << cast.code() << " " << test_support::readFile(work + "/gmediarender.out");
    // A resolved cast alone does not show playback started. The renderer asking the test's server
    // for the clip, from the peer address, does.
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
    // Twenty seconds at a low bitrate keeps the first clip playing when the second cast arrives.
    const std::string clip = test_support::mp4IndexFirst(
        {.durationSec = 20, .width = 160, .height = 120, .videoKbps = 60, .audioKbps = 32});
    RendererScript media;
    media.bindAddress = ns->hostAddress();
    media.files["/first.mp4"] = test_support::readFile(clip);
    // The same bytes sit under two paths, so the current URI tells which cast is playing.
    media.files["/second.mp4"] = media.files["/first.mp4"];
    ScriptedRenderer server(media);
    // Starts the renderer in the peer namespace on port 49600 under that friendly name, with its
    // files under work/rygel. Its stderr is printed if startup fails.
    ASSERT_TRUE(startRygelRenderer(*ns, work + "/rygel", 49600, "Quilm Rygel Renderer"))
        << test_support::readFile(work + "/rygel/rygel.err");

    PromiseProbe started;
    module->startSearch(started.promise());
    std::optional<DLNADeviceInfo> device;
    // Waits for a device with that name that also has a control URL, which means its description
    // was read and parsed.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            for (const auto& d : module->devicesSnapshot()) {
                if (d.name == "Quilm Rygel Renderer" && d.controlURL) device = d;
            }
            return device.has_value();
        },
        20s));
    // The search stops once the device is known, so only the casts and queries below reach the
    // renderer.
    module->stopSearch();
    // Empty when the description named no service type.
    const std::string serviceType = device->serviceType.value_or("");
    // Polls the renderer's AVTransport up to 50 times, 200 ms apart, which is about ten seconds.
    // It succeeds once the renderer reports PLAYING with url as the current URI; on timeout it
    // records the last two answers as a failure.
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

    // The first cast starts playback. The second arrives while the first plays, and must both
    // resolve and switch the current URI.
    for (const std::string path : {"/first.mp4", "/second.mp4"}) {
        SCOPED_TRACE(path);
        const std::string url = server.baseUrl() + path;
        PromiseProbe cast;
        // The path doubles as the title.
        module->castVideo(device->id, device->address, url, path, cast.promise());
        ASSERT_TRUE(cast.wait(30s));
        ASSERT_TRUE(cast.value()) << cast.code() << " " << test_support::readFile(work + "/rygel/rygel.err");
        ASSERT_TRUE(playing(url));
    }
    // The server recorded at least one request for the second file.
    EXPECT_FALSE(server.requestsTo("/second.mp4").empty());
}

// ---- a crowded network, on loopback ------------------------------------------------------------
// Every 127.x address is the test's own, so each one stands for a machine of the LAN: a datagram
// sent from it to the listener's port names a location on that same address.

// Serves one body to every GET, from a single thread (a flood's locations are all distinct and
// all answered), or, stalling, takes every connection and never answers.
class DescriptionHost {
public:
    // Binds the given address on an ephemeral port, since the zeroed sockaddr has port 0, and
    // listens with a backlog of 256. It throws if either call fails. The accept thread starts
    // last, once port_ is known.
    DescriptionHost(const std::string& address, std::string body, bool stall = false)
        : body_(std::move(body)), stall_(stall) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0) {
            throw std::runtime_error("description host: cannot listen on " + address);
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~DescriptionHost() {
        // The flag is set before the shutdown, which wakes a blocked accept4. The loop then sees
        // the flag and join returns.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        // Stalled connections are closed only here, so they stay open for the object's whole
        // lifetime.
        for (int fd : held_) ::close(fd);
    }
    uint16_t port() const { return port_; }
    // Counts replies fully sent; accepted counts every connection, stalled or not.
    int served() const { return served_.load(); }
    int accepted() const { return accepted_.load(); }

private:
    // One connection at a time: it reads until the end of the header, 64 KiB, or a one-second
    // receive timeout, then sends the body with a Content-Length and closes. The request is never
    // parsed, so every path and query gets the same body.
    void loop() {
        while (!stopping_) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, such as one woken by the shutdown, goes back to the stopping_
            // check.
            if (fd < 0) continue;
            ++accepted_;
            // A stalling host keeps the descriptor open without reading or writing, so the client
            // sees a connection that never answers.
            if (stall_) {
                held_.push_back(fd);
                continue;
            }
            // The one-second timeout keeps a silent client from holding the single serving thread.
            timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                      std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
            // Counted after the close, so served() reaching n means n replies were fully sent.
            ++served_;
        }
    }

    std::string body_;
    bool stall_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> served_{0}, accepted_{0};
    // Filled by the loop thread, and read by the destructor only after the join.
    std::vector<int> held_;
    std::thread thread_;
};

// Takes every connection, on every loopback address, and answers each with a description one byte
// a second: hosts whose descriptions trickle.
class TrickleHost {
public:
    // Binds INADDR_ANY (the zeroed address) on an ephemeral port, so this one listener answers on
    // any 127.x address at that port. Non-blocking, so the loop can poll and drain accepts.
    TrickleHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0) {
            throw std::runtime_error("trickle host: cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~TrickleHost() {
        // There is no shutdown here: the loop's poll times out every 50 ms and rechecks the flag,
        // so join returns within about one poll.
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void loop() {
        // The header promises 2048 body bytes. Sent a byte a second, header and body take about 35
        // minutes, longer than any wait in these tests.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 2048\r\n\r\n" +
                                  std::string(2048, ' ');
        std::vector<std::pair<int, size_t>> connections;  // descriptor, bytes sent
        auto nextByte = std::chrono::steady_clock::now();
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
            for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                connections.emplace_back(fd, 0);
                ++accepted_;
            }
            // Bytes go out at most once a second. nextByte advances by exactly one second, so a
            // late pass is caught up on the following loops rather than shifting the schedule.
            if (std::chrono::steady_clock::now() < nextByte) continue;
            nextByte += 1s;
            for (auto it = connections.begin(); it != connections.end();) {
                // Each connection gets one byte per tick. A finished reply, or a failed send such
                // as after the client closed, closes the connection and drops it from the list.
                if (it->second < reply.size() && ::send(it->first, &reply[it->second], 1, MSG_NOSIGNAL) == 1) {
                    ++it->second;
                    ++it;
                } else {
                    ::close(it->first);
                    it = connections.erase(it);
                }
            }
        }
        // Connections still open when the loop stops are closed on its way out.
        for (const auto& c : connections) ::close(c.first);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A UDP socket on one loopback address: a machine that sends SSDP datagrams to the listener.
class LoopbackSender {
public:
    // Binds the UDP socket to the address on an ephemeral port, so the listener sees that address
    // as the datagram's source. It throws if the bind fails.
    explicit LoopbackSender(const std::string& address) : address_(address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot bind a sender to " + address);
        }
    }
    ~LoopbackSender() { ::close(fd_); }
    // Copying is deleted because the destructor closes fd_, so each descriptor has exactly one
    // owner.
    LoopbackSender(const LoopbackSender&) = delete;
    LoopbackSender& operator=(const LoopbackSender&) = delete;
    const std::string& address() const { return address_; }
    void send(const std::string& text) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    std::string address_;
    int fd_ = -1;
};

// An alive NOTIFY for a MediaRenderer, whose USN is the id followed by "::" and the device type.
std::string rendererAlive(const std::string& location, const std::string& id) {
    return notify("urn:schemas-upnp-org:device:MediaRenderer:1", "ssdp:alive", location,
                  id + "::urn:schemas-upnp-org:device:MediaRenderer:1");
}

// Returns a sorted copy, so id lists can be compared regardless of order.
std::vector<std::string> sortedIds(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> idsOf(const std::vector<DLNADeviceInfo>& devices) {
    std::vector<std::string> ids;
    for (const auto& d : devices) ids.push_back(d.id);
    return sortedIds(ids);
}

// Counts the listed devices whose address equals the given one, which is how one machine's share
// of the list is measured.
size_t entriesAt(const DLNAModule& m, const std::string& address) {
    size_t n = 0;
    for (const auto& d : m.devicesSnapshot()) n += d.address == address;
    return n;
}

// Repeats body every interval on a thread of its own until the object goes.
class Repeater {
public:
    // The thread starts in the initializer list, after mutex_, cv_ and stopping_ are built, since
    // they are declared before thread_. The body runs once at once and then every interval, with
    // the mutex released so the destructor can take it.
    Repeater(std::chrono::milliseconds interval, std::function<void()> body)
        : thread_([this, interval, body = std::move(body)] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!stopping_) {
                  lock.unlock();
                  body();
                  lock.lock();
                  // The predicate lets the wait end early once stopping_ is set, so destruction
                  // need not wait out a full interval.
                  cv_.wait_for(lock, interval, [this] { return stopping_; });
              }
          }) {}
    // stopping_ is set under the mutex before the notify, so the thread either sees it in the
    // predicate or is woken by the notify. The join then waits for any body call in progress.
    ~Repeater() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
};

// Fixture for the loopback tests, with optional JavaScript event capture.
class CrowdedNetworkTest : public ::testing::Test {
protected:
    // A plain module for the direct tests; startWithJavaScript replaces it with the runtime's
    // instance.
    void SetUp() override { module = std::make_shared<DLNAModule>(moduleOptions()); }
    // The runtime exists only when startWithJavaScript ran.
    void TearDown() override {
        module->stopSearch();
        if (runtime) runtime->shutdown();
    }

    // The module the JavaScript sees, with a listener that logs each event's list.
    void startWithJavaScript() {
        host::RuntimeOptions options;
        // Keeps only lines the script logs with the "event " prefix. It stores each line's arrival
        // time and the comma-joined ids after the six-character prefix.
        options.consoleSink = [this](host::ConsoleStream, const std::string& line) {
            if (line.rfind("event ", 0) != 0) return;
            std::lock_guard<std::mutex> l(mutex);
            events.push_back({std::chrono::steady_clock::now(), line.substr(6)});
        };
        // Registered before createRuntime so the runtime's module gets the same timings as the
        // plain one.
        registerCastingModules(moduleOptions());
        runtime = host::createRuntime(options);
        module = std::dynamic_pointer_cast<DLNAModule>(runtime->moduleForName("DLNAModule"));
        ASSERT_TRUE(module);
        runtime->evaluateScript(R"JS(
            const emitter = new NativeEventEmitter(NativeModules.DLNAEventEmitter);
            emitter.addListener("DLNADeviceFound", (event) => {
              console.log("event " + event.devices.map((d) => d.id).join(","));
            });
            NativeModules.DLNAModule.startSearch();
        )JS");
    }

    static DLNAModule::Options moduleOptions() {
        DLNAModule::Options options;
        // One-second search interval and a 0.5 s resolve delay.
        options.timings.searchInterval = 1000ms;
        options.timings.searchResolveDelay = 500ms;
        return options;
    }

    struct Event {
        std::chrono::steady_clock::time_point at;
        std::string ids;
    };
    // Returns a copy taken under the lock, since the sink appends from another thread.
    std::vector<Event> eventsSoFar() {
        std::lock_guard<std::mutex> l(mutex);
        return events;
    }
    // Splits the comma-joined ids and sorts them; an event with an empty list gives no ids.
    static std::vector<std::string> idsIn(const Event& e) {
        std::vector<std::string> ids;
        std::stringstream in(e.ids);
        for (std::string id; std::getline(in, id, ',');) ids.push_back(id);
        return sortedIds(ids);
    }

    std::shared_ptr<DLNAModule> module;
    std::shared_ptr<host::Runtime> runtime;
    std::mutex mutex;
    std::vector<Event> events;
};

TEST_F(CrowdedNetworkTest, ABurstOfAnnouncementsGivesAFewEventsAndRediscoveryNone) {
    startWithJavaScript();
    DescriptionHost descriptions("0.0.0.0", test_support::readFile(fixturePath("renderer_root_relative.xml")));
    // 300 renderers on 60 machines, five each, all announced at once.
    std::vector<std::unique_ptr<LoopbackSender>> machines;
    std::map<std::string, std::pair<LoopbackSender*, std::string>> announcementOf;  // by id
    for (int m = 0; m < 60; ++m) {
        machines.push_back(std::make_unique<LoopbackSender>("127.0.1." + std::to_string(m + 1)));
        for (int k = 0; k < 5; ++k) {
            const std::string id = "uuid:burst-" + std::to_string(m) + "-" + std::to_string(k);
            const std::string location = "http://" + machines.back()->address() + ":" + std::to_string(descriptions.port()) +
                                         "/d.xml?k=" + std::to_string(k);
            // Keyed by id, so iterating the map gives the ids in sorted order.
            announcementOf[id] = {machines.back().get(), rendererAlive(location, id)};
        }
    }
    // Sends each id's announcement from its own machine's socket, 200 µs apart, so the 300
    // datagrams take at least 60 ms.
    auto announce = [&](const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            const auto& [machine, text] = announcementOf.at(id);
            machine->send(text);
            // Paced only so that the listener's receive buffer holds the burst.
            std::this_thread::sleep_for(200us);
        }
    };
    std::vector<std::string> all;
    for (const auto& [id, a] : announcementOf) all.push_back(id);
    announce(all);

    // The final event lists every device up to the module's cap, min(300, kMaxDevices).
    const size_t listed = std::min(all.size(), DLNAModule::kMaxDevices);
    auto allListed = [&] {
        auto e = eventsSoFar();
        // Only the latest event is compared, since each event carries the whole list.
        return !e.empty() && idsIn(e.back()).size() == listed;
    };
    // A datagram the system dropped on a busy machine comes again, as it would on a LAN.
    if (!dispatch::runMainLoopUntil(allListed, 5s)) announce(all);
    ASSERT_TRUE(dispatch::runMainLoopUntil(allListed, 20s))
        << module->devicesSnapshot().size() << " devices, " << eventsSoFar().size() << " events";
    // Whatever was still to come has come.
    dispatch::runMainLoopUntil([] { return false; }, 3 * DLNAModule::kDeviceEventInterval);
    const auto burst = eventsSoFar();
    // The span runs from the first captured event to the last.
    const auto span = burst.back().at - burst.front().at;
    // The integer division allows two more events than whole intervals in the span. A span of 2.5
    // intervals permits 2 + 2 = 4 events, so events come at most about once per interval.
    EXPECT_LE(burst.size(), 2 + static_cast<size_t>(span / DLNAModule::kDeviceEventInterval))
        << burst.size() << " events in " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
    // And never more than ten events in all.
    EXPECT_LE(burst.size(), 10u);
    // The last event's list equals the module's own list.
    EXPECT_EQ(idsIn(burst.back()), idsOf(module->devicesSnapshot()));

    // The listed renderers announce again; their descriptions are read again and say the same.
    const int servedBefore = descriptions.served();
    const auto again = idsIn(burst.back());
    announce(again);
    // Waits until each listed device's description has been served once more.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return descriptions.served() >= servedBefore + static_cast<int>(again.size()); }, 20s))
        << descriptions.served() - servedBefore << " of " << again.size() << " fetched again";
    dispatch::runMainLoopUntil([] { return false; }, 3 * DLNAModule::kDeviceEventInterval);
    // Re-reading unchanged descriptions emits no event, so the count still equals the burst's.
    EXPECT_EQ(eventsSoFar().size(), burst.size());
}

TEST_F(CrowdedNetworkTest, OneMachineAnnouncingHundredsOfIdentitiesCannotPushOutTheOthers) {
    const std::string flooder = "127.0.2.1";
    // The flooder serves the same description for every location on its own address.
    DescriptionHost floodDescriptions(flooder, test_support::readFile(fixturePath("renderer_root_relative.xml")));
    LoopbackSender floodSocket(flooder);
    std::vector<std::unique_ptr<ScriptedRenderer>> renderers;
    std::vector<std::unique_ptr<LoopbackSender>> rendererSockets;
    for (int i = 0; i < 4; ++i) {
        RendererScript script;
        script.bindAddress = "127.0.3." + std::to_string(i + 1);
        script.files["/description.xml"] = test_support::readFile(fixturePath("renderer_absolute.xml"));
        renderers.push_back(std::make_unique<ScriptedRenderer>(script));
        rendererSockets.push_back(std::make_unique<LoopbackSender>(script.bindAddress));
    }
    // The ids the real renderers announce, "uuid:real-0" through "uuid:real-3".
    auto rendererId = [](size_t i) { return "uuid:real-" + std::to_string(i); };

    PromiseProbe started;
    module->startSearch(started.promise());
    // The renderers announce now and then, as real ones do: far more rarely than the flood.
    Repeater real(5s, [&] {
        for (size_t i = 0; i < renderers.size(); ++i) {
            rendererSockets[i]->send(rendererAlive(renderers[i]->baseUrl() + "/description.xml", rendererId(i)));
        }
    });
    // 300 identities of one machine, announced again and again.
    std::atomic<int> round{0};
    // Every 300 ms, 300 identities from one address. Each round puts r and k in the query, so
    // every location differs from all earlier ones.
    Repeater flood(300ms, [&] {
        const int r = round++;
        for (int k = 0; k < 300; ++k) {
            floodSocket.send(rendererAlive("http://" + flooder + ":" + std::to_string(floodDescriptions.port()) +
                                               "/flood.xml?r=" + std::to_string(r) + "&k=" + std::to_string(k),
                                           "uuid:flood-" + std::to_string(k)));
        }
    });
    // All four renderers must be listed within ten seconds despite the flood.
    ASSERT_TRUE(waitForDevices(*module, {rendererId(0), rendererId(1), rendererId(2), rendererId(3)}, 10s));

    int casts = 0, succeeded = 0;
    // Four passes, each after 1.5 s more of flooding. In each pass the flooder's entries stay
    // within the per-address cap and every renderer takes a cast.
    for (int pass = 0; pass < 4; ++pass) {
        dispatch::runMainLoopUntil([] { return false; }, 1500ms);
        EXPECT_LE(entriesAt(*module, flooder), DLNAModule::kMaxDevicesPerAddress);
        for (size_t i = 0; i < renderers.size(); ++i) {
            PromiseProbe cast;
            // The media URL is never checked here; only the control requests each renderer
            // receives are counted.
            module->castVideo(rendererId(i), "127.0.3." + std::to_string(i + 1), "http://127.0.0.1:9/v.mp4", "V",
                              cast.promise());
            ASSERT_TRUE(cast.wait(20s));
            ++casts;
            if (cast.value()) {
                ++succeeded;
            } else {
                // A failed cast is reported with its renderer, pass and error code rather than
                // ending the test.
                ADD_FAILURE() << rendererId(i) << " pass " << pass << ": " << cast.code();
            }
        }
    }
    EXPECT_EQ(succeeded, casts);
    // Some flood descriptions were served, so the flood's datagrams were acted on rather than
    // dropped unseen.
    EXPECT_GT(floodDescriptions.served(), 0);
    for (const auto& r : renderers) {
        // Each renderer takes four casts, one per pass, and must record eight control requests,
        // two per cast.
        EXPECT_EQ(r->requestsTo("/upnp/control/avt").size(), 8u) << r->baseUrl();
    }
}

TEST_F(CrowdedNetworkTest, SlowHostsCannotKeepARendererFromBeingListed) {
    // Forty hosts announce identities again and again, and send each description at a byte a
    // second: more hosts than description fetches may run at once, and more announcements than
    // may wait.
    TrickleHost trickle;
    std::vector<std::unique_ptr<LoopbackSender>> slowHosts;
    for (int h = 0; h < 40; ++h) slowHosts.push_back(std::make_unique<LoopbackSender>("127.0.6." + std::to_string(h + 1)));
    PromiseProbe started;
    module->startSearch(started.promise());
    std::atomic<int> round{0};
    // Every 300 ms each host announces four identities with fresh locations, which is 160
    // announcements per round.
    Repeater slow(300ms, [&] {
        const int r = round++;
        for (const auto& host : slowHosts) {
            for (int k = 0; k < 4; ++k) {
                const std::string id = "uuid:slow-" + host->address() + "-" + std::to_string(k);
                host->send(rendererAlive("http://" + host->address() + ":" + std::to_string(trickle.port()) +
                                             "/d.xml?r=" + std::to_string(r) + "&k=" + std::to_string(k),
                                         id));
            }
        }
    });
    // Every fetch place is held by a slow host before the renderer comes.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return trickle.accepted() >= static_cast<int>(DLNAModule::kMaxDescriptionFetches); }, 10s));

    RendererScript script;
    // The renderer sits on its own address, apart from every slow host.
    script.bindAddress = "127.0.7.1";
    script.files["/description.xml"] = test_support::readFile(fixturePath("renderer_absolute.xml"));
    ScriptedRenderer renderer(script);
    LoopbackSender rendererSocket(script.bindAddress);
    const std::string id = "uuid:beside-the-slow-hosts";
    // The renderer announces at once and then every second.
    Repeater announcing(1s, [&] { rendererSocket.send(rendererAlive(renderer.baseUrl() + "/description.xml", id)); });
    // It must be listed within ten seconds, although any slow fetch would take far longer.
    ASSERT_TRUE(waitForDevices(*module, {id}, 10s)) << trickle.accepted() << " slow fetches";
    EXPECT_EQ(deviceWithId(*module, id)->name, "Scripted Renderer");
}

// Resident memory of this process, from /proc.
size_t residentBytes() {
    // The second field of statm is resident pages. Multiplying by the page size gives bytes; an
    // unreadable file gives 0.
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// User plus system CPU time of the whole process, summed over all its threads.
std::chrono::microseconds cpuTime() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return us(u.ru_utime) + us(u.ru_stime);
}

// Threads of this process, from /proc.
int threadCount() {
    // Reads the number after "Threads:" in the status file, or returns -1 if that line is absent.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// A byebye for a MediaRenderer, with no LOCATION.
std::string byebye(const std::string& id) {
    return notify("urn:schemas-upnp-org:device:MediaRenderer:1", "ssdp:byebye", "",
                  id + "::urn:schemas-upnp-org:device:MediaRenderer:1");
}

TEST_F(CrowdedNetworkTest, ADatagramFloodCostsAFewThreadsAndGivesItsMemoryBack) {
    const std::string flooder = "127.0.8.1";
    DescriptionHost descriptions(flooder, test_support::readFile(fixturePath("renderer_root_relative.xml")));
    LoopbackSender floodSocket(flooder);
    RendererScript script;
    script.bindAddress = "127.0.9.1";
    script.files["/description.xml"] = test_support::readFile(fixturePath("renderer_absolute.xml"));
    ScriptedRenderer renderer(script);
    LoopbackSender rendererSocket(script.bindAddress);
    // The flooder's base URL, on the port of its description host.
    const std::string base = "http://" + flooder + ":" + std::to_string(descriptions.port());
    // Each case maps a datagram index to the datagram's text.
    struct Case {
        const char* label;
        std::function<std::string(int)> datagram;
    } cases[] = {
        // Eight identities of one machine come and go.
        {"alive and byebye",
         [&](int i) {
             // Even i announces flapping-(i%8) alive and odd i says byebye for it. So i=4 brings
             // flapping-4 in and i=3 sends flapping-3 away.
             const std::string id = "uuid:flapping-" + std::to_string(i % 8);
             return i % 2 ? byebye(id) : rendererAlive(base + "/d.xml?k=" + std::to_string(i % 8), id);
         }},
        {"a new location in each", [&](int i) { return reply(base + "/d/" + std::to_string(i) + ".xml", "uuid:moving"); }},
    };

    PromiseProbe started;
    module->startSearch(started.promise());
    // The promise must settle before any baseline is taken.
    ASSERT_TRUE(started.wait(5s));
    // The renderer announces now and then; the process settles with the threads it keeps.
    std::atomic<int> rendererRound{0};
    // Every 500 ms the renderer sends a search reply. rendererRound/4 changes its id every fourth
    // round, which brings a new identity about every two seconds.
    Repeater announcing(500ms, [&] {
        rendererSocket.send(
            reply(renderer.baseUrl() + "/description.xml", "uuid:steady-" + std::to_string(rendererRound / 4)));
        ++rendererRound;
    });
    // Six seconds of settling before the thread and memory baselines are taken.
    dispatch::runMainLoopUntil([] { return false; }, 6s);
    const int idleThreads = threadCount();
    const size_t memoryBefore = residentBytes();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // 20,000 datagrams in four seconds, from a thread of the test's (counted in the peak).
        constexpr int kDatagrams = 20000;
        constexpr auto kFloodTime = 4s;
        std::atomic<bool> flooding{true};
        // Sends 20,000 datagrams over four seconds in batches of 40. After datagram i it sleeps
        // until start + 4 s × (i+1)/20000, so after the 40th it waits until 8 ms in.
        std::thread floodThread([&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kDatagrams; ++i) {
                floodSocket.send(c.datagram(i));
                if (i % 40 == 39) std::this_thread::sleep_until(start + kFloodTime * (i + 1) / kDatagrams);
            }
            flooding = false;
        });
        // A renderer that comes on line during the flood is found during it.
        const std::string id = "uuid:steady-" + std::to_string(rendererRound / 4 + 1);
        int peakThreads = 0;
        bool found = false;
        // Samples the thread count on every loop pass and notes whether the id was seen while the
        // flood still ran. It stops when the flood ends or after 20 s.
        dispatch::runMainLoopUntil(
            [&] {
                peakThreads = std::max(peakThreads, threadCount());
                found = found || (flooding && deviceWithId(*module, id));
                return !flooding;
            },
            20s);
        floodThread.join();
        EXPECT_TRUE(found) << id;
        // The peak may exceed the idle count by at most eight, the flood thread included.
        EXPECT_LE(peakThreads, idleThreads + 8) << idleThreads << " threads idle";
        // Whatever the flood started has ended once threads left idle by it are gone.
        dispatch::runMainLoopUntil([] { return false; }, 6s);
        const size_t memoryAfter = residentBytes();
        // Growth must stay under 16 MiB, since 16u << 20 is 16,777,216 bytes.
        EXPECT_LT(memoryAfter, memoryBefore + (16u << 20))
            << (memoryBefore >> 20) << " MiB before, " << (memoryAfter >> 20) << " MiB after";
        // Afterwards the count settles to at most one above idle.
        EXPECT_LE(threadCount(), idleThreads + 1);
    }
}

TEST_F(CrowdedNetworkTest, AFloodOfDistinctLocationsLeavesMemoryAndCpuAsTheyWere) {
    // The flooding machine answers half of its locations at once and holds the other half's
    // requests without an answer.
    const std::string flooder = "127.0.4.1";
    // This host answers every request on its address at once.
    DescriptionHost floodDescriptions(flooder, test_support::readFile(fixturePath("renderer_root_relative.xml")));
    // A second host on the same address, on its own ephemeral port, accepts every connection and
    // never answers.
    DescriptionHost stall(flooder, "", true);
    LoopbackSender floodSocket(flooder);
    RendererScript script;
    script.bindAddress = "127.0.5.1";
    script.files["/description.xml"] = test_support::readFile(fixturePath("renderer_absolute.xml"));
    ScriptedRenderer renderer(script);
    LoopbackSender rendererSocket(script.bindAddress);

    PromiseProbe started;
    module->startSearch(started.promise());
    ASSERT_TRUE(started.wait(5s));
    // The memory baseline is taken after the search has started.
    const size_t memoryBefore = residentBytes();

    // Search replies with distinct locations, 20,000 in five seconds.
    constexpr int kReplies = 20000;
    constexpr auto kFloodTime = 5s;
    std::atomic<bool> flooding{true};
    const auto floodStart = std::chrono::steady_clock::now();
    std::thread floodThread([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kReplies; ++i) {
            // Odd i points at the answering host's port and even i at the stalling one, each with
            // a distinct id and path.
            floodSocket.send(reply("http://" + flooder + ":" +
                                       std::to_string(i % 2 ? floodDescriptions.port() : stall.port()) + "/d/" +
                                       std::to_string(i) + ".xml",
                                   "uuid:flood-" + std::to_string(i)));
            // 20,000 replies in five seconds: each batch of 40 ends on a 10 ms step.
            if (i % 40 == 39) std::this_thread::sleep_until(start + kFloodTime * (i + 1) / kReplies);
        }
        flooding = false;
    });
    // A renderer comes on line a second into the flood.
    std::this_thread::sleep_for(1s);
    const std::string id = "uuid:during-the-flood";
    bool foundDuringFlood = false;
    {
        // The Repeater lives in a block so its destructor stops the announcements before anything
        // is measured.
        Repeater announcing(500ms, [&] { rendererSocket.send(reply(renderer.baseUrl() + "/description.xml", id)); });
        // True only if the wait ended with the device listed while the flood was still running. A
        // device found only after the flood ends does not count.
        foundDuringFlood = dispatch::runMainLoopUntil([&] { return deviceWithId(*module, id) || !flooding; }, 10s) &&
                           deviceWithId(*module, id) && flooding;
    }
    floodThread.join();
    const auto floodEnd = std::chrono::steady_clock::now();
    EXPECT_TRUE(foundDuringFlood);

    // Within a few seconds of the flood's end the process is idle: one second with less than a
    // fifth of a core's time.
    bool idle = false;
    std::chrono::microseconds busiest{0};
    // Measures CPU over one-second windows of the main loop for up to six seconds after the flood.
    // It stops at the first window under 200 ms, a fifth of one core.
    while (!idle && std::chrono::steady_clock::now() - floodEnd < 6s) {
        const auto before = cpuTime();
        dispatch::runMainLoopUntil([] { return false; }, 1000ms);
        const auto used = cpuTime() - before;
        busiest = std::max(busiest, used);
        idle = used < 200ms;
    }
    EXPECT_TRUE(idle) << "last second used " << busiest.count() / 1000 << " ms of CPU";
    const size_t memoryAfter = residentBytes();
    // Growth must stay under 24 MiB.
    EXPECT_LT(memoryAfter, memoryBefore + (24u << 20))
        << (memoryBefore >> 20) << " MiB before, " << (memoryAfter >> 20) << " MiB after";
    // The flooder holds no more of the list than its share, and the renderer is still there.
    EXPECT_LE(entriesAt(*module, flooder), DLNAModule::kMaxDevicesPerAddress);
    EXPECT_TRUE(deviceWithId(*module, id));
    // Its description requests waited their turn: a few at a time, never one per reply, each
    // held for at most the description deadline.
    const auto held = std::chrono::steady_clock::now() - floodStart;
    // With held equal to 2.5 deadlines, the bound is 3 × kMaxDescriptionFetchesPerAddress. Each
    // stalled connection holds a place until its deadline, so at most the per-address limit can
    // open in each deadline period.
    EXPECT_LE(stall.accepted(), static_cast<int>(DLNAModule::kMaxDescriptionFetchesPerAddress *
                                                 (1 + held / DLNAModule::kDescriptionDeadline)));
}

}  // namespace
}  // namespace quilm::casting_test
