// Progressive session: the warm-up by container type, the MP4 layout probe and index load, the
// background full download and the plan-ahead window.
#include <algorithm>
#include <cmath>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/http/http.h"
#include "stream_proxy/mp4/mp4_parser.h"
#include "stream_proxy/progressive/container_profile.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

using detail::clampWindow;
using detail::plainDecimal;

namespace {

using detail::isMidFile;
using detail::kMiB;

constexpr int64_t kMoovReadCap = 16 * kMiB;  // one index attempt reads at most this much
constexpr int64_t kTailRegion = 128 * kMiB;  // where an index-last file's moov is looked for
constexpr size_t kLayoutProbeBytes = 65536;
// A Matroska or WebM warm-up: the head and the tail it waits for, what it queues from the resume
// byte, the block of that it waits for (30 s of the average rate, within these bounds), and how far
// before the resume byte the background download starts.
constexpr int64_t kMkvHeadBytes = 2 * kMiB;
constexpr int64_t kMkvTailBytes = 8 * kMiB;
constexpr int64_t kMkvResumeQueuedBytes = 96 * kMiB;
constexpr double kMkvResumeBlockMinBytes = 32 * kMiB;
constexpr double kMkvResumeBlockMaxBytes = 128 * kMiB;
constexpr int64_t kMkvBackgroundLeadBytes = 16 * kMiB;
// The window queued ahead of the anchor.
constexpr int64_t kAheadWindowMkvBytes = 128 * kMiB;
constexpr int64_t kAheadWindowBytes = 64 * kMiB;

ByteSpan spanOf(const std::string& s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

void warmUpMp4Resume(const std::weak_ptr<ProxySession>& weak) {
    auto self = weak.lock();
    if (!self) return;
    auto parser = self->currentMp4Parser();
    if (!parser) return;
    int64_t s = self->byteOffsetForTime(*parser, self->initialPlaybackSec(), self->durationSecHint());
    int64_t e = self->byteOffsetForTime(*parser, self->initialPlaybackSec() + 4, self->durationSecHint());
    self->anchor().set(s);
    clampWindow(self->contentLength(), s, e);
    self->downloads().enqueueRange(s, e, kNeededForPlaybackPriority);
    (void)self->downloads().waitForRange(s, e, std::chrono::seconds(15));
    self->planAheadPrefetch(s);
}

}  // namespace

// ---- the warm-up by container --------------------------------------------------------------------

const ContainerProfile& containerForType(std::string_view type) {
    // Matroska and WebM differ only in how far ahead of the anchor they read.
    static constexpr ContainerProfile kMatroska{.name = "matroska",
                                                .chunkSize = 2 * 1048576,
                                                .warmUp = &ProxySession::warmUpMatroska,
                                                .longReads = true,
                                                .waitsForIndex = false,
                                                .aheadWindowBytes = kAheadWindowMkvBytes,
                                                .fastSeekFirstWindowBytes = 16 * kMiB,
                                                .prefetchAfterServeBytes = 32 * kMiB};
    static constexpr ContainerProfile kWebm{.name = "webm",
                                            .chunkSize = 2 * 1048576,
                                            .warmUp = &ProxySession::warmUpMatroska,
                                            .longReads = true,
                                            .waitsForIndex = false,
                                            .aheadWindowBytes = kAheadWindowBytes,
                                            .fastSeekFirstWindowBytes = 16 * kMiB,
                                            .prefetchAfterServeBytes = 32 * kMiB};
    static constexpr ContainerProfile kMp4{.name = "mp4",
                                           .chunkSize = 524288,
                                           .warmUp = &ProxySession::warmUpMp4,
                                           .longReads = false,
                                           .waitsForIndex = true,
                                           .aheadWindowBytes = kAheadWindowBytes,
                                           .fastSeekFirstWindowBytes = 2 * kMiB,
                                           .prefetchAfterServeBytes = 12 * kMiB};
    static constexpr ContainerProfile kOther{.name = "other",
                                             .chunkSize = 524288,
                                             .warmUp = &ProxySession::warmUpOther,
                                             .longReads = false,
                                             .waitsForIndex = false,
                                             .aheadWindowBytes = kAheadWindowBytes,
                                             .fastSeekFirstWindowBytes = 2 * kMiB,
                                             .prefetchAfterServeBytes = 12 * kMiB};
    auto has = [&](std::string_view what) { return type.find(what) != std::string_view::npos; };
    if (has("matroska")) return kMatroska;
    if (has("webm")) return kWebm;
    if (has("video/mp4")) return kMp4;
    return kOther;
}

const ContainerProfile& containerForUrl(std::string_view url) {
    const std::string lower = foundation::asciiLower(std::string(url));
    if (lower.find(".mkv") != std::string::npos) return containerForType("matroska");
    if (lower.find(".webm") != std::string::npos) return containerForType("webm");
    return containerForType("");
}

std::optional<foundation::Error> ProxySession::warmUp() {
    startWorkerLoops();
    // Fixed before the session turns initialized, the point from which serving reads it: the
    // session is registered, and may be asked for, while it warms up. A retried warm-up finds it
    // set (no index is ever built for a session that never initialized) and leaves it alone.
    if (!detectedContentType_) detectedContentType_ = detectContentType();
    if (auto err = ensureInitialized()) return err;
    return (this->*containerForType(*detectedContentType_).warmUp)(std::chrono::steady_clock::now());
}

std::optional<foundation::Error> ProxySession::warmUpEndsWith(std::chrono::steady_clock::time_point startedAt,
                                                              const std::optional<foundation::Error>& waitError) {
    // A source found unusable ends the warm-up at once: its waits return then, and its URL could
    // never play. So does a wait that ended while every attempt since the warm-up began failed:
    // its URL would serve nothing either.
    auto failure = sourceFailure();
    if (!failure && waitError && downloads_.lastDeliveredAt() < startedAt)
        if (auto failing = downloads_.failing()) failure = failing->cause;
    if (failure)
        QUILM_LOG(Proxy, Error,
                  "VideoStreamProxy warmUp failed session=" + sessionId_ + ": " + failure->localizedDescription());
    return failure;
}

std::optional<foundation::Error> ProxySession::warmUpMatroska(std::chrono::steady_clock::time_point startedAt) {
    const int64_t len = contentLength_;
    QUILM_LOG(Proxy, Info,
              "VideoStreamProxy warmUp mkv session=" + sessionId_ + " length=" + std::to_string(len) +
                  " workers=" + std::to_string(concurrentWorkers_));
    const bool skip = initialPlaybackSec_ > 120;
    // The head, then the tail, each waited for unless playback resumes far in.
    const int64_t h = std::min<int64_t>(len, kMkvHeadBytes) - 1;
    const int64_t t = len - std::min<int64_t>(len, kMkvTailBytes);
    const std::pair<int64_t, int64_t> ends[] = {{0, h}, {t, len - 1}};
    const std::chrono::seconds waits[] = {std::chrono::seconds(12), std::chrono::seconds(15)};
    for (size_t k = 0; k < 2; ++k) {
        downloads_.enqueueRange(ends[k].first, ends[k].second, kNeededForPlaybackPriority);
        std::optional<foundation::Error> waited;
        if (!skip) waited = downloads_.waitForRange(ends[k].first, ends[k].second, waits[k]);
        if (auto failure = warmUpEndsWith(startedAt, waited)) return failure;
    }
    int64_t from = 0;
    if (initialPlaybackSec_ > 0.5 && durationSecHint_ > 0.5) {
        const int64_t b = estimateByteForPosition(len, *detectedContentType_, initialPlaybackSec_ / durationSecHint_);
        const int64_t limit = std::min<int64_t>(b + kMkvResumeQueuedBytes, len - 1);
        downloads_.enqueueRange(b, limit, kNeededForPlaybackPriority);
        const double w = std::clamp(double(len) / effectiveDurationSec(durationSecHint_) * 30, kMkvResumeBlockMinBytes,
                                    kMkvResumeBlockMaxBytes);
        const int64_t blockEnd = std::min<int64_t>(b + int64_t(w), limit);
        auto waited = downloads_.waitForRange(b, blockEnd, std::chrono::seconds(15));
        if (auto failure = warmUpEndsWith(startedAt, waited)) return failure;
        QUILM_LOG(Proxy, Info,
                  "VideoStreamProxy warmUp mkv resume session=" + sessionId_ + " sec=" + plainDecimal(initialPlaybackSec_) +
                      " byte=" + std::to_string(b) + " blockEnd=" + std::to_string(blockEnd) +
                      " skipHeadTailBlock=" + (skip ? "true" : "false"));
        from = std::max<int64_t>(b - kMkvBackgroundLeadBytes, 0);
    }
    if (auto failure = warmUpEndsWith(startedAt, std::nullopt)) return failure;
    std::weak_ptr<ProxySession> weak = weak_from_this();
    dispatch::globalQueue(dispatch::Qos::UserInitiated)->async([weak, from] {  // warmUpMkvResume
        if (auto self = weak.lock()) self->startBackgroundDownload(from);
    });
    return std::nullopt;
}

std::optional<foundation::Error> ProxySession::warmUpMp4(std::chrono::steady_clock::time_point startedAt) {
    const int64_t len = contentLength_;
    // Waits for a block, logging a wait that ended short under the given name.
    auto block = [&](int64_t first, int64_t last, std::chrono::seconds wait, const char* what) {
        downloads_.enqueueRange(first, last, kNeededForPlaybackPriority);
        auto err = downloads_.waitForRange(first, last, wait);
        if (err)
            QUILM_LOG(Proxy, Warning,
                      "VideoStreamProxy warmUp " + std::string(what) + " prefetch failed session=" + sessionId_ + ": " +
                          err->localizedDescription());
        return warmUpEndsWith(startedAt, err);
    };
    if (!mp4Index_.layoutProbed()) mp4Index_.setFastStart(probeMp4Layout());
    if (mp4Index_.fastStart()) {
        // The head holds the index. An index larger than the first MiB (long files, many samples)
        // is waited for to its end, within what one index attempt reads.
        int64_t headBytes = std::min<int64_t>(len, kMiB);
        if (mp4Index_.moovEndByte() > headBytes) headBytes = std::min({len, mp4Index_.moovEndByte(), kMoovReadCap});
        if (auto failure = block(0, headBytes - 1, std::chrono::seconds(15), "fast-start")) return failure;
    } else {
        if (auto failure = block(std::max<int64_t>(len - kTailRegion, 0), len - 1, std::chrono::seconds(25), "tail"))
            return failure;
        // A resuming session neither queues nor waits for the head.
        if (!(initialPlaybackSec_ > 0.1))
            if (auto failure = block(0, std::min<int64_t>(len, kMiB) - 1, std::chrono::seconds(25), "head")) return failure;
    }
    loadMoovFromCache();
    std::weak_ptr<ProxySession> weak = weak_from_this();
    dispatch::globalQueue(dispatch::Qos::UserInitiated)->async([weak] { warmUpMp4Resume(weak); });
    return std::nullopt;
}

std::optional<foundation::Error> ProxySession::warmUpOther(std::chrono::steady_clock::time_point startedAt) {
    if (auto failure = warmUpEndsWith(startedAt, std::nullopt)) return failure;
    QUILM_LOG(Proxy, Info,
              "VideoStreamProxy warmUp generic session=" + sessionId_ + " type=" + *detectedContentType_ +
                  " length=" + std::to_string(contentLength_));
    std::weak_ptr<ProxySession> weak = weak_from_this();
    dispatch::globalQueue(dispatch::Qos::UserInitiated)->async([weak] {  // warmUpGeneric
        if (auto self = weak.lock()) self->startBackgroundDownload(0);
    });
    return std::nullopt;
}

// ---- MP4 layout probe and index --------------------------------------------------------------

bool ProxySession::probeMp4Layout() {
    if (!http::parseUrl(originUrl_)) {
        mp4Index_.markLayoutProbed();
        return false;
    }
    http::URLRequest request;
    request.url = originUrl_;
    request.method = "GET";
    request.timeoutInterval = std::chrono::seconds(60);
    // A server that ignores the range still gives no more than was asked for.
    request.maxBodyBytes = kLayoutProbeBytes;
    request.headers = {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-65535"}};
    detail::applySessionHeaders(request, headers_);

    struct Holder {
        foundation::Mutex lock;
        Mp4Layout layout GUARDED_BY(lock);
    };
    auto holder = std::make_shared<Holder>();
    auto done = std::make_shared<dispatch::Semaphore>(0);
    // layoutProbeCompleted: the status and any error do not matter, only the bytes.
    auto task = upstream_.forUse(UpstreamUse::Probes)
                    ->dataTask(request, [holder, done](std::string data, std::optional<http::HTTPURLResponse>,
                                                       std::optional<foundation::Error>) {
                        if (data.size() > kLayoutProbeBytes) data.resize(kLayoutProbeBytes);
                        if (!data.empty()) {
                            Mp4Layout layout = walkLayout(spanOf(data));
                            foundation::MutexLock g(holder->lock);
                            holder->layout = layout;
                        }
                        done->signal();
                    });
    task->resume();
    detail::waitCompletion(*done, task, timings_.probeRequestTimeout);
    Mp4Layout layout;
    {
        foundation::MutexLock g(holder->lock);
        layout = holder->layout;
    }
    mp4Index_.recordLayout(layout.mdatStart, layout.fastStart, layout.moovEnd);
    return layout.fastStart;
}

bool ProxySession::tryParseMoov(const std::string& bytes) {
    if (bytes.size() < 8) return false;
    auto extent = locateMoovAtStart(spanOf(bytes));
    if (!extent) return false;
    auto parser = Mp4Parser::fromMoovBox(spanOf(bytes).subspan(extent->start, extent->end - extent->start));
    if (!parser) return false;
    mp4Index_.setParser(std::move(parser));
    return true;
}

void ProxySession::loadMoovFromCache() {
    const int64_t len = contentLength_;
    if (len < 8192) return;
    // Writes are held off while the index is read.
    cacheFile_.whileWritesHeld([&](bool isOpen) {
        bool success = false;
        if (isOpen) {
            // Head: the ready run from chunk 0.
            int64_t h = std::min<int64_t>(cacheFile_.readyRunFromStart() * int64_t(chunkSize_), len);
            int64_t n = std::min(h, kMoovReadCap);
            if (n >= 9) {
                if (auto bytes = cacheFile_.read(0, size_t(n))) success = tryParseMoov(*bytes);
            }

            // Tail: only the ready run that ends at the file's end. Bytes before a hole, or of a
            // reused cache file that were never downloaded in this session, are not the file's.
            if (!success) {
                int64_t regionStart = len - std::min(len, kTailRegion);
                int64_t lastChunk = (len - 1) / chunkSize_;
                int64_t first = cacheFile_.readyRunStartingAtOrAbove(lastChunk, regionStart / chunkSize_);
                int64_t runStart = first >= 0 ? chunkStart(first) : len;
                int64_t t = len - std::max(runStart, regionStart);
                if (t >= 9) {
                    int64_t m = std::min(t, kMoovReadCap);
                    auto bytes = cacheFile_.read(len - m, size_t(m));
                    if (bytes && bytes->size() >= 9) {
                        ByteSpan tail = spanOf(*bytes);
                        if (auto extent = locateMoovInTail(tail)) {
                            auto parser = Mp4Parser::fromMoovBox(tail.subspan(extent->start, extent->end - extent->start));
                            if (parser) {
                                mp4Index_.setParser(std::move(parser));
                                success = true;
                            }
                        }
                    }
                }
            }
        }
        mp4Index_.finishBuild(success);
    });
}

// ---- background full download and plan-ahead ---------------------------------------------------

void ProxySession::startBackgroundDownload(int64_t from) {
    if (!downloads_.claimFullDownload()) return;
    const int64_t len = contentLength_;
    if (len < 1) return;
    const int64_t anchor = anchor_.byte();
    int64_t start = (anchor > 0 && from < anchor) ? anchor : from;
    if (start >= len) return;
    const int version = downloads_.newBackgroundGeneration();
    std::weak_ptr<ProxySession> weak = weak_from_this();
    downloads_.workersQueue()->async([weak, start, len, version] {
        if (auto self = weak.lock()) self->backgroundDownloadLoop(start, len, version);
    });
}

void ProxySession::backgroundDownloadLoop(int64_t start, int64_t length, int version) {
    int64_t first = std::max<int64_t>(start, 0) / chunkSize_;
    int64_t last = (length - 1) / chunkSize_;
    if (last < first) return;
    // The near run, then the rest cut into four runs of falling priority. They are handed to the
    // feed, which queues them in this order a bounded batch at a time as the workers take them.
    DownloadQueue::BackgroundFeed feed;
    feed.version = version;
    int64_t nearEnd = std::min(last, first + 255);
    feed.runs.push_back({first, nearEnd, kBackgroundNearPriority});
    int64_t remaining = last - nearEnd;
    if (remaining > 0) {
        int64_t q = (remaining + 3) / 4;
        for (int j = 0; j < 4; ++j) {
            int64_t runFirst = nearEnd + 1 + j * q;
            int64_t runLast = std::min(last, nearEnd + (j + 1) * q);
            if (runFirst <= runLast) feed.runs.push_back({runFirst, runLast, kBackgroundRunsPriority + j});
        }
    }
    downloads_.runBackgroundFeed(std::move(feed));
}

void ProxySession::planAheadPrefetch(int64_t anchor) {
    const int64_t len = contentLength_;
    if (len < 1 || anchor < 0 || anchor > len - 1) return;
    const int64_t window = containerForType(detectedContentType_.value_or("")).aheadWindowBytes;
    int64_t end = std::min(anchor + window, len - 1);
    const int priority = isMidFile(anchor_.byte(), len) ? kAheadOfMidFilePriority : kAheadNearAnEndPriority;
    downloads_.enqueueRange(anchor, end, priority);
}

}  // namespace quilm::stream_proxy
