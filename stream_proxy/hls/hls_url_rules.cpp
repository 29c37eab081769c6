#include "stream_proxy/hls/hls_url_rules.h"

#include <re2/re2.h>

#include <limits>

#include "platform/foundation/foundation.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"
#include "stream_proxy/hls/hls_playlist.h"

namespace quilm::stream_proxy {

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The compiled patterns live for the whole process and are never destroyed: the server's threads
// may still test URLs while the process ends.
const RE2& m3u8Segment() {
    static const RE2& re = *new RE2("(^|[/.?&])m3u8([/?&=.]|$)");
    return re;
}
const RE2& mediaDashHex() {
    static const RE2& re = *new RE2("/media-[0-9a-f]{8,}");
    return re;
}
const RE2& mediaPathEnd() {
    static const RE2& re = *new RE2("/media([/?#]|$)");
    return re;
}

std::string_view trimSpaceAndLineEnds(std::string_view s) { return testForm(s); }

// The directory of a URL path: up to and including its last "/"; "/" when it has none.
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "/";
    return path.substr(0, slash + 1);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-encodes what a URL path cannot carry (keeps existing escapes).
std::string encodePath(std::string_view path) {
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
        if (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) ok = true;
        if (ok) {
            out.push_back(static_cast<char>(c));
        } else {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

// scheme://[user[:password]@]host[:port]
std::string authorityPrefix(const http::URLParts& p) {
    std::string out = (p.scheme.empty() ? std::string("https") : p.scheme) + "://";
    if (!p.user.empty()) {
        out += p.user;
        if (!p.password.empty()) out += ":" + p.password;
        out += "@";
    }
    out += p.host;
    if (!p.port.empty()) out += ":" + p.port;
    return out;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The path as written, with only the spellings RFC 3986 (section 6.2.2) makes equal brought
// together: an escaped unreserved character is the character, and an escape's hex digits are
// upper case. Decoding anything else would make "a%2Fb.ts" the same resource as "a/b.ts".
std::string normalizedPathEncoding(std::string_view path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%' || i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) {
            out.push_back(path[i]);
            continue;
        }
        auto c = static_cast<unsigned char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
        i += 2;
    }
    return out;
}

// scheme://[user[:password]@]host[:port] of a segment's key: everything that picks the origin, and
// user information (which may pick what it serves); the scheme's default port is no port, so
// "h:80" and "h" stay one origin.
std::string segmentAuthority(const http::URLParts& p) {
    std::string scheme = p.scheme.empty() ? std::string("https") : p.scheme;
    const bool defaultPort = (foundation::asciiLower(scheme) == "http" && p.port == "80") ||
                             (foundation::asciiLower(scheme) == "https" && p.port == "443");
    http::URLParts origin = p;
    origin.scheme = scheme;
    if (defaultPort) origin.port.clear();
    return authorityPrefix(origin);
}

// The playlist URL is parsed once per reference otherwise: a scan of a long playlist resolves
// thousands of references against the same URL, so the last parse is kept per thread.
const std::optional<http::URLParts>& parsedPlaylistUrl(const std::string& url) {
    thread_local std::string lastUrl;
    thread_local std::optional<http::URLParts> lastParts;
    thread_local bool valid = false;
    if (!valid || lastUrl != url) {
        lastParts = http::parseUrl(url);
        lastUrl = url;
        valid = true;
    }
    return lastParts;
}

const RE2& mediaPathPattern() {
    static const RE2& re = *new RE2("/media-[0-9a-f]+([/?#]|$)");
    return re;
}
const RE2& mediaTsPattern() {
    static const RE2& re = *new RE2("(?i)/media-[0-9a-f]+-\\d+\\.ts");
    return re;
}

}  // namespace

std::string normalizedCloudDriveMediaHost(std::string_view host) {
    return host.empty() ? std::string(kDefaultCloudDriveMediaHost) : foundation::asciiLower(std::string(host));
}

std::string resourceIdForUrl(std::string_view text) {
    auto digest = foundation::sha256(text);
    return foundation::hexEncode(digest.data(), 12);
}

std::string byteRangeResourceId(std::string_view key, int64_t offset, int64_t length) {
    std::string text(key);
    text += "@byteRange:" + std::to_string(offset) + "+" + std::to_string(length);
    return resourceIdForUrl(text);
}

std::string resourceKeyForUrl(const std::string& url, std::string_view mediaHost) {
    std::string lower = foundation::asciiLower(url);
    if (contains(lower, ".m3u8")) return url;
    const bool driveMedia = isCloudDriveMediaUrl(url, mediaHost);
    if (contains(lower, ".ts") || contains(lower, ".m4s") || driveMedia) {
        auto parts = http::parseUrl(url);
        if (!parts || parts->host.empty()) return url;
        std::string key = segmentAuthority(*parts) + normalizedPathEncoding(parts->path);
        // The query may be what picks the bytes (seg.ts?i=0, seg.ts?i=1), so it stays in the key.
        // The cloud drive's media URLs carry only signatures and the fallback parameter there, and
        // a segment keeps its id (and its cache file) when they change.
        const bool onDrive = driveMedia || contains(foundation::asciiLower(parts->host), mediaHost);
        if (!onDrive && !parts->query.empty()) key += "?" + parts->query;
        return key;
    }
    return url;
}

std::string resolveQueryReference(const std::string& playlistUrl, const std::string& ref) {
    const auto& parts = parsedPlaylistUrl(playlistUrl);
    if (!parts) return ref;
    std::string origin = (parts->scheme.empty() ? std::string("https") : parts->scheme) + "://" + parts->host;
    if (!parts->port.empty()) origin += ":" + parts->port;
    if (!ref.empty() && ref[0] == '/') return origin + ref;
    size_t q = ref.find('?');
    std::string pathPart = ref.substr(0, q);
    std::string queryPart = q == std::string::npos ? std::string() : ref.substr(q + 1);
    // The playlist's path as it was written (still percent-encoded): decoding it would turn an
    // escaped "%2F" or "%3F" into a different path. A reference without a path ("?seg=0") names
    // the playlist's own path with another query, not its directory.
    std::string path = parts->path.empty() ? std::string("/") : parts->path;
    std::string out = origin + (pathPart.empty() ? path : directoryOf(path) + pathPart);
    if (!queryPart.empty()) out += "?" + queryPart;
    return out;
}

std::string inheritPlaylistQuery(const std::string& resolved, const std::string& playlistUrl, const std::string& ref) {
    if (contains(ref, "?")) return resolved;
    const auto& playlist = parsedPlaylistUrl(playlistUrl);
    if (!playlist || playlist->query.empty()) return resolved;
    auto target = http::parseUrl(resolved);
    if (!target || !target->query.empty()) return resolved;
    size_t hash = resolved.find('#');
    std::string base = resolved.substr(0, hash);
    std::string fragment = hash == std::string::npos ? std::string() : resolved.substr(hash);
    if (!base.empty() && base.back() == '?') base.pop_back();
    return base + "?" + playlist->query + fragment;
}

std::string resolveUrl(const std::string& playlistUrl, std::string_view reference, std::string_view mediaHost) {
    std::string ref(trimSpaceAndLineEnds(reference));
    // Absolute, and its bytes are its own: nothing of the playlist's applies.
    if (isDataUri(ref)) return ref;
    std::string result;
    if (foundation::startsWithNoCase(ref, "http://") || foundation::startsWithNoCase(ref, "https://")) {
        result = ref;
    } else {
        // Every relative form (a query of its own included, "?seg=0" as well as "../s.ts?i=1") by
        // RFC 3986 against the playlist's URL; the textual forms below only for what the URL
        // parser refuses.
        if (auto r = http::resolveUrl(playlistUrl, ref)) {
            result = *r;
            // An empty query is no query: "k.bin?" keeps the id of "k.bin" without one.
            if (!result.empty() && result.back() == '?') result.pop_back();
        } else if (contains(ref, "?")) {
            result = resolveQueryReference(playlistUrl, ref);
        } else if (const auto& parts = parsedPlaylistUrl(playlistUrl)) {
            std::string path = !ref.empty() && ref[0] == '/' ? ref : directoryOf(parts->path) + ref;
            std::string built = authorityPrefix(*parts) + encodePath(path);
            result = http::parseUrl(built) ? built : ref;
        } else {
            result = ref;
        }
        result = inheritPlaylistQuery(result, playlistUrl, ref);
    }
    return appendOssFallbackQuery(result, playlistUrl, mediaHost);
}

bool isCloudDriveMediaUrl(const std::string& url, std::string_view mediaHost) {
    std::string lower = foundation::asciiLower(url);
    if (!contains(lower, mediaHost)) return false;
    if (contains(lower, ".ts") || contains(lower, ".m4s")) return false;
    return RE2::PartialMatch(lower, mediaPathPattern());
}

std::string appendOssFallbackQuery(const std::string& url, const std::string& playlistUrl, std::string_view mediaHost) {
    std::string lower = foundation::asciiLower(url);
    if (!contains(lower, mediaHost)) return url;
    if (!RE2::PartialMatch(url, mediaTsPattern())) return url;
    if (contains(lower, "x-oss-process=")) return url;
    const auto& parts = parsedPlaylistUrl(playlistUrl);
    std::optional<std::string> path;
    if (parts) path = http::percentDecode(parts->path);
    if (!path || path->empty()) return url;
    return url + (contains(url, "?") ? "&" : "?") + "x-oss-process=if_status_eq_404{hls/ts,from_" +
           foundation::base64Encode(*path) + "}";
}

std::optional<std::string> urlPathOf(const std::string& text) {
    auto parts = http::parseUrl(text);
    if (!parts) return std::nullopt;
    std::string path = http::percentDecode(parts->path);
    if (path.empty()) return std::nullopt;
    return path;
}

bool isFollowableScheme(std::string_view url) {
    return foundation::startsWithNoCase(url, "http://") || foundation::startsWithNoCase(url, "https://");
}

bool isDataUri(std::string_view reference) { return foundation::startsWithNoCase(testForm(reference), "data:"); }

std::optional<std::string> decodeDataUri(std::string_view uri) {
    uri = testForm(uri);
    if (!isDataUri(uri)) return std::nullopt;
    size_t comma = uri.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view header = uri.substr(5, comma - 5);
    std::optional<std::string> data = http::percentDecodeWellFormed(uri.substr(comma + 1));
    if (!data) return std::nullopt;
    const bool base64 = header.size() >= 7 && foundation::equalsNoCase(header.substr(header.size() - 7), ";base64");
    if (!base64) return data;
    return foundation::base64Decode(*data);
}

std::optional<std::string> makeUpstreamUrl(const std::string& reference) {
    // A fragment belongs to the client that reads the resource, never to the request for it
    // (RFC 3986 section 3.5); the first "#" ends the URL.
    const std::string text = reference.substr(0, reference.find('#'));
    if (!isFollowableScheme(text)) return std::nullopt;
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;  // no control characters or blanks in a request line
    size_t q = text.find('?');
    if (q == std::string::npos) {
        if (!http::parseUrl(text)) return std::nullopt;
        return text;
    }
    std::string before = text.substr(0, q);
    std::string query;
    for (char c : text.substr(q + 1)) {
        if (c == '{')
            query += "%7B";
        else if (c == '}')
            query += "%7D";
        else
            query.push_back(c);
    }
    static constexpr std::string_view kQueryAllowed = "-._~!$&'()*+,;=:@/?%";
    for (unsigned char c : query) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  kQueryAllowed.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return std::nullopt;
    }
    if (!http::parseUrl(before)) {
        if (!http::parseUrl(text)) return std::nullopt;
        return text;
    }
    return before + "?" + query;
}

