// SSDP datagrams, device descriptions and SOAP envelopes: what the DLNA module reads from and
// writes to the network.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "casting/device_description.h"
#include "casting/soap_envelope.h"
#include "casting/soap_reply.h"
#include "casting/ssdp_message.h"

namespace quilm::casting {
namespace {

// Reads a fixture byte for byte from tests/casting/fixtures under QUILM_SOURCE_DIR, or under the
// working directory when that variable is unset; a file that cannot be opened fails the test and
// yields empty text.
std::string fixture(const std::string& name) {
    const char* src = std::getenv("QUILM_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/tests/casting/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Searching resumes just past each inserted text, so a replacement that contains from is not
// replaced again: replaceAll("a", "a", "aa") gives "aa".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(MSearch, IsTheExactRequestForMediaRenderers) {
    const std::string text = makeMSearchRequest("239.255.255.250", 1900, "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(text,
              "M-SEARCH * HTTP/1.1\r\n"
              "HOST: 239.255.255.250:1900\r\n"
              "MAN: \"ssdp:discover\"\r\n"
              "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
              "MX: 3\r\n"
              "\r\n");
    // 21+28+22+49+7+2 = 129: five CRLF-ended lines plus the closing CRLF, with MX fixed at 3.
    EXPECT_EQ(text.size(), 129u);
}

// byebye defaults to false, so only byebye cases spell it out; the id and location of a rejected
// case are never read.
struct DatagramCase {
    const char* label;
    std::string text;
    std::string sender;
    bool accepted;
    std::string id;
    std::string location;
    bool byebye = false;
};

// A NOTIFY with CRLF line ends and a closing empty line; its Location header is mixed case, so the
// accepted notifies also show that header names match without regard to case.
std::string notify(const std::string& nt, const std::string& nts, const std::string& location, const std::string& usn) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nNT: " + nt +
           "\r\nNTS: " + nts + "\r\nLocation: " + location + "\r\nUSN: " + usn + "\r\n\r\n";
}

TEST(SsdpDatagram, TakesOnlyAnnouncementsThatPointBackAtTheirSender) {
    const std::string loc = "http://10.0.0.2:49152/description.xml";
    // Taken: a search reply of any ST, and an alive NOTIFY only for a MediaRenderer or AVTransport
    // type whose version is a number; a byebye needs only a USN. The location must be an http or
    // https URL whose host is the sender's own literal address, not loopback or a name. The id is
    // the USN up to "::", the last of repeated headers counts, and only CRLF ends a line.
    const std::vector<DatagramCase> cases = {
        {"search reply", "HTTP/1.1 200 OK\r\nLOCATION: " + loc + "\r\nST: urn:x\r\nUSN: uuid:abc::urn:x\r\n\r\n", "10.0.0.2",
         true, "uuid:abc", loc},
        // An announcement is taken only for a renderer: any device on the network announces.
        {"notify of a root device", notify("upnp:rootdevice", "ssdp:alive", loc, "uuid:srv::upnp:rootdevice"), "10.0.0.2",
         false, "", ""},
        {"notify of a light", notify("urn:schemas-upnp-org:device:BinaryLight:1", "ssdp:alive", loc, "uuid:lamp::urn:x"),
         "10.0.0.2", false, "", ""},
        {"notify of a media renderer",
         notify("urn:schemas-upnp-org:device:MediaRenderer:1", "ssdp:alive", loc, "uuid:r1::urn:x"), "10.0.0.2", true,
         "uuid:r1", loc},
        {"notify of a second version renderer",
         notify("urn:schemas-upnp-org:device:MediaRenderer:2", "ssdp:alive", loc, "uuid:r2::urn:x"), "10.0.0.2", true,
         "uuid:r2", loc},
        {"notify of an AVTransport service",
         notify("urn:schemas-upnp-org:service:AVTransport:3", "ssdp:alive", loc, "uuid:r3::urn:x"), "10.0.0.2", true,
         "uuid:r3", loc},
        {"notify of a renderer type with more after the version",
         notify("urn:schemas-upnp-org:device:MediaRenderer:1x", "ssdp:alive", loc, "uuid:r4"), "10.0.0.2", false, "", ""},
        {"notify without NT", "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nLOCATION: " + loc + "\r\nUSN: uuid:r5\r\n",
         "10.0.0.2", false, "", ""},
        {"notify of another kind", notify("urn:schemas-upnp-org:device:MediaRenderer:1", "ssdp:update", loc, "uuid:r6"),
         "10.0.0.2", false, "", ""},
        {"byebye without location",
         "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\nUSN: uuid:gone::upnp:rootdevice\r\n\r\n",
         "10.0.0.2", true, "uuid:gone", "", true},
        {"byebye without usn", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\n\r\n", "10.0.0.2", false, "",
         ""},
        // The search reply is taken whatever its ST, as before.
        {"search reply of another type",
         "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + loc + "\r\nUSN: uuid:any::upnp:rootdevice\r\n\r\n",
         "10.0.0.2", true, "uuid:any", loc},
        {"usn without ::", "HTTP/1.1 200 OK\r\nlocation: " + loc + "\r\nusn: uuid:plain\r\n\r\n", "10.0.0.2", true,
         "uuid:plain", loc},
        {"blanks and tabs after the colon trimmed", "HTTP/1.1 200 OK\r\nLOCATION: \t " + loc + " \t\r\nUSN:\tuuid:t  \r\n",
         "10.0.0.2", true, "uuid:t", loc},
        {"last header counts",
         "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.2/old.xml\r\nLOCATION: " + loc + "\r\nUSN: uuid:a\r\nUSN: uuid:b\r\n",
         "10.0.0.2", true, "uuid:b", loc},
        {"https location", "HTTP/1.1 200 OK\r\nLOCATION: https://10.0.0.2/d.xml\r\nUSN: uuid:s\r\n", "10.0.0.2", true,
         "uuid:s", "https://10.0.0.2/d.xml"},
        {"blank before the colon does not match", "HTTP/1.1 200 OK\r\nLOCATION : " + loc + "\r\nUSN: uuid:a\r\n", "10.0.0.2",
         false, "", ""},
        {"bare line feeds make one line", "HTTP/1.1 200 OK\nLOCATION: " + loc + "\nUSN: uuid:a\n\n", "10.0.0.2", false, "",
         ""},
        {"no usn", "HTTP/1.1 200 OK\r\nLOCATION: " + loc + "\r\n", "10.0.0.2", false, "", ""},
        {"no location (a search of another control point)",
         "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n", "10.0.0.2",
         false, "", ""},
        {"location without host", "HTTP/1.1 200 OK\r\nLOCATION: /description.xml\r\nUSN: uuid:a\r\n", "10.0.0.2", false, "",
         ""},
        {"location of another machine", "HTTP/1.1 200 OK\r\nLOCATION: " + loc + "\r\nUSN: uuid:a\r\n", "10.0.0.3", false, "",
         ""},
        {"location on loopback sent from the network",
         "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:17654/v/x/media\r\nUSN: uuid:a\r\n", "10.0.0.2", false, "", ""},
        {"location by host name", "HTTP/1.1 200 OK\r\nLOCATION: http://renderer.local/d.xml\r\nUSN: uuid:a\r\n", "10.0.0.2",
         false, "", ""},
        {"location not http", "HTTP/1.1 200 OK\r\nLOCATION: file://10.0.0.2/etc/passwd\r\nUSN: uuid:a\r\n", "10.0.0.2",
         false, "", ""},
    };
    for (const auto& c : cases) {
        auto a = parseSsdpDatagram(c.text, c.sender);
        // A wrong accept or reject stops the test at that case, before its fields are compared.
        ASSERT_EQ(a.has_value(), c.accepted) << c.label;
        if (!a) continue;
        EXPECT_EQ(a->id, c.id) << c.label;
        EXPECT_EQ(a->location, c.location) << c.label;
        EXPECT_EQ(a->byebye, c.byebye) << c.label;
        // A byebye carries no address; every other accepted datagram carries its sender's.
        EXPECT_EQ(a->address, c.byebye ? "" : c.sender) << c.label;
    }
}

// Empty optionals mean nothing is found for that field; file names a fixture under
// tests/casting/fixtures.
struct DescriptionCase {
    const char* file;
    std::string location;
    std::optional<std::string> name;
    std::optional<std::string> controlURL;
    std::optional<std::string> serviceType;
};

TEST(DeviceDescription, FindsNameAndAbsoluteControlUrl) {
    const std::string loc = "http://10.0.0.2:49152/description.xml";
    const std::string v1 = "urn:schemas-upnp-org:service:AVTransport:1";
    const std::vector<DescriptionCase> cases = {
        {"renderer_absolute.xml", loc, "Scripted Renderer", "http://10.0.0.2:49152/upnp/control/avt", v1},
        // A root-relative URL keeps the description's port.
        {"renderer_root_relative.xml", loc, "Root Relative", "http://10.0.0.2:49152/MediaRenderer/AVTransport/Control", v1},
        // A relative one replaces the last segment of the description's path.
        {"renderer_relative.xml", "http://10.0.0.2:1400/dev/desc.xml", "Relative",
         "http://10.0.0.2:1400/dev/AVTransport/control", v1},
        // A relative control URL is resolved against the URLBase the description names.
        {"renderer_urlbase.xml", loc, "With URLBase", "http://10.9.9.9:9000/base/avt/control", v1},
        // AVTransport of a later version: its control URL, and its own service type.
        {"renderer_avtransport2.xml", loc, "Second Version", "http://10.0.0.2:49152/Control/AVTransport",
         "urn:schemas-upnp-org:service:AVTransport:2"},
        // The AVTransport service's control URL, not the first one of the list.
        {"renderer_several_services.xml", loc, "Several Services", "http://10.0.0.2:49152/avt/control", v1},
        // Entities and character references are decoded; white space and line ends around the name go.
        {"renderer_entities.xml", loc, "Tom & Jerry's TV", "http://10.0.0.2:49152/avt", v1},
        {"renderer_no_name.xml", loc, std::nullopt, "http://10.0.0.2:49152/avt", v1},
        {"server_no_avtransport.xml", loc, "Media Server", std::nullopt, std::nullopt},
        // A control URL broken over two lines does not match, the service is still declared.
        {"renderer_broken_control.xml", loc, "Broken Control", std::nullopt, v1},
        {"renderer_large.xml", loc, "Large Description", "http://10.0.0.2:49152/large/avt", v1},
        // Not a location to resolve against: no control URL.
        {"renderer_root_relative.xml", "not a url", "Root Relative", std::nullopt, v1},
        // Read as XML: a name in a CDATA section is taken as written, entities and all.
        {"renderer_cdata.xml", loc, "Bar & Hall", "http://10.0.0.2:49152/avt?a=1&b=2", v1},
        // The encoding its declaration names, given back as UTF-8.
        {"renderer_latin1.xml", loc,
         "K\xC3\xBC"
         "che TV",
         "http://10.0.0.2:49152/k%C3%BCche/avt", v1},
        // The root device's own name and the AVTransport service's own control URL, whatever the
        // order of their elements and wherever an embedded device puts its name.
        {"renderer_element_order.xml", loc, "Element Order", "http://10.0.0.2:49152/avt/control", v1},
        {"renderer_prefixed.xml", loc, "Prefixed", "http://10.0.0.2:49152/prefixed/avt", v1},
    };
    for (const auto& c : cases) {
        // Fixtures write {{BASE}} where an absolute URL belongs; it becomes the scheme, host and
        // port of the usual location before parsing.
        const std::string text = replaceAll(fixture(c.file), "{{BASE}}", "http://10.0.0.2:49152");
        const auto d = parseDeviceDescription(text, c.location);
        // Name, control URL and service type are checked for every fixture, so each case pins what
        // is absent as well as what is found.
        EXPECT_EQ(d.friendlyName, c.name) << c.file;
        EXPECT_EQ(d.controlURL, c.controlURL) << c.file;
        EXPECT_EQ(d.serviceType, c.serviceType) << c.file;
    }
}

TEST(DeviceDescription, UrlBaseThatIsNoHttpUrlLeavesTheLocationAsBase) {
    const std::string loc = "http://10.0.0.2:49152/dev/description.xml";
    // Only the AVTransport service, with the relative control URL avt, so the result depends on
    // which base is used.
    const std::string services =
        "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>avt</controlURL>";
    for (const std::string base : {"", "   ", "/relative/", "file:///etc/", "not a url"}) {
        EXPECT_EQ(extractControlURL("<URLBase>" + base + "</URLBase>" + services, loc), "http://10.0.0.2:49152/dev/avt")
            << base;
    }
    // Blanks and line ends around a URLBase are not part of it.
    EXPECT_EQ(extractControlURL("<URLBase>\n  http://10.0.0.2:8080/b/ \n</URLBase>" + services, loc),
              "http://10.0.0.2:8080/b/avt");
}

TEST(DeviceDescription, FriendlyNameReferencesAreDecodedOnce) {
    // Named and numeric references decode in one pass; only a lowercase x marks a hex reference,
    // so &#X41; stays as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Kitchen &amp; Hall", "Kitchen & Hall"},
        {"&lt;b&gt; &quot;x&quot; &apos;y&apos;", "<b> \"x\" 'y'"},
        {"&#39;&#x4E2D;&#X41;&#x1F600;", "'中&#X41;\xF0\x9F\x98\x80"},
        // Once: what a reference gives is not read again.
        {"&amp;lt;&amp;amp;", "&lt;&amp;"},
        // What does not decode stays as written: unknown names, characters XML does not allow,
        // numbers out of range, a missing semicolon.
        {"&nbsp;&bogus;&#0;&#1;&#xD800;&#1114112;&#xFFFFFFFFF;&#;&#x;",
         "&nbsp;&bogus;&#0;&#1;&#xD800;&#1114112;&#xFFFFFFFFF;&#;&#x;"},
        {"A &amp B & C", "A &amp B & C"},
        // Trimming applies to the name as written.
        {"  &#32;Padded&#32;  ", " Padded "},
    };
    // Each case wraps the text in a bare friendlyName element with nothing around it.
    for (const auto& [written, expected] : cases) {
        EXPECT_EQ(extractFriendlyName("<friendlyName>" + written + "</friendlyName>"), expected) << written;
    }
}

TEST(DeviceDescription, NothingFromMissingOrNonUtf8Data) {
    const std::string loc = "http://10.0.0.2/d.xml";
    // No data at all, and data with a byte that is not valid UTF-8, give no field, even though the
    // second holds a friendlyName element.
    for (const auto& data :
         {std::optional<std::string>{}, std::optional<std::string>{"<friendlyName>A\xff</friendlyName>"}}) {
        const auto d = parseDeviceDescription(data, loc);
        EXPECT_FALSE(d.friendlyName);
        EXPECT_FALSE(d.controlURL);
        EXPECT_FALSE(d.serviceType);
    }
    // A value beginning with "http" is taken unchanged, whatever follows.
    const std::string text =
        "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>https://other:1/c</controlURL>";
    // Here an https URL on another host and port, unrelated to the location's host, is still
    // returned as it is.
    EXPECT_EQ(extractControlURL(text, loc), "https://other:1/c");
}

TEST(SoapEnvelope, PlayIsTheExactBody) {
    // With no service type given, the Play envelope uses the first AVTransport version, whose
    // namespace the fixture binds.
    EXPECT_EQ(makePlayEnvelope(), fixture("soap_play.xml"));
    EXPECT_EQ(makePlayEnvelope().size(), 336u);
}

TEST(SoapEnvelope, UrlEscapedOnceInCurrentUriAndTwiceInMetadata) {
    // The URL holds &, < and > in its query and the title holds & and <, so escaping shows in both
    // elements.
    const std::string url = "http://10.231.7.1:17654/v/abc/media?a=1&b=<2>";
    const std::string title = "Tom & Jerry <1>";
    const std::string body = makeSetAVTransportURIEnvelope(url, title);
    EXPECT_EQ(body, fixture("soap_set_uri_ampersand.xml"));

    // Parsing undoes one level of escaping: CurrentURI comes back as the URL, while
    // CurrentURIMetaData comes back as DIDL-Lite text that must be parsed again to give the title
    // and the URL. The URL therefore sits escaped once in CurrentURI and twice in the metadata.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(body.c_str()));
    auto action = doc.child("s:Envelope").child("s:Body").child("u:SetAVTransportURI");
    EXPECT_STREQ(action.child_value("InstanceID"), "0");
    EXPECT_EQ(std::string(action.child_value("CurrentURI")), url);
    pugi::xml_document didl;
    ASSERT_TRUE(didl.load_string(action.child_value("CurrentURIMetaData")));
    auto item = didl.child("DIDL-Lite").child("item");
    EXPECT_EQ(std::string(item.child_value("dc:title")), title);
    EXPECT_EQ(std::string(item.child_value("res")), url);
}

TEST(SoapEnvelope, ActionsOfALaterVersionNameItsServiceType) {
    const std::string v2 = "urn:schemas-upnp-org:service:AVTransport:2";
    // For the default service type the action names equal the v1 constants; for v2 the action is
    // the service type, "#" and the action name.
    EXPECT_EQ(avTransportAction(kAVTransportServiceType, "SetAVTransportURI"), kSetAVTransportURIAction);
    EXPECT_EQ(avTransportAction(kAVTransportServiceType, "Play"), kPlayAction);
    EXPECT_EQ(avTransportAction(v2, "Play"), v2 + "#Play");
    // The same bodies with the action element in the later version's namespace.
    const std::string v1ns = "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"";
    const std::string v2ns = "xmlns:u=\"" + v2 + "\"";
    // The v2 bodies differ from the v1 fixtures only in the namespace bound to the u prefix.
    EXPECT_EQ(makePlayEnvelope(v2), replaceAll(fixture("soap_play.xml"), v1ns, v2ns));
    EXPECT_EQ(makeSetAVTransportURIEnvelope("http://10.231.7.1:17654/v/abc/media?a=1&b=<2>", "Tom & Jerry <1>", v2),
              replaceAll(fixture("soap_set_uri_ampersand.xml"), v1ns, v2ns));
}

TEST(SoapEnvelope, EmptyTitleAndTheBaseLength) {
    // With URL and title both empty the body has its base length; the title element is still
    // written, empty and escaped inside the metadata.
    const std::string body = makeSetAVTransportURIEnvelope("", "");
    EXPECT_EQ(body.size(), 720u);
    EXPECT_NE(body.find("&lt;dc:title&gt;&lt;/dc:title&gt;"), std::string::npos);
}

TEST(SoapEnvelope, CharactersXmlForbidsNeverEnter) {
    // Control characters, a lone surrogate's bytes, U+FFFE and a stray byte in title and URL.
    const std::string title = std::string(
                                  "A\x01"
                                  "B\x0b"
                                  "C") +
                              "\xed\xa0\x80" + "\xef\xbf\xbe" + "D\xff" + "\tE";
    // 0x1F is not allowed in XML and 0x7F is, so the URL loses only the first.
    const std::string url = std::string("http://h/v\x1f") + "?q=1\x7f";
    // Forbidden characters are dropped, not escaped or replaced, so both documents still parse.
    const std::string body = makeSetAVTransportURIEnvelope(url, title);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(body.c_str()));
    auto action = doc.child("s:Envelope").child("s:Body").child("u:SetAVTransportURI");
    EXPECT_EQ(std::string(action.child_value("CurrentURI")), "http://h/v?q=1\x7f");
    pugi::xml_document didl;
    ASSERT_TRUE(didl.load_string(action.child_value("CurrentURIMetaData")));
    // Of the title only A, B, C, D, tab and E remain: the control characters other than tab, the
    // surrogate bytes, the bytes of U+FFFE and the stray byte all go.
    EXPECT_EQ(std::string(didl.child("DIDL-Lite").child("item").child_value("dc:title")), "ABCD\tE");
}

