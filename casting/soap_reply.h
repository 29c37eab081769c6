// Reading a renderer's answer to an AVTransport action: the UPnP error code of a fault and the
// transport state reported by GetTransportInfo. Element names are matched without their prefix,
// since renderers choose their own. The text is a reply body the module capped; malformed text
// gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilm::casting {

// "Transition not available": the renderer cannot go from its current state to the one asked.
inline constexpr int kUpnpErrorTransitionNotAvailable = 701;

// The errorCode of the UPnPError in the detail of a SOAP fault; none when the text is no such fault.
std::optional<int> soapFaultErrorCode(std::string_view reply);
// The CurrentTransportState of a GetTransportInfo answer ("PLAYING", "STOPPED", ...), trimmed.
std::optional<std::string> transportStateOf(std::string_view reply);

}  // namespace quilm::casting
