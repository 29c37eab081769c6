// The JavaScript module "VideoStreamProxy": a thin adapter that converts the JavaScript's
// arguments, hops to a global queue (the engine may block there for seconds), calls the shared
// engine and settles the promise. It holds no state. Registered with the host by class name in
// the application's module list; every method may run concurrently with the others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "stream_proxy/engine/proxy_urls.h"

namespace quilm::stream_proxy {

class VideoStreamProxyEngine;

// The options of resolveProxyUrl after conversion.
struct ResolveOptions {
    int concurrentChunks = 4;
    std::optional<std::string> mediaFileName;
    double initialPlaybackSec = 0;
    double durationSec = 0;
    bool lanAccessible = false;
};

// Keeps the entries whose value is non-empty text; null or a non-object gives an empty map.
HeaderMap parseStringHeaders(const host::Value& headers);
// Reads each option on its own; a missing key, a value of another type, or a number that is not
// finite gives the default.
ResolveOptions parseResolveOptions(const host::Value& options);
// A number argument as a double (0 for anything that is not a number).
double numberArgument(const host::Value& value);

class VideoStreamProxyModule : public host::NativeModule {
public:
    VideoStreamProxyModule();
    // For tests: a module in front of another engine than the shared one.
    explicit VideoStreamProxyModule(std::shared_ptr<VideoStreamProxyEngine> engine);

    std::string moduleName() const override { return "VideoStreamProxy"; }
    bool requiresMainQueueSetup() const override { return false; }
    // In slot order: resolveProxyUrl, releaseProxyUrl, buildProxyUrl, getBufferProgress,
    // prefetchPlayback, prepareSeekForPlayback, getLocalPlaybackUri, pumpPlaybackAtSeek.
    std::vector<host::MethodSpec> methods() override;

private:
    std::shared_ptr<VideoStreamProxyEngine> engine() const;
    std::shared_ptr<VideoStreamProxyEngine> engine_;  // none: the shared engine
};

}  // namespace quilm::stream_proxy
