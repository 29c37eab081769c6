// Which URLs are HLS; how an HLS reference becomes an upstream URL, a resource key and a resource
// id; the rules for the cloud drive's media URLs; the Range helpers of HLS serving. All functions are
// pure and thread-safe. The rules that know the cloud drive take its media host as an argument (a
// session's setting; tests point it at a loopback upstream).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream_proxy/http/byte_range.h"

namespace quilm::stream_proxy {

// The host name of the cloud drive's media servers, matched as a lowercase substring of URLs:
// mediaHost below is given in lowercase.
inline constexpr const char* kDefaultCloudDriveMediaHost = "media.quarkdrive.invalid";
// A media host setting as the rules take it: lowercased, the default when empty.
std::string normalizedCloudDriveMediaHost(std::string_view host);

// 24 lowercase hexadecimal digits: the first 12 bytes of the SHA-256 of the text.
std::string resourceIdForUrl(std::string_view text);
// The id of key + "@byteRange:" + offset + "+" + length.
std::string byteRangeResourceId(std::string_view key, int64_t offset, int64_t length);
// The URL itself, or for segment-like URLs (".ts", ".m4s", cloud drive media) scheme, user
// information, host, port (none for the scheme's default), the path as written (only escapes of
// unreserved characters decoded) and query, without the fragment. On the cloud drive's media host
// the query is dropped too, so its varying signatures keep a segment's id.
std::string resourceKeyForUrl(const std::string& url, std::string_view mediaHost = kDefaultCloudDriveMediaHost);

// Resolves a playlist reference against the playlist URL by RFC 3986 (with query inheritance and
// the cloud drive's fallback parameter).
std::string resolveUrl(const std::string& playlistUrl, std::string_view reference,
                       std::string_view mediaHost = kDefaultCloudDriveMediaHost);
// The textual resolution of a reference with a query, for references the URL parser refuses:
// "/p?q" on the playlist's origin, "p?q" in its directory, "?q" on its own path.
std::string resolveQueryReference(const std::string& playlistUrl, const std::string& ref);
std::string inheritPlaylistQuery(const std::string& resolved, const std::string& playlistUrl, const std::string& ref);
bool isCloudDriveMediaUrl(const std::string& url, std::string_view mediaHost = kDefaultCloudDriveMediaHost);
std::string appendOssFallbackQuery(const std::string& url, const std::string& playlistUrl,
                                   std::string_view mediaHost = kDefaultCloudDriveMediaHost);
std::optional<std::string> urlPathOf(const std::string& text);

// The request URL for an upstream fetch: the fragment dropped, braces of the query percent-encoded; none when no
// http or https URL can be made (other schemes are never fetched: a playlist must not make the
// proxy read local files).
std::optional<std::string> makeUpstreamUrl(const std::string& text);
// True for URL texts whose scheme is http or https (any letter case).
bool isFollowableScheme(std::string_view url);
// True for a reference (trimmed of white space and line ends) whose scheme is data (any letter
// case): its bytes are in the reference itself, never on an origin.
bool isDataUri(std::string_view reference);
// The bytes of a data: URI (RFC 2397: base64 with ";base64" before the comma, else
// percent-encoded); none when it is not one or does not decode.
std::optional<std::string> decodeDataUri(std::string_view uri);

// "bytes=<offset>-<offset + length - 1>".
std::string rangeHeaderValue(int64_t offset, int64_t length);
// True when the trimmed, lowercased value begins with "bytes=0-".
bool isRangeFromZero(const std::optional<std::string>& value);

// A single client byte range (the value trimmed of white space and line ends): "bytes=" then
// digits "-" digits, either side may be empty but not both. Anything else (lists, signs, white
// space inside, control characters) is not a range.
std::optional<ClientByteRange> parseClientRange(std::string_view value);
// Parses "bytes <start>-<end>/<total or *>".
struct ContentRange {
    int64_t start = 0;
    int64_t end = 0;
    std::optional<int64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// Whether a source URL becomes an HLS session.
bool isHlsUrl(const std::string& url);
// The stricter test applied to the resource URLs of an HLS session.
bool isHlsPlaylistUrl(const std::string& url);

// The extension (".ts", ".m4s", ...) under which a resource is offered to the player, taken from
// the upstream URL's path when it is one the player's demuxer accepts; empty otherwise.
std::string mediaExtensionOfUrl(const std::string& url);
// The Content-Type of a binary resource by its upstream URL.
std::string contentTypeForUrl(const std::string& url);

// A URL (or reference) as it may appear in a log line: no user-info, query or fragment, and of a
// data: URI only its media type (its bytes may be a key).
std::string logSafeUrl(std::string_view url);

}  // namespace quilm::stream_proxy
