// The one engine behind the JavaScript module: the local HTTP listener (port 17654) with its
// request front, and the registry of sessions, one ProxySession per progressive source or one
// HlsProxySession per HLS source, keyed by session id. It turns a source and its headers into a
// proxy URL, creates and warms sessions, releases them and routes playback operations and
// statistics to the session a proxy URL names.
//
// Threads and locks: every operation may be called from any thread. sessionsLock guards both
// maps and is held only to look up, add or remove entries (and while stop() shuts sessions down),
// never while a session warms up, serves, prefetches or waits. A creation lock of each source
// serialises the creations of its progressive session through their warm-up: two calls for one
// source make one session, and a warm-up never holds up the creation, routing, statistics,
// playback operations or releases of other sources. Lock order: a creation lock before
// sessionsLock. listenerLock guards listener and
// listenerReady; it is never held together with either of the others. Connections run on the
// engine's concurrent queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/net/net.h"
#include "stream_proxy/engine/proxy_urls.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/http/reply.h"
#include "stream_proxy/http/request_head.h"
#include "stream_proxy/http/upstream_sessions.h"

namespace quilm::stream_proxy {

class ProxySession;
class HlsProxySession;

// Values the design fixes; tests shorten the waits and pick another port.
struct EngineConfiguration {
    int port = kProxyPort;
    std::chrono::milliseconds listenerReadyTimeout{8000};
    std::chrono::milliseconds listenerPollInterval{20};
    // A client must complete its request head within this time, or its connection is dropped.
    std::chrono::milliseconds headReadTimeout{30000};
    // A reply whose client takes in nothing for this long is dropped. It is long on purpose: a
    // paused player stops reading once its read-ahead is full, and a cut reply reads to it as
    // the end of the file, so only clients gone for good should hit it.
    std::chrono::milliseconds replySendTimeout{600000};
    size_t maxConnections = 512;
    // Connections from one host other than this device open at once; more are refused, so that
    // a host on the network cannot take every place of maxConnections from the local player. A
    // renderer needs a few.
    size_t maxConnectionsPerLanHost = 32;
    // Makes the upstream URL sessions of the engine's sessions, once per use; the process-wide
    // sessions by default. Tests hand in their own.
    UrlSessionFactory urlSessionFactory = sharedUrlSession;
};

// How a source is to be proxied (the options of resolveProxyUrl).
struct SessionOptions {
    int concurrentChunks = 4;
    std::optional<std::string> mediaFileName{};
    double initialPlaybackSec = 0;
    double durationSec = 0;
    bool lanAccessible = false;
};

// What a progressive session reports of its download.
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

// The buffer progress of the session a proxy URL names: at most one of the two; neither while it
// has nothing to report or no session is named.
struct BufferProgress {
    std::optional<ProgressiveStats> progressive;
    std::optional<HlsStats> hls;
};

// A proxy URL or the error that prevented it.
struct ProxyUrlResult {
    std::optional<std::string> url;
    std::optional<foundation::Error> error;
    bool ok() const { return url.has_value(); }
};

class VideoStreamProxyEngine : public std::enable_shared_from_this<VideoStreamProxyEngine> {
public:
    // The process-wide engine, created on first use (once, whatever the thread).
    static std::shared_ptr<VideoStreamProxyEngine> shared();
    // The configuration shared() is built with; has effect only before its first use (tests).
    static void setSharedConfiguration(EngineConfiguration configuration);

    VideoStreamProxyEngine();
    explicit VideoStreamProxyEngine(EngineConfiguration configuration);
    ~VideoStreamProxyEngine();
    VideoStreamProxyEngine(const VideoStreamProxyEngine&) = delete;
    VideoStreamProxyEngine& operator=(const VideoStreamProxyEngine&) = delete;

    // ---- listener and front ------------------------------------------------------------------
    // Makes sure a usable listener exists (builds a new one when there is none or it failed).
    void start();
    // Returns once the listener is ready; the error after listenerReadyTimeout otherwise.
    std::optional<foundation::Error> ensureListenerReady();
    // Parses one request head and hands the connection to the session its path names (or answers
    // 404 "Session not found"); closes the connection without a reply when the head is unreadable.
    void handleRequest(std::shared_ptr<net::Connection> connection, const std::string& head);

