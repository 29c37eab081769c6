/*
 * Builds raw HTTP/1.1 reply text for the progressive session: header lines from a map, and a whole
 * 503 reply sent in one piece.
 */
#include "stream_proxy/proxy_session_reply.h"

namespace quilm::stream_proxy {

void appendHeaderLines(const std::map<std::string, std::string>& headers, std::string& reply) {
    for (const auto& [name, value] : headers) reply += name + ": " + value + "\r\n";
}

void sendServiceUnavailableReply(const std::shared_ptr<net::Connection>& connection, const std::string& reason,
                                 const std::string& body) {
    std::string reply = "HTTP/1.1 503 " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    // The completion holds the connection until the send ends, then cancels it whatever the
    // outcome.
    connection->send(std::move(reply), true, [connection](std::optional<foundation::Error>) { connection->cancel(); });
}

}  // namespace quilm::stream_proxy
