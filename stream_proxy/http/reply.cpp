/*
 * Writes reply heads and sends short replies. All three replyHead overloads forward to one
 * template, so the head bytes are identical whether the headers come as a map, as ordered pairs or
 * as an initializer list of views. The 404 and 503 helpers join a head and a body and hand them to
 * sendReplyAndClose, which sends and then cancels the connection.
 */
#include "stream_proxy/http/reply.h"

namespace quilm::stream_proxy {

namespace {

// Headers is any range whose elements destructure into a name and a value; each is appended as
// given.
template <class Headers>
std::string writeHead(int status, std::string_view reason, const Headers& headers, std::optional<uint64_t> contentLength) {
    // Appended piece by piece into one buffer: no text is built twice.
    std::string head;
    // A capacity guess; longer heads just grow the buffer.
    head.reserve(160);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reason;
    head += "\r\n";
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // With no length the line is left out, as in a 416 head.
    if (contentLength) {
        head += "Content-Length: ";
        head += std::to_string(*contentLength);
        head += "\r\n";
    }
    // Always present: no reply keeps its connection open.
    head += "Connection: close\r\n\r\n";
    return head;
}

}  // namespace

std::string replyHead(int status, std::string_view reason, const HeaderPairs& headers,
                      std::optional<uint64_t> contentLength) {
    return writeHead(status, reason, headers, contentLength);
}

std::string replyHead(int status, std::string_view reason, const HeaderMap& headers, std::optional<uint64_t> contentLength) {
    return writeHead(status, reason, headers, contentLength);
}

std::string replyHead(int status, std::string_view reason, std::initializer_list<HeaderView> headers,
                      std::optional<uint64_t> contentLength) {
    return writeHead(status, reason, headers, contentLength);
}

void sendReplyAndClose(const std::shared_ptr<net::Connection>& connection, std::string reply) {
    connection->sendAndWait(std::move(reply));  // the close right after ends the reply
    connection->cancel();
}

void sendNotFound(const std::shared_ptr<net::Connection>& connection, const std::string& body, const HeaderMap& headers) {
    // The length is the body's byte count, so the body must be sent whole.
    sendReplyAndClose(connection, replyHead(404, "Not Found", headers, body.size()) + body);
}

void sendServiceUnavailable(const std::shared_ptr<net::Connection>& connection, const std::string& reason,
                            const std::string& body) {
    // The caller's reason becomes the status text, and no header beyond the length is sent.
    sendReplyAndClose(connection, replyHead(503, reason, HeaderPairs{}, body.size()) + body);
}

}  // namespace quilm::stream_proxy
