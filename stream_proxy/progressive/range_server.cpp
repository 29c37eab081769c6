// Progressive session's range server: answering a player's range requests out of the cache file.
#include <algorithm>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "stream_proxy/http/byte_range.h"
#include "stream_proxy/http/reply.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/progressive/proxy_session_internal.h"
#include "stream_proxy/progressive/range_server.h"

namespace quilm::stream_proxy {

using namespace detail;

namespace {

constexpr int64_t kMaxInitialOpenRangeBytes = 7 * kMiB;     // bytes=0-
constexpr int64_t kMaxServeChunkBytes = 8 * kMiB;           // default window
constexpr int64_t kMaxPlaybackServeChunkBytes = 64 * kMiB;  // suffix, mid-file Matroska/WebM
constexpr int64_t kEndOfFileWindowBytes = 4095;
constexpr int64_t kTailZoneBytes = 16 * kMiB;
constexpr int64_t kHeadZoneBytes = 2 * kMiB;
constexpr int64_t kAnchorBackLimitBytes = 128 * kMiB;
constexpr int64_t kMaxBodyBlockBytes = 2 * kMiB;
// The served region queued ahead of its start, and an index-last Matroska file's tail queued
// with its head.
constexpr int64_t kServedRegionWindowBytes = 8 * kMiB;
constexpr int64_t kServedRegionMkvWindowBytes = 64 * kMiB;
constexpr int64_t kMkvTailWindowBytes = 8 * kMiB;
// Whole replies up to this size are sent from the serving thread itself, below what a local
// socket's send buffer holds, so that sending them never waits for the client.
constexpr size_t kInlineReplyBytes = 131072;

// Whether a Range value is in bytes: its unit is the text before the first "=" (all of it when
// there is none). Only a bytes range can be served or refused; any other unit is no range.
bool isBytesUnit(std::string_view value) {
    std::string_view v = foundation::trim(value, foundation::kAsciiWhitespace);
    return foundation::equalsNoCase(foundation::trim(v.substr(0, v.find('=')), foundation::kWhitespaceButLineEnds), "bytes");
}

}  // namespace

RangeServer::RangeServer(RangeSession& session) : session_(session) {}

RangeServer::ParsedRange RangeServer::parseRangeHeader(const std::optional<std::string>& rangeHeader) const {
    ParsedRange invalid;
    const int64_t len = session_.contentLength();
    if (len < 1 || !rangeHeader) return invalid;
    // Only the first range of a list is served.
    auto range = parseByteRange(foundation::trim(*rangeHeader, foundation::kAsciiWhitespace), RangeForm::FirstOfList);
    if (!range) return invalid;
    auto span = resolveClientRange(*range, len);
    if (!span) return invalid;
    RangeKind kind = !range->first ? RangeKind::Suffix : range->last ? RangeKind::Closed : RangeKind::OpenEnded;
    return ParsedRange{span->first, span->second, kind};
}

RangeServer::ReplyPlan RangeServer::planReply(const std::optional<std::string>& rangeHeader) const {
    ReplyPlan plan;
    // An upstream that cannot deliver (its warm-up failed, or it turned unusable since): nothing
    // to send but the error.
    if (session_.sourceFailed()) {
        plan.status = 502;
        return plan;
    }
    // The length is written before initialized turns true: a request that reaches a session still
    // warming up must see the flag before it reads the length.
    if (!session_.isInitialized() || session_.contentLength() < 1) {
        plan.status = 503;
        return plan;
    }
    const int64_t len = session_.contentLength();
    // Looked up once per request: the head, the log line and the served region's rules use it.
    plan.contentType = session_.detectContentType();
    const auto& detected = session_.detectedContentType();
    plan.windowType = detected ? *detected : plan.contentType;
    const bool mkv = containerForType(plan.windowType).longReads;
    if (!rangeHeader || !isBytesUnit(*rangeHeader)) {
        // The whole file, with its true length: a reply cut at the first window would tell the
        // client the file ends there. The first window's queueing still applies (see serve). A
        // range of a unit other than bytes means nothing here and is ignored, as HTTP requires.
        plan.status = 200;
        plan.start = 0;
        plan.end = len - 1;
        plan.windowEnd = std::min<int64_t>(len - 1, kMaxServeChunkBytes - 1);
        plan.reqStart = 0;
        plan.reqEnd = len - 1;
        plan.windowBytes = kMaxServeChunkBytes;
        plan.truncated = plan.windowEnd < plan.end;
        return plan;
    }
    ParsedRange r = parseRangeHeader(rangeHeader);
    if (r.kind == RangeKind::Invalid) {
        plan.status = 416;
        return plan;
    }
    // The reply carries every byte asked for (to the end of the file at most): a client takes a
    // shorter 206 for the end of the file. The window only decides what is queued and how the
    // anchor moves, for the first part of the reply; the later parts follow as they are sent.
    plan.status = 206;
    plan.start = r.start;
    plan.end = r.end;
    plan.reqStart = r.start;
    plan.reqEnd = r.end;
    plan.openEnded = r.openEnded();
    int64_t w;
    if (r.kind == RangeKind::OpenEnded && r.start == 0)
        w = kMaxInitialOpenRangeBytes;
    else if (r.kind == RangeKind::Suffix)
        w = kMaxPlaybackServeChunkBytes;
    else if (mkv && r.start >= 1 && r.start < len - kTailZoneBytes)
        w = kMaxPlaybackServeChunkBytes;
    else
        w = kMaxServeChunkBytes;
    plan.windowBytes = w;
    plan.windowEnd = plan.end;
    if (plan.end - plan.start + 1 > w) plan.windowEnd = std::min(plan.start + w - 1, r.end);
    if (plan.openEnded && len >= 2 && plan.windowEnd - plan.start + 1 <= kEndOfFileWindowBytes) {
        // A reply must start at the byte asked for (players reject one that starts earlier); the
        // wider window at the end of the file is fetched ahead instead.
        int64_t tailStart = std::max<int64_t>(len - std::min(len, w), 0);
        if (tailStart < plan.start) plan.tailPrefetch = std::make_pair(tailStart, len - 1);
    }
    plan.truncated = plan.windowEnd - plan.start + 1 < plan.reqEnd - plan.reqStart + 1;
    return plan;
}

void RangeServer::applyServedRegion(int64_t start, int64_t end, const ReplyPlan& plan) {
    const int64_t len = session_.contentLength();
    DownloadQueue& downloads = session_.downloads();
    // Prefetch behind a window shorter than the request.
    if (plan.reqEnd >= end + 1) {
        const int64_t t = containerForType(plan.windowType).prefetchAfterServeBytes;
        downloads.enqueueRange(end + 1, std::min(end + t, plan.reqEnd), kReadAheadPriority);
    }
    // Playback anchor: moved in one section, read again in another.
    session_.anchor().update([&](int64_t a) {
        bool mayMove = start < len - kTailZoneBytes && (start >= kHeadZoneBytes || a <= kTailZoneBytes);
        return mayMove && (a < start || a == 0 || a - start <= kAnchorBackLimitBytes - 1) ? start : a;
    });
    const int64_t anchor = session_.anchor().byte();
    // Priorities for the served region.
    const bool mkv = containerForType(plan.contentType).longReads;
    const bool mid = isMidFile(anchor, len);
    const bool tail = start >= len - kTailZoneBytes;
    const bool headWhilePlaying = start < kHeadZoneBytes && anchor > kTailZoneBytes;
    const int p = (mid && (tail || headWhilePlaying)) ? kReadAheadPriority : kNeededForPlaybackPriority;
    const int64_t w = mkv ? std::min<int64_t>(len, kServedRegionMkvWindowBytes) : kServedRegionWindowBytes;
    downloads.enqueueRange(start, std::min(start + w, len - 1), p);
    if (tail)
        downloads.enqueueRange(start, end, p);
    else if (start == 0 && mkv && !mid)
        downloads.enqueueRange(len - std::min<int64_t>(len, kMkvTailWindowBytes), len - 1, kNeededForPlaybackPriority);
    if (plan.tailPrefetch) downloads.enqueueRange(plan.tailPrefetch->first, plan.tailPrefetch->second, kReadAheadPriority);
    session_.planAheadPrefetch(anchor > 0 ? anchor : start);
}

void RangeServer::serve(std::shared_ptr<net::Connection> connection, std::optional<std::string> rangeHeader, bool headOnly) {
    if (!connection) return;
    const ReplyPlan plan = planReply(rangeHeader);
    if (sendWithoutBody(connection, plan, rangeHeader)) return;
    const bool firstReady = firstBlockReady(plan);
    // Every attempt of the source has failed for so long that a reader would be given up on: the
    // error now rather than a head and nothing after it. The source is still retried.
    if (!firstReady && !headOnly) {
        if (auto cause = session_.downloads().givenUpAt(std::chrono::steady_clock::now())) {
            sendBadGateway(connection, cause);
            return;
        }
    }
    std::string head = replyHeadFor(plan, headOnly);
    applyServedRegion(plan.start, plan.windowEnd, plan);
    // A client that stops reading is dropped after the send time-out (the server's own unless
    // this session sets one).
    const ProxySessionTimings& timings = session_.timings();
    if (timings.replySendTimeout > ProxySessionTimings::Duration::zero())
        connection->setTimeouts(timings.replySendTimeout, timings.replySendTimeout);
    if (headOnly) {
        connection->sendAndWait(std::move(head));  // the close right after ends the reply
        connection->cancel();
        return;
    }
    sendBody(connection, plan, std::move(head), firstReady);
}

void RangeServer::sendBadGateway(const std::shared_ptr<net::Connection>& connection,
                                 const std::optional<foundation::Error>& cause) {
    QUILM_LOG(Proxy, Warning,
              "VideoStreamProxy serve 502 session=" + session_.sessionId() +
                  " err=" + (cause ? cause->localizedDescription() : std::string("upstream unusable")));
    sendReplyAndClose(connection, replyHead(502, "Bad Gateway", HeaderPairs{}, uint64_t(0)));
}

bool RangeServer::sendWithoutBody(const std::shared_ptr<net::Connection>& connection, const ReplyPlan& plan,
                                  const std::optional<std::string>& rangeHeader) {
    switch (plan.status) {
        case 503:
            sendServiceUnavailable(connection, "Service Unavailable", "Not initialized");
            return true;
        case 502:
            sendBadGateway(connection, session_.sourceFailure());
            return true;
        case 416: {
            const int64_t len = session_.contentLength();  // initialized, as the plan says
            QUILM_LOG(Proxy, Warning,
                      "VideoStreamProxy serve 416 session=" + session_.sessionId() + " range=" + rangeHeader.value_or("") +
                          " len=" + std::to_string(len));
            sendReplyAndClose(connection,
                              replyHead(416, "Requested Range Not Satisfiable",
                                        HeaderPairs{{"Content-Range", "bytes */" + std::to_string(len)}}, std::nullopt));
            return true;
        }
        default:
            return false;
    }
}

size_t RangeServer::blockSize() const { return size_t(std::min<int64_t>(session_.chunkSize(), kMaxBodyBlockBytes)); }

bool RangeServer::firstBlockReady(const ReplyPlan& plan) const {
    const int64_t chunkSize = session_.chunkSize();
    const int64_t firstBlockEnd = std::min<int64_t>(plan.start + int64_t(blockSize()) - 1, plan.end);
    bool ready = !session_.isShutdown();
    for (int64_t c = plan.start / chunkSize; ready && c <= firstBlockEnd / chunkSize; ++c)
        ready = session_.cacheFile().isReady(c);
    return ready;
}

std::string RangeServer::replyHeadFor(const ReplyPlan& plan, bool headOnly) const {
    const int64_t len = session_.contentLength();
    const std::string& type = plan.contentType;
    QUILM_LOG(Proxy, Info,
              "VideoStreamProxy serve session=" + session_.sessionId() + " " + (headOnly ? "HEAD" : "GET") +
                  " bytes=" + std::to_string(plan.start) + "-" + std::to_string(plan.end) + "/" + std::to_string(len) +
                  " req=" + std::to_string(plan.reqStart) + "-" + std::to_string(plan.reqEnd) + " type=" + type);
    const uint64_t length = uint64_t(plan.end - plan.start + 1);
    // The headers in the order of names that every header map of the proxy keeps.
    if (plan.status != 206)
        return replyHead(plan.status, "OK", {{"Accept-Ranges", "bytes"}, {"Content-Type", type}}, length);
    const std::string range = "bytes " + std::to_string(plan.start) + "-" + std::to_string(plan.end) + "/" +
                              std::to_string(len);
    return replyHead(plan.status, "Partial Content",
                     {{"Accept-Ranges", "bytes"}, {"Content-Range", range}, {"Content-Type", type}}, length);
}

void RangeServer::sendBody(const std::shared_ptr<net::Connection>& connection, const ReplyPlan& plan, std::string head,
                           bool firstReady) {
    trackReply(connection);
    std::weak_ptr<const void> weak = session_.lifetime();
    const int64_t start = plan.start, end = plan.end;
    const int64_t nextWindow = plan.windowEnd + 1;
    const size_t block = blockSize();
    // When the first block is in the cache already it goes out with the head, in one send;
    // nothing is waited for before the head is handed over either way.
    int64_t position = start;
    const int64_t firstBlockEnd = std::min<int64_t>(start + int64_t(block) - 1, end);
    const int descriptor = session_.cacheFile().descriptor();
    if (firstReady && firstBlockEnd == end && descriptor >= 0 &&
        head.size() + size_t(end - start + 1) <= kInlineReplyBytes) {
        // A short reply whose bytes are all cached goes from the cache file to the socket in one
        // hand-over from this thread, without a copy through this process.
        connection->sendFileAndWait(std::move(head), descriptor, start, size_t(end - start + 1));
        untrackReply(connection);
        connection->cancel();
        return;
    }
    if (firstReady) {
        const size_t got = session_.cacheFile().readAppending(head, start, size_t(firstBlockEnd - start + 1));
        position += int64_t(got);
    }
    const bool complete = position > end;
    if (complete && head.size() <= kInlineReplyBytes) {
        // A short reply is handed over from this thread; the socket takes it at once.
        connection->sendAndWait(std::move(head));
        untrackReply(connection);
        connection->cancel();
        return;
    }
    // The completion holds the session while it runs, and so this server, which it belongs to.
    connection->send(
        std::move(head), complete ? net::Connection::Content::Complete : net::Connection::Content::Partial,
        [this, weak, connection, position, end, block, nextWindow, complete](std::optional<foundation::Error> error) {
            auto self = weak.lock();
            if (error || !self || complete) {
                if (self) untrackReply(connection);
                connection->cancel();
                return;
            }
            // The rest waits for its chunks and blocks this thread of the server's
            // queue meanwhile.
            streamData(position, end, connection, block, nextWindow);
            untrackReply(connection);
        });
}

void RangeServer::streamData(int64_t position, int64_t end, const std::shared_ptr<net::Connection>& connection,
                             size_t blockSize, int64_t nextWindow) {
    const ProxySessionTimings& timings = session_.timings();
    const int64_t chunkSize = session_.chunkSize();
    for (;;) {
        if (position > end || session_.isShutdown() || connection->isCancelled()) {
            connection->cancel();
            return;
        }
        if (position >= nextWindow) {
            // A long reply moves the anchor and the queue the way a request for the rest of it
            // would.
            ReplyPlan window = planReply("bytes=" + std::to_string(position) + "-" + std::to_string(end));
            if (window.status == 502) {
                connection->cancel();  // the source failed: what is left of the reply cannot come
                return;
            }
            if (window.status == 206) {
                window.tailPrefetch.reset();
                applyServedRegion(window.start, window.windowEnd, window);
                nextWindow = window.windowEnd + 1;
            } else {
                nextWindow = INT64_MAX;
            }
        }
        const int64_t blockEnd = std::min<int64_t>(position + int64_t(blockSize) - 1, end);
        const auto deadline = std::chrono::steady_clock::now() + timings.blockDeadline;
        std::optional<foundation::Error> err;
        for (int64_t c = position / chunkSize; c <= blockEnd / chunkSize && !err; ++c)
            err = session_.downloads().waitForChunk(c, deadline);
        std::string bytes;
        while (!err) {
            auto got = session_.cacheFile().read(position, size_t(blockEnd - position + 1));
            if (got && !got->empty()) {
                bytes = std::move(*got);
                break;
            }
            // Nothing where the chunk was reported ready: try again until the block's deadline.
            if (session_.isShutdown())
                err = proxyError(ProxyErrorCode::SessionShutdown, "session shutdown");
            else if (std::chrono::steady_clock::now() > deadline)
                err = proxyError(ProxyErrorCode::ChunkWaitTimedOut,
                                 "timeout waiting for chunk " + std::to_string(position / chunkSize));
            else
                session_.sleepUnlessShutdown(timings.emptyReadPause);
        }
        if (err) {
            QUILM_LOG(Proxy, Warning,
                      "streamData error for session " + session_.sessionId() + ": " + err->localizedDescription());
            connection->cancel();
            return;
        }
        const int64_t sent = int64_t(bytes.size());
        const bool last = position + sent - 1 >= end;
        if (connection->sendAndWait(std::move(bytes),
                                    last ? net::Connection::Content::Complete : net::Connection::Content::Partial)) {
            connection->cancel();
            return;
        }
        position += sent;
    }
}

void RangeServer::cancelReplies() {
    std::vector<std::shared_ptr<net::Connection>> replies;
    {
        foundation::MutexLock g(repliesLock_);
        for (auto& w : activeReplies_)
            if (auto c = w.lock()) replies.push_back(std::move(c));
        activeReplies_.clear();
    }
    for (auto& c : replies) c->cancel();
}

void RangeServer::trackReply(const std::shared_ptr<net::Connection>& connection) {
    foundation::MutexLock g(repliesLock_);
    activeReplies_.erase(
        std::remove_if(activeReplies_.begin(), activeReplies_.end(), [](const auto& w) { return w.expired(); }),
        activeReplies_.end());
    activeReplies_.push_back(connection);
}

void RangeServer::untrackReply(const std::shared_ptr<net::Connection>& connection) {
    foundation::MutexLock g(repliesLock_);
    activeReplies_.erase(std::remove_if(activeReplies_.begin(), activeReplies_.end(),
                                        [&](const auto& w) {
                                            auto c = w.lock();
                                            return !c || c == connection;
                                        }),
                         activeReplies_.end());
}

}  // namespace quilm::stream_proxy
