// Progressive session: the playback operations the JavaScript drives with positions as fractions
// of the duration (prefetch, pump, prepare-seek) and the fast seek behind them. Positions map to
// bytes through the MP4 index where the session has one, else through the linear estimate.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/foundation/foundation.h"
#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

using detail::clampWindow;
using detail::plainDecimal;
using foundation::systemLog;

namespace {

constexpr double kIndexWaitSec = 10;

// A Double truncated into Int64, saturating (the inputs come from the JavaScript).
int64_t toInt64(double v) {
    if (!(v > -9.2e18)) return v != v ? 0 : INT64_MIN;
    if (v >= 9.2e18) return INT64_MAX;
    return int64_t(v);
}

}  // namespace

int64_t PlaybackAnchor::byte() const {
    std::lock_guard g(lock_);
    return lastPlaybackByte_;
}

void PlaybackAnchor::set(int64_t byte) {
    std::lock_guard g(lock_);
    lastPlaybackByte_ = byte;
}

bool PlaybackAnchor::isRepeatedPump(double position01, double now) const {
    std::lock_guard g(lock_);
    return std::fabs(position01 - lastSeekPos_) < 0.00001 && now - lastSeekTime_ < 0.5;
}

void PlaybackAnchor::recordPump(double position01, double now) {
    std::lock_guard g(lock_);
    lastSeekPos_ = position01;
    lastSeekTime_ = now;
}

bool ProxySession::performFastSeek(int64_t start, int64_t end, bool resetQueue, double timeoutSec) {
    if (resetQueue) downloads_.reset();
    anchor_.set(start);
    int64_t s = start, e = end;
    clampWindow(contentLength_, s, e);
    downloads_.enqueueRange(s, e, -1000);
    std::string type = detectedContentType_.value_or("");
    int64_t window = isMatroskaOrWebm(type) ? 16777216 : 2097152;
    int64_t firstEnd = std::min(s + window - 1, e);
    if (std::isnan(timeoutSec) || timeoutSec < 0) timeoutSec = 0;
    timeoutSec = std::min(timeoutSec, 86400.0);  // an unbounded wait from the JavaScript stays representable
    auto f1 = downloads_.waitForRange(s, firstEnd, timeoutSec);
    if (!f1) {
        planAheadPrefetch(s);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + detail::seconds(std::min(timeoutSec, 4.0));
    if (auto f2 = downloads_.waitForChunk(s / chunkSize_, deadline)) {
        systemLog("performFastSeek failed for session " + sessionId_ + ": " + f2->localizedDescription());
        return false;
    }
    planAheadPrefetch(s);
    systemLog("VideoStreamProxy performFastSeek partial session=" + sessionId_ +
              " waited=" + std::to_string(firstEnd - s + 1) + "B err=" + f1->localizedDescription());
    return true;
}

void ProxySession::prefetchForPlayback(double p, double a, double d) {
    // The length and the type are written before initialized turns true: a call that reaches a
    // session still warming up reads the flag first (as the pump and the prepare-seek do).
    if (!initialized_) return;
    const int64_t len = contentLength_;
    if (len <= 0 || !std::isfinite(p) || !std::isfinite(a) || !std::isfinite(d)) return;
    int64_t start;
    if (auto parser = currentMp4Parser()) {
        start = byteOffsetForTime(*parser, p * d, d);
    } else {
        std::optional<std::string> type = detectedContentType_ ? detectedContentType_ : detectContentType();
        start = estimateByteForPosition(len, type, p);
    }
    double perSec = std::clamp(double(len) / effectiveDurationSec(d), 65536.0, 16777216.0);
    int64_t bytes = toInt64(std::clamp(perSec * a, 0.0, double(prefetchCapBytes())));
    int64_t s = std::clamp<int64_t>(start, 0, len - 1);
    downloads_.enqueueRange(s, std::min(s + bytes, len - 1), -1000);
}

bool ProxySession::pumpPlaybackAt(bool lightweight, double p, double a, double d) {
    double now = absoluteTimeNow();
    if (anchor_.isRepeatedPump(p, now)) return true;
    if (!initialized_) return false;
    if (detectedContentType_.value_or("").find("video/mp4") != std::string::npos && !currentMp4Parser())
        waitForMp4Index(kIndexWaitSec);
    const int64_t len = contentLength_;
    if (len <= 0 || !(d > 0.1) || !std::isfinite(d) || !std::isfinite(p) || !std::isfinite(a)) return false;

    int64_t start, end;
    if (auto parser = currentMp4Parser()) {
        double t = p * d;
        start = byteOffsetForTime(*parser, t, d);
        end = byteOffsetForTime(*parser, t + (lightweight ? 2 : 4), d);
        systemLog("VideoStreamProxy pumpPlaybackAt (Parser): pos=" + plainDecimal(p) + " time=" + plainDecimal(t) +
                  " -> startByte=" + std::to_string(start) + " endByte=" + std::to_string(end));
    } else {
        std::optional<std::string> type = detectedContentType_ ? detectedContentType_ : detectContentType();
        start = estimateByteForPosition(len, type, p);
        double rate = std::clamp(double(len) / effectiveDurationSec(d), 262144.0, 33554432.0);
        int64_t buffer = toInt64(
            std::min(std::max(rate * a, lightweight ? 16777216.0 : 50331648.0), double(prefetchCapBytes())));
        end = std::min(start + buffer, len - 1);
        systemLog("VideoStreamProxy pumpPlaybackAt (Linear): pos=" + plainDecimal(p) + " aheadSec=" + plainDecimal(a) +
                  " -> startByte=" + std::to_string(start) + " endByte=" + std::to_string(end) +
                  " bufferBytes=" + std::to_string(buffer));
    }
    anchor_.recordPump(p, now);
    clampWindow(len, start, end);
    return performFastSeek(start, end, !lightweight, 10);
}

bool ProxySession::prepareSeekForPlayback(double p, double a, double d, double timeoutSec) {
    if (!initialized_) return false;
    if (detectedContentType_.value_or("").find("video/mp4") != std::string::npos && !currentMp4Parser())
        waitForMp4Index(kIndexWaitSec);
    const int64_t len = contentLength_;
    if (len <= 0 || !(d > 0.1) || !std::isfinite(d) || !std::isfinite(p) || !std::isfinite(a) || std::isnan(timeoutSec))
        return false;
    int64_t start, end;
    if (auto parser = currentMp4Parser()) {
        start = byteOffsetForTime(*parser, p * d, d);
        end = byteOffsetForTime(*parser, p * d + 4, d);
    } else {
        std::optional<std::string> type = detectedContentType_ ? detectedContentType_ : detectContentType();
        start = estimateByteForPosition(len, type, p);
        int64_t buffer = toInt64(
            std::min(std::max(double(len) / effectiveDurationSec(d) * a, 50331648.0), double(prefetchCapBytes())));
        end = std::min(start + buffer, len - 1);
    }
    clampWindow(len, start, end);
    return performFastSeek(start, end, true, timeoutSec);
}

}  // namespace quilm::stream_proxy
