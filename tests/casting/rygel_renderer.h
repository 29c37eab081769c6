// Rygel's playbin renderer (MediaRenderer:2 with AVTransport:2) as a peer in a PeerNamespace, and
// the AVTransport queries a test asks it with curl.
#pragma once

#include <string>

#include "tests/casting/peer_namespace.h"

namespace quilm::casting_test {

// Starts only the playbin renderer, only on the peer's end of the pair, on the port, named title,
// with its configuration, cache and data under dir and its output in dir/rygel.out and
// dir/rygel.err; it plays into fake sinks. Returns once the port answers, or false after 20 s.
bool startRygelRenderer(PeerNamespace& ns, const std::string& dir, int port, const std::string& title);

// Posts the AVTransport action (for instance 0, no other arguments) of the service type to the
// control URL and returns the reply body ("" when there was none).
std::string queryAVTransport(const std::string& controlURL, const std::string& serviceType, const std::string& action);

}  // namespace quilm::casting_test
