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

// A datagram that names a device: where its description is and who it is, or that it leaves.
struct SsdpAnnouncement {
    std::string id;        // the USN up to its first "::"
    std::string address;   // host of the location, without port or brackets (empty for a byebye)
    std::string location;  // trimmed LOCATION value (empty for a byebye)
    bool byebye = false;   // a NOTIFY ssdp:byebye: the device named by id is gone
};

// Parses one datagram received from senderAddress. A search reply or an ssdp:alive is taken only
// when it carries both LOCATION and USN, the location is an http or https URL with a host, and
// that host is the sender itself: any machine on the network can send a datagram, and a
// description fetch must only ever go back to the machine that announced it. An ssdp:alive is
// taken only when its NT names a MediaRenderer device or an AVTransport service (of any version):
// announcements reach every device on the network, lights and routers included. An ssdp:byebye
// needs only its USN. Other NOTIFY datagrams are dropped.
std::optional<SsdpAnnouncement> parseSsdpDatagram(std::string_view text, std::string_view senderAddress);

// Both texts name the same numeric address (IPv4 or IPv6, in any of their textual forms).
bool sameAddress(std::string_view a, std::string_view b);

}  // namespace quilm::casting
