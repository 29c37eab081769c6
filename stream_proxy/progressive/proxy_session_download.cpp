// Progressive session: the priority download queue, the worker loops, chunk downloads with their
// checks and retries, the download speed, and the waits for chunks.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "platform/foundation/foundation.h"
#include "platform/http/http.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

using foundation::systemLog;
using namespace detail;

namespace {

// Inserts behind every entry of the same or a more urgent priority: the list stays sorted the way
// a stable sort after appending would leave it.
void insertSorted(std::deque<ProxySession::QueueEntry>& queue, const ProxySession::QueueEntry& entry) {
    // upper_bound with "p < e.priority" stops at the first entry whose priority is strictly
    // greater, so equal priorities keep arrival order. Lower numbers are more urgent. For example,
    // inserting -1500 into [-2000, -1500, -1500, -1000] puts it at index 3, behind both existing
    // -1500 entries.
    auto it = std::upper_bound(queue.begin(), queue.end(), entry.priority,
                               [](int p, const ProxySession::QueueEntry& e) { return p < e.priority; });
    queue.insert(it, entry);
}

// Priorities sort ascending, so the most negative is taken first. workerLoop treats any priority
// at or above kBackgroundFloor as background, and that includes kRetryPriority (-1000). The two
// foreground levels lie below the floor and never count against the background cap.
constexpr int kForegroundWaitPriority = -2000;
constexpr int kForegroundRangePriority = -1500;
constexpr int kRetryPriority = -1000;
constexpr int kBackgroundFloor = -1099;

}  // namespace

// A chunk with no entry in chunkReady is not ready; only an entry set true counts.
bool ProxySession::isChunkReady(int64_t index) {
    std::lock_guard g(chunkLock);
    auto it = chunkReady.find(index);
    return it != chunkReady.end() && it->second;
}

void ProxySession::enqueueChunk(int64_t index, int priority) { enqueueEntry(QueueEntry{index, priority}, std::nullopt); }

// The version is only given for entries from the background feed. Such an entry is dropped once
// the session is shut down or a newer background download has replaced the feed's version. Entries
// without a version skip that test.
void ProxySession::enqueueEntry(const QueueEntry& entry, std::optional<int> version) {
    if (isChunkReady(entry.index)) return;
    std::lock_guard g(queueLock);
    if (version && (shutdownFlag || *version != backgroundDownloadVersion)) return;
    auto it = pendingTasks.find(entry.index);
    // Duplicates are accepted only at a strictly more urgent priority. With a pending -1000, a new
    // -1500 is queued and a new -1000 is dropped. The older entry stays in the deque; the first of
    // the two taken clears the pending mark, and workerLoop turns the other away once the chunk is
    // ready or being downloaded.
    if (it != pendingTasks.end() && entry.priority >= it->second) return;
    pendingTasks[entry.index] = entry.priority;
    insertSorted(downloadQueue, entry);
    // backgroundFeedQueued counts the feed's entries still in the deque; takeNextQueued decrements
    // it when one is taken.
    if (entry.fromBackgroundFeed) ++backgroundFeedQueued;
}

// queueLock is released around the refill because feedBackgroundDownload takes queueLock itself,
// and enqueueEntry takes chunkLock. The refill uses wait=false, so a worker never blocks behind
// another thread that is already feeding.
std::optional<ProxySession::QueueEntry> ProxySession::takeNextQueued() {
    std::unique_lock g(queueLock);
    if (!backgroundFeed.empty() && backgroundFeedQueued < kBackgroundRefillBelow) {
        g.unlock();
        feedBackgroundDownload(false);
        g.lock();
    }
    if (downloadQueue.empty()) return std::nullopt;
    QueueEntry entry = downloadQueue.front();
    downloadQueue.pop_front();
    if (entry.fromBackgroundFeed) --backgroundFeedQueued;
    // Clearing the mark lets a later enqueue of the same chunk be accepted at any priority.
    pendingTasks.erase(entry.index);  // whatever entry put it there
    return entry;
}

