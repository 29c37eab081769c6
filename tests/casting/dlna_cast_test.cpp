// castVideo against the scripted renderer on loopback: the description fetch, the two SOAP
// actions, how each renderer answer ends the promise, and the control URL used when none is found.
// Runs in a namespace of its own, so the renderer can take the default control port 49152.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "casting/dlna_module.h"
#include "casting/soap_envelope.h"
#include "platform/foundation/log.h"
#include "tests/casting/casting_modules.h"
#include "tests/casting/promise_probe.h"
#include "tests/casting/scripted_renderer.h"
#include "tests/support/casting/dlna_module_peer.h"

namespace quilm::casting {
// Device records in failure messages, field by field.
void PrintTo(const DLNADeviceInfo& d, std::ostream* out) {
    *out << "{" << d.id << ", " << d.name << ", " << d.address << ", " << d.location << ", "
         << d.controlURL.value_or("(none)") << ", " << d.serviceType.value_or("(none)") << "}";
}
}  // namespace quilm::casting

namespace quilm::casting_test {
namespace {

using casting::DLNAModule;

// Reads a fixture file from the tests/casting/fixtures folder under QUILM_SOURCE_DIR, or under the
// working directory when that variable is unset. The whole file comes back as one string, so
// envelope bodies can be compared byte for byte.
std::string fixture(const std::string& name) {
    const char* src = std::getenv("QUILM_SOURCE_DIR");
    // Binary mode keeps the bytes exactly as stored, including line endings. The expected SOAP
    // bodies are compared with exact equality, so this matters.
    std::ifstream in(std::string(src ? src : ".") + "/tests/casting/fixtures/" + name, std::ios::binary);
    // A missing file is a non-fatal failure that names the fixture. The function then returns an
    // empty string, so the calling test goes on and reports its own mismatches too.
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces every occurrence of from with to, left to right. This is how placeholders such as
// "{{B}}" become a renderer's base URL.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The next search starts just past the inserted text, at + to.size(). Text that was just
    // inserted is never searched again, even if it contains from.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Reduces recorded requests to the SOAP action names of the POSTs, in arrival order. The
// description GET is dropped, so comparing with an expected vector checks both the count and the
// order of the actions.
std::vector<std::string> actionsOf(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        if (r.method == "POST") out.push_back(r.soapAction());
    }
    return out;
}

// Each test starts with a fresh DLNAModule whose SOAP time-out is 600 ms, so renderers that never
// answer end a case quickly. Tests that need other timings replace module before using it.
class CastTest : public ::testing::Test {
protected:
    void SetUp() override {
        DLNAModule::Options options;
        // A time-out of 600 ms keeps the silent and hung cases well under the probes' wait limits.
        options.timings.soapTimeout = std::chrono::milliseconds(600);
        module = std::make_shared<DLNAModule>(options);
    }

    // Casts through a device chosen by address; returns the settled probe.
    PromiseProbe cast(const std::string& connectAddress, const std::string& castAddress, const std::string& url,
                      std::optional<std::string> title, const std::string& castId = "uuid:renderer") {
        // The device is always connected under the id "uuid:renderer" at connectAddress. The cast
        // itself may name another id and address, which lets tests check how castVideo picks its
        // target.
        PromiseProbe connected;
        module->connectToDevice("uuid:renderer", connectAddress, connected.promise());
        // The connection must settle before castVideo is called, so the cast finds a current
        // device.
        EXPECT_TRUE(connected.wait());
        PromiseProbe probe;
        module->castVideo(castId, castAddress, url, title, probe.promise());
        // wait() is true once the promise has settled either way. The caller then checks value()
        // or code().
        EXPECT_TRUE(probe.wait());
        return probe;
    }

