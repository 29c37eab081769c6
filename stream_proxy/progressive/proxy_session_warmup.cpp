// Progressive session: the warm-up by container type, the MP4 layout probe and index load, the
// background full download and the plan-ahead window.
#include <algorithm>
#include <cmath>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/http/http.h"
#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

using detail::clampWindow;
using detail::plainDecimal;
using foundation::systemLog;

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kMoovReadCap = 16 * kMiB;    // one index attempt reads at most this much
constexpr int64_t kTailRegion = 128 * kMiB;    // where an index-last file's moov is looked for
constexpr size_t kLayoutProbeBytes = 65536;

ByteSpan spanOf(const std::string& s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

void warmUpMp4Resume(const std::weak_ptr<ProxySession>& weak) {
    auto self = weak.lock();
    if (!self) return;
    auto parser = self->currentMp4Parser();
    if (!parser) return;
    int64_t s = self->byteOffsetForTime(*parser, self->initialPlaybackSec, self->durationSecHint);
    int64_t e = self->byteOffsetForTime(*parser, self->initialPlaybackSec + 4, self->durationSecHint);
    {
        std::lock_guard g(self->playbackAnchorLock);
        self->lastPlaybackByte = s;
    }
    clampWindow(self->contentLength, s, e);
    self->enqueueRange(s, e, -1000);
    (void)self->waitForRange(s, e, 15);
    self->planAheadPrefetch(s);
}

}  // namespace

std::optional<foundation::Error> ProxySession::warmUp() {
    startWorkerLoops();
    // Fixed before the session turns initialized, the point from which serving reads it: the
    // session is registered, and may be asked for, while it warms up. A retried warm-up finds it
    // set (no index is ever built for a session that never initialized) and leaves it alone.
    if (!detectedContentType) detectedContentType = detectContentType();
    if (auto err = ensureInitialized()) return err;
    const std::string type = *detectedContentType;
    const int64_t len = contentLength;
    std::weak_ptr<ProxySession> weak = weak_from_this();
    auto userInitiated = dispatch::globalQueue(dispatch::Qos::UserInitiated);

    if (isMatroskaOrWebm(type)) {
        systemLog("VideoStreamProxy warmUp mkv session=" + sessionId + " length=" + std::to_string(len) +
                  " workers=" + std::to_string(concurrentWorkers));
        bool skip = initialPlaybackSec > 120;
        int64_t h = std::min<int64_t>(len, 2097152) - 1;
        enqueueRange(0, h, -1000);
        if (!skip) (void)waitForRange(0, h, 12);
        int64_t t = len - std::min<int64_t>(len, 8388608);
        enqueueRange(t, len - 1, -1000);
        if (!skip) (void)waitForRange(t, len - 1, 15);
        int64_t from = 0;
        if (initialPlaybackSec > 0.5 && durationSecHint > 0.5) {
            int64_t b = estimateByteForPosition(len, type, initialPlaybackSec / durationSecHint);
            int64_t limit = std::min<int64_t>(b + 100663296, len - 1);
            enqueueRange(b, limit, -1000);
            double w = std::clamp(double(len) / effectiveDurationSec(durationSecHint) * 30, 33554432.0, 134217728.0);
            int64_t blockEnd = std::min<int64_t>(b + int64_t(w), limit);
            (void)waitForRange(b, blockEnd, 15);
            systemLog("VideoStreamProxy warmUp mkv resume session=" + sessionId + " sec=" + plainDecimal(initialPlaybackSec) +
                      " byte=" + std::to_string(b) + " blockEnd=" + std::to_string(blockEnd) +
                      " skipHeadTailBlock=" + (skip ? "true" : "false"));
            from = std::max<int64_t>(b - 16777216, 0);
        }
        userInitiated->async([weak, from] {  // warmUpMkvResume
            if (auto self = weak.lock()) self->startBackgroundDownload(from);
        });
        return std::nullopt;
    }

    if (type.find("video/mp4") != std::string::npos) {
        if (!layoutProbed) fastStartMp4 = probeMp4Layout();
        if (fastStartMp4) {
            // The head holds the index. An index larger than the first MiB (long files, many
            // samples) is waited for to its end, within what one index attempt reads.
            int64_t headBytes = std::min<int64_t>(len, kMiB);
            if (moovEndByte > headBytes) headBytes = std::min({len, moovEndByte, kMoovReadCap});
            enqueueRange(0, headBytes - 1, -1000);
            if (auto err = waitForRange(0, headBytes - 1, 15))
                systemLog("VideoStreamProxy warmUp fast-start prefetch failed session=" + sessionId + ": " +
                          err->localizedDescription());
        } else {
            int64_t t = std::max<int64_t>(len - kTailRegion, 0);
            enqueueRange(t, len - 1, -1000);
            if (auto err = waitForRange(t, len - 1, 25))
                systemLog("VideoStreamProxy warmUp tail prefetch failed session=" + sessionId + ": " +
                          err->localizedDescription());
            if (!(initialPlaybackSec > 0.1)) {
                int64_t h = std::min<int64_t>(len, kMiB) - 1;
                enqueueRange(0, h, -1000);
                if (auto err = waitForRange(0, h, 25))
                    systemLog("VideoStreamProxy warmUp head prefetch failed session=" + sessionId + ": " +
                              err->localizedDescription());
            }
        }
        loadMoovFromCache();
        userInitiated->async([weak] { warmUpMp4Resume(weak); });
        return std::nullopt;
    }

    systemLog("VideoStreamProxy warmUp generic session=" + sessionId + " type=" + type + " length=" + std::to_string(len));
    userInitiated->async([weak] {  // warmUpGeneric
        if (auto self = weak.lock()) self->startBackgroundDownload(0);
    });
    return std::nullopt;
}

