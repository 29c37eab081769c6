// The upstream URL session: HTTP(S) requests over libcurl's multi interface on one thread per
// session, with a per-host connection cap, request and resource time-outs, no response cache,
// completions, cancellation and a cap on body size. Redirects are followed only to http and https,
// and a request's headers go to a redirect target on another origin (scheme, host and port) only
// when they describe the request (describesTheRequest below): cookies, credentials and custom
// headers stay with the request's origin.
//
// Completions run on a global queue, never on the session's transfer thread, so a completion
// may block without stalling other transfers. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"

namespace quilm::http {

using foundation::Error;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct URLRequest {
    std::string url;
    std::string method = "GET";  // GET, HEAD, POST, ...
    HeaderList headers;          // sent as given, in order; names must be tokens, values free of CR/LF/NUL
    std::string body;
    dispatch::Duration timeoutInterval{0};  // without progress; zero: the session's request time-out
    // The body is read into memory up to this many bytes; a longer body ends the transfer with
    // kURLErrorDataLengthExceedsMaximum and the first maxBodyBytes bytes. 0: the session's cap.
    uint64_t maxBodyBytes = 0;
    std::optional<bool> followRedirects;  // none: the session's setting
};

struct HTTPURLResponse {
    long statusCode = 0;
    std::string url;                     // the final URL after redirects
    HeaderList headers;                  // of the final response, in order
    int64_t expectedContentLength = -1;  // Content-Length of the final response, -1 when absent
    // First header value of that name, compared without regard to case.
    std::optional<std::string> value(std::string_view name) const;
};

struct URLSessionConfiguration {
    long httpMaximumConnectionsPerHost = 6;
    dispatch::Duration timeoutIntervalForRequest = std::chrono::seconds(60);       // without progress
    dispatch::Duration timeoutIntervalForResource = std::chrono::seconds(604800);  // for the whole transfer
    uint64_t maxBodyBytes = 64ull << 20;
    bool followRedirects = true;
    long maxRedirects = 10;
};

// Called once per task: data (possibly empty), the response when one arrived, and an error for
// transport failures, time-outs, cancellation (kURLErrorCancelled) and an exceeded body cap.
// With an error the data is empty, except for a body cut short of the Content-Length its
// response named (kURLErrorNetworkConnectionLost with a response): the data is what arrived.
using Completion =
    std::function<void(std::string data, std::optional<HTTPURLResponse> response, std::optional<Error> error)>;

class URLSessionDataTask {
public:
    virtual ~URLSessionDataTask() = default;
    virtual void resume() = 0;
    // Completes the task with kURLErrorCancelled unless it already completed.
    virtual void cancel() = 0;
};

class URLSession {
public:
    static std::shared_ptr<URLSession> make(const URLSessionConfiguration& config);
    virtual ~URLSession() = default;
    virtual std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request, Completion completion) = 0;
    // Cancels every task and stops the session's thread.
    virtual void invalidateAndCancel() = 0;
    virtual const URLSessionConfiguration& configuration() const = 0;
};

// ---- URLs (curl_url) -----------------------------------------------------------------------
struct URLParts {
    std::string scheme, user, password, host, port, path, query, fragment;
};
std::optional<URLParts> parseUrl(const std::string& url);
// RFC 3986 resolution of a reference against a base URL; none when either does not parse.
std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference);
// Percent-escapes decoded; a "%" not followed by two hex digits is kept as written.
std::string percentDecode(std::string_view text);
// The same, or none when the text holds a "%" not followed by two hex digits.
std::optional<std::string> percentDecodeWellFormed(std::string_view text);
// True for a header name that is an HTTP token and a value without CR, LF or NUL.
bool isSafeHeader(std::string_view name, std::string_view value);

// ---- origins ---------------------------------------------------------------------------------
// Scheme, host and port of an absolute URL, lowercased with the default port filled in
// ("http://127.0.0.1:80"); empty when it does not parse.
std::string originOf(const std::string& url);
// Headers that say what is asked for rather than who asks (Accept*, Content-Type,
// Content-Language, Range, If-Range, User-Agent, Referer, Expect): they may go with a request
// wherever its redirects lead. Every other header (cookies, credentials, tokens, custom headers)
// goes only to the origin the request was made for. Names compare without regard to case.
bool describesTheRequest(std::string_view name);

}  // namespace quilm::http