    std::shared_ptr<DLNAModule> module;
};

// Table-driven: each case scripts how the renderer answers SetAVTransportURI and Play. It gives
// the outcome the cast promise must reach and the exact list of SOAP actions the renderer must
// receive.
TEST_F(CastTest, RendererAnswersDecideTheOutcome) {
    struct Case {
        const char* label;
        SoapReply setUri, play;
        // For a failing case, code and message are the rejection's code and message, compared
        // exactly.
        std::string code, message;  // empty: resolves true
        std::vector<std::string> actions;
        // Only the 701 cases reach GetTransportInfo. Its state then decides whether a refused Play
        // still counts as success.
        std::string transportState = "STOPPED";  // what GetTransportInfo answers
    };
    // These rules follow from the cases. A failed SetAVTransportURI stops before Play. Any Play
    // failure gives PLAY_FAILED, except a 701 refusal while the renderer reports PLAYING or
    // TRANSITIONING.
    const std::vector<Case> cases = {
        {"both succeed", SoapReply::Ok200, SoapReply::Ok200, "", "", {"SetAVTransportURI", "Play"}},
        {"Play answered 204", SoapReply::Ok200, SoapReply::NoContent204, "", "", {"SetAVTransportURI", "Play"}},
        {"SetAVTransportURI 500: no Play",
         SoapReply::Error500,
         SoapReply::Ok200,
         "SET_URI_FAILED",
         "设置视频 URL 失败",
         {"SetAVTransportURI"}},
        {"SetAVTransportURI redirected",
         SoapReply::Redirect302,
         SoapReply::Ok200,
         "SET_URI_FAILED",
         "设置视频 URL 失败",
         {"SetAVTransportURI"}},
        {"SetAVTransportURI unanswered",
         SoapReply::Silent,
         SoapReply::Ok200,
         "SET_URI_FAILED",
         "设置视频 URL 失败",
         {"SetAVTransportURI"}},
        {"Play 500",
         SoapReply::NoContent204,
         SoapReply::Error500,
         "PLAY_FAILED",
         "播放命令失败",
         {"SetAVTransportURI", "Play"}},
        {"Play redirected",
         SoapReply::Ok200,
         SoapReply::Redirect302,
         "PLAY_FAILED",
         "播放命令失败",
         {"SetAVTransportURI", "Play"}},
        {"Play unanswered",
         SoapReply::Ok200,
         SoapReply::Silent,
         "PLAY_FAILED",
         "播放命令失败",
         {"SetAVTransportURI", "Play"}},
        // A renderer already playing starts the new URI by itself and refuses Play as a
        // transition it cannot make: what it then plays decides.
        {"Play refused 701 while playing",
         SoapReply::Ok200,
         SoapReply::Fault701,
         "",
         "",
         {"SetAVTransportURI", "Play", "GetTransportInfo"},
         "PLAYING"},
        {"Play refused 701 while starting",
         SoapReply::Ok200,
         SoapReply::Fault701,
         "",
         "",
         {"SetAVTransportURI", "Play", "GetTransportInfo"},
         "TRANSITIONING"},
        {"Play refused 701 and stopped",
         SoapReply::Ok200,
         SoapReply::Fault701,
         "PLAY_FAILED",
         "播放命令失败",
         {"SetAVTransportURI", "Play", "GetTransportInfo"},
         "STOPPED"},
        {"Play 500 other than 701 while playing",
         SoapReply::Ok200,
         SoapReply::Error500,
         "PLAY_FAILED",
         "播放命令失败",
         {"SetAVTransportURI", "Play"},
         "PLAYING"},
    };
    // The URL holds & and <, so the SetAVTransportURI envelope must escape them. Its body is
    // compared with the soap_set_uri_ampersand.xml fixture byte for byte.
    const std::string url = "http://10.231.7.1:17654/v/abc/media?a=1&b=<2>";
    for (const auto& c : cases) {
        // Each case gets a new renderer, so its recorded requests and its port belong to that case
        // alone.
        RendererScript script;
        script.files["/description.xml"] = fixture("renderer_absolute.xml");
        script.setUriReply = c.setUri;
        script.playReply = c.play;
        script.transportState = c.transportState;
        ScriptedRenderer renderer(script);
        // The renderer's port is chosen at run time, so the address is built from it.
        const std::string address = "127.0.0.1:" + std::to_string(renderer.port());

        // An id that is not in the map casts to the current device, whatever its id.
        auto probe = cast(address, address, url, "Tom & Jerry <1>", "uuid:someone-else");
        // An empty code means the promise must resolve, with exactly true.
        if (c.code.empty()) {
            ASSERT_TRUE(probe.value()) << c.label << ": " << probe.code();
            EXPECT_EQ(*probe.value(), host::Value(true)) << c.label;
        } else {
            EXPECT_FALSE(probe.value()) << c.label;
            EXPECT_EQ(probe.code(), c.code) << c.label;
            EXPECT_EQ(probe.message(), c.message) << c.label;
            // These refusals carry a code and a message; rejectedWithError must stay false for
            // every one of them.
            EXPECT_FALSE(probe.rejectedWithError()) << c.label;
        }
        const auto requests = renderer.requests();
        // The description GET must come first, before any SOAP action.
        ASSERT_FALSE(requests.empty()) << c.label;
        EXPECT_EQ(requests.front().method, "GET") << c.label;
        EXPECT_EQ(requests.front().target, "/description.xml") << c.label;
        EXPECT_EQ(actionsOf(requests), c.actions) << c.label;
        // No request may reach /redirected: a 302 reply must end the action as a failure, not be
        // followed.
        EXPECT_TRUE(renderer.requestsTo("/redirected").empty()) << c.label << ": a redirect was followed";
        for (const auto& r : requests) {
            if (r.method != "POST") continue;
            // Every action goes to the control URL named in renderer_absolute.xml, on the same
            // renderer.
            EXPECT_EQ(r.target, "/upnp/control/avt") << c.label;
            EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=\"utf-8\"") << c.label;
            // Each action that may appear maps to the fixture holding its expected envelope. The
            // title "Tom & Jerry <1>" and the URL above are already baked into those fixtures.
            const std::map<std::string, std::string> envelopes = {{"SetAVTransportURI", "soap_set_uri_ampersand.xml"},
                                                                  {"Play", "soap_play.xml"},
                                                                  {"GetTransportInfo", "soap_get_transport_info.xml"}};
            const std::string action = r.soapAction();
            // An action outside this map ends the case at once, since it has no envelope to
            // compare with.
            ASSERT_EQ(envelopes.count(action), 1u) << c.label << ": " << action;
            // The SOAPAction header is the quoted service type, a #, and the action name.
            EXPECT_EQ(r.header("SOAPAction"), "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\"") << c.label;
            EXPECT_EQ(r.body, fixture(envelopes.at(action))) << c.label;
        }
    }
}

// No device has been connected on this fresh module, so castVideo rejects with DEVICE_NOT_FOUND.
// The renderer must then see no request at all, not even a description fetch.
TEST_F(CastTest, WithoutADeviceNothingIsSent) {
    RendererScript script;
    script.files["/description.xml"] = fixture("renderer_absolute.xml");
    ScriptedRenderer renderer(script);
    PromiseProbe probe;
    module->castVideo("uuid:unknown", "127.0.0.1:" + std::to_string(renderer.port()), "http://x/v.mp4", std::nullopt,
                      probe.promise());
    ASSERT_TRUE(probe.wait());
    EXPECT_EQ(probe.code(), "DEVICE_NOT_FOUND");
    EXPECT_EQ(probe.message(), "设备未找到");
    EXPECT_TRUE(renderer.requests().empty());

    // disconnect clears the current device again (and resolves true without one).
    PromiseProbe a, b, c;
    // Connect, then disconnect twice. The second disconnect runs with no current device and must
    // still resolve true.
    module->connectToDevice("uuid:x", "127.0.0.1", a.promise());
    module->disconnect(b.promise());
    module->disconnect(c.promise());
    // Only the last promise is waited on.
    ASSERT_TRUE(c.wait());
    EXPECT_EQ(*c.value(), host::Value(true));
    EXPECT_FALSE(module->currentDevice());
}

// When no usable control URL comes from a description, the cast posts to
// /MediaRenderer/AVTransport/Control on port 49152 of the cast's own address. Each case reaches
// that fallback by a different route.
TEST_F(CastTest, NoControlUrlFoundUsesTheDefaultOnTheCastAddress) {
    // The renderer sits where the default control URL points: port 49152 of the cast's address.
    struct Case {
        const char* label;
        std::string connectAddress;  // where the description is looked for
        std::optional<std::string> description;
    };
    const std::vector<Case> cases = {
        // The device record names another address: its fetch fails, and the cast's address wins.
        {"description unreachable", "127.0.0.9", std::nullopt},
        {"description without AVTransport", "127.0.0.1:49152", fixture("server_no_avtransport.xml")},
        {"description not found", "127.0.0.1:49152", std::nullopt},
    };
    for (const auto& c : cases) {
        RendererScript script;
        // Binds the renderer to the fixed port the default control URL points at. The renderer
        // then answers actions whatever its description says.
        script.httpPort = 49152;
        // Without a file, the renderer has no /description.xml to serve ("description not found").
        if (c.description) script.files["/description.xml"] = *c.description;
        ScriptedRenderer renderer(script);
        // The cast address has no port, so the default control URL adds 49152. The title is null.
        auto probe = cast(c.connectAddress, "127.0.0.1", "http://10.231.7.1/v.mp4", std::nullopt);
        ASSERT_TRUE(probe.value()) << c.label << ": " << probe.code();
        const auto posts = renderer.requestsTo("/MediaRenderer/AVTransport/Control");
        // Two POSTs at the default path: SetAVTransportURI, then Play.
        ASSERT_EQ(posts.size(), 2u) << c.label;
        // A null title is an empty dc:title.
        EXPECT_NE(posts[0].body.find("&lt;dc:title&gt;&lt;/dc:title&gt;"), std::string::npos) << c.label;
    }
}

// renderer_file_control.xml names a control URL whose scheme is not http. The cast is refused as
// SET_URI_FAILED, and the renderer gets no SOAP action, only the description GET.
TEST_F(CastTest, ControlUrlThatIsNotHttpIsRefusedBeforeAnyRequest) {
    RendererScript script;
    script.files["/description.xml"] = fixture("renderer_file_control.xml");
    ScriptedRenderer renderer(script);
    const std::string address = "127.0.0.1:" + std::to_string(renderer.port());
    auto probe = cast(address, address, "http://10.231.7.1/v.mp4", "t");
    EXPECT_EQ(probe.code(), "SET_URI_FAILED");
    EXPECT_EQ(probe.message(), "设置视频 URL 失败");
    EXPECT_TRUE(actionsOf(renderer.requests()).empty());

    // An address that cannot make a URL: the default control URL is invalid, nothing is sent.
    auto bad = cast("127.0.0.1:1", "bad host\r\n", "http://10.231.7.1/v.mp4", "t");
    EXPECT_EQ(bad.code(), "SET_URI_FAILED");
}

// Table-driven: each description places the control URL somewhere else. The case names which of
// three renderers, if any, must receive both actions, at which path and with which service type.
TEST_F(CastTest, WhereTheActionsGo) {
    // Renderer "a" serves the description, "b" (another port of the same host) and "c" (another
    // host) only answer actions.
    struct Case {
        const char* label;
        std::string description;  // "{{B}}" and "{{C}}": the base URLs of b and c
        const char* expectedAt;   // the renderer that gets both actions; null: none gets any
        // The request target every POST must have at the expected renderer.
        std::string controlPath;
        // Must appear both in the SOAPAction header and as the action element's xmlns:u.
        std::string serviceType;
    };
    const std::string v1 = casting::kAVTransportServiceType;
    const std::vector<Case> cases = {
        // AVTransport:2 (a MediaRenderer:2 device): its control URL, actions in its version.
        {"second version", fixture("renderer_avtransport2.xml"), "a", "/Control/AVTransport",
         "urn:schemas-upnp-org:service:AVTransport:2"},
        // A relative control URL goes to the URLBase, here on another port.
        {"URLBase on another port", replaceAll(fixture("renderer_urlbase.xml"), "http://10.9.9.9:9000/base/", "{{B}}/base/"),
         "b", "/base/avt/control", v1},
        // A control URL on another port of the description's host is the device's own.
        {"absolute on another port", "<serviceType>" + v1 + "</serviceType><controlURL>{{B}}/avt</controlURL>", "b", "/avt",
         v1},
        // A control URL on another host, given outright or through URLBase, gets nothing.
        {"absolute on another host", "<serviceType>" + v1 + "</serviceType><controlURL>{{C}}/avt</controlURL>", nullptr, "",
         v1},
        {"URLBase on another host", replaceAll(fixture("renderer_urlbase.xml"), "http://10.9.9.9:9000/base/", "{{C}}/base/"),
         nullptr, "", v1},
    };
    // Renderers b and c are started first, so their base URLs exist before a's description is
    // filled in.
    for (const auto& c : cases) {
        RendererScript bScript, cScript;
        cScript.bindAddress = "127.0.0.2";
        ScriptedRenderer b(bScript), other(cScript);
        RendererScript aScript;
        // Replaces both placeholders with the live base URLs. For the URLBase cases, the fixture's
        // fixed base has already been replaced by a placeholder.
        aScript.files["/description.xml"] = replaceAll(replaceAll(c.description, "{{B}}", b.baseUrl()), "{{C}}",
                                                       other.baseUrl());
        ScriptedRenderer a(aScript);
        const std::string address = "127.0.0.1:" + std::to_string(a.port());
        auto probe = cast(address, address, "http://10.231.7.1/v.mp4", "t");
        // Lets one loop check all three renderers, whichever one is expected.
        std::map<std::string, const ScriptedRenderer*> renderers = {{"a", &a}, {"b", &b}, {"c", &other}};
        // A case with no target must be refused before any action is sent.
        if (!c.expectedAt) {
            EXPECT_EQ(probe.code(), "SET_URI_FAILED") << c.label;
            EXPECT_EQ(probe.message(), "设置视频 URL 失败") << c.label;
        } else {
            ASSERT_TRUE(probe.value()) << c.label << ": " << probe.code();
        }
        for (const auto& [name, r] : renderers) {
            const auto requests = r->requests();
            // Every renderer except the expected one must get no POST. Renderer a still serves the
            // description GET, which actionsOf leaves out.
            if (!c.expectedAt || name != c.expectedAt) {
                EXPECT_TRUE(actionsOf(requests).empty()) << c.label << ": actions at " << name;
                continue;
            }
            ASSERT_EQ(actionsOf(requests), (std::vector<std::string>{"SetAVTransportURI", "Play"})) << c.label;
            for (const auto& r : requests) {
                if (r.method != "POST") continue;
                EXPECT_EQ(r.target, c.controlPath) << c.label;
                // The header carries the service type read from the description. For "second
                // version" that is AVTransport:2, not the v1 constant.
                EXPECT_EQ(r.header("SOAPAction"), "\"" + c.serviceType + "#" + r.soapAction() + "\"") << c.label;
                pugi::xml_document doc;
                ASSERT_TRUE(doc.load_string(r.body.c_str())) << c.label;
                // The first child of s:Body is the action element. Its u prefix must be bound to
                // the same service type.
                auto action = doc.child("s:Envelope").child("s:Body").first_child();
                EXPECT_EQ(std::string(action.attribute("xmlns:u").value()), c.serviceType) << c.label;
            }
        }
    }
}

// The description is held back for 60 s while the SOAP time-out is 600 ms. The fetch must give up
// on its own, and the cast must settle well inside the 5 s wait.
TEST_F(CastTest, RendererThatStoppedAnsweringIsGivenUpWithinTheSoapTimeOut) {
    // The device accepts connections but answers nothing for far longer than the SOAP time-out
    // (600 ms here): the cast ends with the description's time-out, without a SetAVTransportURI.
    RendererScript script;
    script.files["/description.xml"] = fixture("renderer_absolute.xml");
    // The delay applies to every request for this path.
    script.delays["/description.xml"] = std::chrono::seconds(60);
    ScriptedRenderer renderer(script);
    const std::string address = "127.0.0.1:" + std::to_string(renderer.port());
    PromiseProbe connected;
    module->connectToDevice("uuid:renderer", address, connected.promise());
    PromiseProbe probe;
    module->castVideo("uuid:renderer", address, "http://10.231.7.1/v.mp4", "t", probe.promise());
    // Five seconds is far more than one 600 ms time-out, yet far less than the 60 s delay.
    // Settling here shows the time-out cut the fetch short.
    ASSERT_TRUE(probe.wait(std::chrono::seconds(5)));
    EXPECT_EQ(probe.code(), "SET_URI_FAILED");
    EXPECT_EQ(probe.message(), "设置视频 URL 失败");
    EXPECT_TRUE(actionsOf(renderer.requests()).empty());
}

// Shows that the time-out applies to each request, not to the whole cast. Each case bounds the
// cast's duration from below and above.
TEST_F(CastTest, EachRequestHasItsOwnTimeOut) {
    // A time-out of 2 s stands for the default 10 s; a slow renderer takes 1.2 s for each answer.
    using namespace std::chrono_literals;
    // Each answer delay of 1200 ms fits under this 2000 ms limit. Three such answers together
    // (3600 ms) do not fit under it.
    const auto timeout = 2000ms;
    DLNAModule::Options options;
    options.timings.soapTimeout = timeout;
    // Replaces the fixture's 600 ms module with one using the 2 s time-out.
    module = std::make_shared<DLNAModule>(options);
    struct Case {
        const char* label;
        std::chrono::milliseconds replyDelay;
        SoapReply setUri;
        bool descriptionHangs;
        bool dead;                        // nothing listens where the renderer was
        std::string code;                 // empty: resolves true
        std::chrono::milliseconds least;  // the cast takes at least this long
        std::chrono::milliseconds most;   // and settles within this
        std::vector<std::string> actions;
    };
    // Worked bounds: "slow in every answer" waits 1200 ms for each of the description,
    // SetAVTransportURI and Play, 3600 ms in all, and still succeeds. The hung cases each cost
    // about one 2000 ms time-out. A refused connection fails within 500 ms.
    const std::vector<Case> cases = {
        {"slow in every answer",
         1200ms,
         SoapReply::Ok200,
         false,
         false,
         "",
         3600ms,
         3600ms + 1500ms,
         {"SetAVTransportURI", "Play"}},
        {"hangs at SetAVTransportURI",
         0ms,
         SoapReply::Silent,
         false,
         false,
         "SET_URI_FAILED",
         timeout,
         timeout + 1000ms,
         {"SetAVTransportURI"}},
        // The default control URL is on the same hung device: it is not waited for a second time.
        {"hangs from the description on",
         0ms,
         SoapReply::Silent,
         true,
         false,
         "SET_URI_FAILED",
         timeout,
         timeout + 1000ms,
         {}},
        {"refuses connections", 0ms, SoapReply::Ok200, false, true, "SET_URI_FAILED", 0ms, 500ms, {}},
    };
    for (const auto& c : cases) {
        RendererScript script;
        // Uses the fixed port so the description address and the default control URL land on the
        // same renderer.
        script.httpPort = 49152;  // where the default control URL points, for a hung description
        script.files["/description.xml"] = fixture("renderer_absolute.xml");
        script.replyDelay = c.replyDelay;
        script.setUriReply = c.setUri;
        if (c.descriptionHangs) script.delays["/description.xml"] = 60s;
        auto renderer = std::make_unique<ScriptedRenderer>(script);
        // The device record points at port 49152, where the renderer listens unless a case removes
        // it.
        const std::string address = "127.0.0.1:49152";
        // For the "dead" case, the renderer is destroyed before connecting, so its port refuses
        // connections.
        if (c.dead) renderer.reset();

        PromiseProbe connected;
        module->connectToDevice("uuid:renderer", address, connected.promise());
        // connectToDevice settles even when nothing listens at the address.
        ASSERT_TRUE(connected.wait());
        // Timing starts after the connection, so only castVideo is measured.
        const auto start = std::chrono::steady_clock::now();
        PromiseProbe probe;
        module->castVideo("uuid:renderer", "127.0.0.1", "http://10.231.7.1/v.mp4", "t", probe.promise());
        // The wait allows 5 s beyond the upper bound. An over-long cast then fails the EXPECT_LE
        // below instead of the wait.
        ASSERT_TRUE(probe.wait(c.most + 5s)) << c.label;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.least) << c.label;
        EXPECT_LE(took, c.most) << c.label;
        if (c.code.empty()) {
            EXPECT_TRUE(probe.value()) << c.label << ": " << probe.code();
        } else {
            EXPECT_EQ(probe.code(), c.code) << c.label;
        }
        // When the renderer was destroyed, no requests can be checked.
        if (renderer) {
            EXPECT_EQ(actionsOf(renderer->requests()), c.actions) << c.label;
        }
    }
}