// feedLock_ allows one feeder at a time. With wait=false the call returns at once if another
// thread holds it.
void ProxySession::feedBackgroundDownload(bool wait) {
    std::unique_lock feeding(feedLock_, std::defer_lock);
    if (wait) {
        feeding.lock();
    } else if (!feeding.try_lock()) {
        return;
    }
    // The loop repeats because enqueueEntry may drop entries (ready chunks, duplicates, a stale
    // version). The queued count can then still be short of the batch. The loop ends when the feed
    // is empty, the batch is full, or the feed is stopped.
    for (;;) {
        std::vector<QueueEntry> next;
        int version = 0;
        {
            std::lock_guard g(queueLock);
            if (backgroundFeed.empty()) return;
            if (shutdownFlag || backgroundFeed.version != backgroundDownloadVersion) {
                backgroundFeed = {};  // stopped for good
                return;
            }
            // For example, with a batch of 8 and 5 feed entries queued, up to 3 chunks are moved
            // this round.
            if (backgroundFeedQueued >= kBackgroundBatch) return;
            const size_t want = kBackgroundBatch - backgroundFeedQueued;
            version = backgroundFeed.version;
            auto& runs = backgroundFeed.runs;
            while (next.size() < want && !runs.empty()) {
                BackgroundRun& run = runs.front();
                next.push_back(QueueEntry{run.next, run.priority, true});
                // Runs are inclusive chunk-index ranges. The post-increment compares the old value
                // with last, so a run with next=10 and last=11 yields 10 and then 11, and is
                // erased after 11.
                if (run.next++ == run.last) runs.erase(runs.begin());
            }
        }
        // Outside queueLock: the readiness test takes chunkLock, never held together with it.
        for (const auto& entry : next) enqueueEntry(entry, version);
    }
}

// The byte range is inclusive and clipped to the known length; nothing is queued while the length
// is unknown. With chunkSize 1048576, start 1048576 and end 3000000, chunks 1 and 2 are queued.
void ProxySession::enqueueRange(int64_t start, int64_t end, int priority) {
    if (contentLength < 1) return;
    int64_t lastByte = std::min(end, contentLength - 1);
    if (lastByte < 0) return;
    int64_t first = std::max<int64_t>(start, 0) / chunkSize;
    int64_t last = lastByte / chunkSize;
    for (int64_t i = first; i <= last; ++i) enqueueChunk(i, priority);
}

// The sleep is split into steps of at most 20 ms, so shutdown is noticed within about that time.
// The result is true when the whole time passed and false when shutdown cut it short.
bool ProxySession::sleepUnlessShutdown(double secondsToSleep) {
    auto until = std::chrono::steady_clock::now() + seconds(secondsToSleep);
    while (!shutdownFlag) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        dispatch::sleepFor(std::min<dispatch::Duration>(until - now, std::chrono::milliseconds(20)));
    }
    return false;
}

