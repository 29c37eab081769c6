// What the engine knows of a source behind the proxy, whatever its kind: one interface, so the
// engine keeps one map of sources and each operation is one call, and a new kind of source is one
// new class. Also the plain values the operations take and give.
//
// Thread safety: every operation may be called from any thread, concurrently with the others.
// Operations that wait (prepareSeek, pumpPlaybackAt) block their caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/net/net.h"
#include "stream_proxy/http/request_head.h"

namespace quilm::stream_proxy {

// How a source is to be proxied (the options of resolveProxyUrl).
struct SessionOptions {
    // The option "concurrentChunks": downloads at once, clamped by each kind of session (a
    // progressive one to 1..12, an HLS one to 1..8).
    int concurrentWorkers = 4;
    std::optional<std::string> mediaFileName{};
    double initialPlaybackSec = 0;
    double durationSec = 0;
    bool lanAccessible = false;
};

// Where the player is and how far ahead of it the source should be: a fraction of the duration,
// seconds of media ahead, and the duration as the player knows it (0 when it does not).
struct PlaybackWindow {
    double position01 = 0;
    double aheadSec = 0;
    double durationSec = 0;
};

// How long a seek may wait for its window. None when the JavaScript's number of seconds was not a
// number (seekTimeoutFromSeconds, stream_proxy/video_stream_proxy_module.h): a progressive source
// then refuses the seek and an HLS source waits its shortest wait.
using SeekTimeout = std::optional<dispatch::Duration>;
// The longest a seek waits; a longer time-out from the JavaScript is this one.
inline constexpr std::chrono::seconds kMaxSeekTimeout{86400};

// What a progressive source reports of its download.
struct ProgressiveStats {
    struct ByteSpan {
        int64_t startByte = 0;
        int64_t endByte = 0;  // the byte after the span
    };
    // Ready chunks and what the file's index told, once the session knows its length.
    struct ChunkMap {
        int64_t bufferedEndByte = 0;
        std::vector<ByteSpan> segments;  // one per ready chunk, in file order
        int64_t mdatStartByte = -1;
        bool fastStartMp4 = false;
    };
    int64_t contentLength = 0;
    int64_t downloadedBytesTotal = 0;
    double downloadBytesPerSec = 0;
    std::optional<ChunkMap> chunks;
};

// What an HLS source reports of its buffer.
struct HlsStats {
    struct Span {
        double startSec = 0;
        double endSec = 0;
    };
    double durationSec = 0;
    double bufferedEndSec = 0;
    std::vector<Span> timelineSegments;  // the downloaded segments of the timeline, by start
    int64_t indexedSegmentCount = 0;
    int64_t downloadedSegmentCount = 0;
    int64_t cachedSegmentCount = 0;
    int64_t downloadedBytesTotal = 0;
    double downloadBytesPerSec = 0;
    bool localPlaybackReady = false;
};

// The buffer progress of a source: at most one of the two; neither while it has nothing to report
// (or, from the engine, when no source is named).
struct BufferProgress {
    std::optional<ProgressiveStats> progressive;
    std::optional<HlsStats> hls;
};

class ProxiedSource {
public:
    virtual ~ProxiedSource() = default;

    // Warm: its proxy URL can be handed out (the source is known and its first media is on the
    // way). Until then a request for it would find nothing to serve.
    virtual bool isWarm() const = 0;
    // Makes the source warm: the first time it is asked for, and again after a failed attempt.
    // One warm-up of a source runs at a time; a call that comes during one waits for it and then
    // finds the source warm, or tries again when it failed (the engine has callers that come
    // during a warm-up share its outcome instead). Blocks for the warm-up's waits.
    virtual std::optional<foundation::Error> warm(const SessionOptions& options) = 0;
    // The source is asked for again while warm.
    virtual void reopen(const SessionOptions& options) = 0;

    // Answers one request of the local front on the connection, which it closes when done;
    // returns once the reply is under way.
    virtual void serve(std::shared_ptr<net::Connection> connection, const RequestHead& request) = 0;
    // Queues the media ahead of the window without waiting for it.
    virtual void prefetch(const PlaybackWindow& window) = 0;
    // Moves downloads to the window; lightweight asks for a smaller read-ahead. False when the
    // source cannot tell where the window is.
    virtual bool pumpPlaybackAt(const PlaybackWindow& window, bool lightweight) = 0;
    // Gets the start of the window ready for a seek, waiting up to the time-out; true when it is.
    virtual bool prepareSeek(const PlaybackWindow& window, SeekTimeout timeout) = 0;
    virtual BufferProgress bufferProgress() = 0;
    // A path on this machine from which the media can be played without the proxy, once there is one.
    virtual std::optional<std::string> localPlaybackPath() = 0;
    // Ends every download, wait and reply of the source; it serves nothing afterwards.
    virtual void shutdown() = 0;
};

}  // namespace quilm::stream_proxy