// Video URLs on loopback (127.x.x.x, localhost in any letter case, [::1]) are refused as
// URL_NOT_REACHABLE before anything is sent to a device elsewhere. "127.0.0.1.example" is an
// ordinary host name and must get as far as the network.
TEST_F(CastTest, LoopbackUrlIsNotCastToAnotherHost) {
    // 192.0.2.10 has no route here: a cast that got as far as the network fails as SET_URI_FAILED.
    struct Case {
        const char* videoUrl;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:17654/v/abc/media", "URL_NOT_REACHABLE"}, {"http://127.9.8.7/v.mp4", "URL_NOT_REACHABLE"},
        {"http://LocalHost:17654/v/abc/media", "URL_NOT_REACHABLE"}, {"http://[::1]:17654/v/abc/media", "URL_NOT_REACHABLE"},
        {"http://10.231.7.1:17654/v/abc/media", "SET_URI_FAILED"},   {"http://127.0.0.1.example/v.mp4", "SET_URI_FAILED"},
    };
    for (const auto& c : cases) {
        // Each URL is tried with a connect address with and without an explicit port.
        for (const char* connectAddress : {"192.0.2.10", "192.0.2.10:49152"}) {
            auto probe = cast(connectAddress, "192.0.2.10", c.videoUrl, "t");
            EXPECT_EQ(probe.code(), c.code) << c.videoUrl << " via " << connectAddress;
            // Only the loopback refusals are checked for their message and for not being an
            // error-object rejection.
            if (c.code == "URL_NOT_REACHABLE") {
                EXPECT_EQ(probe.message(), "视频 URL 仅本机可访问，设备无法播放");
                EXPECT_FALSE(probe.rejectedWithError());
            }
        }
    }

    // A renderer on this machine itself reaches this machine's loopback.
    RendererScript script;
    script.files["/description.xml"] = fixture("renderer_absolute.xml");
    ScriptedRenderer renderer(script);
    const std::string address = "127.0.0.1:" + std::to_string(renderer.port());
    auto probe = cast(address, address, "http://127.0.0.1:17654/v/abc/media", "t");
    ASSERT_TRUE(probe.value()) << probe.code();
    EXPECT_EQ(actionsOf(renderer.requests()), (std::vector<std::string>{"SetAVTransportURI", "Play"}));
}

