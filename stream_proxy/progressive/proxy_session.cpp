// Progressive session: construction, the upstream probe, content types, the shared estimates,
// the statistics and shutdown.
#include "stream_proxy/progressive/proxy_session.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/http/http.h"
#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

namespace detail {

foundation::Error posixError(const char* what) {
    int e = errno;
    return foundation::Error{"NSPOSIXErrorDomain", e, std::string(what) + ": " + std::strerror(e)};
}

std::optional<int64_t> parseInt64(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size()) return std::nullopt;
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = unsigned(c - '0');
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
    return int64_t(v);
}

void applySessionHeaders(http::URLRequest& request, const ProxySession::Headers& headers) {
    for (const auto& [name, value] : headers) {
        // The proxy owns the byte range and the encoding of what it caches: a header from the
        // JavaScript never replaces them, or the cache would hold other bytes than its chunk map says.
        if (foundation::equalsNoCase(name, "Range") || foundation::equalsNoCase(name, "Accept-Encoding")) continue;
        if (!http::isSafeHeader(name, value)) continue;
        auto it = std::find_if(request.headers.begin(), request.headers.end(),
                               [&key = name](const auto& h) { return foundation::equalsNoCase(h.first, key); });
        if (it != request.headers.end())
            it->second = value;
        else
            request.headers.emplace_back(name, value);
    }
}

bool waitCompletion(dispatch::Semaphore& done, const std::shared_ptr<http::URLSessionDataTask>& task,
                    std::chrono::milliseconds timeout) {
    if (done.waitFor(std::chrono::duration_cast<dispatch::Duration>(timeout))) return true;
    task->cancel();
    done.waitFor(std::chrono::seconds(5));
    return false;
}

std::string plainDecimal(double v) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.6f", v);
    std::string s(buf, n > 0 ? size_t(n) : 0);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

void clampWindow(int64_t len, int64_t& s, int64_t& e) {
    e = std::max(e, s);
    if (len >= 1) e = std::min(e, len - 1);
    e = std::max<int64_t>(e, 0);
    s = len >= 1 ? std::max<int64_t>(std::min(s, len - 1), 0) : std::max<int64_t>(s, 0);
}

}  // namespace detail

using namespace detail;

namespace {

std::string firstChars(const std::string& s, size_t n) { return s.substr(0, std::min(s.size(), n)); }

const std::string* headerValue(const ProxySession::Headers& h, const char* a, const char* b) {
    auto it = h.find(a);
    if (it != h.end()) return &it->second;
    it = h.find(b);
    if (it != h.end()) return &it->second;
    return nullptr;
}

// The cache file's path: the session id under the caches directory's "video_stream_proxy".
std::string cacheFilePathFor(const std::string& sessionId) {
    std::string dir = foundation::cachesDirectory() + "/video_stream_proxy";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows when the file is created
    return dir + "/" + sessionId + ".bin";
}

// The type a media file name names, else the one the URL names, else none in particular.
std::string contentTypeByName(const std::optional<std::string>& mediaFileName, const std::string& url) {
    auto byName = [](const std::string& text) -> std::optional<std::string> {
        std::string s = foundation::asciiLower(text);
        auto has = [&](const char* x) { return s.find(x) != std::string::npos; };
        if (has(".mkv")) return "video/x-matroska";
        if (has(".mp4") || has(".m4v")) return "video/mp4";
        if (has(".webm")) return "video/webm";
        if (has(".mov")) return "video/quicktime";
        if (has(".ts")) return "video/mp2t";
        if (has(".flv")) return "video/x-flv";
        return std::nullopt;
    };
    if (mediaFileName)
        if (auto t = byName(*mediaFileName)) return *t;
    if (auto t = byName(url)) return *t;
    return "application/octet-stream";
}

}  // namespace

ProxySession::ProxySession(ProxySessionOptions options)
    : sessionId_(std::move(options.sessionId)),
      originUrl_(std::move(options.originUrl)),
      headers_(std::move(options.headers)),
      concurrentWorkers_(std::max(options.concurrentWorkers, 1)),
      chunkSize_(std::max(options.chunkSize, 1)),
      mediaFileName_(std::move(options.mediaFileName)),
      initialPlaybackSec_(std::isfinite(options.initialPlaybackSec) ? options.initialPlaybackSec : 0),
      upstreamHeaders_(headers_),
      durationSecHint_(std::isfinite(options.durationSecHint) ? options.durationSecHint : 0),
      timings_(options.timings),
      upstream_(std::move(options.upstream)),
      typeByName_(contentTypeByName(mediaFileName_, originUrl_)),
      cacheFile_(cacheFilePathFor(sessionId_), shutdownFlag_, sourceFailed_),
      downloads_(*this),
      ranges_(*this) {}

