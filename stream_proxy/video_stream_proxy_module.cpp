/*
 * Turns JavaScript arguments into engine inputs, runs each engine call on a global dispatch queue
 * and turns the engine's answers back into host values that settle the caller's promise. A method
 * body reads and converts its arguments on the calling thread, then copies the engine reference,
 * the converted values and the promise into a block queued at UserInitiated or Utility priority,
 * where the engine is called and the promise is resolved or rejected; buildProxyUrl alone answers
 * inline. The engine is the one given at construction, or else the process-wide shared engine,
 * fetched again on every call.
 */
#include "stream_proxy/video_stream_proxy_module.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/dispatch/dispatch.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"

namespace quilm::stream_proxy {

namespace {

// Past the end of the arguments this returns a function-static null, so a call from JavaScript
// with fewer arguments than expected reads null instead of indexing out of range; for example,
// with one argument, arg(args, 3) is null. The static is what makes returning a reference valid.
const host::Value& arg(const host::Array& args, size_t index) {
    static const host::Value null;
    return index < args.size() ? args[index] : null;
}

// A JavaScript number as an int, the fraction dropped; none when it is not a finite number.
std::optional<int> integerOf(const host::Value& v) {
    // 64-bit integers are clamped into int range before narrowing, so 2^40 becomes INT_MAX instead
    // of wrapping.
    if (v.isInt()) {
        int64_t i = v.asInt();
        if (i > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (i < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(i);
    }
    if (v.isDouble()) {
        double d = v.asDouble();
        // NaN and both infinities give none, so the caller keeps its default.
        if (!std::isfinite(d)) return std::nullopt;
        // The clamp must come before the cast because converting a double outside int's range is
        // undefined; 1e300 gives INT_MAX. Inside the range the cast truncates toward zero, so 4.9
        // gives 4 and -2.7 gives -2.
        if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
        if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
        return static_cast<int>(d);
    }
    return std::nullopt;
}

// Integer and double host numbers are both read as a double; NaN and the infinities give none.
std::optional<double> finiteOf(const host::Value& v) {
    if (!v.isNumber()) return std::nullopt;
    double d = v.asDouble();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

HeaderMap parseStringHeaders(const host::Value& headers) {
    HeaderMap out;
    if (!headers.isObject()) return out;
    for (const auto& [name, value] : headers.asObject()) {
        // Only non-empty strings pass; numbers, booleans, null, arrays, objects and "" are
        // dropped, not converted to text.
        if (value.isString() && !value.asString().empty()) out.emplace(name, value.asString());
    }
    return out;
}

SessionOptions parseResolveOptions(const host::Value& options) {
    SessionOptions o;
    // Null or any non-object leaves every field at its SessionOptions default.
    if (!options.isObject()) return o;
    // No lower bound is applied here, so -2.7 becomes a worker count of -2.
    if (auto n = integerOf(options["concurrentChunks"])) o.concurrentWorkers = *n;
    const host::Value& name = options["mediaFileName"];
    if (name.isString() && !name.asString().empty()) o.mediaFileName = name.asString();
    if (auto d = finiteOf(options["initialPlaybackSec"])) o.initialPlaybackSec = *d;
    if (auto d = finiteOf(options["durationSec"])) o.durationSec = *d;
    const host::Value& lan = options["lanAccessible"];
    // Truthiness is read from the value's type: a bool as it is, an int when non-zero, a double
    // when non-zero and not NaN (0.5 gives true). Text such as "true" matches no branch and keeps
    // the default.
    if (lan.isBool()) {
        o.lanAccessible = lan.asBool();
    } else if (lan.isInt()) {
        o.lanAccessible = lan.asInt() != 0;
    } else if (lan.isDouble()) {
        double d = lan.asDouble();
        o.lanAccessible = !std::isnan(d) && d != 0;
    }
    return o;
}

// Anything that is not a number, including a missing argument, counts as 0.
double numberArgument(const host::Value& value) { return value.isNumber() ? value.asDouble() : 0; }

SeekTimeout seekTimeoutFromSeconds(double seconds) {
    // NaN has to be caught here: std::clamp would hand it through unchanged, and converting NaN to
    // an integer-based duration is undefined.
    if (std::isnan(seconds)) return std::nullopt;
    // The cap is expressed in double seconds so that it can be compared with the argument;
    // infinity clamps to it.
    const double longest = std::chrono::duration<double>(kMaxSeekTimeout).count();
    // duration_cast truncates to dispatch::Duration's tick, so 0.25 gives 250 ms, and amounts
    // below one tick give zero.
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(std::clamp(seconds, 0.0, longest)));
}

namespace {
// Arguments 1 to 3 of a playback operation: position (0..1), seconds ahead, duration.
PlaybackWindow windowArguments(const host::Array& args) {
    // Index 0 is the proxy URL; missing or non-number entries in positions 1 to 3 become 0.
    return {numberArgument(arg(args, 1)), numberArgument(arg(args, 2)), numberArgument(arg(args, 3))};
}
}  // namespace

host::Value progressiveStatsValue(const std::optional<ProgressiveStats>& stats) {
    // No statistics at all give only the "available": false flag.
    if (!stats) return host::Value(host::Object{{"available", false}});
    // With a chunk map the full shape is built; without one, only the download counters and an
    // empty segment list are sent.
    if (const auto& map = stats->chunks) {
        host::Array segments;
        segments.reserve(map->segments.size());
        for (const auto& span : map->segments)
            segments.emplace_back(
                host::Object{{"startByte", host::Value(span.startByte)}, {"endByte", host::Value(span.endByte)}});
        // One array value is placed under three keys, so the JavaScript gets the same ready-chunk
        // spans under each.
        host::Value list(segments);
        return host::Value(host::Object{
            {"available", true},
            {"contentLength", host::Value(stats->contentLength)},
            {"bufferedEndByte", host::Value(map->bufferedEndByte)},
            {"segments", list},
            {"chunkSegments", list},
            {"allChunkSegments", list},
            {"downloadedBytesTotal", host::Value(stats->downloadedBytesTotal)},
            {"downloadBytesPerSec", host::Value(stats->downloadBytesPerSec)},
            {"mdatStartByte", host::Value(map->mdatStartByte)},
            {"fastStartMp4", map->fastStartMp4},
        });
    }
    // This is the state before the chunk map exists; contentLength is sent as whatever the stats
    // hold.
    return host::Value(host::Object{
        {"available", true},
        {"contentLength", host::Value(stats->contentLength)},
        {"segments", host::Value(host::Array{})},
        {"downloadedBytesTotal", host::Value(stats->downloadedBytesTotal)},
        {"downloadBytesPerSec", host::Value(stats->downloadBytesPerSec)},
    });
}

host::Value hlsStatsValue(const std::optional<HlsStats>& stats) {
    if (!stats) return host::Value(host::Object{{"available", false}});
    host::Array spans;
    for (const auto& span : stats->timelineSegments)
        spans.push_back(host::Value(host::Object{{"startSec", span.startSec}, {"endSec", span.endSec}}));
    return host::Value(host::Object{
        {"available", true},
        {"hlsMode", true},
        {"durationSec", stats->durationSec},
        {"bufferedEndSec", stats->bufferedEndSec},
        {"timelineSegments", std::move(spans)},
        {"indexedSegmentCount", static_cast<long long>(stats->indexedSegmentCount)},
        {"downloadedSegmentCount", static_cast<long long>(stats->downloadedSegmentCount)},
        {"cachedSegmentCount", static_cast<long long>(stats->cachedSegmentCount)},
        {"downloadedBytesTotal", static_cast<long long>(stats->downloadedBytesTotal)},
        {"downloadBytesPerSec", stats->downloadBytesPerSec},
        {"localPlaybackReady", stats->localPlaybackReady},
    });
}

host::Value bufferProgressValue(const BufferProgress& progress) {
    // When both kinds are present, the HLS statistics win and the progressive ones are ignored.
    if (progress.hls) return hlsStatsValue(progress.hls);
    return progressiveStatsValue(progress.progressive);
}

// The engine pointer stays empty, so calls go to the shared engine.
VideoStreamProxyModule::VideoStreamProxyModule() = default;

VideoStreamProxyModule::VideoStreamProxyModule(std::shared_ptr<VideoStreamProxyEngine> engine)
    : engine_(std::move(engine)) {}

std::shared_ptr<VideoStreamProxyEngine> VideoStreamProxyModule::engine() const {
    return engine_ ? engine_ : VideoStreamProxyEngine::shared();
}

std::vector<host::MethodSpec> VideoStreamProxyModule::methods() {
    using host::Array;
    using host::Promise;
    using host::Value;
    auto userInitiated = [] { return dispatch::globalQueue(dispatch::Qos::UserInitiated); };
    auto utility = [] { return dispatch::globalQueue(dispatch::Qos::Utility); };
    // The shared engine is looked up per call, so making the module does not make the engine.
    auto engineFor = [override = engine_] { return override ? override : VideoStreamProxyEngine::shared(); };
    std::vector<host::MethodSpec> specs;

    specs.push_back({"resolveProxyUrl", [engineFor, userInitiated](const Array& args, Promise promise) {
                         auto engineRef = engineFor();
                         std::string url = arg(args, 0).asString();
                         HeaderMap headers = parseStringHeaders(arg(args, 1));
                         SessionOptions o = parseResolveOptions(arg(args, 2));
                         // Everything is copied into the block, so nothing refers to the caller's
                         // arguments once the block runs on the queue.
                         userInitiated()->async([engineRef, url, headers, o, promise] {
                             ProxyUrlResult r = engineRef->createSession(url, headers, o);
                             // A successful result resolves with its value; a failure rejects with
                             // the code "PROXY_ERROR", the error's localized text and the error
                             // itself.
                             if (r) {
                                 promise.resolve(Value(*r));
                             } else {
                                 promise.reject("PROXY_ERROR", r.error().localizedDescription(), r.error());
                             }
                         });
                     }});
    specs.push_back({"releaseProxyUrl", [engineFor, utility](const Array& args, Promise promise) {
                         auto engineRef = engineFor();
                         std::string proxyUrl = arg(args, 0).asString();
                         utility()->async([engineRef, proxyUrl, promise] {
                             engineRef->destroySession(proxyUrl);
                             // This resolves with no value whether or not the URL named a session,
                             // so releasing twice is not an error.
                             promise.resolve();
                         });
                     }});
    // Only a URL is computed here, with no queue hop: no session is created and no listener is
    // started.
    specs.push_back({"buildProxyUrl", [engineFor](const Array& args, Promise promise) {
                         auto engineRef = engineFor();
                         std::string url = arg(args, 0).asString();
                         HeaderMap headers = parseStringHeaders(arg(args, 1));
                         promise.resolve(Value(engineRef->makeProxyUrl(url, headers)));
                     }});
    specs.push_back({"getBufferProgress", [engineFor, utility](const Array& args, Promise promise) {
                         auto engineRef = engineFor();
                         std::string proxyUrl = arg(args, 0).asString();
                         utility()->async([engineRef, proxyUrl, promise] {
                             promise.resolve(bufferProgressValue(engineRef->bufferProgress(proxyUrl)));
                         });
                     }});
    specs.push_back({"prefetchPlayback", [engineFor, utility](const Array& args, Promise promise) {
                         auto engineRef = engineFor();
                         std::string proxyUrl = arg(args, 0).asString();
                         PlaybackWindow window = windowArguments(args);
                         // Copies the engine reference, URL, window and promise by value into the
                         // queued block.
                         utility()->async([=] {
                             engineRef->prefetch(proxyUrl, window);
                             promise.resolve();
                         });
                     }});
    specs.push_back({"prepareSeekForPlayback", [engineFor, userInitiated](const Array& args, Promise promise) {
                         auto engineRef = engineFor();
                         std::string proxyUrl = arg(args, 0).asString();
                         PlaybackWindow window = windowArguments(args);
                         // The time-out is argument 4; a missing one reads as 0 and gives a zero
                         // time-out, not none.
                         SeekTimeout timeout = seekTimeoutFromSeconds(numberArgument(arg(args, 4)));
                         userInitiated()->async(
                             [=] { promise.resolve(Value(engineRef->prepareSeek(proxyUrl, window, timeout))); });
                     }});
    specs.push_back({"getLocalPlaybackUri", [engineFor, utility](const Array& args, Promise promise) {
                         auto engineRef = engineFor();
                         std::string proxyUrl = arg(args, 0).asString();
                         utility()->async([engineRef, proxyUrl, promise] {
                             auto path = engineRef->localPlaybackPath(proxyUrl);
                             // No local path resolves with null.
                             promise.resolve(path ? Value(*path) : Value());
                         });
                     }});
    specs.push_back({"pumpPlaybackAtSeek", [engineFor, userInitiated](const Array& args, Promise promise) {
                         auto engineRef = engineFor();
                         std::string proxyUrl = arg(args, 0).asString();
                         PlaybackWindow window = windowArguments(args);
                         // Argument 4 is read as a bool and chooses the lightweight pump.
                         bool lightweight = arg(args, 4).asBool();
                         userInitiated()->async(
                             [=] { promise.resolve(Value(engineRef->pumpPlaybackAt(proxyUrl, window, lightweight))); });
                     }});
    return specs;
}

}  // namespace quilm::stream_proxy