// ---- MP4 layout probe and index --------------------------------------------------------------

bool ProxySession::probeMp4Layout() {
    if (!http::parseUrl(originUrl)) {
        layoutProbed = true;
        return false;
    }
    http::URLRequest request;
    request.url = originUrl;
    request.method = "GET";
    request.timeoutInterval = 60;
    // A server that ignores the range still gives no more than was asked for.
    request.maxBodyBytes = kLayoutProbeBytes;
    request.headers = {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-65535"}};
    detail::applySessionHeaders(request, headers);

    struct Holder {
        std::mutex lock;
        Mp4Layout layout;
    };
    auto holder = std::make_shared<Holder>();
    auto done = std::make_shared<dispatch::Semaphore>(0);
    // layoutProbeCompleted: the status and any error do not matter, only the bytes.
    auto task = sharedProbeSession()->dataTask(
        request, [holder, done](std::string data, std::optional<http::HTTPURLResponse>, std::optional<foundation::Error>) {
            if (data.size() > kLayoutProbeBytes) data.resize(kLayoutProbeBytes);
            if (!data.empty()) {
                Mp4Layout layout = walkLayout(spanOf(data));
                std::lock_guard g(holder->lock);
                holder->layout = layout;
            }
            done->signal();
        });
    task->resume();
    bool timedOut = false;
    detail::waitCompletion(*done, task, timings.probeRequestTimeoutSec, timedOut);
    Mp4Layout layout;
    {
        std::lock_guard g(holder->lock);
        layout = holder->layout;
    }
    if (layout.mdatStart >= 0) mdatStartByte = layout.mdatStart;
    if (layout.fastStart) moovEndByte = layout.moovEnd;
    layoutProbed = true;
    return layout.fastStart;
}

bool ProxySession::tryParseMoov(const std::string& bytes) {
    if (bytes.size() < 8) return false;
    auto extent = locateMoovAtStart(spanOf(bytes));
    if (!extent) return false;
    auto parser = Mp4Parser::fromMoovBox(spanOf(bytes).subspan(extent->start, extent->end - extent->start));
    if (!parser) return false;
    std::lock_guard g(mp4ParserLock);
    mp4Parser = std::move(parser);
    return true;
}

std::shared_ptr<Mp4Parser> ProxySession::currentMp4Parser() {
    std::lock_guard g(mp4ParserLock);
    return mp4Parser;
}

void ProxySession::loadMoovFromCache() {
    const int64_t len = contentLength;
    if (len < 8192) return;
    bool success = false;
    {
        std::lock_guard write(fileWriteLock);
        if (cacheFd >= 0) {
            // Head: the ready run from chunk 0.
            int64_t readyFromStart = 0;
            {
                std::lock_guard g(chunkLock);
                while (true) {
                    auto it = chunkReady.find(readyFromStart);
                    if (it == chunkReady.end() || !it->second) break;
                    ++readyFromStart;
                }
            }
            int64_t h = std::min<int64_t>(readyFromStart * int64_t(chunkSize), len);
            int64_t n = std::min(h, kMoovReadCap);
            if (n >= 9) {
                if (auto bytes = readCache(0, size_t(n))) success = tryParseMoov(*bytes);
            }

            // Tail: only the ready run that ends at the file's end. Bytes before a hole, or of a
            // reused cache file that were never downloaded in this session, are not the file's.
            if (!success) {
                int64_t regionStart = len - std::min(len, kTailRegion);
                int64_t lastChunk = (len - 1) / chunkSize;
                int64_t runStart = len;
                {
                    std::lock_guard g(chunkLock);
                    for (int64_t c = lastChunk; c >= 0; --c) {
                        auto it = chunkReady.find(c);
                        if (it == chunkReady.end() || !it->second) break;
                        runStart = chunkStart(c);
                        if (runStart <= regionStart) break;
                    }
                }
                int64_t t = len - std::max(runStart, regionStart);
                if (t >= 9) {
                    int64_t m = std::min(t, kMoovReadCap);
                    auto bytes = readCache(len - m, size_t(m));
                    if (bytes && bytes->size() >= 9) {
                        ByteSpan tail = spanOf(*bytes);
                        if (auto extent = locateMoovInTail(tail)) {
                            auto parser = Mp4Parser::fromMoovBox(tail.subspan(extent->start, extent->end - extent->start));
                            if (parser) {
                                std::lock_guard g(mp4ParserLock);
                                mp4Parser = std::move(parser);
                                success = true;
                            }
                        }
                    }
                }
            }
        }
        std::lock_guard g(mp4ParserLock);
        // The first finished build, with or without an index, wakes the waiters; the playback
        // operations then use the index or the linear estimate without waiting again.
        if (!mp4IndexBuildFinished) {
            mp4IndexBuildFinished = true;
            mp4ParserSemaphore.signal();
        }
        if (success) mp4ParserInitialized = true;
    }
}

void ProxySession::waitForMp4Index(double timeoutSec) {
    {
        std::lock_guard g(mp4ParserLock);
        if (mp4Parser || mp4IndexBuildFinished) return;
    }
    // The single signal is handed on, so every waiter of this build wakes.
    if (mp4ParserSemaphore.waitFor(detail::seconds(timeoutSec))) mp4ParserSemaphore.signal();
}

// ---- background full download and plan-ahead ---------------------------------------------------

void ProxySession::startBackgroundDownload(int64_t from) {
    {
        std::lock_guard g(queueLock);
        if (fullDownloadStarted) return;
        fullDownloadStarted = true;
    }
    const int64_t len = contentLength;
    if (len < 1) return;
    int64_t anchor;
    {
        std::lock_guard g(playbackAnchorLock);
        anchor = lastPlaybackByte;
    }
    int64_t start = (anchor > 0 && from < anchor) ? anchor : from;
    if (start >= len) return;
    int version;
    {
        std::lock_guard g(queueLock);
        version = ++backgroundDownloadVersion;
    }
    std::weak_ptr<ProxySession> weak = weak_from_this();
    workers->async([weak, start, len, version] {
        if (auto self = weak.lock()) self->backgroundDownloadLoop(start, len, version);
    });
}

void ProxySession::backgroundDownloadLoop(int64_t start, int64_t length, int version) {
    int64_t first = std::max<int64_t>(start, 0) / chunkSize;
    int64_t last = (length - 1) / chunkSize;
    if (last < first) return;
    // The near run, then the rest cut into four runs of falling priority. They are handed to the
    // feed, which queues them in this order a bounded batch at a time as the workers take them.
    BackgroundFeed feed;
    feed.version = version;
    int64_t nearEnd = std::min(last, first + 255);
    feed.runs.push_back({first, nearEnd, -100});
    int64_t remaining = last - nearEnd;
    if (remaining > 0) {
        int64_t q = (remaining + 3) / 4;
        for (int j = 0; j < 4; ++j) {
            int64_t runFirst = nearEnd + 1 + j * q;
            int64_t runLast = std::min(last, nearEnd + (j + 1) * q);
            if (runFirst <= runLast) feed.runs.push_back({runFirst, runLast, 1000 + j});
        }
    }
    {
        std::lock_guard g(queueLock);
        if (shutdownFlag || backgroundDownloadVersion != version) return;
        backgroundFeed = std::move(feed);
    }
    feedBackgroundDownload(true);
}

void ProxySession::planAheadPrefetch(int64_t a) {
    const int64_t len = contentLength;
    if (len < 1 || a < 0 || a > len - 1) return;
    std::string type = detectedContentType.value_or("");
    int64_t window = type.find("matroska") != std::string::npos ? 134217728 : 67108864;
    int64_t end = std::min(a + window, len - 1);
    int64_t anchor;
    {
        std::lock_guard g(playbackAnchorLock);
        anchor = lastPlaybackByte;
    }
    int priority = (anchor > 8388608 && anchor < len - 67108864) ? -800 : -110;
    for (int64_t i = a / chunkSize; i <= end / chunkSize; ++i) enqueueChunk(i, priority);
}

}  // namespace quilm::stream_proxy
