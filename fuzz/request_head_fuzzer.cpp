// The local server's request head and routing: the head parse, the session id a path names (as
// the engine looks it up), and the route an HLS session takes from the path.
#include <cstdint>
#include <memory>
#include <string>

#include "stream_proxy/engine/proxy_urls.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/hls_session/hls_serving.h"
#include "stream_proxy/http/request_head.h"

using namespace quilm::stream_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string kId(64, 'a');
    static auto* hls = [] {
        HlsProxySessionOptions options;
        options.sessionId = kId;
        options.originUrl = "http://127.0.0.1:9/index.m3u8";
        options.port = kProxyPort;
        options.cacheRoot = "/nonexistent";
        return new HlsProxySession(std::move(options));
    }();

    const std::string head(reinterpret_cast<const char*>(data), size);
    auto request = parseRequestHead(head);
    if (!request) return 0;
    if (request->method.size() > head.size() || request->path.size() > head.size()) __builtin_trap();
    auto id = sessionIdFromProxyUrl(request->path);
    if (id && id->size() > request->path.size()) __builtin_trap();
    (void)hlsRouteFromPath(request->path, hls->sessionId());
    (void)isHlsUrl(request->path);
    (void)isHlsPlaylistUrl(request->path);
    (void)percentDecodeStrict(request->path);
    if (request->range) (void)parseClientRange(*request->range);
    return 0;
}
