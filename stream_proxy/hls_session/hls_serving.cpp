// Serving an HLS session's requests: the rewritten playlists and every resource by its branch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/foundation.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/hls_session/hls_session_internal.h"
#include "stream_proxy/http/reply.h"

#include <re2/re2.h>

namespace quilm::stream_proxy {

using namespace hls_detail;
using foundation::Error;

namespace {

const char* reasonFor(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "OK";
    }
}

std::optional<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxResourceBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != data.size()) return std::nullopt;
    return data;
}

const RE2& tsSegmentPattern() {
    static const RE2 re("(?i)/media-[0-9a-f]+-\\d+\\.ts");
    return re;
}

HeaderPairs binaryHeaders(const std::string& url) {
    return {{"Content-Type", contentTypeForUrl(url)}, {"Accept-Ranges", "bytes"}, {"Access-Control-Allow-Origin", "*"}};
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The client's range lies inside the stored range (an open end stops at the stored end).
bool storedCovers(const HlsByteRangeSpec& stored, const ClientByteRange& range) {
    if (!range.first) return false;
    int64_t storedEnd = stored.offset + stored.length - 1;
    if (*range.first < stored.offset || *range.first > storedEnd) return false;
    return !range.last || *range.last <= storedEnd;
}

// The length in an unsatisfied range's "bytes */<length>".
std::optional<int64_t> parseUnsatisfiedLength(std::string_view value) {
    std::string_view v = testForm(value);
    if (v.size() < 8 || foundation::asciiLower(v.substr(0, 8)) != "bytes */") return std::nullopt;
    v.remove_prefix(8);
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoll(std::string(v));
}

}  // namespace

std::optional<std::string> HlsProxySession::routeFromPath(const std::string& path) const {
    std::string p = path;
    if (p.empty() || p[0] != '/') {
        if (auto parts = http::parseUrl(p)) p = parts->path;
    }
    std::string marker = "/v/" + sessionId_ + "/";
    size_t at = p.find(marker);
    if (at == std::string::npos) {
        if (p.size() >= 6 && p.compare(p.size() - 6, 6, "/media") == 0) return std::string("media");
        return std::nullopt;
    }
    std::string route = p.substr(at + marker.size());
    size_t b = route.find_first_not_of('/');
    if (b == std::string::npos) return std::string();
    size_t e = route.find_last_not_of('/');
    return route.substr(b, e - b + 1);
}

void HlsProxySession::serve(std::shared_ptr<net::Connection> connection, const RequestHead& request) {
    const std::string& path = request.path;
    const std::optional<std::string>& rangeHeader = request.range;
    const bool isHead = request.method == "HEAD";
    std::string route = routeFromPath(path).value_or("media");
    if (route == "media" || route.rfind("media?", 0) == 0) {
        servePlaylist(connection, originUrl_, isHead);
        return;
    }
    if (route.rfind("r/", 0) != 0) {
        sendError(connection, 404);
        return;
    }
    // "r/<id>[.<extension>][?...]": the extension only makes the URL acceptable to demuxers that
    // check it; the id alone names the resource.
    std::string id = route.substr(2, route.find('?') == std::string::npos ? std::string::npos : route.find('?') - 2);
    id = id.substr(0, id.find('.'));
    std::optional<std::string> url;
    bool isPlaylistId = false, isTimelineSegment = false;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        if (auto it = resourceMap_.find(id); it != resourceMap_.end()) url = it->second;
        isPlaylistId = playlistResourceIds_.count(id) > 0;
        isTimelineSegment = segmentTimeline_.count(id) > 0;
    }
    if (shutdownFlag_.load()) {
        sendError(connection, 503);
        return;
    }
    if (!url) {
        sendError(connection, 404);
        return;
    }
    bool isPlaylistUrl = isHlsPlaylistUrl(*url);
    bool hasRange = rangeHeader && !rangeHeader->empty();
    // A segment of a media playlist is media even when its upstream path is a playlist's: a
    // packager may name every segment by a query on its playlist's own path (list.m3u8?seg=0).
    bool playlist = isPlaylistId || (isPlaylistUrl && !isTimelineSegment);
    foundation::systemLog(std::string("[HlsProxyDiag]") + " serveResource session=" + sessionId_ + " id=" + id +
                          " route=" + (playlist ? "playlist" : "binary") + " playlistId=" + boolText(isPlaylistId) +
                          " playlistUrl=" + boolText(isPlaylistUrl) + " hasRange=" + boolText(hasRange) +
                          " upstream=" + firstChars(logSafeUrl(*url), 100));
    if (playlist) {
        if (hasRange) {
            auto parsed = parseClientRange(*rangeHeader);
            foundation::systemLog(
                std::string("[HlsProxyDiag]") + " serveResource playlist ignoreRange session=" + sessionId_ + " id=" + id +
                " range=" + (parsed ? parsed->headerValue() : "invalid") + " upstream=" + firstChars(logSafeUrl(*url), 100));
        }
        servePlaylist(connection, *url, isHead);
        return;
    }
    serveBinary(connection, *url, id, rangeHeader, isHead);
}

