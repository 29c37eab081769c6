// Reply helpers of the local server as the progressive session uses them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/net/net.h"

namespace quilm::stream_proxy {

// Appends "name: value\r\n" for every entry of the map.
void appendHeaderLines(const std::map<std::string, std::string>& headers, std::string& reply);
// The fixed 503 reply; the connection is closed after it.
void sendServiceUnavailableReply(const std::shared_ptr<net::Connection>& connection, const std::string& reason,
                                 const std::string& body);

}  // namespace quilm::stream_proxy
