#include "stream_proxy/engine/video_stream_proxy_engine.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/foundation.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/progressive/proxy_session.h"

namespace quilm::stream_proxy {

namespace {

constexpr size_t kReceiveMaximum = 16384;
constexpr size_t kHeadLimit = 65536;
constexpr int kChunkSizeDefault = 524288;
constexpr int kChunkSizeMatroska = 2097152;

std::mutex gSharedConfigLock;
EngineConfiguration& sharedConfig() {
    static EngineConfiguration config;
    return config;
}

std::string trimmed(std::string_view s, std::string_view chars) { return std::string(foundation::trim(s, chars)); }

// A request path or header value as it may appear in a log line: no query or fragment (they can
// carry tokens), and no control characters (a client must not be able to forge log lines).
std::string loggable(std::string_view text, bool dropQuery) {
    if (dropQuery) text = text.substr(0, text.find_first_of("?#"));
    std::string out;
    out.reserve(text.size());
    for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    return out;
}

// Only headers that can be sent as they are go upstream; the session id still covers all of them.
HeaderMap upstreamSafe(const HeaderMap& headers) {
    HeaderMap safe;
    for (const auto& [name, value] : headers) {
        if (http::isSafeHeader(name, value)) safe.emplace(name, value);
    }
    return safe;
}

foundation::Error listenerNotReady(int port) {
    return foundation::Error{kVideoStreamProxyDomain, 5, "local proxy listener not ready on port " + std::to_string(port)};
}

}  // namespace

// ---- engine -------------------------------------------------------------------------------

std::shared_ptr<VideoStreamProxyEngine> VideoStreamProxyEngine::shared() {
    // Never torn down: it lives until the process ends, past every static destructor.
    static const auto* engine = [] {
        EngineConfiguration config;
        {
            std::lock_guard g(gSharedConfigLock);
            config = sharedConfig();
        }
        return new std::shared_ptr<VideoStreamProxyEngine>(std::make_shared<VideoStreamProxyEngine>(config));
    }();
    return *engine;
}

void VideoStreamProxyEngine::setSharedConfiguration(EngineConfiguration configuration) {
    std::lock_guard g(gSharedConfigLock);
    sharedConfig() = configuration;
}

VideoStreamProxyEngine::VideoStreamProxyEngine() : VideoStreamProxyEngine(EngineConfiguration{}) {}

VideoStreamProxyEngine::VideoStreamProxyEngine(EngineConfiguration configuration) : configuration_(configuration) {
    queue = dispatch::makeConcurrentQueue(foundation::bundleIdentifier() + ".videoproxy", dispatch::Qos::UserInitiated);
}

VideoStreamProxyEngine::~VideoStreamProxyEngine() {
    // Only engines made for tests are ever destroyed; release the port and the sessions.
    stop();
}

void VideoStreamProxyEngine::start() {
    std::lock_guard g(listenerLock);
    if (listenerReady && listener) return;
    if (listener) {
        switch (listener->state()) {
            case net::ListenerState::Setup:
            case net::ListenerState::Waiting:
                return;
            case net::ListenerState::Ready:
                listenerReady = true;
                return;
            case net::ListenerState::Failed:
            case net::ListenerState::Cancelled:
                listener->cancel();
                break;
        }
    }
    listener.reset();
    listenerReady = false;
    foundation::Error error;
    auto created = net::Listener::create(static_cast<uint16_t>(configuration_.port), &error);
    if (!created) {
        foundation::systemLog("VideoStreamProxy failed to start: " + error.localizedDescription());
        return;
    }
    listener = created;
    created->setMaxConnections(configuration_.maxConnections);
    created->setMaxConnectionsPerRemoteHost(configuration_.maxConnectionsPerLanHost);
    std::weak_ptr<VideoStreamProxyEngine> weak = weak_from_this();
    std::weak_ptr<net::Listener> weakListener = created;
    created->setStateHandler([weak, weakListener](net::ListenerState state, std::optional<foundation::Error> err) {
        auto self = weak.lock();
        auto which = weakListener.lock();
        if (self && which) self->listenerStateUpdated(state, err, which);
    });
    created->setNewConnectionHandler([weak](std::shared_ptr<net::Connection> connection) {
        if (auto self = weak.lock()) {
            self->acceptConnection(connection);
        } else {
            connection->cancel();
        }
    });
    created->start(queue);
    foundation::systemLog("VideoStreamProxy starting listener on port " + std::to_string(configuration_.port));
}

void VideoStreamProxyEngine::listenerStateUpdated(net::ListenerState state, const std::optional<foundation::Error>& error,
                                                  const std::shared_ptr<net::Listener>& which) {
    foundation::systemLog("VideoStreamProxy listener state: " + net::describe(state, error));
    std::lock_guard g(listenerLock);
    if (which != listener) return;  // a replaced listener reporting late changes nothing
    switch (state) {
        case net::ListenerState::Ready:
            listenerReady = true;
            break;
        case net::ListenerState::Failed:
        case net::ListenerState::Cancelled:
            listenerReady = false;
            listener.reset();
            break;
        case net::ListenerState::Setup:
        case net::ListenerState::Waiting:
            break;
    }
}

std::optional<foundation::Error> VideoStreamProxyEngine::ensureListenerReady() {
    start();
    {
        std::lock_guard g(listenerLock);
        if (listenerReady) return std::nullopt;
    }
    auto deadline = dispatch::Clock::now() + configuration_.listenerReadyTimeout;
    while (dispatch::Clock::now() < deadline) {
        {
            std::lock_guard g(listenerLock);
            if (listenerReady) return std::nullopt;
        }
        dispatch::sleepFor(configuration_.listenerPollInterval);
    }
    return listenerNotReady(configuration_.port);
}

void VideoStreamProxyEngine::acceptConnection(const std::shared_ptr<net::Connection>& connection) {
    connection->start(queue);
    receiveRequestHead(connection, std::make_shared<std::string>(), dispatch::Clock::now() + configuration_.headReadTimeout);
}

void VideoStreamProxyEngine::receiveRequestHead(std::shared_ptr<net::Connection> connection,
                                                std::shared_ptr<std::string> buffer, dispatch::Clock::time_point deadline) {
    // Read and handled on this thread of the server's queue: a request costs no hand-over
    // between threads before its reply goes out.
    for (;;) {
        // The whole head must arrive before the deadline, however slowly it trickles in.
        auto left = deadline - dispatch::Clock::now();
        if (left <= dispatch::Duration::zero()) {
            connection->cancel();
            return;
        }
        connection->setTimeouts(left, configuration_.replySendTimeout);
        auto received = connection->receiveAndWait(1, kReceiveMaximum);
        if (!received.data.empty()) {
            buffer->append(received.data);
            size_t end = buffer->find("\r\n\r\n");
            if (end != std::string::npos) {
                handleRequest(connection, buffer->substr(0, end));
                return;
            }
            if (buffer->size() > kHeadLimit) {
                handleRequest(connection, *buffer);
                return;
            }
        }
        if (received.error || received.isComplete) {
            connection->cancel();
            return;
        }
    }
}

void VideoStreamProxyEngine::handleRequest(std::shared_ptr<net::Connection> connection, const std::string& head) {
    auto request = parseRequestHead(head);
    if (!request) {
        connection->cancel();
        return;
    }
    // Such a client's connection closes as soon as its reply is out.
    if (request->sendsNothingMore) connection->peerSendsNothingMore();
    std::string id = sessionIdFromProxyUrl(request->path).value_or(trimmed(request->path, "/"));
    Lookup found = lookup(id);
    // A session's media goes out with the user's cookies and headers: other hosts on the network
    // see only the sessions handed out for them, and the same reply as for an unknown id.
    if ((found.hls || found.progressive) && !net::isLoopbackAddress(connection->remoteAddress()) && !lanClientsAllowed(id)) {
        found = {};
    }
    bool headOnly = request->method == "HEAD";
    if (found.hls) {
        found.hls->serveResource(connection, request->path, request->range, headOnly);
        return;
    }
    if (!found.progressive) {
        sendNotFound(connection, "Session not found");
        return;
    }
    std::string line = "VideoStreamProxy " + loggable(request->method, false) + " " + loggable(request->path, true);
    line += request->range ? " range=" + loggable(*request->range, false) : " (no range)";
    foundation::systemLog(line);
    found.progressive->serve(connection, request->range, headOnly);
}

// ---- registry -------------------------------------------------------------------------------

std::string VideoStreamProxyEngine::makeProxyUrl(const std::string& sourceUrl, const HeaderMap& headers,
                                                 bool lanAccessible) const {
    return proxyUrlFor(configuration_.port, sessionIdForUrl(sourceUrl, headers), lanAccessible);
}

ProxyUrlResult VideoStreamProxyEngine::createSession(const std::string& sourceUrl, const HeaderMap& headers,
                                                     const SessionOptions& options) {
    const bool lanAccessible = options.lanAccessible;
    if (auto error = ensureListenerReady()) return {std::nullopt, error};
    std::string id = sessionIdForUrl(sourceUrl, headers);
    if (lanAccessible) allowLanClients(id);
    if (isHlsUrl(sourceUrl)) {
        return createHlsSession(sourceUrl, headers, id, options);
    }
    auto registered = [&]() -> std::shared_ptr<ProxySession> {
        std::lock_guard g(sessionsLock);
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    };
    // A source whose session is warm needs no creation, and so does not wait for another's.
    {
        std::lock_guard g(sessionsLock);
        auto it = sessions.find(id);
        if (it != sessions.end() && it->second->isInitialized() && !it->second->sourceFailed() && !warming_.count(id))
            return {proxyUrlFor(configuration_.port, id, lanAccessible), std::nullopt};
    }
    // One creation at a time for each source, through its warm-up: two calls for one source make
    // one session, while other sources are created, served, released and reported on meanwhile
    // (the registry lock is held only around the lookup and the registration).
    std::shared_ptr<std::mutex> sourceLock = creationLockFor(id);
    std::lock_guard creating(*sourceLock);
    std::shared_ptr<ProxySession> session = registered();
    if (session) {
        if (session->isInitialized() && !session->sourceFailed())
            return {proxyUrlFor(configuration_.port, id, lanAccessible), std::nullopt};
        // Its earlier warm-up failed, or its source was found unusable since: such a session
        // would only ever answer with an error, so this call warms it up again instead of
        // handing it out.
        foundation::systemLog("VideoStreamProxy createSession session=" + id + " retrying warm-up");
        session->clearSourceFailure();
    } else {
        std::string lower = foundation::asciiLower(sourceUrl);
        bool mkv = lower.find(".mkv") != std::string::npos;
        bool matroskaLike = mkv || lower.find(".webm") != std::string::npos;
        int chunkSize = matroskaLike ? kChunkSizeMatroska : kChunkSizeDefault;
        int workers = std::clamp(options.concurrentChunks, 1, 12);
        session = std::make_shared<ProxySession>(id, sourceUrl, upstreamSafe(headers), workers, chunkSize,
                                                 options.mediaFileName, options.initialPlaybackSec, options.durationSec,
                                                 upstreamSessions());
        foundation::systemLog("VideoStreamProxy createSession session=" + id + " workers=" + std::to_string(workers) +
                              " chunkSize=" + std::to_string(chunkSize) + " mkv=" + (mkv ? "true" : "false"));
        std::lock_guard g(sessionsLock);
        sessions[id] = session;
    }
    {
        std::lock_guard g(sessionsLock);
        warming_.insert(id);
    }
    // A release meanwhile shuts the session down: its waits end at once and it stays unregistered.
    auto error = session->warmUp();
    {
        std::lock_guard g(sessionsLock);
        warming_.erase(id);
    }
    if (error) return {std::nullopt, error};
    return {proxyUrlFor(configuration_.port, id, lanAccessible), std::nullopt};
}

ProxyUrlResult VideoStreamProxyEngine::createHlsSession(const std::string& sourceUrl, const HeaderMap& headers,
                                                        const std::string& sessionId, const SessionOptions& options) {
    const bool lanAccessible = options.lanAccessible;
    const double initialPlaybackSec = options.initialPlaybackSec, durationSec = options.durationSec;
    if (lanAccessible) allowLanClients(sessionId);
    std::string cacheRoot = foundation::cachesDirectory() + "/video_stream_proxy";
    std::shared_ptr<HlsProxySession> session;
    bool registered = false;
    {
        std::lock_guard g(sessionsLock);
        if (auto it = hlsSessions.find(sessionId); it != hlsSessions.end()) {
            session = it->second;
            registered = true;
        } else {
            session = std::make_shared<HlsProxySession>(sessionId, sourceUrl, upstreamSafe(headers), configuration_.port,
                                                        lanAccessible, options.concurrentChunks, cacheRoot,
                                                        upstreamSessions().chunks);
            hlsSessions[sessionId] = session;
        }
    }
    std::string url = proxyUrlFor(configuration_.port, sessionId, lanAccessible);
    if (registered) {
        if (session->snapshot().activeMediaPlaylistUrl) {
            if (initialPlaybackSec <= 0.5) session->initialWarm();
            return {url, std::nullopt};
        }
        // Its playlist never loaded: load it now rather than hand out a URL that serves nothing.
        foundation::systemLog("VideoStreamProxy createHlsSession session=" + sessionId + " retrying playlist load");
    }
    if (auto error = session->loadPlaylist()) return {std::nullopt, error};
    if (initialPlaybackSec > 0.5 && durationSec > 0.5) {
        double position01 = initialPlaybackSec / durationSec;
        double aheadSec = std::clamp(durationSec * 0.05, 30.0, 240.0);
        double timeoutSec = initialPlaybackSec > 30 ? 15 : 10;
        session->prepareSeekForPlayback(position01, aheadSec, durationSec, timeoutSec);
    } else {
        session->coldStartHead(2.5);
    }
    return {url, std::nullopt};
}

std::shared_ptr<std::mutex> VideoStreamProxyEngine::creationLockFor(const std::string& sessionId) {
    std::lock_guard g(sessionsLock);
    for (auto it = creationLocks_.begin(); it != creationLocks_.end();) {
        if (it->second.expired() && it->first != sessionId)
            it = creationLocks_.erase(it);
        else
            ++it;
    }
    std::weak_ptr<std::mutex>& entry = creationLocks_[sessionId];
    std::shared_ptr<std::mutex> lock = entry.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        entry = lock;
    }
    return lock;
}

