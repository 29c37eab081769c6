/*
 * Runs HTTP data tasks over libcurl. Each session owns one transfer thread that drives a curl
 * multi handle. Callers hand tasks and cancel requests to that thread through mutex-guarded queues
 * and wake its poll with curl_multi_wakeup. The thread follows redirects itself, one transfer per
 * hop, sending headers beyond the request-describing set only to the request's own origin. It also
 * enforces a stall time-out and a body cap, and maps curl results to URL-domain errors. An atomic
 * flag lets each task complete once, on a global dispatch queue. The rest of the file parses and
 * resolves URLs, decodes percent escapes and checks header names and values.
 */
#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"
#include "platform/foundation/thread_annotations.h"

namespace quilm::http {

namespace fd = foundation;

namespace {

// curl_global_init must run before other libcurl use. call_once lets whichever of originOf,
// parseUrl or a new session comes first do it exactly once.
void globalCurlInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line's name or value: blanks before it, blanks and the line end after it.
std::string_view trimHeaderPart(std::string_view s) {
    // For example, " text/html\r\n" gives "text/html".
    return fd::trimRight(fd::trimLeft(s, fd::kBlanks), fd::kBlanksAndLineEnds);
}

Error urlError(long code, std::string message) { return Error{fd::kURLErrorDomain, code, std::move(message)}; }

Error cancelledError() { return urlError(fd::kURLErrorCancelled, "cancelled"); }

// detail is curl's error buffer; when it is empty the generic text for rc is used instead. Only
// some cases put it in the message, and the default case uses it as the whole message.
Error mapCurlError(CURLcode rc, const char* detail) {
    std::string d = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(rc));
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return urlError(fd::kURLErrorTimedOut, "The request timed out.");
        case CURLE_COULDNT_CONNECT:
            return urlError(fd::kURLErrorCannotConnectToHost, "Could not connect to the server.");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return urlError(fd::kURLErrorCannotFindHost, "A server with the specified hostname could not be found.");
        case CURLE_UNSUPPORTED_PROTOCOL:
            return urlError(fd::kURLErrorUnsupportedURL, "unsupported URL");
        case CURLE_URL_MALFORMAT:
            return urlError(fd::kURLErrorBadURL, "bad URL");
        case CURLE_TOO_MANY_REDIRECTS:
            return urlError(fd::kURLErrorHTTPTooManyRedirects, "too many HTTP redirects");
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return urlError(fd::kURLErrorNetworkConnectionLost, "The network connection was lost.");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return urlError(fd::kURLErrorBadServerResponse, "The server returned an invalid response (" + d + ")");
        case CURLE_PEER_FAILED_VERIFICATION:
            return urlError(fd::kURLErrorServerCertificateUntrusted,
                            "The certificate for this server is invalid (" + d + ")");
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
            return urlError(fd::kURLErrorSecureConnectionFailed, "A TLS error occurred (" + d + ")");
        case CURLE_ABORTED_BY_CALLBACK:
            return cancelledError();
        default:
            return urlError(fd::kURLErrorUnknown, d);
    }
}

}  // namespace

std::string originOf(const std::string& url) {
    globalCurlInit();
    CURLU* u = curl_url();
    std::string origin;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = fd::asciiLower(std::string(scheme) + "://" + host + ":" + port);
        }
        // Each part is freed even when a later get failed; curl_free accepts null.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

// The referrer goes too, as a browser sends it: media hosts that a source's server redirects to
// commonly check it, and a source's referrer is a page, not a credential.
bool describesTheRequest(std::string_view name) {
    // Case-insensitive match against a fixed list. On a hop to another origin only these headers
    // are sent, so headers such as Authorization or Cookie stay with the original origin.
    for (std::string_view n : {"Accept", "Accept-Encoding", "Accept-Language", "Content-Language", "Content-Type", "Range",
                               "If-Range", "User-Agent", "Referer", "Expect"}) {
        if (fd::equalsNoCase(name, n)) return true;
    }
    return false;
}

namespace {

class SessionCore;

// One data task. Its fields after `request` are touched only by the transfer thread, except
// `state`, which decides exactly once who completes the task.
class DataTask final : public URLSessionDataTask, public std::enable_shared_from_this<DataTask> {
public:
    // The task holds the core, so the core outlives every task that may still call submit or
    // requestCancel.
    DataTask(std::shared_ptr<SessionCore> core, URLRequest request, Completion completion)
        : core_(std::move(core)), request_(std::move(request)), completion_(std::move(completion)) {}
    ~DataTask() override;