void HlsProxySession::servePlaylist(const std::shared_ptr<net::Connection>& connection, const std::string& url,
                                    bool isHead) {
    Error error;
    auto result = fetchUpstream(url, std::nullopt, error, maxPlaylistBytes_);
    if (!result) {
        foundation::systemLog(std::string("VideoStreamProxyHls") + " servePlaylist failed session=" + sessionId_ +
                              " url=" + firstChars(logSafeUrl(url), 160) + " error=" + error.localizedDescription());
        sendError(connection, 502);
        return;
    }
    std::string text = utf8OrEmpty(std::move(result->body));
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        activeMediaPlaylistUrl_ = url;
        activeMediaPlaylistContent_ = text;
    }
    std::string rewritten = rewritePlaylist(text, url);
    logRewriteDiagnostics(text, rewritten, url);
    sendHlsResponse(connection, 200, "OK", std::move(rewritten),
                    {{"Content-Type", "application/vnd.apple.mpegurl"}, {"Access-Control-Allow-Origin", "*"}}, isHead);
}

void HlsProxySession::serveBinary(const std::shared_ptr<net::Connection>& connection, const std::string& url,
                                  const std::string& id, const std::optional<std::string>& rangeHeader, bool isHead) {
    std::optional<HlsByteRangeSpec> stored;
    std::optional<int64_t> knownTotal;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        if (auto it = resourceByteRange_.find(id); it != resourceByteRange_.end()) stored = it->second;
        if (auto it = resourceTotalSize_.find(id); it != resourceTotalSize_.end()) knownTotal = it->second;
    }
    // Only a well-formed single range is honoured or passed upstream; anything else counts as no
    // range at all, so nothing the player sends ends up in an upstream request unchecked.
    std::optional<ClientByteRange> clientRange;
    if (rangeHeader && !rangeHeader->empty()) clientRange = parseClientRange(*rangeHeader);
    std::optional<std::string> rangeValue = clientRange ? std::optional<std::string>(clientRange->headerValue())
                                                        : std::nullopt;
    std::string lower = foundation::asciiLower(url);
    bool hasClientRange = clientRange.has_value();
    bool fromZeroOnDrive = isRangeFromZero(rangeValue) && contains(lower, cloudDriveMediaHost());
    bool mediaUrl = isCloudDriveMediaUrl(url);
    bool covered = stored && clientRange && storedCovers(*stored, *clientRange);
    std::optional<std::string> cachedBody;
    if (!isHead && isSegmentCached(id) && (!stored || !clientRange || covered))
        cachedBody = readWholeFile(segmentFilePath(id));

    const char* branch;
    if (isHead)
        branch = "headOnly";
    else if (cachedBody)
        branch = "cached";
    else if (stored && clientRange && !covered)
        branch = "clientRange";
    else if (stored)
        branch = "storedByteRange";
    else if (!hasClientRange && mediaUrl)
        branch = "missingByteRangeQuark";
    else if (!hasClientRange)
        branch = "fullFetch";
    else if (fromZeroOnDrive && mediaUrl)
        branch = "rejectOpenEndedQuark";
    else if (fromZeroOnDrive)
        branch = "fullFetch";
    else
        branch = "clientRange";
    std::string b = branch;

    std::string safe = logSafeUrl(url);
    std::string storedText = stored
                                 ? std::to_string(stored->offset) + "-" + std::to_string(stored->offset + stored->length - 1)
                                 : "nil";
    foundation::systemLog(
        std::string("[HlsProxyDiag]") + " serveBinary session=" + sessionId_ + " branch=" + b + " id=" + id +
        " clientRange=" + rangeValue.value_or("") + " stored=" + storedText + " hasQuery=" + boolText(contains(url, "?")) +
        " hasOss=" + boolText(contains(lower, "x-oss-process=")) +
        " isTs=" + boolText(RE2::PartialMatch(url, tsSegmentPattern())) + " urlTail=" + lastChars(safe, 96));

    auto headers = binaryHeaders(url);
    // Answers bytes this session holds for the resource: whole without a range; the asked span
    // (206) when the player asked for one. A stored byte range is addressed in the upstream file's
    // offsets, as the player's requests for it are.
    auto answer = [&](std::string body) {
        if (!clientRange) {
            sendHlsResponse(connection, 200, "OK", std::move(body), headers, false);
            return;
        }
        if (stored) {
            int64_t first = *clientRange->first;
            int64_t storedEnd = stored->offset + stored->length - 1;
            int64_t last = clientRange->last ? *clientRange->last : storedEnd;
            auto h = headers;
            h.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                (knownTotal ? std::to_string(*knownTotal) : std::string("*")));
            sendHlsResponse(connection, 206, "Partial Content",
                            body.substr(static_cast<size_t>(first - stored->offset), static_cast<size_t>(last - first + 1)),
                            h, false);
            return;
        }
        int64_t size = static_cast<int64_t>(body.size());
        auto span = resolveClientRange(*clientRange, size);
        if (!span) {
            sendHlsResponse(connection, 416, reasonFor(416), "", {{"Content-Range", "bytes */" + std::to_string(size)}},
                            false);
            return;
        }
        auto h = headers;
        h.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" + std::to_string(span->second) + "/" +
                                            std::to_string(size));
        sendHlsResponse(connection, 206, "Partial Content",
                        body.substr(static_cast<size_t>(span->first), static_cast<size_t>(span->second - span->first + 1)),
                        h, false);
    };
    auto markDownloaded = [&] {
        std::lock_guard<std::mutex> lock(mapLock_);
        downloadedSegmentIds_.insert(id);
    };

    if (b == "headOnly") {
        sendHlsResponse(connection, 200, "OK", "", headers, true);
        return;
    }
    if (b == "cached") {
        markDownloaded();
        prefetchNextSegments(id);
        answer(std::move(*cachedBody));
        return;
    }
    if (b == "storedByteRange") {
        Error error;
        std::optional<std::string> body = fetchByteRange(url, id, *stored, error);
        if (body && storeSegmentFile(id, *body, error)) {
            {
                std::lock_guard<std::mutex> lock(mapLock_);
                cachedSegmentIds_.insert(id);
                downloadedSegmentIds_.insert(id);
                if (auto it = resourceTotalSize_.find(id); it != resourceTotalSize_.end()) knownTotal = it->second;
            }
            noteSegmentWrite();
            prefetchNextSegments(id);
            answer(std::move(*body));
            return;
        }
        foundation::systemLog(std::string("VideoStreamProxyHls") + " serveBinary failed session=" + sessionId_ +
                              " id=" + id + " url=" + firstChars(safe, 160) + " hasQuery=" + boolText(contains(url, "?")) +
                              " byteRange=" + storedText + " error=" + error.localizedDescription());
        sendError(connection, 502);
        return;
    }
    if (b == "missingByteRangeQuark") {
        foundation::systemLog(std::string("VideoStreamProxyHls") + " serveBinary missing byteRange session=" + sessionId_ +
                              " id=" + id + " url=" + firstChars(safe, 160));
        sendError(connection, 502);
        return;
    }
    if (b == "rejectOpenEndedQuark") {
        foundation::systemLog(std::string("VideoStreamProxyHls") +
                              " serveBinary reject open-ended range session=" + sessionId_ + " id=" + id +
                              " url=" + firstChars(safe, 160) + " clientRange=" + rangeValue.value_or(""));
        sendError(connection, 502);
        return;
    }
    if (b == "fullFetch") {
        Error error;
        auto body = fetchSegment(url, id, error);
        if (body) {
            markDownloaded();
            prefetchNextSegments(id);
            answer(std::move(*body));
            return;
        }
        if (!hasClientRange) {
            std::optional<HlsByteRangeSpec> now;
            {
                std::lock_guard<std::mutex> lock(mapLock_);
                if (auto it = resourceByteRange_.find(id); it != resourceByteRange_.end()) now = it->second;
            }
            std::string rangeText = now ? "true range=" + std::to_string(now->offset) + "-" +
                                              std::to_string(now->offset + now->length - 1)
                                        : "false";
            foundation::systemLog(std::string("VideoStreamProxyHls") + " serveBinary failed session=" + sessionId_ + " id=" +
                                  id + " url=" + firstChars(safe, 160) + " hasQuery=" + boolText(contains(url, "?")) +
                                  " hasByteRange=" + rangeText + " error=" + error.localizedDescription());
        } else {
            foundation::systemLog(std::string("VideoStreamProxyHls") + " serveBinary failed session=" + sessionId_ +
                                  " id=" + id + " urlTail=" + lastChars(safe, 96) +
                                  " hasQuery=" + boolText(contains(url, "?")) + " error=" + error.localizedDescription());
        }
        sendError(connection, 502);
        return;
    }
    // "clientRange": the player's (validated) range goes upstream; nothing is cached.
    Error error;
    std::optional<std::string> refused;
    auto result = fetchUpstreamImpl(url, rangeValue, error, maxResourceBytes_, false, &refused);
    if (refused) {
        // A range past the end is the player's question answered, not a failure: 416 with the
        // resource's length, as a cached copy of it answers.
        std::optional<int64_t> total = knownTotal;
        if (auto t = parseUnsatisfiedLength(*refused)) total = *t;
        HeaderPairs h;
        if (total) h.emplace_back("Content-Range", "bytes */" + std::to_string(*total));
        sendHlsResponse(connection, 416, reasonFor(416), "", h, false);
        return;
    }
    if (result && result->status == 206) {
        // Pass a partial answer on only when it says what it holds and holds what it says.
        auto cr = parseContentRange(result->contentRange.value_or(""));
        bool ok = cr && result->body.size() == static_cast<size_t>(cr->end - cr->start + 1) &&
                  (!clientRange->first || cr->start == *clientRange->first);
        if (!ok) {
            error = hlsError(4, "byte range mismatch for " + firstChars(safe, 160));
            result.reset();
        }
    }
    if (!result) {
        foundation::systemLog(std::string("VideoStreamProxyHls") + " serveBinary failed session=" + sessionId_ +
                              " id=" + id + " url=" + firstChars(safe, 160) + " hasQuery=" + boolText(contains(url, "?")) +
                              " clientRange=" + rangeValue.value_or("") + " error=" + error.localizedDescription());
        sendError(connection, 502);
        return;
    }
    markDownloaded();
    if (result->contentRange && !result->contentRange->empty()) headers.emplace_back("Content-Range", *result->contentRange);
    int status = static_cast<int>(result->status);
    sendHlsResponse(connection, status, status == 206 ? "Partial Content" : "OK", std::move(result->body), headers, false);
}

void HlsProxySession::sendError(const std::shared_ptr<net::Connection>& connection, int status) {
    sendHlsResponse(connection, status, reasonFor(status), "", {}, false);
}

void HlsProxySession::sendHlsResponse(const std::shared_ptr<net::Connection>& connection, int status,
                                      const std::string& reason, std::string body, const HeaderPairs& headers, bool isHead) {
    if (!connection) return;
    std::string head = replyHead(status, reason, headers, isHead ? std::nullopt : std::optional<uint64_t>(body.size()));
    auto keep = connection;
    auto close = [keep](std::optional<Error>) { keep->cancel(); };
    if (isHead || body.size() < 65536) {
        if (!isHead) head += body;
        connection->send(std::move(head), true, close);
        return;
    }
    // A large body goes as a second send of the same message (sends keep their order), which
    // spares copying it behind the head.
    connection->send(std::move(head), false, {});
    connection->send(std::move(body), true, close);
}

}  // namespace quilm::stream_proxy
