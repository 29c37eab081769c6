// The one reply-head writer: the bytes of every kind of head the local server sends.
#include "stream_proxy/http/reply.h"

#include <gtest/gtest.h>

namespace quilm::stream_proxy {
namespace {

TEST(ReplyHead, StatusHeadersLengthAndClose) {
    EXPECT_EQ(
        replyHead(206, "Partial Content",
                  HeaderMap{{"Content-Type", "video/mp4"}, {"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-1/9"}}, 2),
        "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 0-1/9\r\n"
        "Content-Type: video/mp4\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
    // Pairs keep the order they are given in.
    EXPECT_EQ(replyHead(200, "OK", HeaderPairs{{"Content-Type", "video/mp2t"}, {"Access-Control-Allow-Origin", "*"}}, 0),
              "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nAccess-Control-Allow-Origin: *\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(replyHead(416, "Requested Range Not Satisfiable", HeaderPairs{{"Content-Range", "bytes */100"}}, std::nullopt),
              "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */100\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(replyHead(503, "Service Unavailable", HeaderMap{}, 15),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 15\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace quilm::stream_proxy