    void resume() override;
    void cancel() override;

    // Completes the task unless it already completed; the completion runs on a global queue.
    bool finish(std::string data, std::optional<HTTPURLResponse> response, std::optional<Error> error) {
        // Caller threads (cancel) and the transfer thread (completion) can race here. Only the
        // first caller swaps the flag and delivers; every later call returns false and does
        // nothing.
        bool expected = false;
        if (!completed_.compare_exchange_strong(expected, true)) return false;
        Completion c = std::move(completion_);
        completion_ = nullptr;
        if (c) {
            // The completion runs on a global queue, so it never runs on the transfer thread
            // inside curl's loop or synchronously inside cancel.
            dispatch::globalQueue(dispatch::Qos::Default)
                ->async([c = std::move(c), data = std::move(data), response = std::move(response),
                         error = std::move(error)]() mutable { c(std::move(data), std::move(response), std::move(error)); });
        }
        return true;
    }
    bool completed() const { return completed_.load(); }

    // Transfer-thread state.
    const URLRequest& request() const { return request_; }
    // Null while no transfer for the task exists; remove and release rely on this.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    std::string body;
    // A cap of 0 leaves no room, so the first body byte ends the transfer as over the cap.
    uint64_t maxBody = 0;
    bool overCap = false;
    HeaderList headers;
    // The request time-out is time without progress, counted from the moment the connection is
    // ready (time spent waiting for a free per-host slot does not count; connecting has its own
    // limit); any byte received moves it on.
    dispatch::Duration stallLimit = std::chrono::seconds(60);
    // Empty until curl's prereq callback fires, so time spent waiting for a connection slot is not
    // counted against the stall limit.
    std::optional<dispatch::Clock::time_point> lastProgress;
    // Download and upload byte counts summed; only a change in this sum counts as progress.
    curl_off_t progressBytes = 0;
    // Redirects are followed here rather than by curl, one transfer per hop, so that each hop
    // carries only the headers meant for its origin.
    bool follow = true;
    std::string hopUrl;
    std::string hopMethod;
    bool hopSendsBody = true;
    bool hopAtOrigin = true;  // the hop's origin is the request's: every header goes
    long redirects = 0;
    // Set once per task, not per hop, because the resource time-out spans every hop.
    dispatch::Clock::time_point startedAt;

private:
    std::shared_ptr<SessionCore> core_;
    URLRequest request_;
    Completion completion_;
    std::atomic<bool> completed_{false};
    // Lets resume submit the task at most once.
    std::atomic<bool> resumed_{false};
};

// The transfer thread of one session and the curl multi handle it drives.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    explicit SessionCore(URLSessionConfiguration config) : config_(std::move(config)) {
        globalCurlInit();
        multi_ = curl_multi_init();
        // The per-host cap is at least 1. The idle pool keeps at least 8 connections, or twice the
        // per-host cap when that is larger.
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, std::max(1L, config_.httpMaximumConnectionsPerHost));
        // Idle connections kept for reuse: enough for every host slot of a busy session.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(8L, config_.httpMaximumConnectionsPerHost * 2));
    }
    ~SessionCore() { curl_multi_cleanup(multi_); }

    void startThread() {
        auto self = shared_from_this();
        foundation::MutexLock g(threadMutex_);
        // The thread holds its own reference to the core, so the loop keeps running even after the
        // Session that owned it is gone.
        thread_ = std::thread([self] { self->loop(); });
    }

    const URLSessionConfiguration& config() const { return config_; }

    // After invalidation the task is not queued but completed as cancelled, on the caller's
    // thread. Otherwise the wakeup interrupts curl_multi_poll so the loop picks the task up.
    void submit(std::shared_ptr<DataTask> task) {
        {
            foundation::MutexLock g(mutex_);
            if (!invalidated_) {
                pendingAdds_.push_back(std::move(task));
                task = nullptr;
            }
        }
        if (task) {
            task->finish({}, std::nullopt, cancelledError());
            return;
        }
        curl_multi_wakeup(multi_);
    }

    void requestCancel(std::shared_ptr<DataTask> task) {
        {
            foundation::MutexLock g(mutex_);
            // Queued even after invalidation; the loop's remove only completes tasks that have not
            // completed yet.
            pendingCancels_.push_back(std::move(task));
        }
        curl_multi_wakeup(multi_);
    }

    // Sets both flags, then waits for the thread to end. If called on the transfer thread itself
    // it detaches instead, since joining one's own thread throws.
    void invalidateAndCancel() {
        {
            foundation::MutexLock g(mutex_);
            invalidated_ = true;
            cancelAll_ = true;
        }
        curl_multi_wakeup(multi_);
        std::thread t;
        {
            foundation::MutexLock g(threadMutex_);
            // Moved out under the lock, so the join runs without holding it and a second call
            // finds nothing joinable.
            t = std::move(thread_);
        }
        if (t.joinable()) {
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
    }

    // The session object is gone: running transfers finish, then the thread ends.
    void finishAndRelease() {
        {
            foundation::MutexLock g(mutex_);
            invalidated_ = true;
        }
        curl_multi_wakeup(multi_);
        foundation::MutexLock g(threadMutex_);
        // Only invalidated_ is set, so running transfers still complete. The detached thread ends
        // on its own once they have, keeping the core alive through its captured reference.
        if (thread_.joinable()) thread_.detach();
    }

private:
    // Poll time-out used when nothing is running and curl has no timer; any wakeup ends it early.
    static constexpr std::chrono::milliseconds kIdleSleep{std::chrono::hours(1)};

    // Each pass takes the queues under the lock and starts or cancels the queued tasks. It ends
    // the thread once invalidated and idle. Otherwise it drives curl, finishes completed
    // transfers, expires stalled ones and polls until the next deadline or wakeup.
    void loop() {
        for (;;) {
            std::vector<std::shared_ptr<DataTask>> adds, cancels;
            bool cancelAll, invalidated;
            {
                foundation::MutexLock g(mutex_);
                adds.swap(pendingAdds_);
                cancels.swap(pendingCancels_);
                cancelAll = cancelAll_;
                invalidated = invalidated_;
            }
            for (auto& t : adds) {
                // A task cancelled between submit and this pass is not started; finish on it is a
                // no-op.
                if (cancelAll || t->completed()) {
                    t->finish({}, std::nullopt, cancelledError());
                    continue;
                }
                add(t);
            }
            // Handled after adds, so a cancel queued alongside its task's add finds the transfer
            // running and removes it.
            for (auto& t : cancels) remove(t, cancelledError());
            if (cancelAll) {
                // Copied because remove erases from running_.
                auto all = running_;
                for (auto& t : all) remove(t, cancelledError());
            }
            // The thread ends only when invalidated with nothing running; otherwise it goes round
            // again to deal with queued adds.
            if (invalidated && running_.empty()) {
                foundation::MutexLock g(mutex_);
                if (pendingAdds_.empty()) break;
                continue;
            }

            int stillRunning = 0;
            // All transfer callbacks (header, body, progress, prereq) run inside this call, on
            // this thread.
            curl_multi_perform(multi_, &stillRunning);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURLcode rc = msg->data.result;
                std::shared_ptr<DataTask> task = taskFor(msg->easy_handle);
                if (task) done(task, rc);
            }
            // At most 1000 ms while transfers run, so stall deadlines are checked at least once a
            // second.
            auto sleep = expireStalled();
            if (running_.empty()) {
                // Nothing to watch: sleep until a request comes (every change wakes the poll),
                // or until libcurl's own next timer if it has one.
                long curlTimer = -1;
                curl_multi_timeout(multi_, &curlTimer);
                sleep = curlTimer >= 0 ? std::chrono::milliseconds(curlTimer) : kIdleSleep;
            }
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(sleep.count()), nullptr);
        }
        // Whatever was still queued completes as cancelled.
        std::vector<std::shared_ptr<DataTask>> adds;
        {
            foundation::MutexLock g(mutex_);
            adds.swap(pendingAdds_);
        }
        // These tasks were queued but never started; their completions report cancellation.
        for (auto& t : adds) t->finish({}, std::nullopt, cancelledError());
    }

    std::shared_ptr<DataTask> taskFor(CURL* easy) {
        for (auto& t : running_)
            if (t->easy == easy) return t;
        return nullptr;
    }

    // Called when the connection is ready and the request is about to go out. This starts the
    // stall clock, and returning OK lets the request proceed.
    static int onPrereq(void* user, char*, char*, int, int) {
        static_cast<DataTask*>(user)->lastProgress = dispatch::Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    // A change in bytes moves the clock only once it has started, so a transfer still connecting
    // is not timed by this limit. Returning 0 lets the transfer continue.
    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* t = static_cast<DataTask*>(user);
        curl_off_t moved = dlnow + ulnow;
        if (moved != t->progressBytes) {
            t->progressBytes = moved;
            if (t->lastProgress) t->lastProgress = dispatch::Clock::now();
        }
        return 0;
    }

    // Transfers without progress for their request time-out end as timed out; returns how long
    // the loop may sleep before the next one could expire.
    std::chrono::milliseconds expireStalled() {
        auto now = dispatch::Clock::now();
        // Starts at 1000 ms and shrinks to the nearest deadline plus 1 ms, so the poll wakes just
        // after it. For example, 250.4 ms left truncates to 250 and gives 251 ms.
        std::chrono::milliseconds sleep(1000);
        // Collected first, because remove erases from running_.
        std::vector<std::shared_ptr<DataTask>> expired;
        for (auto& t : running_) {
            if (!t->lastProgress) continue;
            auto deadline = *t->lastProgress + t->stallLimit;
            if (now >= deadline) {
                expired.push_back(t);
            } else {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                            std::chrono::milliseconds(1);
                sleep = std::min(sleep, left);
            }
        }
        for (auto& t : expired) remove(t, urlError(fd::kURLErrorTimedOut, "The request timed out."));
        return sleep;
    }

    // Called once per header line, including status lines and the blank line that ends the
    // headers. That blank line has no colon, so it is skipped. Every line is accepted by returning
    // n.
    static size_t onHeader(char* data, size_t size, size_t nitems, void* user) {
        auto* t = static_cast<DataTask*>(user);
        size_t n = size * nitems;
        if (t->lastProgress) t->lastProgress = dispatch::Clock::now();
        std::string_view line(data, n);
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            // A new response (after a redirect or an interim 1xx): only the last one counts.
            t->headers.clear();
            return n;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return n;
        t->headers.emplace_back(std::string(trimHeaderPart(line.substr(0, colon))),
                                std::string(trimHeaderPart(line.substr(colon + 1))));
        return n;
    }

    // A reply that sends the task on to another URL: its body is not the task's.
    static bool isRedirect(DataTask& t) {
        if (!t.follow) return false;
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        // A 3xx with no Location is the task's own reply. 304 Not Modified carries no new location
        // and is excluded.
        if (status < 300 || status > 399 || status == 304) return false;
        char* target = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
        return target && *target;
    }

    static size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
        auto* t = static_cast<DataTask*>(user);
        size_t n = size * nmemb;
        if (t->lastProgress) t->lastProgress = dispatch::Clock::now();
        // A redirect reply's body is discarded, as the next hop supplies the task's body.
        if (isRedirect(*t)) return n;
        if (t->body.empty() && t->body.capacity() < n) {
            // Chunk replies are megabytes: grow once to the announced length (within the cap).
            curl_off_t announced = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            // For example, an announced 5 MB with a 1 MB cap reserves 1 MB. This happens only for
            // the first chunk, when the body is still empty.
            if (announced > 0) t->body.reserve(static_cast<size_t>(std::min<uint64_t>(uint64_t(announced), t->maxBody)));
        }
        // For example, a cap of 100, 90 bytes held and a 16-byte chunk keep 10 bytes and mark the
        // body over the cap. curl then fails with a write error, which done reports as exceeding
        // the maximum size because overCap is checked first.
        uint64_t room = t->maxBody > t->body.size() ? t->maxBody - t->body.size() : 0;
        if (n > room) {
            t->body.append(data, static_cast<size_t>(room));
            t->overCap = true;
            return 0;  // ends the transfer with a write error
        }
        t->body.append(data, n);
        return n;
    }

    void add(const std::shared_ptr<DataTask>& t) {
        const URLRequest& r = t->request();
        // A per-request redirect setting overrides the session's. The method is uppercased, and an
        // empty method means GET.
        t->follow = r.followRedirects.value_or(config_.followRedirects);
        t->hopUrl = r.url;
        t->hopMethod = r.method.empty() ? std::string("GET") : fd::asciiUpper(r.method);
        t->startedAt = dispatch::Clock::now();
        startHop(t);
    }

    // Starts the transfer of the task's current hop.
    void startHop(const std::shared_ptr<DataTask>& t) {
        const URLRequest& r = t->request();
        // Checked before curl sees it: curl would guess a scheme for "host/path".
        auto parts = parseUrl(t->hopUrl);
        if (!parts) {
            t->finish({}, std::nullopt, urlError(fd::kURLErrorBadURL, "bad URL"));
            return;
        }
        if (!fd::equalsNoCase(parts->scheme, "http") && !fd::equalsNoCase(parts->scheme, "https")) {
            t->finish({}, std::nullopt, urlError(fd::kURLErrorUnsupportedURL, "unsupported URL"));
            return;
        }
        CURL* e = curl_easy_init();
        if (!e) {
            t->finish({}, std::nullopt, urlError(fd::kURLErrorUnknown, "cannot create a transfer"));
            return;
        }
        t->easy = e;
        using std::chrono::milliseconds;
        using std::chrono::seconds;
        // The request's own time-out is used if positive, otherwise the session's, otherwise 60 s.
        dispatch::Duration requestTimeout = r.timeoutInterval > dispatch::Duration::zero()
                                                ? r.timeoutInterval
                                                : config_.timeoutIntervalForRequest;
        if (requestTimeout <= dispatch::Duration::zero()) requestTimeout = seconds(60);
        dispatch::Duration resourceTimeout = config_.timeoutIntervalForResource;
        // The remaining resource budget is floored at 1 ms, because curl treats a zero time-out as
        // none at all.
        if (resourceTimeout > dispatch::Duration::zero()) {
            // The resource time-out covers every hop together.
            resourceTimeout -= dispatch::Clock::now() - t->startedAt;
            resourceTimeout = std::max<dispatch::Duration>(resourceTimeout, milliseconds(1));
        }
        // A positive per-request cap wins over the session's.
        t->maxBody = r.maxBodyBytes > 0 ? r.maxBodyBytes : config_.maxBodyBytes;

        curl_easy_setopt(e, CURLOPT_URL, t->hopUrl.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        // Keeps curl from using signals for its time-outs, which a multi-threaded process cannot
        // rely on.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Off because followRedirect handles redirects hop by hop.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Environment proxies never apply: upstream requests go straight to their hosts.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        // One request per connection at a time, so the per-host cap is a cap on connections.
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        t->stallLimit = requestTimeout;
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &SessionCore::onPrereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &SessionCore::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        // Durations are capped before converting to long milliseconds so they fit a 32-bit long.
        // 1,000,000 s is 1e9 ms and 2,000,000 s is 2e9 ms, both below 2^31 - 1.
        auto wholeMilliseconds = [](dispatch::Duration d, seconds cap) {
            return static_cast<long>(std::chrono::duration_cast<milliseconds>(std::min<dispatch::Duration>(d, cap)).count());
        };
        // Connecting is limited by the same length as the stall limit.
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, wholeMilliseconds(requestTimeout, seconds(1000000)));
        if (resourceTimeout > dispatch::Duration::zero())
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, wholeMilliseconds(resourceTimeout, seconds(2000000)));
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &SessionCore::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &SessionCore::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

        const std::string& method = t->hopMethod;
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            // POST always sets its fields, even when the body is empty. Other methods send the
            // body only if there is one and the hop still carries it. So a PUT redirected by 307
            // resends its body, while one turned into GET by 303 takes the GET branch.
            if (method == "POST" || (!r.body.empty() && t->hopSendsBody)) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
                // curl does not copy POSTFIELDS. The body lives in the task's request, which
                // running_ keeps alive until release.
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            }
            if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        curl_slist* list = nullptr;
        bool hasExpect = false;
        for (const auto& [name, value] : r.headers) {
            // On a hop to another origin only request-describing headers go.
            if (!t->hopAtOrigin && !describesTheRequest(name)) continue;
            if (!isSafeHeader(name, value)) {
                // Only the name's length is logged, so the header's content stays out of logs.
                QUILM_LOG(Platform, Warning,
                          "URLSession dropped a header that is not safe to send (name length " +
                              std::to_string(name.size()) + ")");
                continue;
            }
            if (fd::equalsNoCase(name, "Expect")) hasExpect = true;
            // "Name;" is how curl is told to send a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            list = curl_slist_append(list, line.c_str());
        }
        // An empty "Expect:" makes curl omit its own Expect header.
        if (!hasExpect) list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
        // The list must outlive the transfer; release frees it.
        t->headerList = list;
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

        running_.push_back(t);
        curl_multi_add_handle(multi_, e);
    }

    void release(const std::shared_ptr<DataTask>& t) {
        // The handle leaves the multi handle before it is cleaned up, as libcurl requires.
        curl_multi_remove_handle(multi_, t->easy);
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        curl_slist_free_all(t->headerList);
        t->headerList = nullptr;
        running_.erase(std::remove(running_.begin(), running_.end(), t), running_.end());
    }

    void remove(const std::shared_ptr<DataTask>& t, Error error) {
        // A task whose transfer never started or was already released is only completed; finish
        // ignores a task that already completed.
        if (!t->easy) {
            t->finish({}, std::nullopt, std::move(error));
            return;
        }
        release(t);
        t->finish({}, std::nullopt, std::move(error));
    }

    static std::optional<HTTPURLResponse> responseOf(DataTask& t) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        // A status of 0 means no reply arrived, so there is no response. The headers are moved
        // out, so this is read once per hop.
        if (status <= 0) return std::nullopt;
        HTTPURLResponse resp;
        resp.statusCode = status;
        char* eff = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
        resp.url = eff ? eff : t.hopUrl;
        resp.headers = std::move(t.headers);
        if (auto cl = resp.value("Content-Length")) {
            char* end = nullptr;
            errno = 0;
            long long v = std::strtoll(cl->c_str(), &end, 10);
            // Only a whole non-negative decimal is accepted. "1024" gives 1024, while "12abc",
            // "-1" and an empty value leave the length unset.
            if (errno == 0 && end && *end == '\0' && v >= 0 && !cl->empty()) resp.expectedContentLength = v;
        }
        return resp;
    }

    // Moves the task on to the redirect's target; false when the reply is the task's own.
    bool followRedirect(const std::shared_ptr<DataTask>& t, CURLcode rc) {
        // Not a redirect when curl failed, the body hit its cap, or the reply is not a followable
        // 3xx.
        if (rc != CURLE_OK || t->overCap || !isRedirect(*t)) return false;
        char* target = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &target);
        std::string next = target;
        // A negative maximum means no limit. With a maximum of 2, the third redirect reply ends
        // the task with a too-many-redirects error that carries that reply as its response.
        if (config_.maxRedirects >= 0 && t->redirects >= config_.maxRedirects) {
            auto response = responseOf(*t);
            release(t);
            t->finish({}, std::move(response), mapCurlError(CURLE_TOO_MANY_REDIRECTS, nullptr));
            return true;
        }
        long status = 0;
        // Read before release, which destroys the handle.
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        release(t);
        // As browsers and curl do: 303 turns any method but HEAD into GET, and 301 and 302 turn
        // POST into GET; the others repeat the request as it was.
        if ((status == 303 && t->hopMethod != "HEAD") || ((status == 301 || status == 302) && t->hopMethod == "POST")) {
            t->hopMethod = "GET";
            t->hopSendsBody = false;
        }
        ++t->redirects;
        t->hopUrl = next;
        // Compared with the request's URL, not the previous hop's, so a hop back to the original
        // origin sends every header again.
        t->hopAtOrigin = originOf(next) == originOf(t->request().url);
        t->body.clear();
        t->headers.clear();
        t->overCap = false;
        t->errorBuffer[0] = '\0';
        // The stall clock waits again for the new connection's prereq callback.
        t->lastProgress.reset();
        t->progressBytes = 0;
        // startHop may itself fail and complete the task.
        startHop(t);
        return true;
    }

    // overCap is checked before rc because the cap surfaces as a curl write error. A partial file
    // keeps the bytes that arrived only when a response exists.
    void done(const std::shared_ptr<DataTask>& t, CURLcode rc) {
        if (followRedirect(t, rc)) return;
        auto response = responseOf(*t);
        std::string body = std::move(t->body);
        std::optional<Error> error;
        if (t->overCap) {
            error = urlError(fd::kURLErrorDataLengthExceedsMaximum, "resource exceeds maximum size");
        } else if (rc != CURLE_OK) {
            error = mapCurlError(rc, t->errorBuffer);
            // A body cut short of its Content-Length keeps what arrived: where a reply breaks off
            // tells a connection lost once from an upstream that cuts every body at one size.
            if (rc != CURLE_PARTIAL_FILE || !response) body.clear();
        }
        // Released after responseOf and the error mapping, which still read the handle.
        release(t);
        t->finish(std::move(body), std::move(response), std::move(error));
    }

    URLSessionConfiguration config_;
    CURLM* multi_ = nullptr;
    foundation::Mutex threadMutex_;
    std::thread thread_ GUARDED_BY(threadMutex_);
    foundation::Mutex mutex_;
    std::vector<std::shared_ptr<DataTask>> pendingAdds_ GUARDED_BY(mutex_), pendingCancels_ GUARDED_BY(mutex_);
    bool invalidated_ GUARDED_BY(mutex_) = false;
    bool cancelAll_ GUARDED_BY(mutex_) = false;
    // Touched only by the transfer thread, so it needs no lock.
    std::vector<std::shared_ptr<DataTask>> running_;  // transfer thread only
};

