// The one engine behind the JavaScript module: the local HTTP listener (port 17654) with its
// request front, and the registry of proxied sources (a progressive ProxySession or an
// HlsProxySession, behind one interface), keyed by session id. It turns a source and its headers
// into a proxy URL, creates and warms sources, releases them and routes requests, playback
// operations and statistics to the source a proxy URL names.
//
// Threads and locks: every operation may be called from any thread. sessionsLock_ guards the map
// and is held only to look up, add or remove entries (and while stop() shuts sources down), never
// while a source warms up, serves, prefetches or waits. A source serialises its own warm-ups: two
// calls for one source make one session and one warm-up, and a warm-up holds up nothing of any
// other source. listenerLock_ guards the listener and its readiness; it is never held together
// with sessionsLock_, nor is lanLock_. Connections run on the engine's concurrent queue. Callers
// that ask for a source while it warms up wait for that warm-up and share its outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/net/net.h"
#include "stream_proxy/engine/proxy_urls.h"
#include "stream_proxy/http/reply.h"
#include "stream_proxy/http/request_head.h"
#include "stream_proxy/http/upstream_sessions.h"
#include "stream_proxy/progressive/proxy_session_timings.h"
#include "stream_proxy/source/proxied_source.h"

namespace quilm::stream_proxy {

class VideoStreamProxyEnginePeer;  // tests/support

// Values the design fixes; tests shorten the waits and pick another port.
struct EngineConfiguration {
    int port = kProxyPort;
    std::chrono::milliseconds listenerReadyTimeout{8000};
    std::chrono::milliseconds listenerPollInterval{20};
    // A client must complete its request head within this time, or its connection is dropped.
    std::chrono::milliseconds headReadTimeout{30000};
    // The same for a client on the network (not loopback): a renderer sends its head at once,
    // and a host that trickles one holds its places for less time.
    std::chrono::milliseconds lanHeadReadTimeout{10000};
    // A reply whose client takes in nothing for this long is dropped. It is long on purpose: a
    // paused player stops reading once its read-ahead is full, and a cut reply reads to it as
    // the end of the file, so only clients gone for good should hit it.
    std::chrono::milliseconds replySendTimeout{600000};
    size_t maxConnections = 512;
    // Connections from one host other than this device open at once; more are refused, so that
    // a host on the network cannot take every place of maxConnections from the local player. A
    // renderer needs a few.
    size_t maxConnectionsPerLanHost = 32;
    // Connections from hosts other than this device open at once, all of them together; more are
    // refused. The places of maxConnections above it are the local player's alone, so that many
    // hosts on the network, each within its own share, still cannot lock it out.
    size_t maxLanConnections = 448;
    // Makes the upstream URL sessions of the engine's sessions, once per use; the process-wide
    // sessions by default. Tests hand in their own.
    UrlSessionFactory urlSessionFactory = sharedUrlSession;
    // The waits, polls and back-offs of the progressive sessions it makes.
    ProxySessionTimings progressiveTimings;
};

// A proxy URL or the error that prevented it.
using ProxyUrlResult = foundation::Result<std::string>;

class VideoStreamProxyEngine : public std::enable_shared_from_this<VideoStreamProxyEngine> {
public:
    // The process-wide engine of the application, with the default configuration, created on
    // first use (once, whatever the thread).
    static std::shared_ptr<VideoStreamProxyEngine> shared();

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
    // Registers a source for the URL and its headers unless one is, warms it, and gives its proxy URL.
    ProxyUrlResult createSession(const std::string& sourceUrl, const HeaderMap& headers, const SessionOptions& options = {});
    void destroySession(const std::string& proxyUrl);
    // Cancels the listener, then shuts down and forgets every source.
    void stop();
    // The end of the process: stops accepting for good (no listener starts again, and creations
    // fail as with a listener that is not ready), ends every connection under way, shuts down and
    // forgets every source, then waits until no thread serves a request or runs a source's work
    // any more. True when that happened before the deadline.
    bool finishForExit(dispatch::Clock::time_point deadline);

    // ---- playback operations by proxy URL (nothing happens, or false, for an unknown URL) ------
    BufferProgress bufferProgress(const std::string& proxyUrl);
    void prefetch(const std::string& proxyUrl, const PlaybackWindow& window);
    bool pumpPlaybackAt(const std::string& proxyUrl, const PlaybackWindow& window, bool lightweight);
    bool prepareSeek(const std::string& proxyUrl, const PlaybackWindow& window, SeekTimeout timeout);
    std::optional<std::string> localPlaybackPath(const std::string& proxyUrl);

    const EngineConfiguration& configuration() const { return configuration_; }
    // Number of registered sources (tests and diagnostics).
    size_t sessionCount();

private:
    friend class VideoStreamProxyEnginePeer;

    // The new, unregistered source for a URL: the only place that tells the kinds apart.
    std::shared_ptr<ProxiedSource> makeSource(const std::string& sourceUrl, const HeaderMap& headers,
                                              const std::string& sessionId, const SessionOptions& options);
    std::shared_ptr<ProxiedSource> lookup(const std::string& sessionId);
    std::shared_ptr<ProxiedSource> lookupByProxyUrl(const std::string& proxyUrl);

    // Clients other than loopback reach only sessions that were asked for with lanAccessible;
    // the ids of those, under lanLock_ (a lock of its own, held for nothing else).
    void allowLanClients(const std::string& sessionId);
    bool lanClientsAllowed(const std::string& sessionId);

    void listenerStateUpdated(net::ListenerState state, const std::optional<foundation::Error>& error,
                              const std::shared_ptr<net::Listener>& which);
    void acceptConnection(const std::shared_ptr<net::Connection>& connection);
    void receiveRequestHead(std::shared_ptr<net::Connection> connection, std::shared_ptr<std::string> buffer,
                            dispatch::Clock::time_point deadline);

    // The URL sessions every source of this engine uses, made from the configuration's factory
    // on the first creation.
    UpstreamSessions upstreamSessions();

    const EngineConfiguration configuration_;
    dispatch::QueuePtr queue_;

    foundation::Mutex listenerLock_;
    std::shared_ptr<net::Listener> listener_ GUARDED_BY(listenerLock_);
    bool listenerReady_ GUARDED_BY(listenerLock_) = false;

    foundation::Mutex sessionsLock_;
    std::map<std::string, std::shared_ptr<ProxiedSource>> sources_ GUARDED_BY(sessionsLock_);
    // The outcome of each warm-up running now, by session id: callers that come while a source
    // warms up wait for that warm-up and share its outcome rather than each running one more.
    std::map<std::string, std::shared_future<std::optional<foundation::Error>>> warmUps_ GUARDED_BY(sessionsLock_);

    foundation::Mutex lanLock_;
    std::set<std::string> lanSessionIds_ GUARDED_BY(lanLock_);

    // Set once by finishForExit: nothing is accepted or started any more.
    std::atomic<bool> finished_{false};
    // The connections handed to the front, so that the end of the process can end them and wait
    // until they are released; expired entries are dropped as new ones come.
    foundation::Mutex connectionsLock_;
    std::vector<std::weak_ptr<net::Connection>> connections_ GUARDED_BY(connectionsLock_);
    size_t connectionsPruneAt_ GUARDED_BY(connectionsLock_) = 64;

    std::once_flag upstreamOnce_;
    UpstreamSessions upstream_;
};

}  // namespace quilm::stream_proxy