// Each worker loops until shutdown: take the most urgent entry, apply the background cap, claim
// the chunk under chunkLock, download it, then mark it ready or queue it for retry.
void ProxySession::workerLoop() {
    while (!shutdownFlag) {
        auto next = takeNextQueued();
        if (!next) {
            sleepUnlessShutdown(timings.idleWorkerPollSec);
            continue;
        }
        const QueueEntry entry = *next;
        int64_t i = entry.index;
        int p = entry.priority;
        // The chunk may have finished after this entry was queued.
        if (isChunkReady(i)) continue;

        bool background = p >= kBackgroundFloor;
        if (background) {
            // At least one worker of two or more stays free for the chunk a player waits on.
            std::unique_lock g(backgroundTaskCount.lock);
            // The background cap is concurrentWorkers - 1 with a floor of 1. Four workers allow 3
            // background downloads at once. A single worker may still take background chunks,
            // since the floor keeps the cap at 1.
            if (backgroundTaskCount.value >= std::max(concurrentWorkers - 1, 1)) {
                g.unlock();
                // The entry is put back without a version, so the stale-version check cannot drop
                // it. Its fromBackgroundFeed flag is kept, so the feed count is raised again.
                enqueueEntry(entry, std::nullopt);  // still counted as the feed's when it was
                sleepUnlessShutdown(timings.idleWorkerPollSec);
                continue;
            }
            backgroundTaskCount.value += 1;
        }
        // Every path after the increment above must call this exactly once, or the background
        // count stays raised and starves later background chunks.
        auto releaseBackground = [&] {
            if (!background) return;
            std::lock_guard g(backgroundTaskCount.lock);
            backgroundTaskCount.value -= 1;
        };

        {
            // The readiness test and the claim are one step: a chunk finished by another worker
            // in between is never downloaded and rewritten again while readers read it.
            std::lock_guard g(chunkLock);
            auto r = chunkReady.find(i);
            bool ready = r != chunkReady.end() && r->second;
            if (ready || activeDownloads.count(i)) {
                releaseBackground();
                continue;
            }
            activeDownloads.insert(i);
        }

        // The download runs with no lock held; activeDownloads keeps other workers off this chunk
        // meanwhile.
        std::optional<Error> err = downloadChunk(i);
        bool pause = false;
        if (!err) {
            std::lock_guard g(chunkLock);
            // After shutdown the chunk is left unmarked even if its download succeeded.
            if (!shutdownFlag) chunkReady[i] = true;
            activeDownloads.erase(i);
        } else {
            {
                std::lock_guard g(chunkLock);
                activeDownloads.erase(i);
            }
            if (shutdownFlag) {
                releaseBackground();
                break;
            }
            // The retry priority lies at or above kBackgroundFloor, so a failed chunk comes back
            // as background work under the cap unless a waiter raises it.
            enqueueChunk(i, kRetryPriority);
            pause = true;
        }
        releaseBackground();
        // The pause comes after the background slot is released, so a sleeping worker does not
        // hold one.
        if (pause) sleepUnlessShutdown(timings.failedChunkPauseSec);
    }
}

// The in-flight count is clamped at 0, so an extra release cannot drive it negative.
void ProxySession::releaseUpstreamSlot() {
    std::lock_guard g(upstreamFlightLock);
    upstreamInFlight = std::max(upstreamInFlight - 1, 0);
}