void VideoStreamProxyEngine::destroySession(const std::string& proxyUrl) {
    auto id = sessionIdFromProxyUrl(proxyUrl);
    if (!id) return;
    std::shared_ptr<HlsProxySession> hls;
    std::shared_ptr<ProxySession> progressive;
    {
        std::lock_guard g(sessionsLock);
        if (auto it = hlsSessions.find(*id); it != hlsSessions.end()) {
            hls = it->second;
            hlsSessions.erase(it);
        }
        if (auto it = sessions.find(*id); it != sessions.end()) {
            progressive = it->second;
            sessions.erase(it);
        }
    }
    {
        std::lock_guard g(lanLock);
        lanSessionIds.erase(*id);
    }
    if (hls) hls->shutdown();
    if (progressive) progressive->shutdown();
}

void VideoStreamProxyEngine::stop() {
    {
        std::lock_guard g(listenerLock);
        if (listener) listener->cancel();
        listener.reset();
        listenerReady = false;
    }
    {
        std::lock_guard g(lanLock);
        lanSessionIds.clear();
    }
    std::lock_guard g(sessionsLock);
    for (auto& [id, session] : sessions) session->shutdown();
    for (auto& [id, session] : hlsSessions) session->shutdown();
    sessions.clear();
    hlsSessions.clear();
}

