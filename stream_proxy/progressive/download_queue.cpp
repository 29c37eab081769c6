// Progressive session's download queue: the priority queue, the worker loops, chunk downloads with
// their checks and retries, the background download's batches, the download speed, and the waits
// for chunks.

#include <algorithm>
#include <cstdio>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/http/http.h"
#include "stream_proxy/progressive/download_queue.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/progressive/proxy_session_internal.h"

namespace quilm::stream_proxy {

using namespace detail;

namespace {

// Inserts behind every entry of the same or a more urgent priority: the list stays sorted the way
// a stable sort after appending would leave it.
void insertSorted(std::deque<DownloadQueue::Entry>& queue, const DownloadQueue::Entry& entry) {
    auto it = std::upper_bound(queue.begin(), queue.end(), entry.priority,
                               [](int p, const DownloadQueue::Entry& e) { return p < e.priority; });
    queue.insert(it, entry);
}

// The signature of replies that ignore the range asked for (a 200 with the whole file).
constexpr const char* kRangesIgnored = "range:ignored";

// Whether a signature is about the file rather than one chunk.
bool isSourceWide(const std::string& signature) {
    return signature == kRangesIgnored || signature.rfind("refused:", 0) == 0;
}

// The message of the error that ends a source whose attempts repeated one failure: refusals and
// ignored ranges are named as they are, the other failures by what the upstream does.
std::string endMessageFor(const std::string& signature, const std::string& cause) {
    if (signature == kRangesIgnored) return "upstream stopped honouring byte ranges";
    if (signature.rfind("refused:", 0) == 0) return cause;
    return "upstream unusable: " + cause;
}

}  // namespace

DownloadQueue::DownloadQueue(DownloadSession& session)
    : session_(session),
      workers_("VideoStreamProxy-" + session.sessionId(), WorkerPool::Workers::OnDemand, session.concurrentWorkers(),
               [this] { return workerStep(); }) {}

// The loop's session keeps this queue alive while the loop runs a step. Work queued before the
// start woke no loop: one looks now.
void DownloadQueue::startWorkerLoops(const std::weak_ptr<const void>& session) {
    workers_.start(session);
    workers_.wake();
}

void DownloadQueue::enqueueChunk(int64_t index, int priority) { enqueueEntry(Entry{index, priority}, std::nullopt); }

bool DownloadQueue::enqueueEntry(const Entry& entry, std::optional<int> version, Wake wake) {
    if (session_.cacheFile().isReady(entry.index)) return false;
    // A chunk a worker is downloading now (a waiting reader queues it again every re-queue
    // interval) gives an idle worker nothing to do; the downloading worker comes back to the
    // queue by itself once its download ends, and then takes this entry if it is still wanted.
    if (wake == Wake::Worker && session_.cacheFile().isDownloading(entry.index)) wake = Wake::Nobody;
    {
        foundation::MutexLock g(queueLock_);
        if (version && (session_.isShutdown() || *version != backgroundDownloadVersion_)) return false;
        if (!insertLocked(entry)) return false;
    }
    if (wake == Wake::Worker) workers_.wake();
    return true;
}

bool DownloadQueue::insertLocked(const Entry& entry) {
    // A failed source fetches nothing more; a chunk waiting out its pause is queued when it ends.
    if (session_.sourceFailed()) return false;
    if (parkLocked(entry, std::chrono::steady_clock::now())) return false;
    auto it = pendingTasks_.find(entry.index);
    if (it != pendingTasks_.end() && entry.priority >= it->second) return false;
    pendingTasks_[entry.index] = entry.priority;
    insertSorted(downloadQueue_, entry);
    if (entry.fromBackgroundFeed) ++backgroundFeedQueued_;
    return true;
}

void DownloadQueue::wakeWorkers() {
    // At a shutdown the loops end; a source found unusable leaves them nothing to take.
    if (session_.isShutdown()) {
        workers_.stop();
    } else {
        workers_.wake();
    }
    { foundation::MutexLock g(upstreamFlightLock_); }
    slotFreed_.notify_all();
    // Requests under way end now with a cancellation, which wakes the workers waiting for them.
    std::vector<std::shared_ptr<http::URLSessionDataTask>> running;
    {
        foundation::MutexLock g(runningRequestsLock_);
        running.swap(runningRequests_);
    }
    for (auto& task : running) task->cancel();
}

bool DownloadQueue::trackRequest(const std::shared_ptr<http::URLSessionDataTask>& task) {
    foundation::MutexLock g(runningRequestsLock_);
    // Tested under the lock that wakeWorkers takes after either flag is set (a shutdown, or the
    // source found unusable): a request is either seen by its cancelling or not started.
    if (session_.isShutdown() || session_.sourceFailed()) return false;
    runningRequests_.push_back(task);
    return true;
}

void DownloadQueue::untrackRequest(const std::shared_ptr<http::URLSessionDataTask>& task) {
    foundation::MutexLock g(runningRequestsLock_);
    auto it = std::find(runningRequests_.begin(), runningRequests_.end(), task);
    if (it != runningRequests_.end()) runningRequests_.erase(it);
}

std::optional<DownloadQueue::Entry> DownloadQueue::takeNextQueued() {
    bool refill = false;
    {
        foundation::MutexLock g(queueLock_);
        refill = !backgroundFeed_.empty() && backgroundFeedQueued_ < kBackgroundRefillBelow;
    }
    if (refill) feedBackgroundDownload(BusyFeeder::Leave);
    for (;;) {
        const uint64_t seen = workers_.wakes();
        TimePoint pauseUntil{};
        {
            foundation::MutexLock g(queueLock_);
            if (session_.sourceFailed() || session_.isShutdown()) return std::nullopt;
            auto now = std::chrono::steady_clock::now();
            // While downloads keep failing, one starts per pause, whatever chunk it is for.
            if (failingRounds_ > 0 && now < sourceRetryAt_) {
                if (downloadQueue_.empty()) return std::nullopt;  // idle as usual until work comes
                pauseUntil = sourceRetryAt_;
            } else {
                while (!downloadQueue_.empty()) {
                    Entry entry = downloadQueue_.front();
                    downloadQueue_.pop_front();
                    if (entry.fromBackgroundFeed) --backgroundFeedQueued_;
                    pendingTasks_.erase(entry.index);  // whatever entry put it there
                    // Queued again while its last download was still failing: it waits out its pause.
                    if (parkLocked(entry, now)) continue;
                    if (failingRounds_ > 0) sourceRetryAt_ = now + backoffPause(failingRounds_);
                    return entry;
                }
                return std::nullopt;
            }
        }
        // New work, or the end of the failures, may let a download start before the pause is over.
        workers_.waitForWake(seen, pauseUntil);
    }
}

std::chrono::milliseconds DownloadQueue::backoffPause(int failures) const {
    const ProxySessionTimings& timings = session_.timings();
    std::chrono::milliseconds pause = timings.failedChunkBackoffFirst;
    for (int k = 1; k < failures && pause < timings.failedChunkBackoffMax; ++k) pause *= 2;
    return std::min(pause, timings.failedChunkBackoffMax);
}

bool DownloadQueue::parkLocked(const Entry& entry, TimePoint now) {
    auto it = failures_.find(entry.index);
    if (it == failures_.end() || it->second.retryAt <= now) return false;
    ChunkFailures& f = it->second;
    if (!f.timerArmed && session_.lifetime().expired()) return false;  // nothing could queue it again
    f.parked = f.parked ? std::min(*f.parked, entry.priority) : entry.priority;
    armRetryLocked(entry.index, f, now);
    return true;
}

void DownloadQueue::armRetryLocked(int64_t index, ChunkFailures& f, TimePoint now) {
    if (f.timerArmed) return;
    f.timerArmed = true;
    // The session keeps this queue alive while the timer holds it.
    dispatch::after(std::chrono::duration_cast<dispatch::Duration>(f.retryAt - now),
                    [this, weak = session_.lifetime(), index] {
                        if (auto alive = weak.lock()) retryParked(index);
                    });
}

void DownloadQueue::retryParked(int64_t index) {
    bool queued = false;
    {
        foundation::MutexLock g(queueLock_);
        auto it = failures_.find(index);
        if (it == failures_.end()) return;
        ChunkFailures& f = it->second;
        f.timerArmed = false;
        if (!f.parked || session_.isShutdown() || session_.sourceFailed()) return;
        const auto now = std::chrono::steady_clock::now();
        if (f.retryAt > now) {  // it failed again meanwhile: a longer pause
            armRetryLocked(index, f, now);
            return;
        }
        Entry entry{index, *f.parked};
        f.parked.reset();
        queued = insertLocked(entry);
    }
    if (queued) workers_.wake();
}

void DownloadQueue::recordDownloadOutcome(int64_t index, bool failed, TimePoint startedAt) {
    const auto now = std::chrono::steady_clock::now();
    {
        foundation::MutexLock g(queueLock_);
        if (!failed) {
            failures_.erase(index);
            if (failingRounds_ == 0) return;
            // The source delivers again: every worker may start at once.
            failingRounds_ = 0;
            sourceRetryAt_ = {};
        } else {
            ChunkFailures& f = failures_[index];
            f.failedDownloads += 1;
            f.retryAt = now + backoffPause(f.failedDownloads);
            // Downloads that began before the last failure failed with it, in one round.
            if (startedAt >= lastFailureAt_) ++failingRounds_;
            lastFailureAt_ = now;
            sourceRetryAt_ = std::max(sourceRetryAt_, now + backoffPause(failingRounds_));
            return;
        }
    }
    workers_.wake();
}

namespace {

// What a failed attempt tells of its upstream: one that never answered is named so.
foundation::Error namedFailure(const foundation::Error& e) {
    const bool urlTimeout = e.domain == foundation::kURLErrorDomain && e.code == foundation::kURLErrorTimedOut;
    const bool ownTimeout = isProxyError(e, ProxyErrorCode::UpstreamFailed) && e.message == "timeout";
    if (urlTimeout || ownTimeout) return proxyError(ProxyErrorCode::UpstreamFailed, "upstream did not answer");
    return e;
}

}  // namespace

std::optional<foundation::Error> DownloadQueue::recordAttemptFailure(int64_t index, const std::string& signature,
                                                                     const std::string& endMessage, TimePoint startedAt,
                                                                     const Error& error) {
    foundation::MutexLock g(queueLock_);
    // The source fails from the first attempt that failed after the last that worked.
    if (failing_) {
        failing_->since = std::min(failing_->since, startedAt);
        failing_->cause = namedFailure(error);
    } else {
        failing_ = Failing{startedAt, namedFailure(error)};
    }
    if (signature.empty()) {
        if (auto it = failures_.find(index); it != failures_.end()) {
            it->second.signature.clear();
            it->second.sameInARow = 0;
        }
        sourceSignature_.clear();
        sourceSameInARow_ = 0;
        return std::nullopt;
    }
    ChunkFailures& f = failures_[index];
    if (f.signature == signature) {
        f.sameInARow += 1;
    } else {
        f.signature = signature;
        f.sameInARow = 1;
    }
    // A refusal and ignored ranges are answers about the file, whatever chunk met them: they
    // count in a row across the source as well.
    if (isSourceWide(signature)) {
        sourceSameInARow_ = sourceSignature_ == signature ? sourceSameInARow_ + 1 : 1;
        sourceSignature_ = signature;
    }
    if (f.sameInARow < kDeterministicFailuresToEnd &&
        !(isSourceWide(signature) && sourceSameInARow_ >= kDeterministicFailuresToEnd))
        return std::nullopt;
    return proxyError(ProxyErrorCode::UpstreamFailed, endMessage);
}

void DownloadQueue::recordAttemptSuccess(int64_t index) {
    foundation::MutexLock g(queueLock_);
    if (auto it = failures_.find(index); it != failures_.end()) {
        it->second.signature.clear();
        it->second.sameInARow = 0;
    }
    sourceSignature_.clear();
    sourceSameInARow_ = 0;
    failing_.reset();
    lastDeliveredAt_ = std::chrono::steady_clock::now();
}

std::optional<DownloadQueue::Failing> DownloadQueue::failing() const {
    foundation::MutexLock g(queueLock_);
    return failing_;
}

DownloadQueue::TimePoint DownloadQueue::lastDeliveredAt() const {
    foundation::MutexLock g(queueLock_);
    return lastDeliveredAt_;
}

std::optional<foundation::Error> DownloadQueue::givenUpAt(TimePoint now) const {
    foundation::MutexLock g(queueLock_);
    if (!failing_ || now - failing_->since < session_.timings().failingSourceGiveUp) return std::nullopt;
    return failing_->cause;
}

void DownloadQueue::dropQueued() {
    foundation::MutexLock g(queueLock_);
    downloadQueue_.clear();
    pendingTasks_.clear();
    backgroundFeed_ = {};
    backgroundFeedQueued_ = 0;
    for (auto& [index, f] : failures_) f.parked.reset();
}

void DownloadQueue::forgetFailures() {
    foundation::MutexLock g(queueLock_);
    failures_.clear();
    failingRounds_ = 0;
    sourceRetryAt_ = {};
    lastFailureAt_ = TimePoint::min();
    failing_.reset();
    sourceSignature_.clear();
    sourceSameInARow_ = 0;
    fullDownloadStarted_ = false;
}

void DownloadQueue::feedBackgroundDownload(BusyFeeder busy) {
    if (busy == BusyFeeder::Wait) {
        foundation::MutexLock feeding(feedLock_);
        feedBackgroundDownloadLocked();
        return;
    }
    if (!feedLock_.try_lock()) return;
    feedBackgroundDownloadLocked();
    feedLock_.unlock();
}

void DownloadQueue::feedBackgroundDownloadLocked() {
    for (;;) {
        std::vector<Entry> next;
        int version = 0;
        {
            foundation::MutexLock g(queueLock_);
            if (backgroundFeed_.empty()) return;
            if (session_.isShutdown() || backgroundFeed_.version != backgroundDownloadVersion_) {
                backgroundFeed_ = {};  // stopped for good
                return;
            }
            if (backgroundFeedQueued_ >= kBackgroundBatch) return;
            const size_t want = kBackgroundBatch - backgroundFeedQueued_;
            version = backgroundFeed_.version;
            auto& runs = backgroundFeed_.runs;
            while (next.size() < want && !runs.empty()) {
                BackgroundRun& run = runs.front();
                next.push_back(Entry{run.next, run.priority, true});
                if (run.next++ == run.last) runs.erase(runs.begin());
            }
        }
        // Outside queueLock_: the readiness test takes the chunk map's lock, never held together
        // with it.
        for (const auto& entry : next) enqueueEntry(entry, version);
    }
}

void DownloadQueue::enqueueRange(int64_t start, int64_t end, int priority) {
    const int64_t len = session_.contentLength();
    const int64_t chunkSize = session_.chunkSize();
    if (len < 1) return;
    int64_t lastByte = std::min(end, len - 1);
    if (lastByte < 0) return;
    int64_t first = std::max<int64_t>(start, 0) / chunkSize;
    int64_t last = lastByte / chunkSize;
    // Most requests land on chunks that are all ready: one look at the chunk map, one hold of the
    // queue's lock for the rest.
    const std::vector<int64_t> missing = session_.cacheFile().chunksNotReady(first, last);
    if (missing.empty()) return;
    bool queued = false;
    {
        foundation::MutexLock g(queueLock_);
        for (int64_t i : missing) queued |= insertLocked(Entry{i, priority});
    }
    if (queued) workers_.wake();
}

bool DownloadQueue::workerStep() {
    const ProxySessionTimings& timings = session_.timings();
    CacheFile& cache = session_.cacheFile();
    // Work comes only with an entry queued, and shutdown wakes the pool's wait as well: an idle
    // loop has nothing to look at before either.
    auto next = takeNextQueued();
    if (!next) return false;
    const Entry entry = *next;
    int64_t i = entry.index;
    int p = entry.priority;
    if (cache.isReady(i)) return true;

    bool background = p >= kBackgroundFloor;
    if (background) {
        // At least one worker of two or more stays free for the chunk a player waits on.
        const uint64_t seen = workers_.wakes();
        if (!backgroundTaskCount_.tryAdmit(std::max(session_.concurrentWorkers() - 1, 1))) {
            enqueueEntry(entry, std::nullopt, Wake::Nobody);  // still counted as the feed's when it was
            // A place comes free only when a background download ends, which wakes the pool.
            workers_.waitForWake(seen);
            return true;
        }
    }
    auto releaseBackground = [&] {
        if (!background) return;
        backgroundTaskCount_.release();
        workers_.wake();  // a worker refused a background place may take one now
    };

    if (!cache.claim(i)) {
        releaseBackground();
        return true;
    }

    const auto startedAt = std::chrono::steady_clock::now();
    std::optional<Error> err = downloadChunk(i);
    recordDownloadOutcome(i, err.has_value(), startedAt);
    bool pause = false;
    cache.finishDownload(i, !err);
    if (err) {
        if (session_.isShutdown()) {
            releaseBackground();
            return true;  // the loop ends at the stop that follows the shutdown
        }
        enqueueChunk(i, kRetryPriority);
        pause = true;
    }
    releaseBackground();
    if (pause) session_.sleepUnlessShutdown(timings.failedChunkPause);
    return true;
}

void DownloadQueue::releaseUpstreamSlot() {
    {
        foundation::MutexLock g(upstreamFlightLock_);
        upstreamInFlight_ = std::max(upstreamInFlight_ - 1, 0);
    }
    slotFreed_.notify_one();
}

namespace {

struct ChunkAttempt {
    foundation::Mutex lock;
    std::string data GUARDED_BY(lock);
    std::optional<http::HTTPURLResponse> response GUARDED_BY(lock);
    std::optional<foundation::Error> error GUARDED_BY(lock);
};

// What one attempt came to: a body with its status and Content-Range, or an error.
struct AttemptOutcome {
    bool hasBody = false;
    std::string body;
    long status = 0;
    std::optional<std::string> contentRange;
    std::optional<std::string> contentEncoding;
    std::optional<foundation::Error> error;
    // A 206 whose body broke off before its Content-Length: the bytes that arrived.
    std::optional<size_t> cutAt;
};

// The completion's rules, applied to what the completion recorded.
AttemptOutcome chunkRequestCompleted(ChunkAttempt& a, int64_t requestStart) REQUIRES(a.lock) {
    AttemptOutcome out;
    bool overrun = a.error && a.error->domain == foundation::kURLErrorDomain &&
                   a.error->code == foundation::kURLErrorDataLengthExceedsMaximum;
    if (a.error && !(overrun && a.response)) {
        out.error = a.error;
        if (a.error->domain == foundation::kURLErrorDomain && a.error->code == foundation::kURLErrorNetworkConnectionLost &&
            a.response && a.response->statusCode == 206 && !a.data.empty()) {
            // Where it broke off is known only when bytes arrived (a reset drops them).
            out.status = 206;
            out.cutAt = a.data.size();
        }
        return out;
    }
    if (!a.response) {
        out.error = proxyError(ProxyErrorCode::UpstreamFailed, "GET failed");
        return out;
    }
    long status = a.response->statusCode;
    out.status = status;
    out.contentRange = a.response->value("Content-Range");
    out.contentEncoding = a.response->value("Content-Encoding");
    if (status == 206 || (status == 200 && requestStart == 0)) {
        out.hasBody = true;
        // A body longer than asked for arrives cut at the cap; the length check rejects it.
        out.body = std::move(a.data);
    } else if (status == 429 || status == 503) {
        out.error = proxyError(ProxyErrorCode::UpstreamThrottled,
                               "upstream throttled (status " + std::to_string(status) + ")");
    } else {
        out.error = proxyError(ProxyErrorCode::UpstreamFailed,
                               "upstream did not honor range (status " + std::to_string(status) + ")");
    }
    return out;
}

// The total a Content-Range names after its "/", when it names one.
std::optional<int64_t> contentRangeTotal(const std::string& header) {
    size_t slash = header.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return parseInt64(foundation::trim(std::string_view(header).substr(slash + 1), foundation::kAsciiWhitespace));
}

// The Content-Range of a 206 must name the requested first byte; when it names a last byte or a
// total, they must be the requested last byte and the known length.
bool contentRangeMatches(const std::string& header, int64_t start, int64_t end, int64_t length) {
    std::string prefix = "bytes " + std::to_string(start) + "-";
    size_t at = header.find(prefix);
    if (at == std::string::npos) return false;
    std::string_view rest = std::string_view(header).substr(at + prefix.size());
    size_t slash = rest.find('/');
    auto last = parseInt64(foundation::trim(rest.substr(0, slash), foundation::kAsciiWhitespace));
    if (last && *last != end) return false;
    if (slash != std::string_view::npos) {
        auto total = parseInt64(foundation::trim(rest.substr(slash + 1), foundation::kAsciiWhitespace));
        if (total && *total != length) return false;
    }
    return true;
}

// A body that arrived, with what the chunk asked for, and why it is not the chunk: the first of
// the rules below that rejects it decides. A rejection with a signature is one the same upstream
// would repeat (what ends the source once it does); one without may not recur.
struct BodyFacts {
    const AttemptOutcome& outcome;
    int64_t start = 0, end = 0, expected = 0, contentLength = 0;
    std::string encoding;  // trimmed, empty when none was named
    int64_t total = -1;    // the length a 206 names, when it names one
};
struct Rejection {
    foundation::Error error;
    std::string signature;
    std::string cause;
};
using BodyRule = std::optional<Rejection> (*)(const BodyFacts&);

std::optional<Rejection> identityEncoding(const BodyFacts& f) {
    // Encoded bytes are not the file's bytes.
    if (f.encoding.empty() || foundation::equalsNoCase(f.encoding, "identity")) return std::nullopt;
    return Rejection{
        proxyError(ProxyErrorCode::UpstreamFailed, "unexpected content-encoding (" + *f.outcome.contentEncoding + ")"),
        "encoding:" + foundation::asciiLower(f.encoding),
        "it sends content-encoding " + f.encoding + " although identity was asked for"};
}

std::optional<Rejection> namesItsRange(const BodyFacts& f) {
    // A single-part 206 says where its bytes start only in Content-Range: without it the body may
    // be any part of the file.
    if (f.outcome.status != 206 || f.outcome.contentRange) return std::nullopt;
    return Rejection{proxyError(ProxyErrorCode::UpstreamFailed, "missing content-range"), "range:none",
                     "its partial replies carry no content-range"};
}

std::optional<Rejection> sameLength(const BodyFacts& f) {
    if (f.total < 0 || f.total == f.contentLength) return std::nullopt;
    return Rejection{proxyError(ProxyErrorCode::UpstreamFailed, "content-range mismatch (" + *f.outcome.contentRange + ")"),
                     "length",
                     "its file length changed (" + std::to_string(f.contentLength) + " bytes when probed, " +
                         std::to_string(f.total) + " now)"};
}

std::optional<Rejection> rangeAsAsked(const BodyFacts& f) {
    const auto& range = f.outcome.contentRange;
    if (f.outcome.status != 206 || contentRangeMatches(*range, f.start, f.end, f.contentLength)) return std::nullopt;
    return Rejection{proxyError(ProxyErrorCode::UpstreamFailed, "content-range mismatch (" + *range + ")"),
                     "range:" + *range,
                     "its content-range does not match the range asked for (bytes " + std::to_string(f.start) + "-" +
                         std::to_string(f.end) + " asked, " + *range + " received)"};
}

std::optional<Rejection> wholeChunk(const BodyFacts& f) {
    // Also for a 200 to chunk 0: only a body of exactly the chunk's length is the chunk.
    const int64_t got = int64_t(f.outcome.body.size());
    if (got == f.expected) return std::nullopt;
    Rejection r{proxyError(ProxyErrorCode::UpstreamFailed,
                           "partial payload " + std::to_string(got) + "/" + std::to_string(f.expected)),
                "", ""};
    if (got < f.expected) {
        r.signature = "short:" + std::to_string(got);
        r.cause = "every body is cut short at " + std::to_string(got) + " of " + std::to_string(f.expected) + " bytes";
    } else if (f.outcome.status == 200) {
        r.signature = kRangesIgnored;  // more than the chunk in a 200: the whole file, its range ignored
    }
    return r;
}

constexpr BodyRule kBodyRules[] = {identityEncoding, namesItsRange, sameLength, rangeAsAsked, wholeChunk};

// An attempt that brought no body: the signature of a failure that asking again would meet again
// (a refusal such as an expired signed link or a file taken down, the whole file for a range, a
// body that breaks off at the same byte every time; once is a lost connection), and its cause.
Rejection noBodyFailure(const AttemptOutcome& outcome, const foundation::Error& e, int64_t expected) {
    Rejection r{e, "", ""};
    if (isRefusal(outcome.status)) {
        r.signature = "refused:" + std::to_string(outcome.status);
        r.cause = "upstream refused: HTTP " + std::to_string(outcome.status);
    } else if (outcome.status == 200) {
        r.signature = kRangesIgnored;
    } else if (outcome.cutAt) {
        r.signature = "short:" + std::to_string(*outcome.cutAt);
        r.cause = "every body is cut short at " + std::to_string(*outcome.cutAt) + " of " + std::to_string(expected) +
                  " bytes";
    }
    return r;
}

// The pause before the attempt after attempt n (from 0) failed with e; none when it was the last.
std::optional<ProxySessionTimings::Duration> retryPause(const ProxySessionTimings& t, const foundation::Error& e, int n) {
    const bool throttledOrTransport = isProxyError(e, ProxyErrorCode::UpstreamThrottled) ||
                                      e.domain == foundation::kURLErrorDomain;
    if (throttledOrTransport) {
        if (n + 1 < t.throttledAttempts) return t.throttledBackoffStep * (n + 1);
        return std::nullopt;
    }
    if (n + 1 < t.otherAttempts) return t.otherRetryBackoff;
    return std::nullopt;
}

}  // namespace

// ---- one chunk's download -----------------------------------------------------------------------

// An upstream slot, held from its taking until release() or the end of its scope.
class DownloadQueue::UpstreamSlot {
public:
    explicit UpstreamSlot(DownloadQueue* queue) : queue_(queue) {}
    UpstreamSlot(const UpstreamSlot&) = delete;
    UpstreamSlot& operator=(const UpstreamSlot&) = delete;
    ~UpstreamSlot() { release(); }
    bool held() const { return queue_ != nullptr; }
    void release() {
        if (DownloadQueue* q = std::exchange(queue_, nullptr)) q->releaseUpstreamSlot();
    }

private:
    DownloadQueue* queue_;
};

DownloadQueue::UpstreamSlot DownloadQueue::takeUpstreamSlot() {
    const int cap = std::clamp(session_.concurrentWorkers(), 1, 12);
    // Woken when a slot is released or the session shuts down; the slot is looked at again every
    // poll interval only while this worker waits for one.
    foundation::UniqueLock g(upstreamFlightLock_);
    while (upstreamInFlight_ >= cap && !session_.isShutdown())
        slotFreed_.wait_for(g.native(), session_.timings().upstreamSlotPoll);
    // The source may have ended while this worker waited.
    if (session_.isShutdown() || session_.sourceFailed()) return UpstreamSlot(nullptr);
    upstreamInFlight_ += 1;
    return UpstreamSlot(this);
}

// The attempts of one chunk's download, each a short sequence: a slot, the request, then the
// body's checks and its write, or the failure's count and the retry policy.
class DownloadQueue::ChunkDownload {
public:
    ChunkDownload(DownloadQueue& queue, int64_t index)
        : q_(queue),
          s_(queue.session_),
          index_(index),
          contentLength_(s_.contentLength()),
          start_(index * s_.chunkSize()),
          end_(std::min(contentLength_ - 1, start_ + s_.chunkSize() - 1)),
          span_(std::to_string(start_) + "-" + std::to_string(end_) + "/" + std::to_string(contentLength_)) {}