namespace {

// Shared between the completion handler and the waiting thread. The lock orders the handler's
// writes before the waiter's reads. The shared pointer keeps the record alive if the waiter has
// already returned when the handler runs.
struct ChunkAttempt {
    std::mutex lock;
    std::string data;
    std::optional<http::HTTPURLResponse> response;
    std::optional<foundation::Error> error;
};

// What one attempt came to: a body with its status and Content-Range, or an error.
struct AttemptOutcome {
    bool hasBody = false;
    std::string body;
    long status = 0;
    std::optional<std::string> contentRange;
    std::optional<std::string> contentEncoding;
    std::optional<foundation::Error> error;
};

// The completion's rules, applied to what the completion recorded.
AttemptOutcome chunkRequestCompleted(ChunkAttempt& a, int64_t requestStart) {
    AttemptOutcome out;
    // Hitting the body cap with a response in hand is treated as a received body. The oversized
    // body then fails the length check as a partial payload instead of being reported as a
    // transport error.
    bool overrun = a.error && a.error->domain == foundation::kURLErrorDomain &&
                   a.error->code == foundation::kURLErrorDataLengthExceedsMaximum;
    if (a.error && !(overrun && a.response)) {
        out.error = a.error;
        return out;
    }
    if (!a.response) {
        out.error = proxyError(3, "GET failed");
        return out;
    }
    long status = a.response->statusCode;
    out.status = status;
    out.contentRange = a.response->value("Content-Range");
    out.contentEncoding = a.response->value("Content-Encoding");
    // A 200 is accepted only for a request from byte 0, where a full-file reply begins at the
    // chunk's first byte. Its body must still be exactly the chunk's length.
    if (status == 206 || (status == 200 && requestStart == 0)) {
        out.hasBody = true;
        // A body longer than asked for arrives cut at the cap; the length check rejects it.
        out.body = std::move(a.data);
    } else if (status == 429 || status == 503) {
        // 429 and 503 are turned into a code-503 error so that downloadChunk's retry rule treats
        // them as throttling.
        out.error = proxyError(503, "upstream throttled (status " + std::to_string(status) + ")");
    } else {
        out.error = proxyError(3, "upstream did not honor range (status " + std::to_string(status) + ")");
    }
    return out;
}

// The Content-Range of a 206 must name the requested first byte; when it names a last byte or a
// total, they must be the requested last byte and the known length.
bool contentRangeMatches(const std::string& header, int64_t start, int64_t end, int64_t length) {
    // The prefix is searched anywhere in the header. A last byte or total that does not parse is
    // not checked. For example, "bytes 0-1048575/5000000" matches start 0, end 1048575, length
    // 5000000; "bytes 0-1048575/6000000" does not.
    std::string prefix = "bytes " + std::to_string(start) + "-";
    size_t at = header.find(prefix);
    if (at == std::string::npos) return false;
    std::string_view rest = std::string_view(header).substr(at + prefix.size());
    size_t slash = rest.find('/');
    auto last = parseInt64(trimBlanks(rest.substr(0, slash), true));
    if (last && *last != end) return false;
    if (slash != std::string_view::npos) {
        auto total = parseInt64(trimBlanks(rest.substr(slash + 1), true));
        if (total && *total != length) return false;
    }
    return true;
}

}  // namespace