std::string rangeHeaderValue(int64_t offset, int64_t length) {
    return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

bool isRangeFromZero(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string_view trimmed = trimSpaceAndLineEnds(*value);
    if (trimmed.empty()) return false;
    return foundation::startsWithNoCase(trimmed, "bytes=0-");
}

namespace {
std::optional<int64_t> digitsOnly(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits always fit in 63 bits
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}
}  // namespace

std::optional<ClientByteRange> parseClientRange(std::string_view value) {
    return parseByteRange(trimSpaceAndLineEnds(value), RangeForm::SingleOnly);
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trimSpaceAndLineEnds(value);
    if (!foundation::startsWithNoCase(value, "bytes ")) return std::nullopt;
    std::string_view rest = trimSpaceAndLineEnds(value.substr(6));
    size_t dash = rest.find('-'), slash = rest.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto s = digitsOnly(rest.substr(0, dash));
    auto e = digitsOnly(rest.substr(dash + 1, slash - dash - 1));
    if (!s || !e || *e < *s) return std::nullopt;
    ContentRange cr{*s, *e, std::nullopt};
    std::string_view t = rest.substr(slash + 1);
    if (t != "*") {
        cr.total = digitsOnly(t);
        if (!cr.total || *cr.total <= *e) return std::nullopt;
    }
    return cr;
}

bool isHlsUrl(const std::string& url) {
    std::string u = foundation::asciiLower(url);
    return u.find(".m3u8") != std::string::npos || RE2::PartialMatch(u, m3u8Segment()) || endsWith(u, "__s") ||
           u.find("__sha1") != std::string::npos;
}

bool isHlsPlaylistUrl(const std::string& url) {
    std::string u = foundation::asciiLower(url);
    if (u.find(".m3u8") != std::string::npos || RE2::PartialMatch(u, m3u8Segment()) || endsWith(u, "__s")) return true;
    return u.find("__sha1") != std::string::npos && !RE2::PartialMatch(u, mediaDashHex()) &&
           RE2::PartialMatch(u, mediaPathEnd());
}

std::string mediaExtensionOfUrl(const std::string& url) {
    // The last path piece, without query or fragment (string work: this runs for every line).
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = foundation::asciiLower(last.substr(dot + 1));
    static const char* const kKnown[] = {"ts",  "m4s", "mp4",    "m4a",  "m4v",    "aac",  "mp3",  "ac3",  "eac3",
                                         "ec3", "vtt", "webvtt", "m3u8", "mpegts", "cmfv", "cmfa", "fmp4", "mov",
                                         "mkv", "key", "mp2",    "3gp",  "ogg",    "oga",  "ogv",  "wav",  "flac"};
    for (const char* k : kKnown)
        if (ext == k) return "." + ext;
    return {};
}

std::string contentTypeForUrl(const std::string& url) {
    std::string lower = foundation::asciiLower(url);
    if (contains(lower, ".ts")) return "video/mp2t";
    if (contains(lower, ".mp4") || contains(lower, ".m4s")) return "video/mp4";
    if (contains(lower, ".aac")) return "audio/aac";
    if (contains(lower, ".mp3")) return "audio/mpeg";
    return "application/octet-stream";
}

std::string logSafeUrl(std::string_view url) {
    if (isDataUri(url)) {
        std::string_view uri = testForm(url);
        return std::string(uri.substr(0, uri.find(',')));
    }
    return foundation::redactUrl(url);
}

}  // namespace quilm::stream_proxy
