/*
 * Turns a video source description into a media asset plus its loading options. Local and asset
 * sources get an asset with empty options. A network source gets its request headers and a
 * snapshot of the process-wide cookie store. When the URL's lower-cased host contains one of the
 * configured cloud-drive texts, the source's Cookie header is also split into cookies scoped to
 * cloudDriveCookieDomain; these are written into the shared store and appended to that snapshot.
 */
#include "player/video_source_cookies/video_source_cookies.h"

#include <unistd.h>

#include "platform/foundation/log.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"

namespace quilm::video_source_cookies {

namespace {

// Every log line of the step starts with this text, and tests compare whole lines against it.
constexpr std::string_view kLogPrefix = "[VideoSourceCookies] prepareCloudDriveAsset";

// Gives nothing both for a URL that does not parse and for one that parses without a host, such as
// a file URL.
std::optional<std::string> hostOf(const std::string& url) {
    auto parts = http::parseUrl(url);
    if (!parts || parts->host.empty()) return std::nullopt;
    return parts->host;
}

// An empty needle matches nothing, so a host setting left empty never makes every host count as a
// cloud drive.
bool contains(const std::string& haystack, const std::string& needle) {
    return !needle.empty() && haystack.find(needle) != std::string::npos;
}

// A cookie piece, name or value without ASCII white space at either end.
std::string trim(std::string_view s) { return std::string(foundation::trim(s, foundation::kAsciiWhitespace)); }

// A cookie whose name or value carries CR, LF or NUL would split or cut the Cookie header it is
// later sent in; such a piece of outside input is refused.
bool hasControlBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The cookie the store would make from these properties, or none when they do not make one.
std::optional<foundation::HTTPCookie> makeCookie(const std::string& name, const std::string& value,
                                                 const std::string& domain, bool secure) {
    // An empty value is allowed, so "k=" gives cookie k with value "". The path is always "/", so
    // the cookie covers every path on its domain.
    if (name.empty() || domain.empty() || hasControlBreak(name) || hasControlBreak(value)) return std::nullopt;
    foundation::HTTPCookie cookie;
    cookie.name = name;
    cookie.value = value;
    cookie.domain = domain;
    cookie.path = "/";
    cookie.secure = secure;
    return cookie;
}

// Works byte by byte: a space becomes "%20", and a two-byte UTF-8 character becomes two escapes.
std::string percentEncodePath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A file URL for a path; a relative path (the empty one included) is taken from the current
// directory, which then names a directory.
std::string fileURLWithPath(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char buf[4096];
        // If getcwd fails, the root directory is used instead. The trailing slash makes the join
        // work, so the empty path in "/home/u" gives "/home/u/".
        std::string cwd = getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
        if (cwd.empty() || cwd.back() != '/') cwd += '/';
        absolute = cwd + path;
    }
    return "file://" + percentEncodePath(absolute);
}

// Length in characters (Unicode scalar values; continuation bytes do not count).
size_t characterCount(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) {
        // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts once and ASCII
        // counts byte for byte.
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

bool isCloudDriveHost(const std::string& url, const CloudDriveHosts& d) {
    auto host = hostOf(url);
    if (!host) return false;
    // Matching is by substring of the lower-cased host only; the path and query are never looked
    // at.
    const std::string h = foundation::asciiLower(*host);
    return contains(h, d.firstDriveDomain) || contains(h, d.secondDriveDomain) || contains(h, d.secondDriveLegacyFragment) ||
           contains(h, d.objectStorageDomain);
}

// Checks run in order and the first hit wins. Matched domains start with "." so the cookie covers
// subdomains. An unmatched host comes back lower-cased without a dot, and an unparseable URL gives
// "".
std::string cloudDriveCookieDomain(const std::string& url, const CloudDriveHosts& d) {
    const std::string h = foundation::asciiLower(hostOf(url).value_or(""));
    if (contains(h, d.firstDriveDomain)) return "." + d.firstDriveDomain;
    if (contains(h, d.secondDriveDomain) || contains(h, d.secondDriveLegacyFragment)) return "." + d.secondDriveDomain;
    if (contains(h, d.objectStorageDomain)) return "." + d.objectStorageDomain;
    return h;
}

std::vector<foundation::HTTPCookie> parseCookieHeader(const std::string& header, const std::string& url,
                                                      const CloudDriveHosts& hosts) {
    const std::string domain = cloudDriveCookieDomain(url, hosts);
    auto parts = http::parseUrl(url);
    // Cookies are secure only for an https scheme, in any case; http or an unparseable URL gives
    // non-secure cookies.
    const bool secure = parts && foundation::asciiLower(parts->scheme) == "https";

    std::vector<foundation::HTTPCookie> cookies;
    size_t start = 0;
    // "<=" lets the text after the last ";" be read as a piece. "a=1;b=2" yields "a=1" and "b=2",
    // while a trailing ";" or an empty header yields one empty piece, which is skipped.
    while (start <= header.size()) {
        size_t end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        const std::string piece = trim(std::string_view(header).substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        // Splits at the first "=", so "k = v=w=" gives name "k" and value "v=w=".
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = trim(std::string_view(piece).substr(0, eq));
        const std::string value = trim(std::string_view(piece).substr(eq + 1));
        if (name.empty()) continue;
        if (auto cookie = makeCookie(name, value, domain, secure)) cookies.push_back(std::move(*cookie));
    }
    return cookies;
}

std::optional<PreparedAsset> prepareCloudDriveAsset(const VideoSourceDescription& source, const CloudDriveHosts& hosts) {
    if (!source.uri || source.uri->empty()) return std::nullopt;
    const std::string& uri = *source.uri;
    const auto bundlePath = foundation::pathForResource(uri, source.type.value_or(""));

    std::string url;
    // Network and asset URIs are used as written once they parse. Any other source is a bundle
    // resource, and one the bundle lacks becomes the file URL of the empty path, that is, the
    // current directory.
    if (source.isNetwork || source.isAsset) {
        if (!http::parseUrl(uri)) return std::nullopt;
        url = uri;
    } else {
        url = fileURLWithPath(bundlePath.value_or(""));
    }

    PreparedAsset prepared;
    // Asset and local sources return here with default options: no headers and no cookies.
    if (!source.isNetwork) {
        prepared.asset = std::make_shared<av::URLAsset>(url, prepared.options);
        return prepared;
    }

    if (source.requestHeaders && !source.requestHeaders->empty()) {
        prepared.options.httpHeaderFields = *source.requestHeaders;
    }
    auto& store = foundation::HTTPCookieStorage::shared();
    // This snapshot is taken before any injection, so the list handed on is the earlier store
    // contents followed by this header's cookies.
    std::vector<foundation::HTTPCookie> cookies = store.cookies();

    // Sources without request headers skip parsing and logging, even on a drive host.
    if (isCloudDriveHost(url, hosts) && source.requestHeaders) {
        const auto& headers = *source.requestHeaders;
        std::optional<std::string> cookieHeader;
        // Only these two spellings are looked up, "Cookie" first. A non-string value is passed
        // over, so a numeric "Cookie" falls through to "cookie".
        for (const char* name : {"Cookie", "cookie"}) {
            auto it = headers.find(name);
            if (it != headers.end() && it->second.isString()) {
                cookieHeader = it->second.asString();
                break;
            }
        }
        const std::string host = hostOf(url).value_or("");
        if (cookieHeader && !cookieHeader->empty()) {
            const auto parsed = parseCookieHeader(*cookieHeader, url, hosts);
            for (const auto& cookie : parsed) store.setCookie(cookie);
            cookies.insert(cookies.end(), parsed.begin(), parsed.end());
            // Cookie values never reach the log: only how many and how long.
            QUILM_LOG(Player, Debug,
                      std::string(kLogPrefix) + " cookie-inject host=" + host + " parsed=" + std::to_string(parsed.size()) +
                          " sharedTotal=" + std::to_string(cookies.size()) +
                          " cookieHeaderLen=" + std::to_string(characterCount(*cookieHeader)));
        } else {
            QUILM_LOG(Player, Debug, std::string(kLogPrefix) + " cloudDrive host=" + host + " no Cookie header");
        }
    }

    // The cookie list is set even when empty, so every network asset carries one. The asset is
    // made only after the options are complete, so it holds the same headers and cookies returned
    // beside it.
    prepared.options.httpCookies = std::move(cookies);
    prepared.asset = std::make_shared<av::URLAsset>(url, prepared.options);
    return prepared;
}

}  // namespace quilm::video_source_cookies