std::optional<foundation::Error> ProxySession::downloadChunk(int64_t i) {
    const int64_t start = i * int64_t(chunkSize);
    // The last chunk is shorter. With length 2500000 and chunkSize 1048576, chunk 2 spans
    // 2097152..2499999, so expected is 402848.
    const int64_t end = std::min(contentLength - 1, start + int64_t(chunkSize) - 1);
    const int64_t expected = end - start + 1;
    if (!http::parseUrl(originUrl)) return proxyError(1, "invalid url");
    const Error shutdownError = proxyError(12, "session shutdown");
    const std::string span = std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(contentLength);
    // At most 12 requests are in flight across all of this session's workers, and never more than
    // concurrentWorkers.
    const int cap = std::clamp(concurrentWorkers, 1, 12);

    for (int n = 0;; ++n) {
        // No new attempt after shutdown: its bytes would be thrown away anyway.
        if (shutdownFlag) return shutdownError;
        // Each attempt takes a slot first, polling while all slots are taken. Every path out of an
        // attempt then releases the slot, whether it returns or retries.
        for (;;) {
            if (shutdownFlag) return shutdownError;
            {
                std::lock_guard g(upstreamFlightLock);
                if (upstreamInFlight < cap) {
                    upstreamInFlight += 1;
                    break;
                }
            }
            dispatch::sleepFor(seconds(timings.upstreamSlotPollSec));
        }

        http::URLRequest request;
        request.url = originUrl;
        request.method = "GET";
        request.timeoutInterval = 60;
        // The cap is one byte above the chunk, so a reply longer than asked for is caught by the
        // length check below.
        request.maxBodyBytes = uint64_t(expected) + 1;  // one byte more shows an overrun
        request.headers = {{"Accept-Encoding", "identity"}, {"Range", "bytes=" + std::to_string(start) + "-" +
                                                                          std::to_string(end)}};
        applySessionHeaders(request, upstreamHeaders);

        auto attempt = std::make_shared<ChunkAttempt>();
        auto done = std::make_shared<dispatch::Semaphore>(0);
        auto task = sharedChunkSession()->dataTask(
            std::move(request), [attempt, done](std::string data, std::optional<http::HTTPURLResponse> response,
                                                std::optional<foundation::Error> error) {
                {
                    std::lock_guard g(attempt->lock);
                    attempt->data = std::move(data);
                    attempt->response = std::move(response);
                    attempt->error = std::move(error);
                }
                done->signal();
            });
        task->resume();

        // Wait for the completion, but give up on the request as soon as the session ends.
        auto deadline = std::chrono::steady_clock::now() + seconds(timings.chunkRequestTimeoutSec);
        bool completed = false, timedOut = false;
        while (!completed) {
            if (shutdownFlag) {
                task->cancel();
                // After cancelling, the completion handler gets up to 5 seconds to run before the
                // slot is released. If it comes later, the shared attempt and semaphore outlive
                // this call.
                done->waitFor(std::chrono::seconds(5));
                releaseUpstreamSlot();
                return shutdownError;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                timedOut = true;
                task->cancel();
                done->waitFor(std::chrono::seconds(5));
                break;
            }
            // The wait proceeds in steps of at most 50 ms, so shutdown cancels the request
            // promptly.
            completed = done->waitFor(std::min<dispatch::Duration>(deadline - now, std::chrono::milliseconds(50)));
        }

        AttemptOutcome outcome;
        if (timedOut) {
            outcome.error = proxyError(3, "timeout");
        } else {
            std::lock_guard g(attempt->lock);
            outcome = chunkRequestCompleted(*attempt, start);
        }

        if (outcome.hasBody) {
            const std::string& body = outcome.body;
            // Logged for chunks 0 to 2 and every 64th chunk only.
            if (i <= 2 || i % 64 == 0)
                systemLog("VideoStreamProxy [DlDiag] chunk ok session=" + sessionId + " idx=" + std::to_string(i) +
                          " bytes=" + span + " http=" + std::to_string(outcome.status) +
                          " payload=" + std::to_string(body.size()));
            std::optional<Error> invalid;
            // A missing, empty or "identity" encoding is accepted, compared case-insensitively
            // after trimming.
            if (outcome.contentEncoding && !iequals(trimBlanks(*outcome.contentEncoding, true), "identity") &&
                !trimBlanks(*outcome.contentEncoding, true).empty()) {
                // Encoded bytes are not the file's bytes.
                invalid = proxyError(3, "unexpected content-encoding (" + *outcome.contentEncoding + ")");
            } else if (outcome.status == 206 && !outcome.contentRange) {
                // A single-part 206 says where its bytes start only in Content-Range: without it
                // the body may be any part of the file.
                invalid = proxyError(3, "missing content-range");
            } else if (outcome.status == 206 &&
                       !contentRangeMatches(*outcome.contentRange, start, end, contentLength)) {
                invalid = proxyError(3, "content-range mismatch (" + *outcome.contentRange + ")");
            } else if (int64_t(body.size()) != expected) {
                // Also for a 200 to chunk 0: only a body of exactly the chunk's length is the chunk.
                invalid = proxyError(3, "partial payload " + std::to_string(body.size()) + "/" + std::to_string(expected));
            }
            if (invalid) {
                releaseUpstreamSlot();
                return invalid;
            }
            std::optional<Error> writeError;
            {
                std::lock_guard w(fileWriteLock);
                // The shutdown test and the write share fileWriteLock, so a body whose test saw no
                // shutdown is written in full before another holder of the lock proceeds.
                if (shutdownFlag) {
                    writeError = shutdownError;  // a late body is not written
                } else {
                    size_t written = 0;
                    // pwrite may write only part of the body; the loop resumes at the next offset
                    // and repeats on EINTR.
                    while (written < body.size()) {
                        ssize_t k = ::pwrite(cacheFd, body.data() + written, body.size() - written,
                                             start + int64_t(written));
                        if (k < 0) {
                            if (errno == EINTR) continue;
                            writeError = posixError("write cache file");
                            break;
                        }
                        written += size_t(k);
                    }
                    // Only bytes actually written to the cache file count toward the speed.
                    if (!writeError) recordDownloadSpeed(int64_t(body.size()));
                }
            }
            releaseUpstreamSlot();
            return writeError;
        }

        Error e = outcome.error.value_or(proxyError(3, "GET failed"));
        if (shutdownFlag) {
            releaseUpstreamSlot();
            return shutdownError;
        }
        // Throttling (the 503 made from a 429 or 503 status) and URL-domain errors get up to four
        // retries, since n runs 0..3. The backoff grows by one step each time: 1, 2, 3, then 4
        // steps. Any other error, a timeout included, gets one retry after a fixed pause.
        bool throttledOrTransport =
            (e.domain == kVideoStreamProxyDomain && e.code == 503) || e.domain == foundation::kURLErrorDomain;
        bool retry = false;
        if (throttledOrTransport) {
            if (n <= 3) {
                sleepUnlessShutdown(timings.throttledBackoffStepSec * (n + 1));
                retry = true;
            }
        } else if (n == 0) {
            sleepUnlessShutdown(timings.otherRetryBackoffSec);
            retry = true;
        }
        if (retry) {
            releaseUpstreamSlot();
            continue;
        }
        systemLog("VideoStreamProxy [SeekDiag] downloadChunk failed session=" + sessionId + " idx=" + std::to_string(i) +
                  " bytes=" + span + " err=" + e.localizedDescription());
        releaseUpstreamSlot();
        return e;
    }
}

