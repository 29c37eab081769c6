/*
 * Builds the AVTransport SOAP request bodies as plain strings, with no XML library. Each envelope
 * function writes the same declaration and envelope opening, then one action element for instance
 * 0 whose namespace is the given service type, escaped. SetAVTransportURI first drops characters
 * XML does not allow from the URL and the title. It then builds the DIDL-Lite metadata from those
 * cleaned values and escapes that whole document once more, so it travels as text inside
 * CurrentURIMetaData.
 */
#include "casting/soap_envelope.h"

#include "casting/text_util.h"

namespace quilm::casting {

namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr std::string_view kEnvelopeStart =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

}  // namespace

// Joins the two with "#": a service type ending in "AVTransport:2" and "Play" give the same type
// followed by "#Play".
std::string avTransportAction(std::string_view serviceType, std::string_view action) {
    return std::string(serviceType) + "#" + std::string(action);
}

// Only these three characters are rewritten; quotes and apostrophes pass through as they are. The
// output is never shorter than the input, so reserving the input's size avoids the first growths.
std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The item's id, parent and restricted flag are fixed. The title and URL are escaped here for the
// DIDL-Lite document itself.
std::string makeDidlLite(std::string_view videoUrl, std::string_view title) {
    std::string d;
    d += "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
         "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">";
    d += "<item id=\"1\" parentID=\"0\" restricted=\"1\">";
    d += "<dc:title>" + xmlEscape(title) + "</dc:title>";
    d += "<res>" + xmlEscape(videoUrl) + "</res>";
    d += "</item></DIDL-Lite>";
    return d;
}

std::string makeSetAVTransportURIEnvelope(std::string_view videoUrl, std::string_view title, std::string_view serviceType) {
    // Both the URI and the metadata use the cleaned URL, so the two name the same resource.
    const std::string url = stripNonXmlCharacters(videoUrl);
    const std::string cleanTitle = stripNonXmlCharacters(title);
    std::string s;
    s += kXmlDeclaration;
    s += "\n";
    s += kEnvelopeStart;
    s += "\n  <s:Body>";
    s += "\n    <u:SetAVTransportURI xmlns:u=\"" + xmlEscape(serviceType) + "\">";
    s += "\n      <InstanceID>0</InstanceID>";
    s += "\n      <CurrentURI>" + xmlEscape(url) + "</CurrentURI>";
    // Escaped twice: an "&" in the URL is "&amp;" inside the DIDL-Lite and "&amp;amp;" in the
    // envelope, which a parser reads back as DIDL-Lite text holding "&amp;".
    s += "\n      <CurrentURIMetaData>" + xmlEscape(makeDidlLite(url, cleanTitle)) + "</CurrentURIMetaData>";
    s += "\n    </u:SetAVTransportURI>";
    s += "\n  </s:Body>";
    s += "\n</s:Envelope>";
    return s;
}

std::string makePlayEnvelope(std::string_view serviceType) {
    std::string s;
    s += kXmlDeclaration;
    s += "\n";
    s += kEnvelopeStart;
    s += "\n  <s:Body>";
    s += "\n    <u:Play xmlns:u=\"" + xmlEscape(serviceType) + "\">";
    s += "\n      <InstanceID>0</InstanceID>";
    s += "\n      <Speed>1</Speed>";
    s += "\n    </u:Play>";
    s += "\n  </s:Body>";
    s += "\n</s:Envelope>";
    return s;
}

std::string makeGetTransportInfoEnvelope(std::string_view serviceType) {
    std::string s;
    s += kXmlDeclaration;
    s += "\n";
    s += kEnvelopeStart;
    s += "\n  <s:Body>";
    s += "\n    <u:GetTransportInfo xmlns:u=\"" + xmlEscape(serviceType) + "\">";
    s += "\n      <InstanceID>0</InstanceID>";
    s += "\n    </u:GetTransportInfo>";
    s += "\n  </s:Body>";
    s += "\n</s:Envelope>";
    return s;
}

}  // namespace quilm::casting