size_t VideoStreamProxyEngine::progressiveSessionCount() {
    std::lock_guard g(sessionsLock);
    return sessions.size();
}

size_t VideoStreamProxyEngine::hlsSessionCount() {
    std::lock_guard g(sessionsLock);
    return hlsSessions.size();
}

// ---- routing --------------------------------------------------------------------------------

VideoStreamProxyEngine::Lookup VideoStreamProxyEngine::lookup(const std::string& sessionId) {
    Lookup found;
    std::lock_guard g(sessionsLock);
    if (auto it = hlsSessions.find(sessionId); it != hlsSessions.end()) found.hls = it->second;
    if (auto it = sessions.find(sessionId); it != sessions.end()) found.progressive = it->second;
    return found;
}

void VideoStreamProxyEngine::allowLanClients(const std::string& sessionId) {
    std::lock_guard g(lanLock);
    lanSessionIds.insert(sessionId);
}

bool VideoStreamProxyEngine::lanClientsAllowed(const std::string& sessionId) {
    std::lock_guard g(lanLock);
    return lanSessionIds.count(sessionId) > 0;
}

VideoStreamProxyEngine::Lookup VideoStreamProxyEngine::lookupByProxyUrl(const std::string& proxyUrl) {
    auto id = sessionIdFromProxyUrl(proxyUrl);
    if (!id) return {};
    return lookup(*id);
}