void ProxySession::recordDownloadSpeed(int64_t bytes) { recordDownloadSpeed(bytes, absoluteTimeNow()); }

// The first call only records a baseline. Calls closer than 0.5 s to the last sample add to the
// total without updating the speed. The speed is an average weighting the new rate by 0.35: from
// 1000000 B/s, a new rate of 2000000 gives 1350000 B/s.
void ProxySession::recordDownloadSpeed(int64_t bytes, double now) {
    std::lock_guard g(downloadStatsLock);
    downloadedBytesTotal += bytes;
    if (lastDownloadSpeedSampleAt <= 0) {
        lastDownloadSpeedSampleBytes = downloadedBytesTotal;
        lastDownloadSpeedSampleAt = now;
        return;
    }
    double elapsed = now - lastDownloadSpeedSampleAt;
    if (elapsed < 0.5) return;
    int64_t d = downloadedBytesTotal - lastDownloadSpeedSampleBytes;
    if (d > 0) {
        double rate = double(d) / elapsed;
        downloadSpeedBytesPerSec = downloadSpeedBytesPerSec <= 0 ? rate : 0.35 * rate + 0.65 * downloadSpeedBytesPerSec;
        // At most one log line every 5 seconds. The speed is shown in megabits per second (bytes ×
        // 8 / 1000000).
        if (now - lastSpeedDiagLogAt >= 5) {
            lastSpeedDiagLogAt = now;
            int inflight;
            size_t active;
            {
                std::lock_guard f(upstreamFlightLock);
                inflight = upstreamInFlight;
            }
            {
                std::lock_guard c(chunkLock);
                active = activeDownloads.size();
            }
            char mbps[64];
            std::snprintf(mbps, sizeof mbps, "%.2f", downloadSpeedBytesPerSec * 8 / 1000000);
            systemLog("VideoStreamProxy [SpeedDiag] session=" + sessionId + " bps=" + mbps +
                      "Mbps inflight=" + std::to_string(inflight) + "/" +
                      std::to_string(std::clamp(concurrentWorkers, 1, 12)) + " activeDl=" + std::to_string(active) +
                      " workers=" + std::to_string(concurrentWorkers) + " chunkKB=" + std::to_string(chunkSize / 1024));
        }
    }
    // The sample resets even when no bytes arrived, so the next rate covers only the time since
    // now.
    lastDownloadSpeedSampleBytes = downloadedBytesTotal;
    lastDownloadSpeedSampleAt = now;
}

