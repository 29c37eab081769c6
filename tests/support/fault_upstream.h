// FaultUpstream: an in-process HTTP/1.1 server on 127.0.0.1 (ephemeral port, one thread per
// connection, every reply "Connection: close") that serves bodies registered per path and
// misbehaves on purpose in the ways nginx won't: ignored or wrong ranges, short and long bodies,
// resets, 429/503 bursts, stalls, gzip (whole or per range), redirects, slow drips, fixed
// statuses, a length that changes between requests. Every request is
// recorded (method, target, headers, Range, arrival time) with an attempt count per path.
// All methods are thread-safe; the destructor unblocks stalled replies and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace quilm::test_support {

enum class Fault {
    Normal,               // single byte ranges honoured (206 / Content-Range / 416), HEAD, 200 otherwise
    IgnoreRange,          // always 200 with the whole body
    ShortBody,            // 200, honest Content-Length, only the first `bytes` bytes of the body
    LongBody,             // 200, honest Content-Length, the body followed by `bytes` extra bytes
    WrongContentRange,    // 206 whose Content-Range (and data) start `bytes` (default 1) later than asked
    MissingContentRange,  // 206 with the asked bytes (or, with `bytes`, bytes that start that much
                          // later) but no Content-Range header
    Short206,             // 206 declaring the full range, sends only `bytes` bytes, then closes
    ResetMidBody,         // normal head, `bytes` body bytes, then a reset (SO_LINGER 0 close)
    Stall,                // reads the request, never answers for `stall`, then closes
    StallMidBody,         // normal head and `bytes` body bytes, then silence for `stall`, then closes
    Gzip,                 // 200 with "Content-Encoding: gzip" and the gzipped body (Range ignored)
    Redirect,             // 302 to `redirectTo` (two paths redirecting to each other make a loop)
    Oversized,            // ignores Range, 200 with `bytes` bytes (the body repeated)
    FixedStatus,          // `status` with a short text body
    GzipRanges,           // ranges honoured, but every body gzipped with "Content-Encoding: gzip"
                          // although identity was asked for (Content-Range names the range asked)
    ChangingLength,       // ranges honoured, but the length every reply names (the Content-Range
                          // total, the Content-Length of a whole-file reply) grows by `bytes`
                          // (default 1) with each request to the path: a file that changes
    SilentHead,           // HEAD requests are read and never answered for `stall`; GET as Normal
};
// With Behaviour::normalFirst = N - 1, a fault starts at the Nth request to the path: a refusal
// (FixedStatus 401/403/404/410), 503 (FixedStatus), 200 to ranges (IgnoreRange) or a hang (Stall)
// from the Nth request on, after a probe that met none.

struct Behaviour {
    Fault fault = Fault::Normal;
    size_t bytes = 0;
    int status = 404;                    // for FixedStatus
    std::chrono::milliseconds stall{0};  // for Stall / StallMidBody
    std::string redirectTo;              // path or absolute URL, for Redirect
    int normalFirst = 0;                 // the first N requests to the path are served as
                                         //   Normal (a probe that meets no fault)
    int faultCount = 0;                  // only this many requests after those meet the fault,
                                         //   the later ones are Normal again (0: every later one)
    int failFirst = 0;                   // the first N requests to the path get failStatus
    int failStatus = 503;                //   (429 or 503, with "Retry-After: 0")
    size_t dripBytesPerSec = 0;          // body sent at this rate; 0 = at once
    bool omitContentLength = false;      // close-delimited body
    std::string contentType = "application/octet-stream";
    HeaderList extraHeaders;     // added to every reply for the path
    uint64_t claimedLength = 0;  // when larger than the body: the total its 206
                                 //   replies name (ranges past the body get 416)
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without query
    HeaderList headers;
    std::optional<std::string> range;
    std::chrono::steady_clock::time_point arrival;
};

class FaultUpstream {
public:
    FaultUpstream();
    ~FaultUpstream();
    FaultUpstream(const FaultUpstream&) = delete;
    FaultUpstream& operator=(const FaultUpstream&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const;
    std::string url(const std::string& path) const;
    // A URL on loopback where nothing listens: every connection to it is refused.
    static std::string urlWithoutListener(const std::string& path);

    // Serves body at path with the given behaviour; replaces an earlier registration. A path with a
    // query ("/seg.ts?i=1") serves only requests for exactly that target; a path without one serves
    // every query the target has no registration of its own for.
    void setBody(const std::string& path, std::string body, Behaviour behaviour = {});
    void setBehaviour(const std::string& path, Behaviour behaviour);  // keeps the body

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsFor(const std::string& path) const;
    int attempts(const std::string& path) const;
    void clear();  // forgets recorded requests and attempt counts (registrations stay)

private:
    struct Entry {
        std::string body;
        Behaviour behaviour;
    };
    void acceptLoop();
    void serve(int fd);
    bool sleepUnlessStopped(std::chrono::milliseconds d);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    std::map<std::string, Entry> entries_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, int> attempts_;
    std::set<int> openFds_;
    std::vector<std::thread> workers_;
};

// gzip member (stored deflate blocks) of data: valid for any decoder, no library needed.
std::string gzipStored(const std::string& data);

}  // namespace quilm::test_support