void VideoStreamProxyEngine::prefetchForPlayback(const std::string& proxyUrl, double position01, double aheadSec,
                                                 double durationSec, const HeaderMap&) {
    Lookup found = lookupByProxyUrl(proxyUrl);
    if (found.hls) {
        found.hls->prefetchForPlayback(position01, aheadSec, durationSec);
    } else if (found.progressive) {
        found.progressive->prefetchForPlayback(position01, aheadSec, durationSec);
    }
}

bool VideoStreamProxyEngine::pumpPlaybackAt(const std::string& proxyUrl, double position01, double aheadSec,
                                            double durationSec, bool lightweight) {
    Lookup found = lookupByProxyUrl(proxyUrl);
    if (found.hls) return found.hls->pumpPlaybackAt(lightweight, position01, aheadSec, durationSec);
    if (found.progressive) return found.progressive->pumpPlaybackAt(lightweight, position01, aheadSec, durationSec);
    return false;
}

bool VideoStreamProxyEngine::prepareSeekForPlayback(const std::string& proxyUrl, double position01, double aheadSec,
                                                    double durationSec, double timeoutSec) {
    Lookup found = lookupByProxyUrl(proxyUrl);
    if (found.hls) return found.hls->prepareSeekForPlayback(position01, aheadSec, durationSec, timeoutSec);
    if (found.progressive) return found.progressive->prepareSeekForPlayback(position01, aheadSec, durationSec, timeoutSec);
    return false;
}

