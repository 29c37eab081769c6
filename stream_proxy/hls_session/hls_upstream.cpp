/*
 * Runs an HLS session's upstream GETs as blocking calls on an asynchronous URL session. fetch
 * builds the request from the session headers and an optional Range, and starts a data task on the
 * given session or the shared chunk session. It then waits on a semaphore for at most fetchTimeout
 * while the completion fills a shared record and counts 2xx bodies in the transfer stats. After
 * the wait it turns the record into a result or an error. fetchByteRange builds on fetch, allowing
 * a truncated body, and checks or slices the bytes; data: URIs are decoded locally; close makes
 * every later fetch fail.
 */
#include "stream_proxy/hls_session/hls_upstream.h"

#include <algorithm>

#include "platform/foundation/foundation.h"
#include "platform/foundation/text.h"
#include "platform/foundation/thread_annotations.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_session_internal.h"
#include "stream_proxy/http/upstream_sessions.h"

namespace quilm::stream_proxy {

using namespace hls_detail;
using foundation::Error;

namespace {

// Only the first case-insensitive match is changed, and its name takes the given spelling; when
// nothing matches, the header is appended.
void setHeader(http::HeaderList& list, const std::string& name, const std::string& value) {
    for (auto& [n, v] : list) {
        if (foundation::equalsNoCase(n, name)) {
            n = name;
            v = value;
            return;
        }
    }
    list.emplace_back(name, value);
}

// The state shared by a fetch and its completion handler; it is owned through shared_ptr, so the
// handler can still write after fetch has returned.
struct FetchRecord {
    foundation::Mutex m;
    bool done GUARDED_BY(m) = false;
    std::string data GUARDED_BY(m);
    std::optional<http::HTTPURLResponse> response GUARDED_BY(m);
    std::optional<Error> error GUARDED_BY(m);
};

}  // namespace

HlsUpstream::HlsUpstream(std::map<std::string, std::string> headers, std::shared_ptr<http::URLSession> upstream,
                         std::weak_ptr<HlsTransferStats> stats, Settings settings)
    : headers_(std::move(headers)), upstream_(std::move(upstream)), stats_(std::move(stats)), settings_(settings) {}

foundation::Result<HlsUpstream::FetchResult> HlsUpstream::fetch(const std::string& url,
                                                                const std::optional<std::string>& rangeValue,
                                                                const FetchOptions& options) {
    if (closed_.load()) return hlsError(ProxyErrorCode::SessionShutdown, "session shutdown");
    if (isDataUri(url)) return fetchDataUri(url);
    auto requestUrl = makeUpstreamUrl(url);
    if (!requestUrl) return hlsError(ProxyErrorCode::InvalidUrl, "invalid upstream url");
    http::URLRequest request;
    request.url = *requestUrl;
    request.method = "GET";
    request.timeoutInterval = std::chrono::seconds(60);
    // fetchByteRange passes its own cap here; zero falls back to the session's resource cap.
    request.maxBodyBytes = options.maxBodyBytes ? options.maxBodyBytes : settings_.maxResourceBytes;
    // Session headers are applied after this one and may replace it when isSafeHeader admits them;
    // Range is set last, so the caller's range overrides a session header of that name.
    setHeader(request.headers, "Accept-Encoding", "identity");
    for (const auto& [name, value] : headers_)
        if (!value.empty() && http::isSafeHeader(name, value)) setHeader(request.headers, name, value);
    if (rangeValue && !rangeValue->empty()) setHeader(request.headers, "Range", *rangeValue);

    auto record = std::make_shared<FetchRecord>();
    auto signal = std::make_shared<dispatch::Semaphore>(0);
    auto task = (upstream_ ? upstream_ : sharedChunkSession())
                    ->dataTask(std::move(request), [record, signal, stats = stats_](
                                                       std::string data, std::optional<http::HTTPURLResponse> response,
                                                       std::optional<Error> err) {
                        // Only non-empty 2xx bodies are counted, and only while the stats object
                        // still exists.
                        bool ok = response && response->statusCode >= 200 && response->statusCode <= 299;
                        if (ok && !data.empty()) {
                            if (auto counted = stats.lock()) counted->record(static_cast<int64_t>(data.size()));
                        }
                        {
                            foundation::MutexLock lock(record->m);
                            record->data = std::move(data);
                            record->response = std::move(response);
                            record->error = std::move(err);
                            record->done = true;
                        }
                        // Signalled after the lock is released, so a waiter that wakes always sees
                        // done set.
                        signal->signal();
                    });
    task->resume();
    // The wait's outcome is not used; the done flag in the record decides what happened.
    signal->waitFor(settings_.fetchTimeout);

    std::string safeUrl = firstChars(logSafeUrl(url), 160);
    bool done = false;
    {
        foundation::MutexLock lock(record->m);
        done = record->done;
    }
    // A fetch that does not finish within fetchTimeout is reported as UpstreamFailed.
    if (!done) {
        // The completion may still arrive; it only writes into the record this fetch no longer reads.
        task->cancel();
        return hlsError(ProxyErrorCode::UpstreamFailed, "empty body for " + safeUrl);
    }
    // Done stays done: the completion has written its last.
    foundation::MutexLock lock(record->m);
    FetchResult result;
    bool truncated = false;
    if (record->error) {
        // Only a 2xx body that exceeded maxBodyBytes, with allowTruncated set, becomes a truncated
        // result; every other transport error is returned unchanged.
        bool cut = record->error->code == foundation::kURLErrorDataLengthExceedsMaximum && record->response &&
                   record->response->statusCode >= 200 && record->response->statusCode <= 299;
        if (!(cut && options.allowTruncated)) return *record->error;
        truncated = true;
    }
    if (!record->response) return hlsError(ProxyErrorCode::NoHttpResponse, "no http response");
    long status = record->response->statusCode;
    if (status < 200 || status > 299) {
        // A 416 without Content-Range, or without rangeRefusalAsResult, falls through to a status
        // error; the refusal result has an empty body.
        if (status == 416 && options.rangeRefusalAsResult) {
            if (auto length = record->response->value("Content-Range")) {
                result.status = status;
                result.contentRange = std::move(length);
                return result;
            }
        }
        return hlsStatusError(status, "HTTP " + std::to_string(status) + " for " + safeUrl);
    }
    // A successful result therefore always has a non-empty body.
    if (record->data.empty()) return hlsError(ProxyErrorCode::UpstreamFailed, "empty body for " + safeUrl);
    result.body = std::move(record->data);
    result.status = status;
    result.contentRange = record->response->value("Content-Range");
    result.truncated = truncated;
    return result;
}

// A data: URI is never requested: its bytes come from the URI itself, whole, as from an upstream
// that ignores Range.
foundation::Result<HlsUpstream::FetchResult> HlsUpstream::fetchDataUri(const std::string& uri) {
    // The result keeps status 200 and no Content-Range, so fetchByteRange treats it as a whole
    // file and slices it.
    std::optional<std::string> body = decodeDataUri(uri);
    if (!body) return hlsError(ProxyErrorCode::InvalidUrl, "invalid upstream url");
    if (body->empty()) return hlsError(ProxyErrorCode::UpstreamFailed, "empty body for " + firstChars(logSafeUrl(uri), 160));
    FetchResult result;
    result.body = std::move(*body);
    return result;
}

foundation::Result<HlsUpstream::ByteRangeBody> HlsUpstream::fetchByteRange(const std::string& url,
                                                                           const HlsByteRangeSpec& range) {
    const uint64_t maxResourceBytes = settings_.maxResourceBytes;
    std::string safeUrl = firstChars(logSafeUrl(url), 160);
    if (range.offset < 0 || range.length < 1 || static_cast<uint64_t>(range.length) > maxResourceBytes)
        return hlsError(ProxyErrorCode::ByteRangeMismatch, "byte range not served for " + safeUrl);
    // An upstream that ignores Range sends the file from its start: allow just enough of it to
    // cut the asked bytes out.
    uint64_t end = static_cast<uint64_t>(range.offset) + static_cast<uint64_t>(range.length);
    // Example: offset 1000, length 500 gives end 1500 and cap 1500. If end passes
    // maxResourceBytes, a body that ignored Range can never reach end and ends as a mismatch.
    uint64_t cap = std::min<uint64_t>(end, maxResourceBytes);
    auto result = fetch(url, rangeHeaderValue(range.offset, range.length), {.maxBodyBytes = cap, .allowTruncated = true});
    if (!result) return std::move(result).error();
    // A 206 must match exactly: for offset 1000 and length 500, Content-Range must read 1000-1499
    // and the body must hold 500 untruncated bytes.
    if (result->status == 206) {
        auto cr = parseContentRange(result->contentRange.value_or(""));
        if (!cr || cr->start != range.offset || cr->end != range.offset + range.length - 1 ||
            result->body.size() != static_cast<size_t>(range.length) || result->truncated)
            return hlsError(ProxyErrorCode::ByteRangeMismatch, "byte range mismatch for " + safeUrl);
        return ByteRangeBody{std::move(result->body), cr->total};
    }
    // For a non-206 2xx reply, bytes offset through end-1 are cut from the start of the file. An
    // untruncated body is the whole file, so its size is the total; a truncated one leaves the
    // total unknown.
    if (result->body.size() >= end) {
        std::optional<int64_t> totalSize;
        if (!result->truncated) totalSize = static_cast<int64_t>(result->body.size());
        return ByteRangeBody{result->body.substr(static_cast<size_t>(range.offset), static_cast<size_t>(range.length)),
                             totalSize};
    }
    // The body ended before the asked range did.
    return hlsError(ProxyErrorCode::ByteRangeMismatch, "byte range not served for " + safeUrl);
}

}  // namespace quilm::stream_proxy