    std::optional<Error> run() {
        if (!http::parseUrl(s_.originUrl())) return proxyError(ProxyErrorCode::InvalidUrl, "invalid url");
        for (int n = 0;; ++n) {
            // No new attempt after shutdown (its bytes would be thrown away anyway), nor once the
            // source is known to be unusable.
            if (s_.isShutdown()) return shutdownError();
            if (s_.sourceFailed()) return unusable();
            UpstreamSlot slot = q_.takeUpstreamSlot();
            if (!slot.held()) return s_.isShutdown() ? shutdownError() : unusable();
            const auto startedAt = std::chrono::steady_clock::now();
            foundation::Result<AttemptOutcome> outcome = send();
            if (!outcome) return outcome.error();
            std::optional<std::optional<Error>> ended = outcome->hasBody ? takeBody(*outcome, slot, startedAt)
                                                                         : takeFailure(*outcome, slot, startedAt, n);
            if (ended) return *ended;
        }
    }

private:
    int64_t expected() const { return end_ - start_ + 1; }
    static Error shutdownError() { return proxyError(ProxyErrorCode::SessionShutdown, "session shutdown"); }
    Error unusable() const {
        return s_.sourceFailure().value_or(proxyError(ProxyErrorCode::UpstreamFailed, "upstream unusable"));
    }

