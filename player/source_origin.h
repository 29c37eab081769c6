// The request headers of a source played directly are given for the source's origin. libmpv
// sends its whole header-field list to wherever a redirect leads, so the redirects of a source
// whose headers include any that must stay with its origin (cookies, credentials, tokens, custom
// headers) are followed here first, by the upstream URL session, which sends such headers only
// to the source's origin, hop by hop. libmpv then gets the final URL, with the whole list only
// when that URL is on the source's origin; elsewhere it gets only the headers that describe the
// request (User-Agent, Referer, ...). A source without such headers goes to libmpv as it is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/http/http.h"
#include "player/http_headers.h"

namespace quilm::player {

// Bounds of the redirect check of one source: hops, time, and the bytes of the final reply read.
inline constexpr long kSourceCheckMaxRedirects = 8;
inline constexpr std::chrono::seconds kSourceCheckTimeout{10};
inline constexpr uint64_t kSourceCheckMaxBodyBytes = 64 * 1024;

// True for an http or https source with a header field that may not follow it to another origin.
bool needsOriginCheck(const std::string& url, const ParsedHttpHeaders& headers);

// The header fields for a file: all of them when every request for it goes to the source's
// origin, otherwise only those that describe the request.
std::vector<std::string> headerFieldsFor(const ParsedHttpHeaders& headers, bool atSourceOrigin);

// The request that follows the source's redirects: a GET of its first byte with the user agent
// and every header field, as libmpv would ask for it.
http::URLRequest sourceCheckRequest(const std::string& url, const ParsedHttpHeaders& headers,
                                    const std::optional<std::string>& userAgent);

struct CheckedSource {
    std::string url;              // what libmpv is given
    bool reached = false;         // the check came to a reply that is not a redirect
    bool atSourceOrigin = false;  // that reply came from the source's own origin
};

// The outcome of the check: the final URL when it reached a reply that is not a redirect (whatever
// its status; libmpv reports an error status itself), else the source as given, which libmpv
// then follows without the headers bound to the source's origin.
CheckedSource checkedSource(const std::string& source, const std::optional<http::HTTPURLResponse>& response,
                            const std::optional<foundation::Error>& error);

// The process-wide session for these checks, made on first use.
std::shared_ptr<http::URLSession> sourceCheckSession();

}  // namespace quilm::player