    // ---- registry --------------------------------------------------------------------------
    std::string makeProxyUrl(const std::string& sourceUrl, const HeaderMap& headers, bool lanAccessible = false) const;
    ProxyUrlResult createSession(const std::string& sourceUrl, const HeaderMap& headers, const SessionOptions& options = {});
    ProxyUrlResult createHlsSession(const std::string& sourceUrl, const HeaderMap& headers, const std::string& sessionId,
                                    const SessionOptions& options);
    void destroySession(const std::string& proxyUrl);
    // Cancels the listener, then shuts down and forgets every session.
    void stop();

    // ---- playback operations by proxy URL ----------------------------------------------------
    BufferProgress bufferProgress(const std::string& proxyUrl) { return bufferProgressStats(proxyUrl); }
    void prefetch(const std::string& proxyUrl, double position01, double aheadSec, double durationSec) {
        prefetchForPlayback(proxyUrl, position01, aheadSec, durationSec, {});
    }
    bool prepareSeek(const std::string& proxyUrl, double position01, double aheadSec, double durationSec,
                     double timeoutSec) {
        return prepareSeekForPlayback(proxyUrl, position01, aheadSec, durationSec, timeoutSec);
    }
    std::optional<std::string> localPlaybackUri(const std::string& proxyUrl);
    void prefetchForPlayback(const std::string& proxyUrl, double position01, double aheadSec, double durationSec,
                             const HeaderMap& headers);
    bool pumpPlaybackAt(const std::string& proxyUrl, double position01, double aheadSec, double durationSec,
                        bool lightweight);
    bool prepareSeekForPlayback(const std::string& proxyUrl, double position01, double aheadSec, double durationSec,
                                double timeoutSec);
    BufferProgress bufferProgressStats(const std::string& proxyUrl);
    // The statistics of one progressive session; none while it has nothing to report.
    static std::optional<ProgressiveStats> progressiveStats(ProxySession& session);

    const EngineConfiguration& configuration() const { return configuration_; }
    // Number of registered sessions of each kind (tests and diagnostics).
    size_t progressiveSessionCount();
    size_t hlsSessionCount();

    // ---- fields --------------------------------------------------------------------------
    dispatch::QueuePtr queue;
    std::mutex listenerLock;
    std::shared_ptr<net::Listener> listener;                              // listenerLock
    bool listenerReady = false;                                           // listenerLock
    std::map<std::string, std::shared_ptr<ProxySession>> sessions;        // sessionsLock
    std::map<std::string, std::shared_ptr<HlsProxySession>> hlsSessions;  // sessionsLock
    std::mutex sessionsLock;

private:
    // Clients other than loopback reach only sessions that were asked for with lanAccessible;
    // the ids of those, under lanLock (a lock of its own, held for nothing else).
    void allowLanClients(const std::string& sessionId);
    bool lanClientsAllowed(const std::string& sessionId);
    std::mutex lanLock;
    std::set<std::string> lanSessionIds;  // lanLock

    struct Lookup {
        std::shared_ptr<HlsProxySession> hls;
        std::shared_ptr<ProxySession> progressive;
    };
    Lookup lookup(const std::string& sessionId);
    Lookup lookupByProxyUrl(const std::string& proxyUrl);
    void listenerStateUpdated(net::ListenerState state, const std::optional<foundation::Error>& error,
                              const std::shared_ptr<net::Listener>& which);
    void acceptConnection(const std::shared_ptr<net::Connection>& connection);
    void receiveRequestHead(std::shared_ptr<net::Connection> connection, std::shared_ptr<std::string> buffer,
                            dispatch::Clock::time_point deadline);

    // The URL sessions every session of this engine uses, made from the configuration's factory
    // on the first creation.
    UpstreamSessions upstreamSessions();
    std::once_flag upstreamOnce_;
    UpstreamSessions upstream_;

    EngineConfiguration configuration_;
    // Progressive sessions whose warm-up is running (sessionsLock): a creation for one of them
    // waits for it like any other creation, rather than hand out a URL before it is warm.
    std::set<std::string> warming_;
    // The creation lock of a source, held by createSession for a progressive source from its
    // lookup through its warm-up; shared by the calls for that source that run at once.
    std::shared_ptr<std::mutex> creationLockFor(const std::string& sessionId);
    std::map<std::string, std::weak_ptr<std::mutex>> creationLocks_;  // sessionsLock
};

}  // namespace quilm::stream_proxy
