// SSDP datagrams: the search request the module sends and the parse of the replies and
// announcements it receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::casting {

// The M-SEARCH request for the search target, lines ended by CR LF, with an empty last line.
std::string makeMSearchRequest(std::string_view multicastAddress, uint16_t port, std::string_view searchTarget);

// A datagram that names a device: where its description is and who it is.
struct SsdpAnnouncement {
    std::string id;        // the USN up to its first "::"
    std::string address;   // host of the location, without port or brackets
    std::string location;  // trimmed LOCATION value
};

// Parses one datagram received from senderAddress. A datagram is taken only when it carries both
// LOCATION and USN, the location is an http or https URL with a host, and that host is the
// sender itself: any machine on the network can send a datagram, and a description fetch must
// only ever go back to the machine that announced it.
std::optional<SsdpAnnouncement> parseSsdpDatagram(std::string_view text, std::string_view senderAddress);

}  // namespace quilm::casting