// The cache file's destructor drops its entry in the owner table and closes the descriptor.
ProxySession::~ProxySession() = default;

std::shared_ptr<ProxySession> ProxySession::create(ProxySessionOptions options) {
    auto session = std::make_shared<ProxySession>(std::move(options));
    session->startWorkerLoops();
    return session;
}

void ProxySession::startWorkerLoops() {
    std::weak_ptr<ProxySession> weak = weak_from_this();
    if (weak.expired()) return;
    downloads_.startWorkerLoops(weak);
}

std::optional<foundation::Error> ProxySession::ensureInitialized() {
    foundation::MutexLock g(initLock_);
    // A cache file given up for a full disk is made again for the next warm-up; the length the
    // probe gave stays.
    if (initialized_ && cacheFile_.isDiscarded()) return cacheFile_.open(contentLength_);
    if (initialized_) return std::nullopt;
    // The session can be released while it warms up (the registry is not held through it).
    if (shutdownFlag_) return proxyError(ProxyErrorCode::SessionShutdown, "session shutdown");
    foundation::Result<int64_t> length = probe(headers_);
    if (!length) return length.error();
    contentLength_ = *length;
    if (auto err = cacheFile_.open(*length)) return err;
    initialized_ = true;
    return std::nullopt;
}

namespace {

struct ProbeResult {
    long status = 0;
    std::optional<std::string> error;
    std::optional<foundation::Error> transportError;  // the request's own, when it failed
    bool timedOut = false;                            // no answer in time (the URL session's or the probe's own bound)
    bool redirectLoop = false;                        // redirects without end