// Two casts to one renderer in quick succession. The second must win, the first must reject as
// CAST_SUPERSEDED, and a third cast afterwards must go through normally.
TEST_F(CastTest, TwoCastsInARowEndOnTheLaterOne) {
    // The renderer is slow over the first cast's description, or over its SetAVTransportURI, and
    // the second cast comes while that request is pending: the renderer ends on the second URL,
    // and the first cast ends as superseded (once its SetAVTransportURI, if sent, was answered).
    using namespace std::chrono_literals;
    DLNAModule::Options options;
    // A 5 s time-out keeps the 1500 ms first-request delay from counting as a failure.
    options.timings.soapTimeout = 5000ms;
    module = std::make_shared<DLNAModule>(options);
    struct Case {
        const char* label;
        std::string slowPath;
        // With a slow description, only the second cast's actions arrive. With a slow
        // SetAVTransportURI, the first cast's SetAVTransportURI is still sent, then the second
        // cast's pair.
        std::vector<std::string> actions;
    } cases[] = {
        {"slow description", "/description.xml", {"SetAVTransportURI", "Play"}},
        {"slow SetAVTransportURI", "/upnp/control/avt", {"SetAVTransportURI", "SetAVTransportURI", "Play"}},
    };
    for (const auto& c : cases) {
        RendererScript script;
        script.files["/description.xml"] = fixture("renderer_absolute.xml");
        // Only the first request to this path is delayed, so the second cast's request to it is
        // answered at once.
        script.firstRequestDelays[c.slowPath] = 1500ms;
        ScriptedRenderer renderer(script);
        const std::string address = "127.0.0.1:" + std::to_string(renderer.port());
        PromiseProbe connected;
        module->connectToDevice("uuid:renderer", address, connected.promise());
        ASSERT_TRUE(connected.wait());

        PromiseProbe first, second;
        module->castVideo("uuid:renderer", address, "http://10.231.7.1/first.mp4", "1", first.promise());
        // Waits until the slow request has reached the renderer, so the second cast starts while
        // that request is pending.
        ASSERT_TRUE(renderer.waitFor(
            [&](const std::vector<RecordedRequest>& rs) {
                return std::any_of(rs.begin(), rs.end(), [&](const auto& r) { return r.target == c.slowPath; });
            },
            5s))
            << c.label;
        module->castVideo("uuid:renderer", address, "http://10.231.7.1/second.mp4", "2", second.promise());
        // The second cast is waited for first. Both promises must settle within 10 s.
        ASSERT_TRUE(second.wait(10s)) << c.label;
        ASSERT_TRUE(first.wait(10s)) << c.label;
        ASSERT_TRUE(second.value()) << c.label << ": " << second.code();
        EXPECT_EQ(first.code(), "CAST_SUPERSEDED") << c.label;
        EXPECT_FALSE(first.message().empty()) << c.label;
        // The renderer must end on the second URL, whatever order the requests were answered in.
        EXPECT_EQ(renderer.currentUri(), "http://10.231.7.1/second.mp4") << c.label;
        EXPECT_EQ(actionsOf(renderer.requests()), c.actions) << c.label;
        // The next cast finds the renderer free.
        PromiseProbe third;
        // A third cast after both have settled must not be held back by either of them.
        module->castVideo("uuid:renderer", address, "http://10.231.7.1/third.mp4", "3", third.promise());
        ASSERT_TRUE(third.wait(10s)) << c.label;
        EXPECT_TRUE(third.value()) << c.label << ": " << third.code();
        EXPECT_EQ(renderer.currentUri(), "http://10.231.7.1/third.mp4") << c.label;
    }

    // Two renderers of one machine, on ports of their own, do not order each other's casts.
    RendererScript slowScript, otherScript;
    slowScript.files["/description.xml"] = otherScript.files["/description.xml"] = fixture("renderer_absolute.xml");
    slowScript.firstRequestDelays["/upnp/control/avt"] = 1500ms;
    ScriptedRenderer slow(slowScript), other(otherScript);
    std::vector<std::pair<std::string, std::string>> devices;
    for (const ScriptedRenderer* r : {&slow, &other}) {
        const std::string address = "127.0.0.1:" + std::to_string(r->port());
        // Registers each renderer as a discovered device, with its port-qualified address and its
        // description location.
        module->addDiscoveredDevice({}, "uuid:" + address, address, r->baseUrl() + "/description.xml");
        devices.emplace_back("uuid:" + address, address);
    }
    // Devices enter the list through the main loop, so the loop runs until both are present.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return module->devicesSnapshot().size() == 2; }, 5s));
    PromiseProbe toSlow, toOther;
    module->castVideo(devices[0].first, devices[0].second, "http://10.231.7.1/a.mp4", "a", toSlow.promise());
    // Waits until the slow renderer has received two requests, so the first cast is under way
    // there before the cast to the other renderer starts.
    ASSERT_TRUE(slow.waitFor([](const auto& rs) { return rs.size() == 2; }, 5s));
    module->castVideo(devices[1].first, devices[1].second, "http://10.231.7.1/b.mp4", "b", toOther.promise());
    ASSERT_TRUE(toSlow.wait(10s));
    ASSERT_TRUE(toOther.wait(10s));
    EXPECT_TRUE(toSlow.value()) << toSlow.code();
    EXPECT_TRUE(toOther.value()) << toOther.code();
    // Each renderer ends on its own URL, so neither cast was taken as superseding the other.
    EXPECT_EQ(slow.currentUri(), "http://10.231.7.1/a.mp4");
    EXPECT_EQ(other.currentUri(), "http://10.231.7.1/b.mp4");
}

