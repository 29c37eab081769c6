// The AVTransport SOAP actions the module sends to a renderer, and their envelopes.
#pragma once

#include <string>
#include <string_view>

#include "casting/device_description.h"

namespace quilm::casting {

inline constexpr const char* kSetAVTransportURIAction = "urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI";
inline constexpr const char* kPlayAction = "urn:schemas-upnp-org:service:AVTransport:1#Play";

// The SOAPAction of an action of the AVTransport service type a renderer declares
// ("<serviceType>#<action>"): kSetAVTransportURIAction and kPlayAction for the first version.
std::string avTransportAction(std::string_view serviceType, std::string_view action);

// Writes "&", "<" and ">" as the predefined entities.
std::string xmlEscape(std::string_view text);

// The DIDL-Lite item describing the video: its title and its URL as the one resource.
std::string makeDidlLite(std::string_view videoUrl, std::string_view title);

// SetAVTransportURI for instance 0 with the video URL and its DIDL-Lite metadata. Characters XML
// does not allow are left out of the URL and the title, so the envelope is always well-formed.
// The action element is in the namespace of the service type the SOAPAction names.
std::string makeSetAVTransportURIEnvelope(std::string_view videoUrl, std::string_view title,
                                          std::string_view serviceType = kAVTransportServiceType);

// Play for instance 0 at speed 1.
std::string makePlayEnvelope(std::string_view serviceType = kAVTransportServiceType);

// GetTransportInfo for instance 0: asks the renderer what its transport is doing.
std::string makeGetTransportInfoEnvelope(std::string_view serviceType = kAVTransportServiceType);

}  // namespace quilm::casting