DataTask::~DataTask() = default;

void DataTask::resume() {
    // A task already cancelled before resume is never submitted.
    if (resumed_.exchange(true) || completed()) return;
    core_->submit(shared_from_this());
}

void DataTask::cancel() {
    if (completed()) return;
    // Before resume no transfer exists, so the task completes right here without the transfer
    // thread.
    if (!resumed_.load()) {
        finish({}, std::nullopt, cancelledError());
        return;
    }
    // The transfer thread owns the curl handle: it removes the transfer and completes the task
    // (unless the transfer finished first).
    core_->requestCancel(shared_from_this());
}

class Session final : public URLSession {
public:
    explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
    // Running and queued transfers still complete; invalidateAndCancel is what stops them.
    ~Session() override { core_->finishAndRelease(); }

    std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request, Completion completion) override {
        // The task does not start until resume is called.
        return std::make_shared<DataTask>(core_, std::move(request), std::move(completion));
    }
    void invalidateAndCancel() override { core_->invalidateAndCancel(); }
    const URLSessionConfiguration& configuration() const override { return core_->config(); }

private:
    std::shared_ptr<SessionCore> core_;
};

}  // namespace

std::optional<std::string> HTTPURLResponse::value(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (fd::equalsNoCase(k, name)) return v;
    return std::nullopt;
}