    // Whether a rejected answer comes again when the chunk is asked for again.
    enum class Recurrence { OnRetry, Transient };
    void logRejected(long status, size_t payload, const std::string& reason, Recurrence recurrence) const {
        QUILM_LOG(Proxy, Debug,
                  "VideoStreamProxy [DlDiag] chunk rejected session=" + s_.sessionId() + " idx=" + std::to_string(index_) +
                      " bytes=" + span_ + " http=" + std::to_string(status) + " payload=" + std::to_string(payload) +
                      " reason=" + reason + (recurrence == Recurrence::OnRetry ? " (repeats on retry)" : " (transient)"));
    }

    // Sends the request and waits for its completion: the attempt's outcome, or the error that
    // ends the download when the attempt does not count (the session shut down, or its source
    // failed).
    foundation::Result<AttemptOutcome> send() {
        const ProxySessionTimings& timings = s_.timings();
        http::URLRequest request;
        request.url = s_.originUrl();
        request.method = "GET";
        request.timeoutInterval = std::chrono::duration_cast<dispatch::Duration>(timings.chunkStallTimeout);
        request.maxBodyBytes = uint64_t(expected()) + 1;  // one byte more shows an overrun
        request.headers = {{"Accept-Encoding", "identity"},
                           {"Range", "bytes=" + std::to_string(start_) + "-" + std::to_string(end_)}};
        applySessionHeaders(request, s_.upstreamHeaders());

        auto attempt = std::make_shared<ChunkAttempt>();
        auto done = std::make_shared<dispatch::Semaphore>(0);
        auto task = s_.upstream()
                        .forUse(UpstreamUse::Chunks)
                        ->dataTask(std::move(request),
                                   [attempt, done](std::string data, std::optional<http::HTTPURLResponse> response,
                                                   std::optional<foundation::Error> error) {
                                       {
                                           foundation::MutexLock g(attempt->lock);
                                           attempt->data = std::move(data);
                                           attempt->response = std::move(response);
                                           attempt->error = std::move(error);
                                       }
                                       done->signal();
                                   });
        if (!q_.trackRequest(task)) {
            task->cancel();
            return s_.sourceFailed() ? unusable() : shutdownError();
        }
        task->resume();
        // Wait for the completion; a shutdown cancels the request, which completes it at once.
        const bool timedOut = !done->waitFor(timings.chunkRequestTimeout);
        q_.untrackRequest(task);
        if (timedOut) {
            task->cancel();
            done->waitFor(std::chrono::seconds(5));
        }
        if (s_.isShutdown()) return shutdownError();
        AttemptOutcome outcome;
        if (timedOut) {
            outcome.error = proxyError(ProxyErrorCode::UpstreamFailed, "timeout");
        } else {
            foundation::MutexLock g(attempt->lock);
            outcome = chunkRequestCompleted(*attempt, start_);
        }
        return outcome;
    }

