// The progressive session's range server: how one request is answered (its plan, computed from
// the request alone), the reply head and body streamed out of the cache file, the anchor and the
// queue moved for each served window, and the replies still running, which the session's
// shutdown ends.
//
// Threads: serve() runs on the engine's queue; a reply's body is streamed from the completion of
// its head's send, blocking that thread while it waits for chunks. Several replies run at once.
// The list of running replies is guarded by its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/net/net.h"

namespace quilm::stream_proxy {

class CacheFile;
class DownloadQueue;
class PlaybackAnchor;
struct ProxySessionTimings;

// What the range server needs of the session that owns it: the file's length and type, its
// state (initialized, shut down, failed), the cache file it reads, the queue it asks for chunks
// and the playback anchor it moves. The session outlives its server; every method may be called
// from any thread.
class RangeSession {
public:
    virtual const std::string& sessionId() const = 0;
    virtual int chunkSize() const = 0;
    virtual const ProxySessionTimings& timings() const = 0;
    // The length and the detected type are written before the session turns initialized: read
    // them only once isInitialized() was seen true.
    virtual bool isInitialized() const = 0;
    virtual int64_t contentLength() const = 0;
    virtual const std::optional<std::string>& detectedContentType() const = 0;
    virtual std::string detectContentType() const = 0;

    virtual bool isShutdown() const = 0;
    virtual bool sleepUnlessShutdown(std::chrono::steady_clock::duration duration) const = 0;
    virtual bool sourceFailed() const = 0;
    virtual std::optional<foundation::Error> sourceFailure() const = 0;

    virtual CacheFile& cacheFile() = 0;
    virtual DownloadQueue& downloads() = 0;
    virtual PlaybackAnchor& anchor() = 0;
    // Queues the window ahead of an anchor byte.
    virtual void planAheadPrefetch(int64_t anchor) = 0;
    // The session's lifetime: a reply's send completion holds it while it streams.
    virtual std::weak_ptr<const void> lifetime() const = 0;

protected:
    ~RangeSession() = default;
};

class RangeServer {
public:
    enum class RangeKind { Closed, OpenEnded, Suffix, Invalid };
    struct ParsedRange {
        int64_t start = 0;
        int64_t end = 0;  // inclusive
        RangeKind kind = RangeKind::Invalid;
        bool openEnded() const { return kind == RangeKind::OpenEnded || kind == RangeKind::Suffix; }
    };

    // What one request is answered with; computed from the request alone (no side effects).
    struct ReplyPlan {
        int status = 0;     // 200, 206, 416, 502 or 503
        int64_t start = 0;  // the bytes the reply carries, inclusive
        int64_t end = -1;
        // The end of the first window of the reply: the region the queue and the anchor are
        // planned for when the reply starts (the reply plans each later window as it gets there).
        int64_t windowEnd = -1;
        int64_t reqStart = 0;  // what the request asked for
        int64_t reqEnd = -1;
        bool openEnded = false;
        bool truncated = false;   // the first window holds fewer bytes than asked for
        int64_t windowBytes = 0;  // the window size of the row that applied
        std::string windowType;   // type used for the window rules
        std::string contentType;  // the reply's Content-Type, the type detected as it is planned
        // The wider tail window the end-of-file rule would have served; queued as a prefetch.
        std::optional<std::pair<int64_t, int64_t>> tailPrefetch;
    };

    // The session owns the server and outlives it.
    explicit RangeServer(RangeSession& session);
    RangeServer(const RangeServer&) = delete;
    RangeServer& operator=(const RangeServer&) = delete;

    // Answers one request on the connection and closes it; returns once the head is handed over.
    void serve(std::shared_ptr<net::Connection> connection, std::optional<std::string> rangeHeader, bool headOnly);
    // Valid only for an initialized session (the length is read).
    ParsedRange parseRangeHeader(const std::optional<std::string>& rangeHeader) const;
    ReplyPlan planReply(const std::optional<std::string>& rangeHeader) const;
    // The anchor, priorities and plan-ahead for a served region starting at start (steps that a
    // request for start would cause); used by serve and by a long reply as it moves on.
    void applyServedRegion(int64_t start, int64_t end, const ReplyPlan& plan);
    // Drops the connections of the replies still running (the session's shutdown).
    void cancelReplies();

private:
    // The replies without a body of their own (503 while warming up, 502 for a source that cannot
    // serve, 416); false when the plan is for bytes.
    bool sendWithoutBody(const std::shared_ptr<net::Connection>& connection, const ReplyPlan& plan,
                         const std::optional<std::string>& rangeHeader);
    void sendBadGateway(const std::shared_ptr<net::Connection>& connection, const std::optional<foundation::Error>& cause);
    size_t blockSize() const;  // of the body's sends
    bool firstBlockReady(const ReplyPlan& plan) const;
    // The head of a reply of bytes, logged as it is served.
    std::string replyHeadFor(const ReplyPlan& plan, bool headOnly) const;
    // Sends the head and the body: from this thread when they are short and cached, else the
    // body streamed from the head's send completion.
    void sendBody(const std::shared_ptr<net::Connection>& connection, const ReplyPlan& plan, std::string head,
                  bool firstReady);
    // Sends position..end; nextWindow is the first byte past the windows planned so far.
    void streamData(int64_t position, int64_t end, const std::shared_ptr<net::Connection>& connection, size_t blockSize,
                    int64_t nextWindow);
    void trackReply(const std::shared_ptr<net::Connection>& connection);
    void untrackReply(const std::shared_ptr<net::Connection>& connection);

    RangeSession& session_;
    foundation::Mutex repliesLock_;
    std::vector<std::weak_ptr<net::Connection>> activeReplies_ GUARDED_BY(repliesLock_);
};

}  // namespace quilm::stream_proxy