// The title mixes control bytes, markup characters, quotes, a three-byte UTF-8 sequence and CJK
// text. The envelope and the DIDL metadata inside it must both still parse.
TEST_F(CastTest, EnvelopeStaysWellFormedWhateverTheTitle) {
    RendererScript script;
    script.files["/description.xml"] = fixture("renderer_root_relative.xml");
    ScriptedRenderer renderer(script);
    const std::string address = "127.0.0.1:" + std::to_string(renderer.port());
    // The expected title below shows what happens to each part: the control bytes and the
    // three-byte sequence are dropped, and the rest survives unescaping.
    const std::string title = std::string("Ep.1 \x01\x02 <b>&\"'") + "\xef\xbf\xbf" + " 第一集";
    auto probe = cast(address, address, "http://10.231.7.1/v.mp4?x=1&y=2", title);
    ASSERT_TRUE(probe.value()) << probe.code();
    const auto posts = renderer.requestsTo("/MediaRenderer/AVTransport/Control");
    ASSERT_EQ(posts.size(), 2u);
    pugi::xml_document doc;
    // The whole envelope must be well-formed XML.
    ASSERT_TRUE(doc.load_string(posts[0].body.c_str()));
    auto action = doc.child("s:Envelope").child("s:Body").child("u:SetAVTransportURI");
    // pugixml returns the text unescaped, so the & in the query string comes back as it was sent.
    EXPECT_STREQ(action.child_value("CurrentURI"), "http://10.231.7.1/v.mp4?x=1&y=2");
    pugi::xml_document didl;
    // CurrentURIMetaData holds DIDL-Lite escaped as text. Once pugixml has unescaped it, it must
    // parse as a document of its own.
    ASSERT_TRUE(didl.load_string(action.child_value("CurrentURIMetaData")));
    EXPECT_EQ(std::string(didl.child("DIDL-Lite").child("item").child_value("dc:title")), "Ep.1  <b>&\"' 第一集");
    // No raw \x01 byte may appear anywhere in the body.
    EXPECT_EQ(posts[0].body.find('\x01'), std::string::npos);
}

}  // namespace
}  // namespace quilm::casting_test