    // A body arrived: checked, then written. The download's end (none: the chunk was written);
    // a body is never tried again inside one download.
    std::optional<std::optional<Error>> takeBody(const AttemptOutcome& outcome, UpstreamSlot& slot, TimePoint startedAt) {
        BodyFacts facts{outcome, start_, end_, expected(), contentLength_, "", -1};
        if (outcome.contentEncoding)
            facts.encoding = std::string(foundation::trim(*outcome.contentEncoding, foundation::kAsciiWhitespace));
        if (outcome.status == 206 && outcome.contentRange)
            if (auto named = contentRangeTotal(*outcome.contentRange)) facts.total = *named;
        for (BodyRule rule : kBodyRules) {
            std::optional<Rejection> rejected = rule(facts);
            if (!rejected) continue;
            slot.release();
            logRejected(outcome.status, outcome.body.size(), rejected->error.localizedDescription(),
                        rejected->signature.empty() ? Recurrence::Transient : Recurrence::OnRetry);
            if (auto end = q_.recordAttemptFailure(index_, rejected->signature,
                                                   endMessageFor(rejected->signature, rejected->cause), startedAt,
                                                   rejected->error)) {
                s_.failSource(*end);
                return std::optional<Error>(end);
            }
            return std::optional<Error>(rejected->error);
        }
        return std::optional<Error>(write(outcome, slot));
    }