// The chunk is re-queued at the most urgent priority when the wait starts and again every
// requeueIntervalSec. It is added only when the chunk is not pending or is pending at a less
// urgent priority, the same rule as enqueueEntry.
std::optional<foundation::Error> ProxySession::waitForChunk(int64_t i, TimePoint deadline) {
    auto lastQueued = TimePoint::min();
    for (;;) {
        if (isChunkReady(i)) return std::nullopt;
        if (shutdownFlag) return proxyError(12, "session shutdown");
        auto now = std::chrono::steady_clock::now();
        if (now > deadline) {
            int64_t anchor;
            size_t queued, pending, active;
            {
                std::lock_guard g(playbackAnchorLock);
                anchor = lastPlaybackByte;
            }
            {
                std::lock_guard g(queueLock);
                queued = downloadQueue.size();
                pending = pendingTasks.size();
            }
            {
                std::lock_guard g(chunkLock);
                active = activeDownloads.size();
            }
            systemLog("VideoStreamProxy [SeekDiag] timeout waiting for chunk " + std::to_string(i) + " session=" +
                      sessionId + " lastPlaybackByte=" + std::to_string(anchor) + " queue=" + std::to_string(queued) +
                      " pending=" + std::to_string(pending) + " active=" + std::to_string(active));
            return proxyError(2, "timeout waiting for chunk " + std::to_string(i));
        }
        if (lastQueued == TimePoint::min() || now - lastQueued > seconds(timings.requeueIntervalSec)) {
            lastQueued = now;
            if (!isChunkReady(i)) {
                std::lock_guard g(queueLock);
                auto it = pendingTasks.find(i);
                if (it == pendingTasks.end() || it->second > kForegroundWaitPriority) {
                    pendingTasks[i] = kForegroundWaitPriority;
                    insertSorted(downloadQueue, QueueEntry{i, kForegroundWaitPriority});
                }
            }
        }
        dispatch::sleepFor(seconds(timings.chunkWaitPollSec));
    }
}

// The deadline is fixed before any check, and a negative timeout counts as 0. An unknown length or
// an empty range returns success at once without waiting.
std::optional<foundation::Error> ProxySession::waitForRange(int64_t start, int64_t end, double timeoutSec) {
    auto deadline = std::chrono::steady_clock::now() + seconds(std::max(timeoutSec, 0.0));
    if (contentLength < 1) return std::nullopt;
    int64_t lastByte = std::min(end, contentLength - 1);
    if (lastByte < 0) return std::nullopt;
    int64_t first = std::max<int64_t>(start, 0) / chunkSize;
    int64_t last = lastByte / chunkSize;
    if (last < first) return std::nullopt;
    auto lastQueued = TimePoint::min();
    // Chunks are awaited in order. Each re-queue puts the awaited chunk at the wait priority and
    // the rest of the range at the range priority, so the chunk needed first is downloaded first.
    for (int64_t c = first; c <= last; ++c) {
        while (!isChunkReady(c)) {
            if (shutdownFlag) return proxyError(12, "session shutdown");
            auto now = std::chrono::steady_clock::now();
            if (now > deadline) return proxyError(2, "timeout waiting for chunk " + std::to_string(c));
            if (lastQueued == TimePoint::min() || now - lastQueued > seconds(timings.requeueIntervalSec)) {
                lastQueued = now;
                for (int64_t k = c; k <= last; ++k)
                    enqueueChunk(k, k == c ? kForegroundWaitPriority : kForegroundRangePriority);
            }
            dispatch::sleepFor(seconds(timings.chunkWaitPollSec));
        }
    }
    return std::nullopt;
}

}  // namespace quilm::stream_proxy