std::shared_ptr<URLSession> URLSession::make(const URLSessionConfiguration& config) {
    auto core = std::make_shared<SessionCore>(config);
    // The thread is running before the session is returned.
    core->startThread();
    return std::make_shared<Session>(std::move(core));
}

// ---- URLs ----------------------------------------------------------------------------------
namespace {

// Frees the handle on every return path. get gives an empty string for an absent part, so absent
// and empty look alike.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Lets curl parse schemes it does not support, leaving scheme checks to the callers.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
    // For example, "/a/b/c/./../../g" gives "/a/g" and "mid/content=5/../6" gives "mid/6".
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto slash = out.rfind('/');
            // Drops the last segment of the output together with its leading slash.
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // Moves the first segment of the input, with its leading slash, to the output.
            size_t start = in[0] == '/' ? 1 : 0;
            size_t next = in.find('/', start);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

// The five components of RFC 3986 appendix B; defined flags tell empty from absent.
struct Reference {
    std::optional<std::string> scheme, authority, query, fragment;
    std::string path;
};

Reference splitReference(std::string_view s) {
    Reference r;
    auto hash = s.find('#');
    if (hash != std::string_view::npos) {
        r.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    auto q = s.find('?');
    if (q != std::string_view::npos) {
        r.query = std::string(s.substr(q + 1));
        s = s.substr(0, q);
    }
    auto colon = s.find(':');
    auto firstDelim = s.find_first_of("/?#");
    // The fragment and query are already cut off, so only a slash before the colon can stop it
    // being a scheme. "a/b:c" therefore has no scheme, and "1a:b" fails the letter check and stays
    // a path.
    if (colon != std::string_view::npos && colon > 0 && (firstDelim == std::string_view::npos || colon < firstDelim)) {
        std::string_view scheme = s.substr(0, colon);
        bool valid = std::isalpha(static_cast<unsigned char>(scheme[0]));
        for (char c : scheme)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) valid = false;
        if (valid) {
            r.scheme = std::string(scheme);
            s = s.substr(colon + 1);
        }
    }
    if (s.substr(0, 2) == "//") {
        s.remove_prefix(2);
        auto slash = s.find('/');
        r.authority = std::string(s.substr(0, slash));
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    }
    r.path = std::string(s);
    return r;
}

std::string recompose(const Reference& r) {
    std::string out;
    if (r.scheme) out += *r.scheme + ":";
    if (r.authority) out += "//" + *r.authority;
    out += r.path;
    if (r.query) out += "?" + *r.query;
    if (r.fragment) out += "#" + *r.fragment;
    return out;
}

bool hasControl(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

std::optional<URLParts> parseUrl(const std::string& url) {
    globalCurlInit();
    CurlUrl u;
    if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), kParseFlags) != CURLUE_OK) return std::nullopt;
    URLParts p;
    p.scheme = u.get(CURLUPART_SCHEME);
    p.user = u.get(CURLUPART_USER);
    p.password = u.get(CURLUPART_PASSWORD);
    p.host = u.get(CURLUPART_HOST);
    p.port = u.get(CURLUPART_PORT);
    p.path = u.get(CURLUPART_PATH);
    p.query = u.get(CURLUPART_QUERY);
    p.fragment = u.get(CURLUPART_FRAGMENT);
    return p;
}

