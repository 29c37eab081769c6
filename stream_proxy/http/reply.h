// Replies of the local server, one writer for every one of them: the progressive and the HLS
// sessions and the front. Every reply closes its connection ("Connection: close"). The writers
// are pure; the send functions may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/net.h"
#include "stream_proxy/http/headers.h"

namespace quilm::stream_proxy {

// "HTTP/1.1 <status> <reason>\r\n", then "name: value\r\n" for each header in the order given
// (a map's order for a map), "Content-Length: <n>\r\n" when the reply states a length, and
// "Connection: close\r\n\r\n".
std::string replyHead(int status, std::string_view reason, const HeaderPairs& headers,
                      std::optional<uint64_t> contentLength);
std::string replyHead(int status, std::string_view reason, const HeaderMap& headers, std::optional<uint64_t> contentLength);
// The same for headers given as views of their names and values, in the order given: a head
// written per request without building a collection for it.
using HeaderView = std::pair<std::string_view, std::string_view>;
std::string replyHead(int status, std::string_view reason, std::initializer_list<HeaderView> headers,
                      std::optional<uint64_t> contentLength);

// Sends the reply from the calling thread, then closes the connection whether or not the send
// worked (a short reply: the socket takes it at once).
void sendReplyAndClose(const std::shared_ptr<net::Connection>& connection, std::string reply);
// "HTTP/1.1 404 Not Found", the header lines, Content-Length, "Connection: close", the body; then
// the connection is closed.
void sendNotFound(const std::shared_ptr<net::Connection>& connection, const std::string& body,
                  const HeaderMap& headers = {});
// "HTTP/1.1 503 " + reason, Content-Length, "Connection: close", the body; then closed.
void sendServiceUnavailable(const std::shared_ptr<net::Connection>& connection, const std::string& reason,
                            const std::string& body);

}  // namespace quilm::stream_proxy
