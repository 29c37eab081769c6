// The front's reading of a request head: method, path and the Range it honours.
#include "stream_proxy/http/request_head.h"

#include <gtest/gtest.h>

namespace quilm::stream_proxy {
namespace {

// Parses each head and checks method, path and range. "if-range first" shows that an If-Range
// placed before the Range still drops it, since the reset runs after the whole scan. "double
// space" shows the path ending at the second space. "no version" shows that two parts are enough
// to parse.
TEST(RequestHead, MethodPathAndRange) {
    // When parsed is false, the remaining fields are not checked.
    struct Case {
        const char* name;
        std::string head;
        bool parsed;
        std::string method, path;
        std::optional<std::string> range;
    } cases[] = {
        {"plain", "GET /v/ID/media HTTP/1.1\r\nHost: x\r\nRange: bytes=0-", true, "GET", "/v/ID/media", "bytes=0-"},
        {"upper-case name, no space", "GET /p HTTP/1.1\r\nRANGE:bytes=5-9", true, "GET", "/p", "bytes=5-9"},
        {"value trimmed, case kept", "GET /p HTTP/1.1\r\nrange: \t Bytes=1-2 \t", true, "GET", "/p", "Bytes=1-2"},
        {"space before colon", "GET /p HTTP/1.1\r\nRange : bytes=0-1", true, "GET", "/p", std::nullopt},
        {"first range line wins", "GET /p HTTP/1.1\r\nRange: bytes=1-\r\nRange: bytes=2-", true, "GET", "/p", "bytes=1-"},
        // No validator of the proxy can match an If-Range: the whole resource is asked for.
        {"if-range", "GET /p HTTP/1.1\r\nRange: bytes=1-\r\nIf-Range: \"x\"", true, "GET", "/p", std::nullopt},
        {"if-range first", "GET /p HTTP/1.1\r\nif-range: Tue, 15 Dec 2026 10:00:00 GMT\r\nRange: bytes=1-", true, "GET",
         "/p", std::nullopt},
        {"lower-case method", "head /p HTTP/1.1", true, "HEAD", "/p", std::nullopt},
        {"no version", "GET /p", true, "GET", "/p", std::nullopt},
        {"double space", "GET  /p HTTP/1.1", true, "GET", "", std::nullopt},
        {"path not decoded", "GET /v/%61/media?x=1 HTTP/1.1", true, "GET", "/v/%61/media?x=1", std::nullopt},
        {"method alone", "GET", false, "", "", std::nullopt},
        {"empty", "", false, "", "", std::nullopt},
        {"not UTF-8", "GET /\xff HTTP/1.1", false, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseRequestHead(c.head);
        // A failing ASSERT ends the whole test, so later cases go unchecked until this one passes.
        ASSERT_EQ(r.has_value(), c.parsed);
        // Cases expected to fail have nothing more to compare.
        if (!r) continue;
        EXPECT_EQ(r->method, c.method);
        EXPECT_EQ(r->path, c.path);
        EXPECT_EQ(r->range, c.range);
    }
}

// Whether the client has said it sends nothing after this head: only "close" among the
// Connection options, and no body announced.
TEST(RequestHead, ClientThatSendsNothingMore) {
    // Each case is only header lines; several are joined by "\r\n" inside one string.
    struct Case {
        const char* name;
        const char* headers;
        bool nothingMore;
    } cases[] = {
        {"close", "Connection: close", true},
        {"name and value in any case", "CONNECTION:Close", true},
        {"among other options", "Connection: TE, close ", true},
        {"keep-alive", "Connection: keep-alive", false},
        {"no Connection line", "Host: x", false},
        {"option that only contains close", "Connection: closed", false},
        {"close in another header", "X-Connection: close", false},
        {"with a body length", "Connection: close\r\nContent-Length: 12", false},
        {"with a zero body length", "Connection: close\r\nContent-Length: 0", true},
        {"with a chunked body", "Connection: close\r\nTransfer-Encoding: chunked", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed request line is prepended so every case parses. The headers end without CRLF, so
        // the last header is read from the final piece.
        auto r = parseRequestHead(std::string("GET /v/ID/media HTTP/1.1\r\n") + c.headers);
        ASSERT_TRUE(r);
        // Checks that close is honoured only as a whole Connection option and only when no body is
        // announced: a Content-Length other than "0" or any Transfer-Encoding makes it false.
        EXPECT_EQ(r->sendsNothingMore, c.nothingMore);
    }
}

}  // namespace
}  // namespace quilm::stream_proxy