namespace quilm::casting_test {
namespace {

// Discovery pieces that need no multicast: datagrams handed to the parse directly, and a search
// in a namespace whose only interface is loopback.
TEST(DiscoveryOnLoopback, OneFetchOfALocationAtATime) {
    // Five identical announcements arrive while one slow description fetch (400 ms) is pending.
    // Only one GET may be made, and the device is listed once under the name read from it.
    RendererScript script;
    // A bare friendlyName element is enough for the name to be read.
    script.files["/description.xml"] = "<friendlyName>Slow</friendlyName>";
    script.delays["/description.xml"] = std::chrono::milliseconds(400);
    ScriptedRenderer renderer(script);
    auto module = std::make_shared<casting::DLNAModule>();
    const std::string datagram = "HTTP/1.1 200 OK\r\nLOCATION: " + renderer.baseUrl() +
                                 "/description.xml\r\nUSN: uuid:slow::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
    // The datagrams are handed straight to the parser, with no socket involved.
    for (int i = 0; i < 5; ++i) module->parseSsdpResponse(datagram, "127.0.0.1");
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return module->devicesSnapshot().size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(module->devicesSnapshot()[0].name, "Slow");
    // The four repeats while the fetch was pending started no fetch of their own.
    EXPECT_EQ(renderer.requestsTo("/description.xml").size(), 1u);
    // Once that fetch is done, the next announcement fetches again.
    module->parseSsdpResponse(datagram, "127.0.0.1");
    // After the first fetch has ended, the same announcement starts a new fetch, so the renderer
    // sees a second request.
    EXPECT_TRUE(renderer.waitFor([](const auto& rs) { return rs.size() == 2; }, std::chrono::seconds(10)));
}

// Only loopback exists in this namespace, so sending M-SEARCH fails. startSearch must still
// resolve true, keep searching with its UDP listener running, and log the failure.
TEST(DiscoveryOnLoopback, SearchThatCannotBeSentIsLoggedAndTheSearchGoesOn) {
    // Only loopback here: the group has no route.
    foundation::LogCapture log(foundation::LogOutput::Console);
    casting::DLNAModule::Options options;
    options.timings.searchResolveDelay = std::chrono::milliseconds(200);
    auto module = std::make_shared<casting::DLNAModule>(options);
    PromiseProbe started;
    module->startSearch(started.promise());
    ASSERT_TRUE(started.wait());
    EXPECT_EQ(*started.value(), host::Value(true));
    EXPECT_TRUE(module->isSearching());
    // DLNAModulePeer exposes whether the module holds a UDP listener.
    EXPECT_TRUE(casting::DLNAModulePeer::hasListener(*module));
    module->stopSearch();
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 is a prefix test: the first captured line must begin with the failure
    // prefix.
    EXPECT_EQ(lines[0].rfind("DLNA: 发送 M-SEARCH 失败: ", 0), 0u) << lines[0];
    // The prefix must be followed by a reason.
    EXPECT_GT(lines[0].size(), std::string("DLNA: 发送 M-SEARCH 失败: ").size());
    // The listener-started line may appear anywhere among the captured lines.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DLNA: UDP 监听器已启动"), lines.end());
}

}  // namespace
}  // namespace quilm::casting_test