    std::optional<Error> write(const AttemptOutcome& outcome, UpstreamSlot& slot) {
        const std::string& body = outcome.body;
        // A late body is not written once the session is shut down.
        std::optional<Error> writeError = s_.cacheFile().write(start_, body,
                                                               [&] { q_.recordDownloadSpeed(int64_t(body.size())); });
        if (!writeError || s_.isShutdown()) slot.release();
        if (!writeError) {
            if (index_ <= 2 || index_ % 64 == 0)
                QUILM_LOG(Proxy, Debug,
                          "VideoStreamProxy [DlDiag] chunk ok session=" + s_.sessionId() + " idx=" + std::to_string(index_) +
                              " bytes=" + span_ + " http=" + std::to_string(outcome.status) +
                              " payload=" + std::to_string(body.size()));
            q_.recordAttemptSuccess(index_);
            return std::nullopt;
        }
        if (s_.isShutdown()) return writeError;
        if (s_.cacheFile().isDiscarded()) {
            // Another chunk's write found the cache full a moment ago and ends the source.
            slot.release();
            return writeError;
        }
        // The cache cannot take the chunk (a full disk, a failing device): every other chunk
        // would meet the same, so the source ends here instead of being fetched again.
        QUILM_LOG(Proxy, Error,
                  "VideoStreamProxy cache write failed session=" + s_.sessionId() + " idx=" + std::to_string(index_) +
                      " bytes=" + span_ + " err=" + writeError->localizedDescription());
        Error ended{writeError->domain, writeError->code, "cache write failed: " + writeError->localizedDescription()};
        // Its space goes back (before anyone learns of the end), so the next source that fits
        // can be stored; a later warm-up of this one makes its file again.
        s_.cacheFile().discard();
        s_.failSource(ended);
        // Only now may a worker waiting for this slot go on: it finds the source ended.
        slot.release();
        return ended;
    }