TEST(SoapReply, FaultCodesAndTransportStatesWhateverThePrefixes) {
    // A UPnP fault whose errorCode is padded with blanks; the reader trims them and gives 701.
    const std::string fault701 =
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n <s:Body>\n  <s:Fault>\n"
        "   <faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>\n   <detail>\n"
        "    <UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\n     <errorCode> 701 </errorCode>\n"
        "     <errorDescription>Transition not available</errorDescription>\n    </UPnPError>\n   </detail>\n"
        "  </s:Fault>\n </s:Body>\n</s:Envelope>\n";
    // Builds a GetTransportInfoResponse under the given envelope prefix, with the response in the
    // AVTransport:2 namespace, so neither reader depends on the prefix or the version.
    auto info = [](const std::string& prefix, const std::string& state) {
        return "<" + prefix + ":Envelope xmlns:" + prefix + "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + prefix +
               ":Body><m:GetTransportInfoResponse xmlns:m=\"urn:schemas-upnp-org:service:AVTransport:2\">"
               "<CurrentTransportState>" +
               state +
               "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus></m:"
               "GetTransportInfoResponse></" +
               prefix + ":Body></" + prefix + ":Envelope>";
    };
    struct Case {
        const char* label;
        std::string reply;
        std::optional<int> code;
        std::optional<std::string> state;
    };
    // A fault gives a code only when its errorCode is inside it and is a whole number. A state is
    // read only inside a GetTransportInfoResponse and is trimmed, and an empty one counts as none.
    // Text that is not XML, is cut short or is empty gives neither.
    const std::vector<Case> cases = {
        {"UPnP fault 701", fault701, 701, std::nullopt},
        {"other prefix, other code", replaceAll(replaceAll(fault701, "s:", "SOAP-ENV:"), " 701 ", "718"), 718, std::nullopt},
        {"fault without a UPnP error",
         "<s:Envelope><s:Body><s:Fault><faultcode>s:Server</faultcode></s:Fault></s:Body>"
         "</s:Envelope>",
         std::nullopt, std::nullopt},
        {"code that is no number", replaceAll(fault701, " 701 ", "70x"), std::nullopt, std::nullopt},
        {"code outside a fault", "<s:Envelope><s:Body><errorCode>701</errorCode></s:Body></s:Envelope>", std::nullopt,
         std::nullopt},
        {"fault cut short", fault701.substr(0, fault701.size() / 2), std::nullopt, std::nullopt},
        {"playing", info("s", "PLAYING"), std::nullopt, "PLAYING"},
        {"transitioning, other prefix", info("SOAP-ENV", " TRANSITIONING\n"), std::nullopt, "TRANSITIONING"},
        {"empty state", info("s", ""), std::nullopt, std::nullopt},
        {"state not in a response",
         "<s:Envelope><s:Body><CurrentTransportState>PLAYING</CurrentTransportState>"
         "</s:Body></s:Envelope>",
         std::nullopt, std::nullopt},
        {"not XML", "PLAYING 701", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    // Both readers see every reply: in these cases a fault yields no state and a transport reply
    // yields no code.
    for (const auto& c : cases) {
        EXPECT_EQ(soapFaultErrorCode(c.reply), c.code) << c.label;
        EXPECT_EQ(transportStateOf(c.reply), c.state) << c.label;
    }
}

}  // namespace
}  // namespace quilm::casting
