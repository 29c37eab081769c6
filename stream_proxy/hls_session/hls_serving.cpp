// Serving an HLS session's requests: the rewritten playlists, and every resource by the branch its
// request and the cache choose, one function per branch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/hls_session/hls_serving.h"
#include "stream_proxy/hls_session/hls_session_internal.h"
#include "stream_proxy/http/reply.h"

#include <re2/re2.h>

namespace quilm::stream_proxy {

using namespace hls_detail;
using foundation::Error;

namespace {

// Only the statuses this file sends get their own phrase; any other status falls back to "OK", so
// a new status sent through sendError needs a case here.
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

// The whole cache file, when it is at most maxBytes.
std::optional<std::string> readWholeFile(const std::string& path, uint64_t maxBytes) {
    // O_CLOEXEC keeps the descriptor from leaking into a child process started by exec while the
    // file is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // An empty file, or one over maxBytes, yields nothing; the caller then leaves cachedBody empty
    // and choose picks a fetching branch instead of serving a short or oversized copy.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    // The buffer is sized once from fstat; if the file shrinks before it is fully read, the loop
    // ends short and the check below rejects the read.
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        // A read interrupted by a signal is retried; any other error, or an early end of file,
        // stops the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // A partial read is never returned as the resource: the player would get truncated bytes
    // labelled as the whole file.
    if (done != data.size()) return std::nullopt;
    return data;
}

// Never destroyed: the server's threads may still use it while the process ends.
const RE2& tsSegmentPattern() {
    // The pattern only feeds the isTs flag in the diagnostics line; it matches case-insensitively
    // anywhere in the URL, since PartialMatch is used.
    static const RE2& re = *new RE2("(?i)/media-[0-9a-f]+-\\d+\\.ts");
    return re;
}

// Every binary reply advertises byte ranges and allows any origin; branches copy or extend these
// before sending.
HeaderPairs binaryHeaders(const std::string& url) {
    return {{"Content-Type", contentTypeForUrl(url)}, {"Accept-Ranges", "bytes"}, {"Access-Control-Allow-Origin", "*"}};
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The client's range lies inside the stored range (an open end stops at the stored end).
bool storedCovers(const HlsByteRangeSpec& stored, const ClientByteRange& range) {
    // A range without a first byte can never be checked against the stored span, so it is never
    // covered. For stored offset 1000 and length 500 (end 1499), 1200-1300 and 1200- are covered,
    // while 900-1000 and 1400-1600 are not.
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
    // At most 18 digits keeps stoll below the int64 maximum, which has 19 digits, so a hostile
    // header cannot make it throw.
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoll(std::string(v));
}

// A reply to a HEAD request carries its head alone.
enum class ReplyBody { Sent, Omitted };

// Every reply ends its connection: the completion of the final send cancels the connection, and
// the lambda's copy of the shared pointer keeps it alive until then.
void sendHlsResponse(const std::shared_ptr<net::Connection>& connection, int status, const std::string& reason,
                     std::string body, const HeaderPairs& headers, ReplyBody sent = ReplyBody::Sent) {
    const bool isHead = sent == ReplyBody::Omitted;
    if (!connection) return;
    // A HEAD reply passes no body length to replyHead.
    std::string head = replyHead(status, reason, headers, isHead ? std::nullopt : std::optional<uint64_t>(body.size()));
    auto keep = connection;
    auto close = [keep](std::optional<Error>) { keep->cancel(); };
    // Bodies under 64 KiB are appended to the head and go in a single send.
    if (isHead || body.size() < 65536) {
        if (!isHead) head += body;
        connection->send(std::move(head), net::Connection::Content::Complete, close);
        return;
    }
    // A large body goes as a second send of the same message (sends keep their order), which
    // spares copying it behind the head.
    connection->send(std::move(head), net::Connection::Content::Partial, {});
    // Only this final send carries the completion that cancels the connection; the first send has
    // none.
    connection->send(std::move(body), net::Connection::Content::Complete, close);
}

// Errors go out with an empty body and no extra headers.
void sendError(const std::shared_ptr<net::Connection>& connection, int status) {
    sendHlsResponse(connection, status, reasonFor(status), "", {});
}

}  // namespace

// An absolute URL is reduced to its path first. With session "abc", "/v/abc/r/12.ts" gives
// "r/12.ts"; "/v/abc///" gives the empty route; a path without the marker gives "media" only when
// it ends in "/media", otherwise nothing.
std::optional<std::string> hlsRouteFromPath(const std::string& path, const std::string& sessionId) {
    std::string p = path;
    // A path that does not start with a slash is parsed as a URL; if parsing fails the text is
    // searched as it is.
    if (p.empty() || p[0] != '/') {
        if (auto parts = http::parseUrl(p)) p = parts->path;
    }
    std::string marker = "/v/" + sessionId + "/";
    size_t at = p.find(marker);
    if (at == std::string::npos) {
        if (p.size() >= 6 && p.compare(p.size() - 6, 6, "/media") == 0) return std::string("media");
        return std::nullopt;
    }
    std::string route = p.substr(at + marker.size());
    size_t b = route.find_first_not_of('/');
    // Slashes are trimmed from both ends, so "/v/abc//r/5.ts/" also yields "r/5.ts".
    if (b == std::string::npos) return std::string();
    size_t e = route.find_last_not_of('/');
    return route.substr(b, e - b + 1);
}

void HlsProxySession::serve(std::shared_ptr<net::Connection> connection, const RequestHead& request) {
    const std::string& path = request.path;
    const std::optional<std::string>& rangeHeader = request.range;
    const bool isHead = request.method == "HEAD";
    // A path that yields no route is served as the session's own playlist, like "media".
    std::string route = hlsRouteFromPath(path, sessionId_).value_or("media");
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
    HlsPlaylistModel::Resource resource = playlist_.resource(id);
    const std::optional<std::string>& url = resource.url;
    const bool isPlaylistId = resource.isPlaylistId, isTimelineSegment = resource.isTimelineSegment;
    // The shutdown check comes after the lookup but before any upstream work, so a closing session
    // answers 503 rather than 404.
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
    // packager may name every segment by a query on its playlist's own path (list.m3u8?seg=0),
    // and its key likewise (list.m3u8?key=1). Keys and maps are bytes, never playlists.
    bool playlist = isPlaylistId || (isPlaylistUrl && !isTimelineSegment && !resource.isKeyOrMap);
    QUILM_LOG(Hls, Debug,
              std::string("[HlsProxyDiag]") + " serveResource session=" + sessionId_ + " id=" + id +
                  " route=" + (playlist ? "playlist" : "binary") + " playlistId=" + boolText(isPlaylistId) +
                  " playlistUrl=" + boolText(isPlaylistUrl) + " hasRange=" + boolText(hasRange) +
                  " upstream=" + firstChars(logSafeUrl(*url), 100));
    // A playlist is always fetched whole; a player's range on it is only logged and then ignored.
    if (playlist) {
        if (hasRange) {
            auto parsed = parseClientRange(*rangeHeader);
            QUILM_LOG(Hls, Debug,
                      std::string("[HlsProxyDiag]") + " serveResource playlist ignoreRange session=" + sessionId_ +
                          " id=" + id + " range=" + (parsed ? parsed->headerValue() : "invalid") +
                          " upstream=" + firstChars(logSafeUrl(*url), 100));
        }
        servePlaylist(connection, *url, isHead);
        return;
    }
    serveBinary(connection, *url, id, rangeHeader, isHead);
}

void HlsProxySession::servePlaylist(const std::shared_ptr<net::Connection>& connection, const std::string& url,
                                    bool isHead) {
    // The upstream body is capped at maxPlaylistBytes; any fetch failure becomes a 502.
    auto result = upstream_.fetch(url, std::nullopt, {.maxBodyBytes = upstream_.settings().maxPlaylistBytes});
    if (!result) {
        QUILM_LOG(Hls, Warning,
                  std::string("VideoStreamProxyHls") + " servePlaylist failed session=" + sessionId_ +
                      " url=" + firstChars(logSafeUrl(url), 160) + " error=" + result.error().localizedDescription());
        sendError(connection, 502);
        return;
    }
    std::string text = utf8OrEmpty(std::move(result->body));
    // The fetched text is given to the playlist model under its URL before rewriting, and each
    // request fetches the playlist again rather than reusing an earlier copy.
    playlist_.setActive(url, text);
    std::string rewritten = rewritePlaylist(text, url);
    logRewriteDiagnostics(text, rewritten, url);
    // A HEAD request gets the same headers and no body, after the same upstream fetch.
    sendHlsResponse(connection, 200, "OK", std::move(rewritten),
                    {{"Content-Type", "application/vnd.apple.mpegurl"}, {"Access-Control-Allow-Origin", "*"}},
                    isHead ? ReplyBody::Omitted : ReplyBody::Sent);
}

// ---- a binary resource ---------------------------------------------------------------------------

// One request for a binary resource: what it asked, what the session holds for it, and the
// functions of its branches.
struct HlsProxySession::BinaryServe {
    // The enumerators index kBranches directly, so their order must match that table entry for
    // entry.
    enum class Branch { HeadOnly, Cached, StoredByteRange, MissingByteRange, RejectOpenEnded, FullFetch, ClientRange };

