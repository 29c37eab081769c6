// What tests reach inside the proxy engine: its registered sources, by kind. Header-only, for
// the tests that link the engine.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "stream_proxy/engine/proxy_urls.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/progressive/proxy_session.h"

namespace quilm::stream_proxy {

class VideoStreamProxyEnginePeer {
public:
    // The registered source of a kind (ProxySession, HlsProxySession) a proxy URL names, or none.
    template <class Kind>
    static std::shared_ptr<Kind> source(VideoStreamProxyEngine& engine, const std::string& proxyUrl) {
        auto id = sessionIdFromProxyUrl(proxyUrl);
        return id ? std::dynamic_pointer_cast<Kind>(engine.lookup(*id)) : nullptr;
    }
    // Whether the engine has made a listener (it makes one on its first creation).
    static bool hasListener(VideoStreamProxyEngine& engine) {
        foundation::MutexLock g(engine.listenerLock_);
        return engine.listener_ != nullptr;
    }
    // Registered sources of a kind.
    template <class Kind>
    static size_t count(VideoStreamProxyEngine& engine) {
        foundation::MutexLock g(engine.sessionsLock_);
        size_t n = 0;
        for (const auto& [id, source] : engine.sources_) n += dynamic_cast<Kind*>(source.get()) != nullptr;
        return n;
    }
};

}  // namespace quilm::stream_proxy
