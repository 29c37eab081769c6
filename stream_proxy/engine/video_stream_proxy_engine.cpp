#include "stream_proxy/engine/video_stream_proxy_engine.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/source/proxy_error.h"

namespace quilm::stream_proxy {

namespace {

constexpr size_t kReceiveMaximum = 16384;
constexpr size_t kHeadLimit = 65536;

std::string trimmed(std::string_view s, std::string_view chars) { return std::string(foundation::trim(s, chars)); }

// Only headers that can be sent as they are go upstream; the session id still covers all of them.
HeaderMap upstreamSafe(const HeaderMap& headers) {
    HeaderMap safe;
    for (const auto& [name, value] : headers) {
        if (http::isSafeHeader(name, value)) safe.emplace(name, value);
    }
    return safe;
}

foundation::Error listenerNotReady(int port) {
    return proxyError(ProxyErrorCode::ListenerNotReady, "local proxy listener not ready on port " + std::to_string(port));
}

}  // namespace

// ---- engine -------------------------------------------------------------------------------

std::shared_ptr<VideoStreamProxyEngine> VideoStreamProxyEngine::shared() {
    // Never torn down: it lives until the process ends, past every static destructor.
    // The application's engine has the default configuration; tests build engines of their own.
    static const auto* engine = new std::shared_ptr<VideoStreamProxyEngine>(
        std::make_shared<VideoStreamProxyEngine>(EngineConfiguration{}));
    return *engine;
}

VideoStreamProxyEngine::VideoStreamProxyEngine() : VideoStreamProxyEngine(EngineConfiguration{}) {}

VideoStreamProxyEngine::VideoStreamProxyEngine(EngineConfiguration configuration)
    : configuration_(std::move(configuration)) {
    queue_ = dispatch::makeConcurrentQueue(foundation::bundleIdentifier() + ".videoproxy", dispatch::Qos::UserInitiated);
}

VideoStreamProxyEngine::~VideoStreamProxyEngine() {
    // Only engines made for tests are ever destroyed; release the port and the sessions.
    stop();
}

void VideoStreamProxyEngine::start() {
    foundation::MutexLock g(listenerLock_);
    if (finished_) return;
    if (listenerReady_ && listener_) return;
    if (listener_) {
        switch (listener_->state()) {
            case net::ListenerState::Setup:
            case net::ListenerState::Waiting:
                return;
            case net::ListenerState::Ready:
                listenerReady_ = true;
                return;
            case net::ListenerState::Failed:
            case net::ListenerState::Cancelled:
                listener_->cancel();
                break;
        }
    }
    listener_.reset();
    listenerReady_ = false;
    // Binding happens at start(): a port that cannot be had is reported to the state handler.
    auto created = net::Listener::create(static_cast<uint16_t>(configuration_.port));
    listener_ = created;
    created->setMaxConnections(configuration_.maxConnections);
    created->setMaxConnectionsPerRemoteHost(configuration_.maxConnectionsPerLanHost);
    created->setMaxRemoteConnections(configuration_.maxLanConnections);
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
    created->start(queue_);
    QUILM_LOG(Proxy, Info, "VideoStreamProxy starting listener on port " + std::to_string(configuration_.port));
}

void VideoStreamProxyEngine::listenerStateUpdated(net::ListenerState state, const std::optional<foundation::Error>& error,
                                                  const std::shared_ptr<net::Listener>& which) {
    QUILM_LOG(Proxy, Info, "VideoStreamProxy listener state: " + net::describe(state, error));
    foundation::MutexLock g(listenerLock_);
    if (which != listener_) return;  // a replaced listener reporting late changes nothing
    switch (state) {
        case net::ListenerState::Ready:
            listenerReady_ = true;
            break;
        case net::ListenerState::Failed:
        case net::ListenerState::Cancelled:
            listenerReady_ = false;
            listener_.reset();
            break;
        case net::ListenerState::Setup:
        case net::ListenerState::Waiting:
            break;
    }
}

std::optional<foundation::Error> VideoStreamProxyEngine::ensureListenerReady() {
    // The process is ending: no listener comes any more, so nothing is waited for.
    if (finished_) return listenerNotReady(configuration_.port);
    start();
    {
        foundation::MutexLock g(listenerLock_);
        if (listenerReady_) return std::nullopt;
    }
    auto deadline = dispatch::Clock::now() + configuration_.listenerReadyTimeout;
    while (dispatch::Clock::now() < deadline) {
        {
            foundation::MutexLock g(listenerLock_);
            if (listenerReady_) return std::nullopt;
        }
        dispatch::sleepFor(configuration_.listenerPollInterval);
    }
    return listenerNotReady(configuration_.port);
}

void VideoStreamProxyEngine::acceptConnection(const std::shared_ptr<net::Connection>& connection) {
    {
        foundation::MutexLock g(connectionsLock_);
        if (connections_.size() >= connectionsPruneAt_) {
            std::erase_if(connections_, [](const auto& w) { return w.expired(); });
            connectionsPruneAt_ = std::max<size_t>(64, connections_.size() * 2);
        }
        connections_.push_back(connection);
    }
    // Checked after the connection is recorded: one accepted while the process ends is either
    // refused here or ended by finishForExit.
    if (finished_) {
        connection->cancel();
        return;
    }
    connection->start(queue_);
    const auto headTimeout = net::isLoopbackAddress(connection->remoteAddress()) ? configuration_.headReadTimeout
                                                                                 : configuration_.lanHeadReadTimeout;
    receiveRequestHead(connection, std::make_shared<std::string>(), dispatch::Clock::now() + headTimeout);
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
    auto named = sessionIdFromProxyUrl(request->path);
    std::string id = named ? std::move(*named) : trimmed(request->path, "/");
    std::shared_ptr<ProxiedSource> source = lookup(id);
    // A session's media goes out with the user's cookies and headers: other hosts on the network
    // see only the sessions handed out for them, and the same reply as for an unknown id.
    if (source && !net::isLoopbackAddress(connection->remoteAddress()) && !lanClientsAllowed(id)) source.reset();
    if (!source) {
        sendNotFound(connection, "Session not found");
        return;
    }
    source->serve(std::move(connection), *request);
}

// ---- registry -------------------------------------------------------------------------------

std::string VideoStreamProxyEngine::makeProxyUrl(const std::string& sourceUrl, const HeaderMap& headers,
                                                 bool lanAccessible) const {
    return proxyUrlFor(configuration_.port, sessionIdForUrl(sourceUrl, headers), lanAccessible);
}

ProxyUrlResult VideoStreamProxyEngine::createSession(const std::string& sourceUrl, const HeaderMap& headers,
                                                     const SessionOptions& options) {
    if (auto error = ensureListenerReady()) return *error;
    std::string id = sessionIdForUrl(sourceUrl, headers);
    if (options.lanAccessible) allowLanClients(id);
    const std::string url = proxyUrlFor(configuration_.port, id, options.lanAccessible);
    // Registered before its warm-up, so that the player's first request finds it; the registry
    // lock is held only around the lookup and the registration.
    std::shared_ptr<ProxiedSource> source;
    bool registered = true;
    {
        foundation::MutexLock g(sessionsLock_);
        auto& entry = sources_[id];
        if (!entry) {
            entry = makeSource(sourceUrl, headers, id, options);
            registered = false;
        }
        source = entry;
    }
    // A source that is warm needs no creation, and so does not wait for one.
    if (registered && source->isWarm()) {
        source->reopen(options);
        return url;
    }
    // One warm-up at a time per source, its outcome shared by everyone who asked meanwhile: a
    // source that cannot be warmed fails them all at once instead of once per caller in turn.
    std::promise<std::optional<foundation::Error>> outcome;
    std::shared_future<std::optional<foundation::Error>> running;
    {
        foundation::MutexLock g(sessionsLock_);
        auto it = warmUps_.find(id);
        if (it == warmUps_.end()) {
            warmUps_.emplace(id, outcome.get_future().share());
        } else {
            running = it->second;
        }
    }
    if (running.valid()) {
        if (auto error = running.get()) return *error;
        // Warm now: this call's options still apply (a warm source only takes them up).
        if (auto error = source->warm(options)) return *error;
        return url;
    }
    // A release meanwhile shuts the source down: its waits end at once and it stays unregistered.
    std::optional<foundation::Error> error = source->warm(options);
    {
        foundation::MutexLock g(sessionsLock_);
        warmUps_.erase(id);
    }
    outcome.set_value(error);
    if (error) return *error;
    return url;
}

std::shared_ptr<ProxiedSource> VideoStreamProxyEngine::makeSource(const std::string& sourceUrl, const HeaderMap& headers,
                                                                  const std::string& sessionId,
                                                                  const SessionOptions& options) {
    if (isHlsUrl(sourceUrl)) {
        std::string cacheRoot = foundation::cachesDirectory() + "/video_stream_proxy";
        HlsProxySessionOptions hls;
        hls.sessionId = sessionId;
        hls.originUrl = sourceUrl;
        hls.headers = upstreamSafe(headers);
        hls.port = configuration_.port;
        hls.lanAccessible = options.lanAccessible;
        hls.concurrentWorkers = options.concurrentWorkers;
        hls.cacheRoot = cacheRoot;
        hls.upstream = upstreamSessions().chunks;
        return std::make_shared<HlsProxySession>(std::move(hls));
    }
    const ContainerProfile& container = containerForUrl(sourceUrl);
    const bool mkv = std::string_view(container.name) == "matroska";
    const int chunkSize = container.chunkSize;
    int workers = std::clamp(options.concurrentWorkers, 1, 12);
    QUILM_LOG(Proxy, Info,
              "VideoStreamProxy createSession session=" + sessionId + " workers=" + std::to_string(workers) +
                  " chunkSize=" + std::to_string(chunkSize) + " mkv=" + (mkv ? "true" : "false"));
    ProxySessionOptions session;
    session.sessionId = sessionId;
    session.originUrl = sourceUrl;
    session.headers = upstreamSafe(headers);
    session.concurrentWorkers = workers;
    session.chunkSize = chunkSize;
    session.mediaFileName = options.mediaFileName;
    session.initialPlaybackSec = options.initialPlaybackSec;
    session.durationSecHint = options.durationSec;
    session.upstream = upstreamSessions();
    session.timings = configuration_.progressiveTimings;
    return std::make_shared<ProxySession>(std::move(session));
}

void VideoStreamProxyEngine::destroySession(const std::string& proxyUrl) {
    auto id = sessionIdFromProxyUrl(proxyUrl);
    if (!id) return;
    std::shared_ptr<ProxiedSource> source;
    {
        foundation::MutexLock g(sessionsLock_);
        if (auto it = sources_.find(*id); it != sources_.end()) {
            source = it->second;
            sources_.erase(it);
        }
    }
    {
        foundation::MutexLock g(lanLock_);
        lanSessionIds_.erase(*id);
    }
    if (source) source->shutdown();
}

void VideoStreamProxyEngine::stop() {
    {
        foundation::MutexLock g(listenerLock_);
        if (listener_) listener_->cancel();
        listener_.reset();
        listenerReady_ = false;
    }
    {
        foundation::MutexLock g(lanLock_);
        lanSessionIds_.clear();
    }
    foundation::MutexLock g(sessionsLock_);
    for (auto& [id, source] : sources_) source->shutdown();
    sources_.clear();
}

bool VideoStreamProxyEngine::finishForExit(dispatch::Clock::time_point deadline) {
    finished_ = true;
    std::vector<std::weak_ptr<ProxiedSource>> sources;
    {
        foundation::MutexLock g(sessionsLock_);
        for (const auto& [id, source] : sources_) sources.push_back(source);
    }
    stop();
    std::vector<std::weak_ptr<net::Connection>> connections;
    {
        foundation::MutexLock g(connectionsLock_);
        connections.swap(connections_);
    }
    for (const auto& weak : connections)
        if (auto connection = weak.lock()) connection->cancel();
    // A source is released by the last thread that works for it (its workers, its replies, a
    // warm-up), and a connection by the last one that serves it.
    constexpr auto kPoll = std::chrono::milliseconds(10);
    auto allGone = [&] {
        return std::all_of(sources.begin(), sources.end(), [](const auto& w) { return w.expired(); }) &&
               std::all_of(connections.begin(), connections.end(), [](const auto& w) { return w.expired(); });
    };
    while (!allGone()) {
        if (dispatch::Clock::now() >= deadline) return false;
        dispatch::sleepFor(kPoll);
    }
    return true;
}

size_t VideoStreamProxyEngine::sessionCount() {
    foundation::MutexLock g(sessionsLock_);
    return sources_.size();
}

// ---- routing --------------------------------------------------------------------------------

std::shared_ptr<ProxiedSource> VideoStreamProxyEngine::lookup(const std::string& sessionId) {
    foundation::MutexLock g(sessionsLock_);
    auto it = sources_.find(sessionId);
    return it == sources_.end() ? nullptr : it->second;
}

std::shared_ptr<ProxiedSource> VideoStreamProxyEngine::lookupByProxyUrl(const std::string& proxyUrl) {
    auto id = sessionIdFromProxyUrl(proxyUrl);
    return id ? lookup(*id) : nullptr;
}

void VideoStreamProxyEngine::allowLanClients(const std::string& sessionId) {
    foundation::MutexLock g(lanLock_);
    lanSessionIds_.insert(sessionId);
}

bool VideoStreamProxyEngine::lanClientsAllowed(const std::string& sessionId) {
    foundation::MutexLock g(lanLock_);
    return lanSessionIds_.count(sessionId) > 0;
}

void VideoStreamProxyEngine::prefetch(const std::string& proxyUrl, const PlaybackWindow& window) {
    if (auto source = lookupByProxyUrl(proxyUrl)) source->prefetch(window);
}

bool VideoStreamProxyEngine::pumpPlaybackAt(const std::string& proxyUrl, const PlaybackWindow& window, bool lightweight) {
    auto source = lookupByProxyUrl(proxyUrl);
    return source && source->pumpPlaybackAt(window, lightweight);
}

bool VideoStreamProxyEngine::prepareSeek(const std::string& proxyUrl, const PlaybackWindow& window, SeekTimeout timeout) {
    auto source = lookupByProxyUrl(proxyUrl);
    return source && source->prepareSeek(window, timeout);
}

std::optional<std::string> VideoStreamProxyEngine::localPlaybackPath(const std::string& proxyUrl) {
    auto source = lookupByProxyUrl(proxyUrl);
    return source ? source->localPlaybackPath() : std::nullopt;
}

BufferProgress VideoStreamProxyEngine::bufferProgress(const std::string& proxyUrl) {
    auto source = lookupByProxyUrl(proxyUrl);
    return source ? source->bufferProgress() : BufferProgress{};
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