    // No body: the failure is counted, and the retry policy says whether another attempt follows
    // (after its pause, with the slot held through it). The download's end, or none for another
    // attempt.
    std::optional<std::optional<Error>> takeFailure(const AttemptOutcome& outcome, UpstreamSlot& slot, TimePoint startedAt,
                                                    int n) {
        const Error e = outcome.error.value_or(proxyError(ProxyErrorCode::UpstreamFailed, "GET failed"));
        if (s_.isShutdown()) return std::optional<Error>(shutdownError());
        const Rejection failure = noBodyFailure(outcome, e, expected());
        if (outcome.cutAt)
            logRejected(outcome.status, *outcome.cutAt,
                        "body cut at " + std::to_string(*outcome.cutAt) + " of " + std::to_string(expected()) + " bytes (" +
                            e.localizedDescription() + ")",
                        Recurrence::OnRetry);
        else if (!failure.signature.empty())
            logRejected(outcome.status, 0, e.localizedDescription(), Recurrence::OnRetry);
        if (auto end = q_.recordAttemptFailure(index_, failure.signature, endMessageFor(failure.signature, failure.cause),
                                               startedAt, e)) {
            slot.release();
            s_.failSource(*end);
            return std::optional<Error>(end);
        }
        if (auto pause = retryPause(s_.timings(), e, n)) {
            s_.sleepUnlessShutdown(*pause);
            return std::nullopt;
        }
        QUILM_LOG(Proxy, Debug,
                  "VideoStreamProxy [SeekDiag] downloadChunk failed session=" + s_.sessionId() +
                      " idx=" + std::to_string(index_) + " bytes=" + span_ + " err=" + e.localizedDescription());
        return std::optional<Error>(e);
    }