namespace quilm::casting_test {
namespace {

// Builds an ssdp:alive NOTIFY for a MediaRenderer. Its LOCATION is base plus /description.xml, and
// its USN is usn followed by the device type.
std::string aliveFrom(const std::string& base, const std::string& usn) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
           "NTS: ssdp:alive\r\nLOCATION: " +
           base + "/description.xml\r\nUSN: " + usn + "::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
}
// Builds an ssdp:byebye NOTIFY for the root device. It has no LOCATION; only the uuid in the USN
// names the device.
std::string byebyeOf(const std::string& usn) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: " + usn +
           "::upnp:rootdevice\r\n\r\n";
}

// A byebye removes a device only when it comes from the device's own address. A byebye that
// arrives during its description fetch keeps the finished fetch from adding it.
TEST(DiscoveryOnLoopback, ByebyeOfTheDeviceItselfRemovesItAndVoidsItsFetch) {
    RendererScript script;
    script.files["/description.xml"] = "<friendlyName>Leaving</friendlyName>";
    ScriptedRenderer renderer(script);
    auto module = std::make_shared<casting::DLNAModule>();
    // True while any device is listed.
    auto listed = [&] { return !module->devicesSnapshot().empty(); };
    module->parseSsdpResponse(aliveFrom(renderer.baseUrl(), "uuid:leaving"), "127.0.0.1");
    ASSERT_TRUE(dispatch::runMainLoopUntil(listed, std::chrono::seconds(10)));

    // Another machine cannot make it leave.
    module->parseSsdpResponse(byebyeOf("uuid:leaving"), "127.0.0.2");
    // A predicate that is never true just runs the main loop for 200 ms, so any removal the byebye
    // queued would have taken effect.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(module->devicesSnapshot().size(), 1u);
    module->parseSsdpResponse(byebyeOf("uuid:leaving"), "127.0.0.1");
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !listed(); }, std::chrono::seconds(5)));

    // A byebye while the description is being fetched: the fetch, done, adds nothing.
    RendererScript slowScript;
    slowScript.files["/description.xml"] = "<friendlyName>Slow</friendlyName>";
    slowScript.delays["/description.xml"] = std::chrono::milliseconds(300);
    ScriptedRenderer slow(slowScript);
    module->parseSsdpResponse(aliveFrom(slow.baseUrl(), "uuid:slow"), "127.0.0.1");
    // Waits until the description GET has arrived, so the byebye lands while that fetch is
    // pending.
    ASSERT_TRUE(slow.waitFor([](const auto& rs) { return !rs.empty(); }, std::chrono::seconds(5)));
    module->parseSsdpResponse(byebyeOf("uuid:slow"), "127.0.0.1");
    // 800 ms covers the 300 ms delay and the queued handling of the fetch's result. The device
    // must still not be listed.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(800));
    EXPECT_FALSE(listed());
}

// Once a device's record comes from a description, fetches that fail for any reason leave it as it
// is. A successful fetch at a new location does replace it.
TEST(DiscoveryOnLoopback, AFailedFetchNeverReplacesARecordReadFromADescription) {
    auto module = std::make_shared<casting::DLNAModule>();
    // Announces uuid:restarting at the given location and waits until no description fetch is
    // under way. It then returns the single listed record, or an empty record when the list is not
    // exactly one.
    auto announce = [&](const std::string& location) {
        module->parseSsdpResponse("HTTP/1.1 200 OK\r\nLOCATION: " + location +
                                      "\r\nUSN: uuid:restarting::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n",
                                  "127.0.0.1");
        // The fetch has ended once nothing is under way; its addition, if any, is then queued.
        EXPECT_TRUE(dispatch::runMainLoopUntil(
            [&] { return casting::DLNAModulePeer::descriptionFetchesUnderWay(*module) == 0; }, std::chrono::seconds(10)));
        // A 50 ms run lets an addition queued by the finished fetch reach the list.
        dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(50));
        auto devices = module->devicesSnapshot();
        EXPECT_EQ(devices.size(), 1u) << location;
        // Returning an empty record instead of indexing keeps a wrong size from crashing the test.
        // The comparisons below then fail instead.
        return devices.empty() ? casting::DLNADeviceInfo{} : devices.front();
    };
    RendererScript script;
    script.files["/description.xml"] = fixture("renderer_absolute.xml");
    auto renderer = std::make_unique<ScriptedRenderer>(script);
    const std::string base = renderer->baseUrl();
    // The first announcement reads renderer_absolute.xml, which gives the record its name and an
    // absolute control URL.
    const auto listed = announce(base + "/description.xml");
    ASSERT_EQ(listed.name, "Scripted Renderer");
    ASSERT_EQ(listed.controlURL, base + "/upnp/control/avt");

    // Fetches that fail: an answer that is not a description, then the device restarting, its
    // server not yet listening, at its old location and at a new one.
    EXPECT_EQ(announce(base + "/starting.xml"), listed);
    // Destroying the renderer closes its port, as a restarting device whose server is not yet up.
    renderer.reset();
    EXPECT_EQ(announce(base + "/description.xml"), listed);
    // A new location on port 9 of loopback, where no scripted renderer listens.
    EXPECT_EQ(announce("http://127.0.0.1:9/description.xml"), listed);

    // A description read from a new location changes the record.
    RendererScript moved;
    moved.files["/description.xml"] = fixture("renderer_root_relative.xml");
    // A new renderer on a new port, serving a description whose control URL is root-relative.
    ScriptedRenderer restarted(moved);
    const auto changed = announce(restarted.baseUrl() + "/description.xml");
    EXPECT_EQ(changed.location, restarted.baseUrl() + "/description.xml");
    // The root-relative control URL is resolved against the new base.
    EXPECT_EQ(changed.controlURL, restarted.baseUrl() + "/MediaRenderer/AVTransport/Control");
}