    // These references point into serveBinary's frame; a branch may use them only while it runs
    // inside that call.
    HlsProxySession& session;
    const std::shared_ptr<net::Connection>& connection;
    const std::string& url;
    const std::string& id;
    // The byte range the playlist gives for this resource, in the upstream file's offsets.
    std::optional<HlsByteRangeSpec> stored;
    // The resource's full length when the playlist model knows it; otherwise Content-Range totals
    // are written as "*".
    std::optional<int64_t> knownTotal;
    // Only a well-formed single range is honoured or passed upstream; anything else counts as no
    // range at all, so nothing the player sends ends up in an upstream request unchecked.
    std::optional<ClientByteRange> clientRange;
    std::optional<std::string> rangeValue;
    std::string safe;        // the log-safe URL
    std::string storedText;  // the stored range as "first-last", or "nil"
    std::optional<std::string> cachedBody;
    HeaderPairs headers;

    struct BranchEntry {
        const char* name;
        void (*run)(BinaryServe&);
    };
    static const BranchEntry kBranches[];
    static const BranchEntry& entry(Branch branch) { return kBranches[static_cast<size_t>(branch)]; }

    static Branch choose(const BinaryServe& r, bool isHead, bool covered);

    static void headOnly(BinaryServe& r);
    static void cached(BinaryServe& r);
    static void storedByteRange(BinaryServe& r);
    static void missingByteRange(BinaryServe& r);
    static void rejectOpenEnded(BinaryServe& r);
    static void fullFetch(BinaryServe& r);
    static void passClientRange(BinaryServe& r);