    DownloadQueue& q_;
    DownloadSession& s_;
    const int64_t index_;
    const int64_t contentLength_;
    const int64_t start_;
    const int64_t end_;
    const std::string span_;
};

std::optional<foundation::Error> DownloadQueue::downloadChunk(int64_t index) { return ChunkDownload(*this, index).run(); }

void DownloadQueue::recordDownloadSpeed(int64_t bytes) { recordDownloadSpeed(bytes, std::chrono::steady_clock::now()); }

void DownloadQueue::recordDownloadSpeed(int64_t bytes, TimePoint now) {
    foundation::MutexLock g(downloadStatsLock_);
    if (speed_.add(bytes, now)) {
        if (!lastSpeedDiagLogAt_ || now - *lastSpeedDiagLogAt_ >= std::chrono::seconds(5)) {
            lastSpeedDiagLogAt_ = now;
            QUILM_LOG(Proxy, Debug, [&] {
                downloadStatsLock_.assertHeld();  // held by this call, around the line's building
                int inflight;
                {
                    foundation::MutexLock f(upstreamFlightLock_);
                    inflight = upstreamInFlight_;
                }
                const size_t active = session_.cacheFile().activeDownloadCount();
                const int workers = session_.concurrentWorkers();
                char mbps[64];
                std::snprintf(mbps, sizeof mbps, "%.2f", speed_.bytesPerSec() * 8 / 1000000);
                return "VideoStreamProxy [SpeedDiag] session=" + session_.sessionId() + " bps=" + mbps +
                       "Mbps inflight=" + std::to_string(inflight) + "/" + std::to_string(std::clamp(workers, 1, 12)) +
                       " activeDl=" + std::to_string(active) + " workers=" + std::to_string(workers) +
                       " chunkKB=" + std::to_string(session_.chunkSize() / 1024);
            }());
        }
    }
}

std::optional<foundation::Error> DownloadQueue::waitForChunk(int64_t index, TimePoint deadline) {
    const ProxySessionTimings& timings = session_.timings();
    auto lastQueued = TimePoint::min();
    for (;;) {
        if (session_.cacheFile().isReady(index)) return std::nullopt;
        if (session_.isShutdown()) return proxyError(ProxyErrorCode::SessionShutdown, "session shutdown");
        if (auto failure = session_.sourceFailure()) return failure;
        auto now = std::chrono::steady_clock::now();
        // Bytes that are not coming are not waited for until the deadline.
        if (auto cause = givenUpAt(now)) return cause;
        if (now > deadline) {
            QUILM_LOG(Proxy, Debug, [&] {
                const int64_t anchor = session_.playbackAnchorByte();
                const Sizes queue = sizes();
                const size_t active = session_.cacheFile().activeDownloadCount();
                return "VideoStreamProxy [SeekDiag] timeout waiting for chunk " + std::to_string(index) +
                       " session=" + session_.sessionId() + " lastPlaybackByte=" + std::to_string(anchor) +
                       " queue=" + std::to_string(queue.queued) + " pending=" + std::to_string(queue.pending) +
                       " active=" + std::to_string(active);
            }());
            return proxyError(ProxyErrorCode::ChunkWaitTimedOut, "timeout waiting for chunk " + std::to_string(index));
        }
        const auto requeue = timings.requeueInterval;
        if (lastQueued == TimePoint::min() || now - lastQueued >= requeue) {
            lastQueued = now;
            enqueueChunk(index, kAwaitedChunkPriority);
        }
        // Woken when a chunk turns ready or the session shuts down; otherwise only to queue the
        // chunk again or at the deadline.
        session_.cacheFile().waitUntilReady(index, std::min(deadline, lastQueued + requeue));
    }
}

std::optional<foundation::Error> DownloadQueue::waitForRange(int64_t start, int64_t end, dispatch::Duration timeout) {
    const ProxySessionTimings& timings = session_.timings();
    const int64_t len = session_.contentLength();
    const int64_t chunkSize = session_.chunkSize();
    auto deadline = std::chrono::steady_clock::now() + std::max(timeout, dispatch::Duration::zero());
    if (len < 1) return std::nullopt;
    int64_t lastByte = std::min(end, len - 1);
    if (lastByte < 0) return std::nullopt;
    int64_t first = std::max<int64_t>(start, 0) / chunkSize;
    int64_t last = lastByte / chunkSize;
    if (last < first) return std::nullopt;
    auto lastQueued = TimePoint::min();
    for (int64_t c = first; c <= last; ++c) {
        while (!session_.cacheFile().isReady(c)) {
            if (session_.isShutdown()) return proxyError(ProxyErrorCode::SessionShutdown, "session shutdown");
            if (auto failure = session_.sourceFailure()) return failure;
            auto now = std::chrono::steady_clock::now();
            if (auto cause = givenUpAt(now)) return cause;
            if (now > deadline)
                return proxyError(ProxyErrorCode::ChunkWaitTimedOut, "timeout waiting for chunk " + std::to_string(c));
            const auto requeue = timings.requeueInterval;
            if (lastQueued == TimePoint::min() || now - lastQueued >= requeue) {
                lastQueued = now;
                for (int64_t k = c; k <= last; ++k) enqueueChunk(k, k == c ? kAwaitedChunkPriority : kAwaitedRangePriority);
            }
            session_.cacheFile().waitUntilReady(c, std::min(deadline, lastQueued + requeue));
        }
    }
    return std::nullopt;
}

// ---- the background full download ---------------------------------------------------------------

bool DownloadQueue::claimFullDownload() {
    foundation::MutexLock g(queueLock_);
    if (fullDownloadStarted_) return false;
    fullDownloadStarted_ = true;
    return true;
}

bool DownloadQueue::fullDownloadStarted() const {
    foundation::MutexLock g(queueLock_);
    return fullDownloadStarted_;
}

int DownloadQueue::newBackgroundGeneration() {
    foundation::MutexLock g(queueLock_);
    return ++backgroundDownloadVersion_;
}

int DownloadQueue::backgroundGeneration() const {
    foundation::MutexLock g(queueLock_);
    return backgroundDownloadVersion_;
}

void DownloadQueue::runBackgroundFeed(BackgroundFeed feed) {
    {
        foundation::MutexLock g(queueLock_);
        if (session_.isShutdown() || backgroundDownloadVersion_ != feed.version) return;
        backgroundFeed_ = std::move(feed);
    }
    feedBackgroundDownload(BusyFeeder::Wait);
}

bool DownloadQueue::feedingBackground() const {
    foundation::MutexLock g(queueLock_);
    return !backgroundFeed_.empty();
}

void DownloadQueue::reset() {
    foundation::MutexLock g(queueLock_);
    backgroundDownloadVersion_ += 1;
    downloadQueue_.clear();
    pendingTasks_.clear();
    // A chunk waiting out its pause was queued as much as any other.
    for (auto& [index, f] : failures_) f.parked.reset();
    backgroundFeed_ = {};
    backgroundFeedQueued_ = 0;
}

// ---- what is queued, and what was downloaded -----------------------------------------------------

std::optional<int> DownloadQueue::pendingPriority(int64_t index) const {
    foundation::MutexLock g(queueLock_);
    auto it = pendingTasks_.find(index);
    if (it == pendingTasks_.end()) return std::nullopt;
    return it->second;
}

std::vector<DownloadQueue::Entry> DownloadQueue::queuedEntries() const {
    foundation::MutexLock g(queueLock_);
    return {downloadQueue_.begin(), downloadQueue_.end()};
}

DownloadQueue::Sizes DownloadQueue::sizes() const {
    foundation::MutexLock g(queueLock_);
    return Sizes{downloadQueue_.size(), pendingTasks_.size()};
}

DownloadQueue::Stats DownloadQueue::stats() const {
    foundation::MutexLock g(downloadStatsLock_);
    return Stats{speed_.totalBytes(), speed_.bytesPerSec()};
}

}  // namespace quilm::stream_proxy
