// The upstream URL sessions of the proxy: chunk downloads and HLS fetches share one, probes
// another, so that the per-host connection caps hold across all sessions of the process. The
// engine takes its sessions from a factory that tests can replace; sessions made without one use
// the process-wide ones. All functions are thread-safe; the shared sessions are built once, on
// first use, and never destroyed.
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/http/http.h"

namespace quilm::stream_proxy {

// What an upstream URL session carries.
enum class UpstreamUse {
    Chunks,  // chunk downloads and HLS fetches
    Probes,  // probes and the MP4 layout probe
};

// The URL sessions one proxy session sends its upstream requests through; an empty one stands
// for the process-wide session of its use.
struct UpstreamSessions {
    std::shared_ptr<http::URLSession> chunks;
    std::shared_ptr<http::URLSession> probes;
    // The session of a use: the given one, else the process-wide one.
    std::shared_ptr<http::URLSession> forUse(UpstreamUse use) const;
};

// Makes the URL session of one use. The engine calls it once per use, on its first session, and
// hands what it made to every session it creates.
using UrlSessionFactory = std::function<std::shared_ptr<http::URLSession>(UpstreamUse)>;

// An upstream URL session without a response cache.
std::shared_ptr<http::URLSession> makeUrlSession(long maxConnectionsPerHost, dispatch::Duration requestTimeout,
                                                 dispatch::Duration resourceTimeout);
// Chunk downloads and HLS fetches: 24 connections per host, 120 s request, 300 s resource.
std::shared_ptr<http::URLSession> sharedChunkSession();
// Probes and the MP4 layout probe: 5 connections per host, 15 s request, 30 s resource.
std::shared_ptr<http::URLSession> sharedProbeSession();
// The process-wide session of a use: the factory the engine takes unless told otherwise.
std::shared_ptr<http::URLSession> sharedUrlSession(UpstreamUse use);

}  // namespace quilm::stream_proxy