    std::optional<http::HTTPURLResponse> response;
    size_t bodyBytes = 0;
};

// Waits for the request's completion, up to timeoutSec, and gives up on it as soon as the
// session is shut down (released while it warms up).
ProbeResult runProbeRequest(http::URLSession& session, const http::URLRequest& request, std::chrono::milliseconds timeout,
                            const std::atomic<bool>& shutdown) {
    auto result = std::make_shared<ProbeResult>();
    auto done = std::make_shared<dispatch::Semaphore>(0);
    auto resultMutex = std::make_shared<foundation::Mutex>();
    auto task = session.dataTask(
        request, [result, done, resultMutex](std::string data, std::optional<http::HTTPURLResponse> response,
                                             std::optional<foundation::Error> error) {
            {
                foundation::MutexLock g(*resultMutex);
                if (error) {
                    result->error = error->localizedDescription();
                    result->transportError = error;
                    bool url = error->domain == foundation::kURLErrorDomain;
                    result->timedOut = url && error->code == foundation::kURLErrorTimedOut;
                    result->redirectLoop = url && error->code == foundation::kURLErrorHTTPTooManyRedirects;
                }
                if (response) result->status = response->statusCode;
                result->response = std::move(response);
                result->bodyBytes = data.size();
            }
            done->signal();
        });
    task->resume();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool completed = false, timedOut = false;
    while (!completed) {
        auto now = std::chrono::steady_clock::now();
        if (shutdown || now >= deadline) {
            timedOut = true;
            task->cancel();
            done->waitFor(std::chrono::seconds(5));
            break;
        }
        completed = done->waitFor(std::min<dispatch::Duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    foundation::MutexLock g(*resultMutex);
    ProbeResult out = *result;
    if (timedOut && !out.error) out.error = shutdown ? "session shutdown" : "timed out";
    if (timedOut && !shutdown) out.timedOut = true;
    return out;
}

constexpr int64_t kProbeLastByte = 65535;

// The probe's 206 must name the asked range, "bytes 0-65535/total", or all of a shorter file,
// "bytes 0-(total-1)/total". With an unknown total ("*") a shorter span is checked against the
// length the HEAD request gave, when it gave one.
bool probeRangeMatches(const std::optional<std::string>& header, int64_t headLength) {
    if (!header) return false;
    std::string_view text = foundation::trim(*header, foundation::kAsciiWhitespace);
    constexpr std::string_view kUnit = "bytes ";
    if (text.substr(0, kUnit.size()) != kUnit) return false;
    text.remove_prefix(kUnit.size());
    size_t dash = text.find('-');
    size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    auto first = parseInt64(foundation::trim(text.substr(0, dash), foundation::kAsciiWhitespace));
    auto last = parseInt64(foundation::trim(text.substr(dash + 1, slash - dash - 1), foundation::kAsciiWhitespace));
    std::string_view totalText = foundation::trim(text.substr(slash + 1), foundation::kAsciiWhitespace);
    if (!first || *first != 0 || !last || *last < 0) return false;
    if (totalText == "*")
        return *last == kProbeLastByte || (headLength > 0 && *last == std::min(kProbeLastByte, headLength - 1));
    auto total = parseInt64(totalText);
    return total && *last < *total && *last == std::min(kProbeLastByte, *total - 1);
}

// A header value as a log line may carry it: printable, and not longer than a Content-Range is.
std::string loggableHeader(std::string_view value) {
    std::string out;
    for (char c : value.substr(0, 96)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    return out;
}

// What happened to a range request of the probe that got no 206, in the terms of the upstream's
// answer: only an upstream that answered without ranges does not support them.
std::string probeFailureText(const ProbeResult& r) {
    if (r.redirectLoop) return "upstream redirect loop (too many redirects)";
    if (r.response) {
        const std::string status = std::to_string(r.status);
        if (r.status == 200) return "upstream does not support byte-range requests";
        if (isRefusal(r.status)) return "upstream refused: HTTP " + status;
        return "upstream answered HTTP " + status;
    }
    if (r.timedOut) return "upstream did not answer";
    if (r.transportError && r.transportError->domain == foundation::kURLErrorDomain) {
        switch (r.transportError->code) {
            case foundation::kURLErrorCannotConnectToHost:
                return "connection refused";
            case foundation::kURLErrorCannotFindHost:
                return "upstream host not found";
            case foundation::kURLErrorNetworkConnectionLost:
                return "upstream closed the connection without an answer";
            default:
                break;
        }
    }
    return "upstream request failed: " + r.error.value_or("no response");
}

}  // namespace

namespace {

// The probe's first log line: the host, the user agent, the header names and the cookie's
// length. The URL goes without user-info, query or fragment: those may carry credentials.
std::string probeStartLine(const std::string& sessionId, const std::string& originUrl,
                           const ProxySession::Headers& headers) {
    const std::string* ua = headerValue(headers, "User-Agent", "user-agent");
    const std::string* cookie = headerValue(headers, "Cookie", "cookie");
    std::vector<std::string> names;
    for (const auto& [k, v] : headers) names.push_back(k);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
    return "VideoStreamProxy probe session=" + sessionId + " host=" + firstChars(foundation::redactUrl(originUrl), 96) +
           " ua=" + (ua ? firstChars(*ua, 72) : "nil") + " headerKeys=[" + joined +
           "] cookieLen=" + std::to_string(cookie ? cookie->size() : 0);
}

// The probe's two requests.
enum class ProbeAsk { Head, FirstBytes };

// The probe's HEAD request, or its GET of the first 64 KiB.
http::URLRequest probeRequest(const std::string& url, ProbeAsk ask, const ProxySession::Headers& headers) {
    const bool ranged = ask == ProbeAsk::FirstBytes;
    http::URLRequest r;
    r.url = url;
    r.method = ranged ? "GET" : "HEAD";
    r.timeoutInterval = std::chrono::seconds(60);
    r.maxBodyBytes = ranged ? 65536 + 1 : 1;  // what was asked for and one byte to see an overrun
    r.headers = {{"Accept-Encoding", "identity"}};
    if (ranged) r.headers.emplace_back("Range", "bytes=0-65535");
    applySessionHeaders(r, headers);
    return r;
}

// A plausible length from a header value (more than 8191 bytes), or -1.
int64_t plausibleLength(std::string_view text) {
    auto v = parseInt64(foundation::trim(text, foundation::kAsciiWhitespace));
    return v && *v > 8191 ? *v : -1;
}

// What the ranged GET told: range support, its Content-Range, and the length with the HEAD's
// (a 206's total replaces it, a 200's Content-Length fills it in when none was known).
struct RangeAnswer {
    bool rangeOk = false;
    std::optional<std::string> contentRange;
    int64_t length = -1;
};

RangeAnswer rangeAnswer(const ProbeResult& r, int64_t headLength) {
    RangeAnswer a;
    a.length = headLength;
    if (!r.response) return a;
    if (r.status == 206) {
        a.rangeOk = true;
        a.contentRange = r.response->value("Content-Range");
        if (a.contentRange) {
            // The last piece after a "/" that is not empty.
            std::string_view text = *a.contentRange, last;
            for (size_t pos = 0; pos <= text.size();) {
                size_t slash = text.find('/', pos);
                std::string_view piece = text.substr(pos,
                                                     slash == std::string_view::npos ? std::string_view::npos : slash - pos);
                if (!piece.empty()) last = piece;
                if (slash == std::string_view::npos) break;
                pos = slash + 1;
            }
            if (int64_t v = plausibleLength(last); v > 0) a.length = v;
        }
    } else if (r.status == 200) {
        if (auto cl = r.response->value("Content-Length"))
            if (int64_t v = plausibleLength(*cl); v > 0 && a.length < 8192) a.length = v;
    }
    return a;
}

}  // namespace

foundation::Result<int64_t> ProxySession::probe(const Headers& probeHeaders) {
    QUILM_LOG(Proxy, Debug, [&] { return probeStartLine(sessionId_, originUrl_, probeHeaders); }());
    if (!http::parseUrl(originUrl_)) return proxyError(ProxyErrorCode::InvalidUrl, "invalid url");
    http::URLSession& session = *upstream_.forUse(UpstreamUse::Probes);
    // An upstream that never answers the HEAD leaves the ranged GET to decide, within its own bound.
    ProbeResult headResult = runProbeRequest(session, probeRequest(originUrl_, ProbeAsk::Head, probeHeaders),
                                             std::min(timings_.probeHeadTimeout, timings_.probeRequestTimeout),
                                             shutdownFlag_);
    if (shutdownFlag_) return proxyError(ProxyErrorCode::SessionShutdown, "session shutdown");
    int64_t headLength = -1;
    if (headResult.response)
        if (auto cl = headResult.response->value("Content-Length")) headLength = plausibleLength(*cl);
    ProbeResult rangeResult = runProbeRequest(session, probeRequest(originUrl_, ProbeAsk::FirstBytes, probeHeaders),
                                              timings_.probeRequestTimeout, shutdownFlag_);
    if (shutdownFlag_) return proxyError(ProxyErrorCode::SessionShutdown, "session shutdown");
    const RangeAnswer answer = rangeAnswer(rangeResult, headLength);
    QUILM_LOG(Proxy, Debug,
              "VideoStreamProxy probe result session=" + sessionId_ + " headStatus=" + std::to_string(headResult.status) +
                  " headErr=" + headResult.error.value_or("nil") + " rangeStatus=" + std::to_string(rangeResult.status) +
                  " rangeErr=" + rangeResult.error.value_or("nil") + " rangeOk=" + (answer.rangeOk ? "true" : "false") +
                  " sampleBytes=" + std::to_string(rangeResult.bodyBytes) + " length=" + std::to_string(answer.length));
    if (!answer.rangeOk) {
        QUILM_LOG(Proxy, Warning,
                  "VideoStreamProxy range unsupported (status=" + std::to_string(rangeResult.status) +
                      ") url=" + firstChars(foundation::redactUrl(originUrl_), 96));
        // The message says what happened: only an answer without ranges tells about ranges.
        return proxyError(ProxyErrorCode::NoRangeSupport, probeFailureText(rangeResult));
    }
    // A 206 is range support only when it answers the range asked for; an upstream that shifts
    // ranges, or leaves out where its bytes start, fails here rather than in every chunk.
    if (!probeRangeMatches(answer.contentRange, answer.length)) {
        QUILM_LOG(Proxy, Warning,
                  "VideoStreamProxy probe content-range mismatch session=" + sessionId_ +
                      " contentRange=" + (answer.contentRange ? loggableHeader(*answer.contentRange) : "nil"));
        if (!answer.contentRange)
            return proxyError(ProxyErrorCode::ProbeFailed, "probe failed: its 206 reply carries no content-range");
        return proxyError(ProxyErrorCode::ProbeFailed,
                          "probe failed: bytes 0-65535 asked, " + loggableHeader(*answer.contentRange) + " received");
    }
    if (answer.length <= 8191)
        return proxyError(ProxyErrorCode::ProbeFailed,
                          "probe failed: the upstream names no file length of at least 8192 bytes");
    return answer.length;
}

std::string ProxySession::detectContentType() const {
    if (mp4Index_.hasParser()) return "video/mp4";
    return typeByName_;
}

int64_t ProxySession::estimateByteForPosition(int64_t length, const std::optional<std::string>& contentType,
                                              double fraction) const {
    if (length < 1) return 0;
    double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    // Past the head of other files, where their index is taken to be.
    constexpr int64_t kHeadBytes = 5050000;
    if (containerForType(contentType.value_or("")).longReads || length <= kHeadBytes) return int64_t(f * double(length));
    return kHeadBytes + int64_t(f * double(length - kHeadBytes));
}

int64_t ProxySession::prefetchCapBytes() const {
    std::string type = detectedContentType_ ? *detectedContentType_ : detectContentType();
    // Matroska and WebM files read ahead further, more of them the longer they are past 20 GiB.
    constexpr int64_t kCapBytes = 128 * detail::kMiB, kMkvCapBytes = 256 * detail::kMiB;
    constexpr int64_t kMkvLongFileBytes = 20480 * detail::kMiB, kMkvLongFileCapBytes = 512 * detail::kMiB;
    if (!containerForType(type).longReads) return kCapBytes;
    if (contentLength_ < kMkvLongFileBytes) return kMkvCapBytes;
    return std::min<int64_t>(contentLength_ / 80, kMkvLongFileCapBytes);
}

double ProxySession::effectiveDurationSec(double duration) const {
    double v;
    if (duration > 0.1 && std::isfinite(duration))
        v = std::min(duration, 86400.0);
    else if (durationSecHint_ > 0.1 && std::isfinite(durationSecHint_))
        v = std::min(durationSecHint_, 86400.0);
    else
        return 1;
    return std::max(v, 1.0);
}

int64_t ProxySession::chunkEnd(int64_t index) const {
    return std::min<int64_t>((index + 1) * int64_t(chunkSize_), contentLength_) - 1;
}

bool ProxySession::sleepUnlessShutdown(std::chrono::steady_clock::duration duration) const {
    auto until = std::chrono::steady_clock::now() + duration;
    foundation::UniqueLock g(shutdownLock_);
    return !shutdownSignal_.wait_until(g.native(), until, [&] { return shutdownFlag_.load(); });
}

void ProxySession::failSource(const Error& cause) {
    {
        foundation::MutexLock g(sourceFailureLock_);
        if (sourceFailed_ || shutdownFlag_) return;
        sourceFailure_ = cause;
        sourceFailed_ = true;
    }
    QUILM_LOG(Proxy, Error,
              "VideoStreamProxy source unusable session=" + sessionId_ + " err=" + cause.localizedDescription());
    // Nothing queued is fetched any more, and whoever waits for a chunk learns why at once.
    downloads_.dropQueued();
    downloads_.wakeWorkers();
    cacheFile_.wakeWaiters();
}

void ProxySession::clearSourceFailure() {
    {
        foundation::MutexLock g(sourceFailureLock_);
        if (!sourceFailed_) return;
        sourceFailure_.reset();
        sourceFailed_ = false;
    }
    downloads_.forgetFailures();
    QUILM_LOG(Proxy, Info, "VideoStreamProxy source retried session=" + sessionId_);
}

std::optional<foundation::Error> ProxySession::sourceFailure() const {
    if (!sourceFailed_) return std::nullopt;
    foundation::MutexLock g(sourceFailureLock_);
    return sourceFailure_;
}

void ProxySession::shutdown() {
    {
        foundation::MutexLock g(shutdownLock_);  // a sleeper between its test and its wait is not missed
        shutdownFlag_ = true;
    }
    shutdownSignal_.notify_all();
    // Worker loops and readers waiting for chunks see the flag now, not at their next poll.
    downloads_.wakeWorkers();
    cacheFile_.wakeWaiters();
    // A chunk write that started before the flag finishes first; none starts after it.
    cacheFile_.waitForWrites();
    cacheFile_.removeIfOwned();
    // Replies still streaming end now rather than at their next block.
    ranges_.cancelReplies();
    QUILM_LOG(Proxy, Info, "VideoStreamProxy session " + sessionId_ + " shutdown and cache cleared");
}

ProxySession::Statistics ProxySession::statistics() const {
    Statistics out;
    const DownloadQueue::Stats counters = downloads_.stats();
    out.downloadedBytesTotal = counters.downloadedBytesTotal;
    out.downloadSpeedBytesPerSec = counters.downloadSpeedBytesPerSec;
    // The length is written before initialized turns true: read the flag first.
    out.initialized = initialized_;
    out.contentLength = contentLength_;
    out.chunkSize = chunkSize_;
    if (out.initialized && out.contentLength > 0) {
        out.readyChunks = cacheFile_.readyChunks();
        out.mdatStartByte = mp4Index_.mdatStartByte();
        out.fastStartMp4 = mp4Index_.fastStart();
    }
    return out;
}

int64_t ProxySession::byteOffsetForTime(const Mp4Parser& parser, double timeSec, double durationSec) const {
    return stream_proxy::byteOffsetForTime(parser, timeSec, effectiveDurationSec(durationSec), contentLength_);
}

std::optional<foundation::Error> ProxySession::warm(const SessionOptions&) {
    foundation::MutexLock g(warmLock_);
    if (initialized_ && !sourceFailed_) return std::nullopt;
    // Its earlier warm-up failed, or its source was found unusable since: such a session would
    // only ever answer with an error, so this call warms it up again instead of handing it out.
    if (warmUpAttempted_)
        QUILM_LOG(Proxy, Info, "VideoStreamProxy createSession session=" + sessionId_ + " retrying warm-up");
    clearSourceFailure();
    warmUpAttempted_ = true;
    warmUpRunning_ = true;
    auto error = warmUp();
    // A source whose warm-up failed cannot serve: its URL answers as an unusable source's does
    // until a later creation tries it again.
    if (error) failSource(*error);
    warmUpRunning_ = false;
    return error;
}

void ProxySession::serve(std::shared_ptr<net::Connection> connection, const RequestHead& request) {
    // The request's line and its reply's go to the log in one write, before the reply's bytes
    // go to the client.
    foundation::LogBatch lines;
    QUILM_LOG(Proxy, Info, [&] {
        std::string line = "VideoStreamProxy " + loggableRequestText(request.method, QueryInLog::Kept) + " " +
                           loggableRequestText(request.path, QueryInLog::Dropped);
        line += request.range ? " range=" + loggableRequestText(*request.range, QueryInLog::Kept) : " (no range)";
        return line;
    }());
    ranges_.serve(std::move(connection), request.range, request.method == "HEAD");
}

BufferProgress ProxySession::bufferProgress() {
    const Statistics snapshot = statistics();
    ProgressiveStats stats;
    stats.downloadedBytesTotal = snapshot.downloadedBytesTotal;
    stats.downloadBytesPerSec = snapshot.downloadSpeedBytesPerSec;
    const int64_t length = snapshot.contentLength;
    if (snapshot.initialized && length > 0) {
        const int64_t chunk = snapshot.chunkSize;
        ProgressiveStats::ChunkMap map;
        map.segments.reserve(snapshot.readyChunks.size());
        for (int64_t i : snapshot.readyChunks) {
            int64_t start = i * chunk;
            int64_t end = std::min((i + 1) * chunk, length);
            map.segments.push_back({start, end});
            map.bufferedEndByte = end;
        }
        map.mdatStartByte = snapshot.mdatStartByte;
        map.fastStartMp4 = snapshot.fastStartMp4;
        stats.contentLength = length;
        stats.chunks = std::move(map);
        return {std::move(stats), std::nullopt};
    }
    if (stats.downloadBytesPerSec > 0 || stats.downloadedBytesTotal > 0) {
        stats.contentLength = std::max<int64_t>(length, 0);
        return {std::move(stats), std::nullopt};
    }
    return {};
}

}  // namespace quilm::stream_proxy
