// SSDP datagrams, device descriptions and SOAP envelopes: what the DLNA module reads from and
// writes to the network.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "casting/device_description.h"
#include "casting/soap_envelope.h"
#include "casting/ssdp_message.h"

namespace quilm::casting {
namespace {

std::string fixture(const std::string& name) {
    const char* src = std::getenv("QUILM_SOURCE_DIR");
    const std::string path = std::string(src ? src : ".") + "/tests/casting/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(MSearch, IsTheExactRequestForMediaRenderers) {
    const std::string text =
        makeMSearchRequest("239.255.255.250", 1900, "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(text,
              "M-SEARCH * HTTP/1.1\r\n"
              "HOST: 239.255.255.250:1900\r\n"
              "MAN: \"ssdp:discover\"\r\n"
              "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
              "MX: 3\r\n"
              "\r\n");
    EXPECT_EQ(text.size(), 129u);
}

struct DatagramCase {
    const char* label;
    std::string text;
    std::string sender;
    bool accepted;
    std::string id;
    std::string location;
};

TEST(SsdpDatagram, TakesOnlyAnnouncementsThatPointBackAtTheirSender) {
    const std::string loc = "http://10.0.0.2:49152/description.xml";
    const std::vector<DatagramCase> cases = {
        {"search reply", "HTTP/1.1 200 OK\r\nLOCATION: " + loc + "\r\nST: urn:x\r\nUSN: uuid:abc::urn:x\r\n\r\n",
         "10.0.0.2", true, "uuid:abc", loc},
        {"notify announcement, any device type",
         "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nLocation: " + loc +
             "\r\nUSN: uuid:srv::upnp:rootdevice\r\n\r\n",
         "10.0.0.2", true, "uuid:srv", loc},
        {"usn without ::", "HTTP/1.1 200 OK\r\nlocation: " + loc + "\r\nusn: uuid:plain\r\n\r\n", "10.0.0.2", true,
         "uuid:plain", loc},
        {"blanks and tabs after the colon trimmed", "HTTP/1.1 200 OK\r\nLOCATION: \t " + loc + " \t\r\nUSN:\tuuid:t  \r\n",
         "10.0.0.2", true, "uuid:t", loc},
        {"last header counts",
         "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.2/old.xml\r\nLOCATION: " + loc + "\r\nUSN: uuid:a\r\nUSN: uuid:b\r\n",
         "10.0.0.2", true, "uuid:b", loc},
        {"https location", "HTTP/1.1 200 OK\r\nLOCATION: https://10.0.0.2/d.xml\r\nUSN: uuid:s\r\n", "10.0.0.2", true,
         "uuid:s", "https://10.0.0.2/d.xml"},
        {"blank before the colon does not match", "HTTP/1.1 200 OK\r\nLOCATION : " + loc + "\r\nUSN: uuid:a\r\n",
         "10.0.0.2", false, "", ""},
        {"bare line feeds make one line", "HTTP/1.1 200 OK\nLOCATION: " + loc + "\nUSN: uuid:a\n\n", "10.0.0.2", false,
         "", ""},
        {"no usn", "HTTP/1.1 200 OK\r\nLOCATION: " + loc + "\r\n", "10.0.0.2", false, "", ""},
        {"no location (a search of another control point)",
         "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n",
         "10.0.0.2", false, "", ""},
        {"location without host", "HTTP/1.1 200 OK\r\nLOCATION: /description.xml\r\nUSN: uuid:a\r\n", "10.0.0.2",
         false, "", ""},
        {"location of another machine", "HTTP/1.1 200 OK\r\nLOCATION: " + loc + "\r\nUSN: uuid:a\r\n", "10.0.0.3",
         false, "", ""},
        {"location on loopback sent from the network",
         "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:17654/v/x/media\r\nUSN: uuid:a\r\n", "10.0.0.2", false, "", ""},
        {"location by host name", "HTTP/1.1 200 OK\r\nLOCATION: http://renderer.local/d.xml\r\nUSN: uuid:a\r\n",
         "10.0.0.2", false, "", ""},
        {"location not http", "HTTP/1.1 200 OK\r\nLOCATION: file://10.0.0.2/etc/passwd\r\nUSN: uuid:a\r\n",
         "10.0.0.2", false, "", ""},
    };
    for (const auto& c : cases) {
        auto a = parseSsdpDatagram(c.text, c.sender);
        ASSERT_EQ(a.has_value(), c.accepted) << c.label;
        if (!a) continue;
        EXPECT_EQ(a->id, c.id) << c.label;
        EXPECT_EQ(a->location, c.location) << c.label;
        EXPECT_EQ(a->address, c.sender) << c.label;
    }
}

struct DescriptionCase {
    const char* file;
    std::string location;
    std::optional<std::string> name;
    std::optional<std::string> controlURL;
    bool declaresAVTransport;
};

TEST(DeviceDescription, FindsNameAndAbsoluteControlUrl) {
    const std::string loc = "http://10.0.0.2:49152/description.xml";
    const std::vector<DescriptionCase> cases = {
        {"renderer_absolute.xml", loc, "Scripted Renderer", "http://10.0.0.2:49152/upnp/control/avt", true},
        // A root-relative URL keeps the description's port.
        {"renderer_root_relative.xml", loc, "Root Relative", "http://10.0.0.2:49152/MediaRenderer/AVTransport/Control",
         true},
        // A relative one replaces the last segment of the description's path.
        {"renderer_relative.xml", "http://10.0.0.2:1400/dev/desc.xml", "Relative",
         "http://10.0.0.2:1400/dev/AVTransport/control", true},
        // URLBase is not consulted: the description's own URL is the base.
        {"renderer_urlbase.xml", loc, "With URLBase", "http://10.0.0.2:49152/avt/control", true},
        // The AVTransport service's control URL, not the first one of the list.
        {"renderer_several_services.xml", loc, "Several Services", "http://10.0.0.2:49152/avt/control", true},
        // Entities stay as written; white space and line ends around the name go.
        {"renderer_entities.xml", loc, "Tom &amp; Jerry&#39;s TV", "http://10.0.0.2:49152/avt", true},
        {"renderer_no_name.xml", loc, std::nullopt, "http://10.0.0.2:49152/avt", true},
        {"server_no_avtransport.xml", loc, "Media Server", std::nullopt, false},
        // A control URL broken over two lines does not match, the service is still declared.
        {"renderer_broken_control.xml", loc, "Broken Control", std::nullopt, true},
        {"renderer_large.xml", loc, "Large Description", "http://10.0.0.2:49152/large/avt", true},
        // Not a location to resolve against: no control URL.
        {"renderer_root_relative.xml", "not a url", "Root Relative", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const std::string text = replaceAll(fixture(c.file), "{{BASE}}", "http://10.0.0.2:49152");
        const auto d = parseDeviceDescription(text, c.location);
        EXPECT_EQ(d.friendlyName, c.name) << c.file;
        EXPECT_EQ(d.controlURL, c.controlURL) << c.file;
        EXPECT_EQ(d.serviceType.has_value(), c.declaresAVTransport) << c.file;
        if (d.serviceType) EXPECT_EQ(*d.serviceType, "urn:schemas-upnp-org:service:AVTransport:1");
    }
}

TEST(DeviceDescription, NothingFromMissingOrNonUtf8Data) {
    const std::string loc = "http://10.0.0.2/d.xml";
    for (const auto& data : {std::optional<std::string>{}, std::optional<std::string>{"<friendlyName>A\xff</friendlyName>"}}) {
        const auto d = parseDeviceDescription(data, loc);
        EXPECT_FALSE(d.friendlyName);
        EXPECT_FALSE(d.controlURL);
        EXPECT_FALSE(d.serviceType);
    }
    // A value beginning with "http" is taken unchanged, whatever follows.
    const std::string text =
        "<serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>https://other:1/c</controlURL>";
    EXPECT_EQ(extractControlURL(text, loc), "https://other:1/c");
}

TEST(SoapEnvelope, PlayIsTheExactBody) {
    EXPECT_EQ(makePlayEnvelope(), fixture("soap_play.xml"));
    EXPECT_EQ(makePlayEnvelope().size(), 336u);
}

TEST(SoapEnvelope, UrlEscapedOnceInCurrentUriAndTwiceInMetadata) {
    const std::string url = "http://10.231.7.1:17654/v/abc/media?a=1&b=<2>";
    const std::string title = "Tom & Jerry <1>";
    const std::string body = makeSetAVTransportURIEnvelope(url, title);
    EXPECT_EQ(body, fixture("soap_set_uri_ampersand.xml"));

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

TEST(SoapEnvelope, EmptyTitleAndTheBaseLength) {
    const std::string body = makeSetAVTransportURIEnvelope("", "");
    EXPECT_EQ(body.size(), 720u);
    EXPECT_NE(body.find("&lt;dc:title&gt;&lt;/dc:title&gt;"), std::string::npos);
}

TEST(SoapEnvelope, CharactersXmlForbidsNeverEnter) {
    // Control characters, a lone surrogate's bytes, U+FFFE and a stray byte in title and URL.
    const std::string title = std::string("A\x01" "B\x0b" "C") + "\xed\xa0\x80" + "\xef\xbf\xbe" + "D\xff" + "\tE";
    const std::string url = std::string("http://h/v\x1f") + "?q=1\x7f";
    const std::string body = makeSetAVTransportURIEnvelope(url, title);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(body.c_str()));
    auto action = doc.child("s:Envelope").child("s:Body").child("u:SetAVTransportURI");
    EXPECT_EQ(std::string(action.child_value("CurrentURI")), "http://h/v?q=1\x7f");
    pugi::xml_document didl;
    ASSERT_TRUE(didl.load_string(action.child_value("CurrentURIMetaData")));
    EXPECT_EQ(std::string(didl.child("DIDL-Lite").child("item").child_value("dc:title")), "ABCD\tE");
}

}  // namespace
}  // namespace quilm::casting
