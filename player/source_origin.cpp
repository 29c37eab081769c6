/*
 * Decides which of a source's header fields libmpv may get, and builds the redirect check that
 * settles it. needsOriginCheck says whether a check is needed. sourceCheckRequest builds the GET
 * that the shared sourceCheckSession runs. checkedSource turns the reply or error into the URL for
 * libmpv and whether that URL is on the source's origin, and headerFieldsFor then filters the
 * field list by that answer.
 */
#include "player/source_origin.h"

#include "platform/foundation/text.h"

namespace quilm::player {

namespace {

// A URL that does not parse counts as not http.
bool isHttpUrl(const std::string& url) {
    auto parts = http::parseUrl(url);
    return parts && (foundation::equalsNoCase(parts->scheme, "http") || foundation::equalsNoCase(parts->scheme, "https"));
}

}  // namespace

bool needsOriginCheck(const std::string& url, const ParsedHttpHeaders& headers) {
    for (const auto& field : headers.fields) {
        // The first field that does not describe the request settles it, and then only the scheme
        // matters; a list without such a field, or an empty one, needs no check for any URL.
        if (!http::describesTheRequest(fieldName(field))) return isHttpUrl(url);
    }
    return false;
}

std::vector<std::string> headerFieldsFor(const ParsedHttpHeaders& headers, bool atSourceOrigin) {
    // At the origin every field goes through. Elsewhere only the fields that describe the request
    // are kept, in their order.
    if (atSourceOrigin) return headers.fields;
    std::vector<std::string> out;
    for (const auto& field : headers.fields)
        if (http::describesTheRequest(fieldName(field))) out.push_back(field);
    return out;
}

http::URLRequest sourceCheckRequest(const std::string& url, const ParsedHttpHeaders& headers,
                                    const std::optional<std::string>& userAgent) {
    http::URLRequest request;
    request.url = url;
    request.method = "GET";
    request.timeoutInterval = kSourceCheckTimeout;
    request.maxBodyBytes = kSourceCheckMaxBodyBytes;
    request.followRedirects = true;
    bool hasRange = false;
    if (userAgent && !userAgent->empty()) request.headers.emplace_back("User-Agent", *userAgent);
    // Each field becomes a name and a value: the value is what follows the first colon, with
    // blanks trimmed.
    for (const auto& field : headers.fields) {
        size_t colon = field.find(':');
        std::string name = fieldName(field);
        if (foundation::equalsNoCase(name, "Range")) hasRange = true;
        request.headers.emplace_back(
            name, std::string(foundation::trim(std::string_view(field).substr(colon + 1), foundation::kBlanks)));
    }
    // A Range field of the caller's (any case) is kept as it is; otherwise the check asks for
    // bytes 0 to 0, so the final reply carries at most one byte of the file.
    if (!hasRange) request.headers.emplace_back("Range", "bytes=0-0");
    return request;
}

CheckedSource checkedSource(const std::string& source, const std::optional<http::HTTPURLResponse>& response,
                            const std::optional<foundation::Error>& error) {
    // A reply whose body went past the cap still tells where the file is.
    bool reached = response && !response->url.empty() &&
                   (!error || error->code == foundation::kURLErrorDataLengthExceedsMaximum);
    // With no reply URL, or with any error other than the body cap, libmpv gets the source as
    // given, and atSourceOrigin is false.
    if (!reached) return {.url = source, .reached = false, .atSourceOrigin = false};
    // An empty origin never matches, so a source whose origin cannot be taken is never at its
    // origin; a redirect to another host gives a different origin and also false.
    const std::string origin = http::originOf(source);
    return {
        .url = response->url, .reached = true, .atSourceOrigin = !origin.empty() && http::originOf(response->url) == origin};
}

std::shared_ptr<http::URLSession> sourceCheckSession() {
    // Process-wide and never destroyed, so no transfer thread is joined during exit.
    static const auto* session = new std::shared_ptr<http::URLSession>([] {
        http::URLSessionConfiguration config;
        // The session repeats the request's own timeout, body cap and redirect following, and adds
        // the cap of kSourceCheckMaxRedirects hops.
        config.httpMaximumConnectionsPerHost = 4;
        config.timeoutIntervalForRequest = kSourceCheckTimeout;
        config.timeoutIntervalForResource = kSourceCheckTimeout;
        config.maxBodyBytes = kSourceCheckMaxBodyBytes;
        config.followRedirects = true;
        config.maxRedirects = kSourceCheckMaxRedirects;
        return http::URLSession::make(config);
    }());
    return *session;
}

}  // namespace quilm::player
