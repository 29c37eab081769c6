// The benchmarks' origin: serves one body on every path, whole or by byte range, each
// connection paced evenly from its first byte to a rate (or unpaced), and closes after each reply; it records when each
// request came and the first byte it asked for.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

namespace quilm::bench {

// Each accepted connection is served on its own detached thread, so several replies can be in
// flight at once. requests_ is shared by those threads and by the callers of the query methods,
// and is only touched under mutex_.
class PacedUpstream {
public:
    using Clock = std::chrono::steady_clock;
    // One recorded request: when its head had fully arrived, and the first byte offset its Range
    // asked for (0 for a request without a Range).
    struct Request {
        Clock::time_point at;
        int64_t first = 0;
    };
    // bytesPerSec: each connection's pace (0: none).
    explicit PacedUpstream(std::string body, size_t bytesPerSec = 0) : body_(std::move(body)), rate_(bytesPerSec) {
        // fd_ and port_ both come from test_support::listenLoopback; url() builds on port_.
        fd_ = test_support::listenLoopback(256, &port_);
        acceptor_ = std::thread([this] {
            for (;;) {
                // The destructor's shutdown and close of fd_ make accept fail, which ends this
                // thread and lets the join return.
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // The destructor joins only the acceptor; serving threads are detached and are not
                // waited for.
                std::thread([this, c] { serve(c); }).detach();
            }
        });
    }
    ~PacedUpstream() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The first request that asks for bytes from `from` on, made after `since`.
    std::optional<Clock::time_point> firstRequestFor(int64_t from, int64_t to, Clock::time_point since) {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& r : requests_)
            if (r.at >= since && r.first >= from && r.first <= to) return r.at;
        return std::nullopt;
    }
    // Times are relative to `since`, so requests made before it print with a minus sign.
    void dump(Clock::time_point since) {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& r : requests_)
            std::printf("  request from %lld at %+.3f ms\n", (long long)r.first,
                        std::chrono::duration<double, std::milli>(r.at - since).count());
    }
    Clock::time_point lastRequest() {
        std::lock_guard<std::mutex> g(mutex_);
        // Before any request this is a default-constructed time_point, the clock's epoch.
        return requests_.empty() ? Clock::time_point{} : requests_.back().at;
    }

private:
    void serve(int c) {
        std::string in;
        char buf[4096];
        // Reads only up to the blank line that ends the head; any body the client sent is ignored.
        // A client that closes first gets no reply and no record.
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c);
                return;
            }
            in.append(buf, size_t(n));
        }
        // The recorded time is when the head was complete, taken before parsing.
        const auto at = Clock::now();
        const bool head = in.rfind("HEAD ", 0) == 0;
        size_t first = 0, last = body_.size() - 1;
        bool ranged = false;
        std::string lower = in;
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // The header is searched in a lowered copy, but the number is parsed from `in` at the same
        // offset, since lowering keeps positions. 15 is the length of "\r\nrange: bytes=". Only
        // this exact spacing is recognised.
        auto pos = lower.find("\r\nrange: bytes=");
        if (pos != std::string::npos) {
            ranged = true;
            const char* p = in.c_str() + pos + 15;
            char* endp = nullptr;
            first = std::strtoull(p, &endp, 10);
            // "bytes=N-" keeps last at the body's end, and an end past the body is clamped. With a
            // 1000-byte body, "bytes=100-5000" serves 100..999, so 900 bytes.
            if (*endp == '-' && std::isdigit(static_cast<unsigned char>(endp[1])))
                last = std::min<size_t>(std::strtoull(endp + 1, nullptr, 10), body_.size() - 1);
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The request is recorded before any byte of the reply is sent.
            requests_.push_back({at, int64_t(first)});
        }
        std::string h = std::string(ranged ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK") +
                        "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n";
        if (ranged)
            h += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                 std::to_string(body_.size()) + "\r\n";
        h += "Connection: close\r\n\r\n";
        ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
        if (!head) {
            const auto start = Clock::now();
            size_t sent = 0, n = last - first + 1;
            while (sent < n) {
                size_t k = n - sent;
                // The budget is rate * elapsed plus a 16 KiB head start. At 1,000,000 B/s after
                // 0.1 s, allowed is 116384. With 100000 sent, k = min(rest, 16384, 16385). Once
                // sent reaches allowed, the loop sleeps 2 ms and recomputes.
                if (rate_) {
                    const double allowed = double(rate_) * std::chrono::duration<double>(Clock::now() - start).count() +
                                           16384;
                    if (double(sent) >= allowed) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    k = std::min({k, size_t(16384), size_t(allowed - double(sent)) + 1});
                }
                ssize_t w = ::send(c, body_.data() + first + sent, k, MSG_NOSIGNAL);
                // A failed send, such as a client that has gone, ends the body early.
                if (w <= 0) break;
                sent += size_t(w);
            }
        }
        ::shutdown(c, SHUT_WR);
        // After the write side is shut, this reads and discards until the client closes its end,
        // so the socket is not closed with unread data pending.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }

    // body_ is read by every serving thread at once and never changes. A rate_ of 0 means unpaced.
    const std::string body_;
    const size_t rate_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace quilm::bench