    // Answers bytes this session holds for the resource: whole without a range; the asked span
    // (206) when the player asked for one. A stored byte range is addressed in the upstream file's
    // offsets, as the player's requests for it are.
    void answer(std::string body);
    // "VideoStreamProxyHls serveBinary <what> session=<session> id=<id>" and the detail, then 502.
    void fail(const char* what, const std::string& detail);
    // The detail of a failure: the URL's first characters and whether it has a query, then more.
    std::string urlAndQuery() const { return " url=" + firstChars(safe, 160) + " hasQuery=" + boolText(contains(url, "?")); }
    static std::string errorText(const Error& error) { return " error=" + error.localizedDescription(); }
};

// The order of the checks decides the branch. HEAD always wins. A readable cached copy comes next.
// With a stored span, an uncovered client range goes upstream as given, and otherwise the stored
// span is fetched. Without a stored span, a media URL with no range is refused, and a range from
// zero on the media host is refused on a media URL or fetched in full elsewhere.
HlsProxySession::BinaryServe::Branch HlsProxySession::BinaryServe::choose(const BinaryServe& r, bool isHead, bool covered) {
    const bool hasClientRange = r.clientRange.has_value();
    const std::string& mediaHost = r.session.mediaHost_;
    const bool mediaUrl = isCloudDriveMediaUrl(r.url, mediaHost);
    // Only the URL is lowercased here, so mediaHost is matched as it is stored.
    const bool fromZeroOnDrive = isRangeFromZero(r.rangeValue) && contains(foundation::asciiLower(r.url), mediaHost);
    if (isHead) return Branch::HeadOnly;
    if (r.cachedBody) return Branch::Cached;
    if (r.stored && hasClientRange && !covered) return Branch::ClientRange;
    if (r.stored) return Branch::StoredByteRange;
    if (!hasClientRange) return mediaUrl ? Branch::MissingByteRange : Branch::FullFetch;
    if (fromZeroOnDrive) return mediaUrl ? Branch::RejectOpenEnded : Branch::FullFetch;
    return Branch::ClientRange;
}

// Each branch by its name in the diagnostics and its function, in the order of Branch.
const HlsProxySession::BinaryServe::BranchEntry HlsProxySession::BinaryServe::kBranches[] = {
    {"headOnly", &BinaryServe::headOnly},
    {"cached", &BinaryServe::cached},
    {"storedByteRange", &BinaryServe::storedByteRange},
    {"missingByteRangeQuark", &BinaryServe::missingByteRange},
    {"rejectOpenEndedQuark", &BinaryServe::rejectOpenEnded},
    {"fullFetch", &BinaryServe::fullFetch},
    {"clientRange", &BinaryServe::passClientRange},
};

void HlsProxySession::serveBinary(const std::shared_ptr<net::Connection>& connection, const std::string& url,
                                  const std::string& id, const std::optional<std::string>& rangeHeader, bool isHead) {
    HlsPlaylistModel::Resource resource = playlist_.resource(id);
    // The six empty braces fill clientRange through headers in their declared order; a new field
    // must keep this list in step.
    BinaryServe r{*this, connection, url, id, resource.byteRange, resource.totalSize, {}, {}, {}, {}, {}, {}};
    // A malformed Range header parses to nothing and is treated exactly as no range.
    if (rangeHeader && !rangeHeader->empty()) r.clientRange = parseClientRange(*rangeHeader);
    if (r.clientRange) r.rangeValue = r.clientRange->headerValue();
    const bool covered = r.stored && r.clientRange && storedCovers(*r.stored, *r.clientRange);
    // The cache is read only when the stored span, if any, covers the asked range, so answer never
    // slices outside the cached bytes.
    if (!isHead && isSegmentCached(id) && (!r.stored || !r.clientRange || covered))
        r.cachedBody = readWholeFile(cache_.filePath(id), upstream_.settings().maxResourceBytes);
    const BinaryServe::Branch branch = BinaryServe::choose(r, isHead, covered);

    r.safe = logSafeUrl(url);
    // For offset 1000 and length 500 this gives "1000-1499".
    r.storedText = r.stored
                       ? std::to_string(r.stored->offset) + "-" + std::to_string(r.stored->offset + r.stored->length - 1)
                       : "nil";
    QUILM_LOG(Hls, Debug,
              std::string("[HlsProxyDiag]") + " serveBinary session=" + sessionId_ +
                  " branch=" + BinaryServe::entry(branch).name + " id=" + id + " clientRange=" + r.rangeValue.value_or("") +
                  " stored=" + r.storedText + " hasQuery=" + boolText(contains(url, "?")) +
                  " hasOss=" + boolText(contains(foundation::asciiLower(url), "x-oss-process=")) +
                  " isTs=" + boolText(RE2::PartialMatch(url, tsSegmentPattern())) + " urlTail=" + lastChars(r.safe, 96));
    // The headers are built after choose and before the branch runs, so each branch starts from
    // the same base set.
    r.headers = binaryHeaders(url);
    BinaryServe::entry(branch).run(r);
}

// Without a client range the whole body goes out as 200, whatever the branch fetched.
void HlsProxySession::BinaryServe::answer(std::string body) {
    if (!clientRange) {
        sendHlsResponse(connection, 200, "OK", std::move(body), headers);
        return;
    }
    // Stored bytes start at the stored offset. For offset 1000 and length 500, a request for
    // 1200-1299 takes substr(200, 100) and is labelled "bytes 1200-1299/<total or *>"; an open end
    // runs to 1499.
    if (stored) {
        int64_t first = *clientRange->first;
        int64_t storedEnd = stored->offset + stored->length - 1;
        int64_t last = clientRange->last ? *clientRange->last : storedEnd;
        auto h = headers;
        h.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            (knownTotal ? std::to_string(*knownTotal) : std::string("*")));
        sendHlsResponse(connection, 206, "Partial Content",
                        body.substr(static_cast<size_t>(first - stored->offset), static_cast<size_t>(last - first + 1)), h);
        return;
    }
    // Without a stored span, the range is resolved against the whole body; one that cannot be
    // satisfied gets 416 with the body's length.
    int64_t size = static_cast<int64_t>(body.size());
    auto span = resolveClientRange(*clientRange, size);
    if (!span) {
        sendHlsResponse(connection, 416, reasonFor(416), "", {{"Content-Range", "bytes */" + std::to_string(size)}});
        return;
    }
    auto h = headers;
    h.emplace_back("Content-Range",
                   "bytes " + std::to_string(span->first) + "-" + std::to_string(span->second) + "/" + std::to_string(size));
    sendHlsResponse(connection, 206, "Partial Content",
                    body.substr(static_cast<size_t>(span->first), static_cast<size_t>(span->second - span->first + 1)), h);
}

// Every failure branch logs its reason and then answers 502.
void HlsProxySession::BinaryServe::fail(const char* what, const std::string& detail) {
    QUILM_LOG(Hls, Warning,
              std::string("VideoStreamProxyHls") + " serveBinary " + what + " session=" + session.sessionId_ + " id=" + id +
                  detail);
    sendError(connection, 502);
}

// HEAD answers from the headers alone, with no cache read and no upstream request.
void HlsProxySession::BinaryServe::headOnly(BinaryServe& r) {
    sendHlsResponse(r.connection, 200, "OK", "", r.headers, ReplyBody::Omitted);
}

// Serving from the cache still records the id as downloaded and starts prefetching the segments
// after it, as the fetching branches do.
void HlsProxySession::BinaryServe::cached(BinaryServe& r) {
    r.session.cache_.markDownloaded(r.id);
    r.session.prefetchNextSegments(r.id);
    r.answer(std::move(*r.cachedBody));
}

void HlsProxySession::BinaryServe::storedByteRange(BinaryServe& r) {
    HlsProxySession& s = r.session;
    // The stored span is fetched as it is, not the player's range; the player's span is cut from
    // it in answer.
    auto body = s.upstream_.fetchByteRange(r.url, *r.stored);
    std::optional<Error> error = body.failure();
    if (body) {
        if (body->totalSize) s.playlist_.setTotalSize(r.id, *body->totalSize);
        // A failed store turns a good fetch into a failure, so these bytes are served only once
        // they are on disk.
        error = s.cache_.store(r.id, body->bytes);
    }
    if (!error) {
        s.cache_.markCachedAndDownloaded(r.id);
        // The total is read again, so a size learned from this fetch appears in Content-Range.
        if (auto known = s.playlist_.totalSize(r.id)) r.knownTotal = known;
        // Noting the write wakes anyone in waitForWrite who is waiting for this segment.
        s.cache_.noteWrite();
        s.prefetchNextSegments(r.id);
        r.answer(std::move(body->bytes));
        return;
    }
    r.fail("failed", r.urlAndQuery() + " byteRange=" + r.storedText + errorText(*error));
}

void HlsProxySession::BinaryServe::missingByteRange(BinaryServe& r) {
    r.fail("missing byteRange", " url=" + firstChars(r.safe, 160));
}

void HlsProxySession::BinaryServe::rejectOpenEnded(BinaryServe& r) {
    r.fail("reject open-ended range", " url=" + firstChars(r.safe, 160) + " clientRange=" + r.rangeValue.value_or(""));
}

void HlsProxySession::BinaryServe::fullFetch(BinaryServe& r) {
    HlsProxySession& s = r.session;
    // fetchSegment takes the id as well as the URL; here only its success or error is used.
    auto body = s.fetchSegment(r.url, r.id);
    if (body) {
        s.cache_.markDownloaded(r.id);
        s.prefetchNextSegments(r.id);
        r.answer(std::move(*body));
        return;
    }
    // A ranged request's failure logs the URL's tail; a plain request's failure logs the byte
    // range the playlist holds now.
    if (r.clientRange) {
        r.fail("failed", " urlTail=" + lastChars(r.safe, 96) + " hasQuery=" + boolText(contains(r.url, "?")) +
                             errorText(body.error()));
        return;
    }
    // The byte range is looked up again at failure time, so the log shows the playlist model's
    // current state, not its state at choose.
    std::optional<HlsByteRangeSpec> now = s.playlist_.byteRange(r.id);
    std::string rangeText = now ? "true range=" + std::to_string(now->offset) + "-" +
                                      std::to_string(now->offset + now->length - 1)
                                : "false";
    r.fail("failed", r.urlAndQuery() + " hasByteRange=" + rangeText + errorText(body.error()));
}

// The player's (validated) range goes upstream; nothing is cached.
void HlsProxySession::BinaryServe::passClientRange(BinaryServe& r) {
    HlsProxySession& s = r.session;
    // rangeRefusalAsResult makes an upstream 416 come back as a result to inspect below, not as a
    // fetch error.
    auto result = s.upstream_.fetch(r.url, r.rangeValue,
                                    {.maxBodyBytes = s.upstream_.settings().maxResourceBytes, .rangeRefusalAsResult = true});
    if (result && result->status == 416) {
        // A range past the end is the player's question answered, not a failure: 416 with the
        // resource's length, as a cached copy of it answers.
        std::optional<int64_t> total = r.knownTotal;
        // A length reported upstream replaces the playlist's known total; with neither, the 416
        // goes out without Content-Range.
        if (auto t = parseUnsatisfiedLength(result->contentRange.value_or(""))) total = *t;
        HeaderPairs h;
        if (total) h.emplace_back("Content-Range", "bytes */" + std::to_string(*total));
        sendHlsResponse(r.connection, 416, reasonFor(416), "", h);
        return;
    }
    if (result && result->status == 206) {
        // Pass a partial answer on only when it says what it holds and holds what it says.
        auto cr = parseContentRange(result->contentRange.value_or(""));
        // For upstream "bytes 0-99/1000" the body must be exactly 100 bytes and start where the
        // player asked; any mismatch becomes a 502 rather than bytes labelled wrongly.
        bool ok = cr && result->body.size() == static_cast<size_t>(cr->end - cr->start + 1) &&
                  (!r.clientRange->first || cr->start == *r.clientRange->first);
        if (!ok) result = hlsError(ProxyErrorCode::ByteRangeMismatch, "byte range mismatch for " + firstChars(r.safe, 160));
    }
    if (!result) {
        r.fail("failed", r.urlAndQuery() + " clientRange=" + r.rangeValue.value_or("") + errorText(result.error()));
        return;
    }
    // The upstream status is passed through, so an upstream that ignored the range returns its
    // whole body as 200; nothing is written to the cache here.
    s.cache_.markDownloaded(r.id);
    if (result->contentRange && !result->contentRange->empty())
        r.headers.emplace_back("Content-Range", *result->contentRange);
    int status = static_cast<int>(result->status);
    sendHlsResponse(r.connection, status, status == 206 ? "Partial Content" : "OK", std::move(result->body), r.headers);
}

}  // namespace quilm::stream_proxy
