// The benchmarks' HTTP client: one GET over a fresh loopback connection, the body counted (and
// compared with its source when one is given), with the time to the first byte of the reply and
// to its last one. Two kinds of client:
// - a "close" client asks for "Connection: close" and reads until the server closes;
// - a keep-alive client asks for nothing (as mpv and ffmpeg do), reads the body the reply's
//   Content-Length announces and then closes its end itself, as a player does after a reply that
//   said it closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace quilm::bench {

struct FetchRequest {
    std::string range;                    // the Range header's value; none when empty
    bool keepAlive = false;               // no "Connection: close"; the client closes after the body
    const std::string* source = nullptr;  // the bytes the body must equal, from sourceOffset on
    size_t sourceOffset = 0;
};

struct Fetched {
    int64_t body = -1;        // body bytes, -1 on failure
    bool mismatch = false;    // the body differs from the source
    double firstByteSec = 0;  // from the connect to the reply's first byte
    double totalSec = 0;      // from the connect to the body's end
};

inline Fetched fetchOnce(const std::string& url, const FetchRequest& request) {
    using Clock = std::chrono::steady_clock;
    Fetched out;
    std::string host, target;
    int port = 0;
    if (!test_support::splitHttpUrl(url, host, port, target)) return out;
    const auto t0 = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return out;
    }
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!request.keepAlive) req += "Connection: close\r\n";
    if (!request.range.empty()) req += "Range: " + request.range + "\r\n";
    req += "\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    static thread_local std::vector<char> buf(1 << 20);
    std::string head;
    int64_t body = 0, announced = -1;
    bool inBody = false;
    for (;;) {
        if (inBody && request.keepAlive && announced >= 0 && body >= announced) break;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (head.empty() && !inBody) out.firstByteSec = std::chrono::duration<double>(Clock::now() - t0).count();
        const char* piece = buf.data();
        size_t pieceLen = size_t(n);
        if (!inBody) {
            head.append(buf.data(), size_t(n));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            inBody = true;
            pieceLen = head.size() - end - 4;
            piece = head.data() + end + 4;
            std::string lower = head.substr(0, end);
            for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            auto at = lower.find("\r\ncontent-length:");
            if (at != std::string::npos) announced = std::atoll(lower.c_str() + at + 17);
        }
        const std::string* source = request.source;
        const size_t from = request.sourceOffset + size_t(body);
        if (source && (from + pieceLen > source->size() || std::memcmp(source->data() + from, piece, pieceLen) != 0))
            out.mismatch = true;
        body += int64_t(pieceLen);
    }
    ::close(fd);
    out.totalSec = std::chrono::duration<double>(Clock::now() - t0).count();
    if (inBody) out.body = body;
    return out;
}

// One GET with "Connection: close"; the body size, or -1 on failure (with `source`, a body that
// differs from source from sourceOffset on sets *mismatch).
inline int64_t fetch(const std::string& url, const std::string& range = "", const std::string* source = nullptr,
                     size_t sourceOffset = 0, bool* mismatch = nullptr) {
    Fetched f = fetchOnce(url, FetchRequest{range, false, source, sourceOffset});
    if (f.mismatch && mismatch) *mismatch = true;
    return f.body;
}

// A file of pseudo-random bytes (the same for the same size).
inline void writeRandomFile(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < size;) {
        for (auto& v : block) v = rng();
        size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        done += n;
    }
}

}  // namespace quilm::bench