// Floods the module with 400 device identities. The list must stay at kMaxDevices, and the
// JavaScript listener must get a single event for the burst, listing only the devices kept.
TEST(DiscoveryOnLoopback, DeviceListIsCappedAndABurstOfAdditionsSharesItsEvents) {
    std::mutex mutex;
    std::vector<std::string> lines;
    host::RuntimeOptions options;
    // Collects the script's console.log lines. Appending and reading both happen under one mutex.
    options.consoleSink = [&](host::ConsoleStream, const std::string& line) {
        std::lock_guard<std::mutex> l(mutex);
        lines.push_back(line);
    };
    // The modules are registered before the runtime is created, so it can make them by class name.
    registerCastingModules();
    auto runtime = host::createRuntime(options);
    // The runtime's own DLNAModule instance, the same one whose events reach the script.
    auto module = std::dynamic_pointer_cast<casting::DLNAModule>(runtime->moduleForName("DLNAModule"));
    ASSERT_TRUE(module);
    // The listener counts events and the total number of device entries received. For each event
    // it logs those counts, the event's size, and whether five chosen ids are present.
    runtime->evaluateScript(R"JS(
        let events = 0, dictionaries = 0;
        new NativeEventEmitter(NativeModules.DLNAEventEmitter).addListener("DLNADeviceFound", (event) => {
          events += 1;
          dictionaries += event.devices.length;
          const ids = event.devices.map((d) => d.id);
          console.log("event " + events + " " + dictionaries + " " + event.devices.length + " " +
                      ids.includes("uuid:d-0") + " " + ids.includes("uuid:d-143") + " " + ids.includes("uuid:d-144") +
                      " " + ids.includes("uuid:d-399") + " " + ids.includes("uuid:late"));
        });
    )JS");
    // Returns the newest console line, or an empty string before any.
    auto lastLine = [&] {
        std::lock_guard<std::mutex> l(mutex);
        return lines.empty() ? std::string() : lines.back();
    };
    const size_t cap = casting::DLNAModule::kMaxDevices;
    const int n = 400;  // a flood of identities, faster than the JavaScript takes its events
    // Four devices a machine: within what one address may hold.
    auto addressOf = [](int i) { return "10.0." + std::to_string(i / 4) + ".2"; };
    for (int i = 0; i < n; ++i) {
        const std::string id = "uuid:d-" + std::to_string(i);
        module->addDiscoveredDevice({}, id, addressOf(i), "http://" + addressOf(i) + "/" + id + ".xml");
    }
    // Waits for the first event line to be logged.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return lastLine().rfind("event ", 0) == 0; }, std::chrono::seconds(10)));
    // Keeps the loop running 300 ms more, so a second event for the burst would show up before the
    // check.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(module->devicesSnapshot().size(), cap);
    // One event for the whole burst, listing the newest devices (the 256 from uuid:d-144 on).
    ASSERT_EQ(cap, 256u);
    // With 400 added and 256 kept, ids d-144 to d-399 remain (400 - 256 = 144). So d-0 and d-143
    // are absent, d-144 and d-399 present, and late is not yet added.
    EXPECT_EQ(lastLine(), "event 1 256 256 false false true true false");

    // Seen again, a device counts as recent: the next one past the cap pushes out the oldest other.
    const int oldestKept = n - static_cast<int>(cap);
    // Announcing d-144 again, at a new location, makes it recent and produces event 2.
    module->addDiscoveredDevice({}, "uuid:d-" + std::to_string(oldestKept), addressOf(oldestKept),
                                "http://" + addressOf(oldestKept) + "/x.xml");
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return lastLine().rfind("event 2 ", 0) == 0; }, std::chrono::seconds(10)));
    // A new id at a new address arrives with the list full. The oldest entry other than the
    // refreshed d-144, which is d-145, must make room.
    module->addDiscoveredDevice({}, "uuid:late", "10.0.200.2", "http://10.0.200.2/late.xml");
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return lastLine().rfind("event 3 ", 0) == 0; }, std::chrono::seconds(10)));
    auto ids = module->devicesSnapshot();
    EXPECT_EQ(ids.size(), cap);
    auto has = [&](const std::string& id) {
        return std::any_of(ids.begin(), ids.end(), [&](const auto& d) { return d.id == id; });
    };
    // d-144 survives because it was seen again, while d-145 is gone and uuid:late is in. The list
    // stays at the cap.
    EXPECT_TRUE(has("uuid:d-" + std::to_string(oldestKept)));
    EXPECT_FALSE(has("uuid:d-" + std::to_string(oldestKept + 1)));
    EXPECT_TRUE(has("uuid:late"));
    // Shuts the runtime down before the captured lines and mutex go out of scope.
    runtime->shutdown();
}

}  // namespace
}  // namespace quilm::casting_test
