// The JavaScript module "VideoStreamProxy": a thin adapter that converts the JavaScript's
// arguments, hops to a global queue (the engine may block there for seconds), calls the shared
// engine and settles the promise with the engine's results turned into host values (the one
// place of the proxy that does so). It holds no state. Registered with the host by class name in
// the application's module list; every method may run concurrently with the others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"

namespace quilm::stream_proxy {

// Keeps the entries whose value is non-empty text; null or a non-object gives an empty map.
HeaderMap parseStringHeaders(const host::Value& headers);
// Reads each option on its own; a missing key, a value of another type, or a number that is not
// finite gives the default.
SessionOptions parseResolveOptions(const host::Value& options);
// The engine's statistics as the JavaScript reads them: {"available": false} when there are none.
host::Value progressiveStatsValue(const std::optional<ProgressiveStats>& stats);
host::Value hlsStatsValue(const std::optional<HlsStats>& stats);
host::Value bufferProgressValue(const BufferProgress& progress);
// A number argument as a double (0 for anything that is not a number).
double numberArgument(const host::Value& value);
// The JavaScript's seconds as a seek's time-out: below zero is zero, above kMaxSeekTimeout (and
// infinity) is kMaxSeekTimeout, and a number that is not a number gives none.
SeekTimeout seekTimeoutFromSeconds(double seconds);

class VideoStreamProxyModule : public host::NativeModule {
public:
    VideoStreamProxyModule();
    // A module in front of another engine than the shared one (tests give theirs, with their
    // configuration; none: the shared one).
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