std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference) {
    if (hasControl(reference) || hasControl(base) || !parseUrl(base)) return std::nullopt;
    Reference b = splitReference(base);
    Reference r = splitReference(reference);
    Reference t;
    if (r.scheme) {
        t = r;
        t.path = removeDotSegments(r.path);
    } else {
        if (r.authority) {
            t.authority = r.authority;
            t.path = removeDotSegments(r.path);
            t.query = r.query;
        } else {
            // An empty path keeps the base's path: "?y" replaces only the query, and "#s" keeps
            // the base's query too.
            if (r.path.empty()) {
                t.path = b.path;
                t.query = r.query ? r.query : b.query;
            } else {
                if (r.path[0] == '/') {
                    t.path = removeDotSegments(r.path);
                } else {
                    std::string merged;
                    if (b.authority && b.path.empty()) {
                        merged = "/" + r.path;
                    } else {
                        auto slash = b.path.rfind('/');
                        merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
                    }
                    t.path = removeDotSegments(merged);
                }
                t.query = r.query;
            }
            t.authority = b.authority;
        }
        t.scheme = b.scheme;
    }
    t.fragment = r.fragment;
    std::string out = recompose(t);
    if (!parseUrl(out)) return std::nullopt;
    return out;
}

namespace {

struct PercentDecoded {
    std::string text;
    bool wellFormed = true;
};

// A '%' without two hex digits after it is kept as written and clears wellFormed, so "a%2Fb%zz"
// gives "a/b%zz". "%00" puts a NUL byte in the text.
PercentDecoded decodePercentEscapes(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    PercentDecoded decoded;
    std::string& out = decoded.text;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Index checks keep a '%' at or near the end from reading past the text.
            int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
            decoded.wellFormed = false;  // kept as written
        }
        out.push_back(text[i]);
    }
    return decoded;
}

}  // namespace

std::string percentDecode(std::string_view text) { return decodePercentEscapes(text).text; }

std::optional<std::string> percentDecodeWellFormed(std::string_view text) {
    PercentDecoded decoded = decodePercentEscapes(text);
    // Any malformed escape rejects the whole text.
    if (!decoded.wellFormed) return std::nullopt;
    return std::move(decoded.text);
}

bool isSafeHeader(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        // Names must be HTTP token characters. strchr also finds the terminating NUL, so the
        // explicit '\0' test is what keeps NUL out.
        bool tchar = std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!tchar || c == '\0') return false;
    }
    // A CR, LF or NUL would end the line early, so "a\r\nX: 1" is refused.
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

}  // namespace quilm::http