std::optional<std::string> VideoStreamProxyEngine::localPlaybackUri(const std::string& proxyUrl) {
    Lookup found = lookupByProxyUrl(proxyUrl);
    if (found.hls) return found.hls->localPlaybackPath();
    if (found.progressive) return found.progressive->cacheFilePath();
    return std::nullopt;
}

BufferProgress VideoStreamProxyEngine::bufferProgressStats(const std::string& proxyUrl) {
    Lookup found = lookupByProxyUrl(proxyUrl);
    if (found.hls) return {std::nullopt, found.hls->hlsStats()};
    if (found.progressive) return {progressiveStats(*found.progressive), std::nullopt};
    return {};
}

std::optional<ProgressiveStats> VideoStreamProxyEngine::progressiveStats(ProxySession& session) {
    const ProxySession::Statistics snapshot = session.statistics();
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
        return stats;
    }
    if (stats.downloadBytesPerSec > 0 || stats.downloadedBytesTotal > 0) {
        stats.contentLength = std::max<int64_t>(length, 0);
        return stats;
    }
    return std::nullopt;
}

UpstreamSessions VideoStreamProxyEngine::upstreamSessions() {
    std::call_once(upstreamOnce_, [this] {
        if (!configuration_.urlSessionFactory) return;
        upstream_.chunks = configuration_.urlSessionFactory(UpstreamUse::Chunks);
        upstream_.probes = configuration_.urlSessionFactory(UpstreamUse::Probes);
    });
    return upstream_;
}

}  // namespace quilm::stream_proxy
