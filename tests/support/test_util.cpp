/*
 * Helpers shared by tests: running a child command with captured output, hashing, file and
 * temporary-directory handling, loopback socket setup, and a small HTTP/1.1 client. The client
 * calls splitHttpUrl, connectTo and sendAll, then loops on readSome, using parseHead to learn how
 * long the reply will be. It ends with parseHttpReply, which splits head from body. rawExchange
 * uses the same socket helpers to send hand-made bytes and collect whatever comes back. Network
 * helpers report failure as -1, false or an empty reply, while file helpers throw
 * std::runtime_error.
 */
#include "tests/support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/foundation/text.h"
#include "tests/support/child_process.h"

namespace quilm::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Lowercase hex with the high nibble first, so the byte 0xa5 becomes 'a5'.
std::string hexOf(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// No name lookup is done: only IPv4 literals and 'localhost' are accepted, and anything else
// returns -1.
int connectTo(const std::string& host, int port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    // A non-blocking connect lets poll enforce the timeout; the saved flags are restored further
    // down, so callers get a blocking socket.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        // Any result other than 1 covers both the timeout (0) and a poll error.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            ::close(fd);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    // Disables Nagle, so small writes go out at once instead of being merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE.
        // Partial sends are resumed from where they stopped until every byte is out.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads what is available until the deadline; false on close/error/time-out.
bool readSome(int fd, std::string& into, Clock::time_point deadline) {
    // Each call waits only for the time left before the shared deadline, so a loop of calls cannot
    // run past it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char buf[65536];
    // At most one recv per call, so callers loop to collect more.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
}

// Parses the head in raw[0..headEnd); returns false when it is no HTTP reply head.
bool parseHead(const std::string& raw, size_t headEnd, HttpReply& reply) {
    size_t lineEnd = raw.find("\r\n");
    // The first CRLF must fall inside the head; otherwise there is no status line.
    if (lineEnd == std::string::npos || lineEnd > headEnd) return false;
    reply.statusLine = raw.substr(0, lineEnd);
    if (reply.statusLine.rfind("HTTP/", 0) != 0) return false;
    size_t sp = reply.statusLine.find(' ');
    if (sp == std::string::npos) return false;
    // atoi of the text after the first space, so 'HTTP/1.1 206 Partial Content' gives 206.
    reply.status = std::atoi(reply.statusLine.c_str() + sp + 1);
    size_t pos = lineEnd + 2;
    while (pos < headEnd) {
        size_t e = raw.find("\r\n", pos);
        if (e == std::string::npos || e > headEnd) e = headEnd;
        std::string line = raw.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        // Lines with no colon are skipped rather than failing the parse.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        size_t ve = line.size();
        while (ve > v && (line[ve - 1] == ' ' || line[ve - 1] == '\t')) --ve;
        reply.headers.emplace_back(name, line.substr(v, ve - v));
    }
    return true;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // Case-insensitive match; among repeated headers the first one wins.
        if (foundation::equalsNoCase(k, name)) return v;
    }
    return std::nullopt;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    CommandResult result;
    // An empty argv returns a default CommandResult without starting anything.
    if (argv.empty()) return result;
    ChildOptions options;
    options.stdinFromNull = true;
    options.pipeOutput = true;
    ChildProcess child(argv, options);
    if (!child.started()) {
        result.err = child.startError();
        return result;
    }
    auto deadline = Clock::now() + timeout;
    // Both pipes are polled together, so a child that fills one pipe cannot stall while the other
    // is being read.
    pollfd fds[2] = {{child.outFd(), POLLIN, 0}, {child.errFd(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        int wait = -1;
        // A timeout of zero or less means waiting with no limit.
        if (timeout.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                result.timedOut = true;
                // After the kill the loop stops reading, and the output captured so far is kept.
                child.signal(SIGKILL);
                break;
            }
            wait = static_cast<int>(left.count());
        }
        int r = ::poll(fds, 2, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        for (int i = 0; i < 2; ++i) {
            // Finished pipes are set to fd -1, which poll ignores. A hangup with no data left
            // reads 0 and retires that slot.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    child.closeOutput();
    // A missing exit status becomes -1.
    result.exitCode = child.wait().value_or(-1);
    return result;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 always yields 32 bytes, so the result is 64 hex characters.
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hexOf(md, len);
}

std::string sha256HexOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    // The last short read sets failbit but still sets gcount, so the tail is hashed before the
    // loop ends.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return hexOf(md, len);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string buildDir() {
    // A set, non-empty QUILM_BUILD_DIR wins on every call. Otherwise a directory under the system
    // temp path is created once and reused.
    if (const char* b = std::getenv("QUILM_BUILD_DIR"); b && *b) return b;
    static std::string fallback = [] {
        std::string p = (std::filesystem::temp_directory_path() / "quilm-test-build").string();
        std::filesystem::create_directories(p);
        return p;
    }();
    return fallback;
}

std::string makeTempDir(const std::string& prefix) {
    std::string base = buildDir() + "/test-tmp";
    std::filesystem::create_directories(base);
    // mkdtemp replaces the trailing XXXXXX in place, which is why a writable, NUL-terminated char
    // buffer is used.
    std::string templ = base + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed under " + base);
    return buf.data();
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // Errors are swallowed, so a missing or half-removed tree does not throw.
    std::filesystem::remove_all(path, ec);
}

std::string patterned(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // Linear congruential step. The top byte of each state is used because the low bits of
        // this recurrence repeat quickly, and the same n and seed always give the same bytes.
        x = x * 1664525u + 1013904223u;
        s[i] = char(x >> 24);
    }
    return s;
}

int freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port, which getsockname then reads back.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

int connectLoopback(int port, int rcvbuf) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, since the receive window is agreed when the connection opens; a value of
    // 0 or less keeps the default.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenLoopback(int backlog, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel-chosen port is reported through port when the pointer is not null.
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

bool waitForPort(int port, std::chrono::milliseconds timeout, const std::string& host) {
    auto deadline = Clock::now() + timeout;
    // Tries every 20 ms with 200 ms connect attempts, so the last attempt may run slightly past
    // the deadline.
    while (Clock::now() < deadline) {
        int fd = connectTo(host, port, std::chrono::milliseconds{200});
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
}

bool splitHttpUrl(const std::string& url, std::string& host, int& port, std::string& target) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    size_t hostStart = scheme.size();
    size_t slash = url.find('/', hostStart);
    std::string authority = url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    target = slash == std::string::npos ? "/" : url.substr(slash);
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        host = authority;
        port = 80;
    } else {
        host = authority.substr(0, colon);
        port = std::atoi(authority.c_str() + colon + 1);
    }
    // A non-numeric port parses as 0 and fails here, as do an empty host and any port above 65535.
    return !host.empty() && port > 0 && port < 65536;
}

HttpReply parseHttpReply(const std::string& raw, bool isHead) {
    HttpReply reply;
    reply.raw = raw;
    size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return reply;
    if (!parseHead(raw, headEnd, reply)) return reply;
    reply.ok = true;
    std::string rest = raw.substr(headEnd + 4);
    // HEAD replies and 1xx, 204 and 304 statuses carry no body by rule, whatever Content-Length
    // says.
    bool noBody = isHead || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
    if (noBody) return reply;
    if (auto cl = reply.header("Content-Length")) {
        // A body shorter than Content-Length is flagged closedEarly and kept as received; bytes
        // beyond Content-Length are dropped.
        size_t want = std::strtoull(cl->c_str(), nullptr, 10);
        if (rest.size() < want) reply.closedEarly = true;
        reply.body = rest.substr(0, want);
    } else {
        // With no Content-Length, for example on chunked or close-delimited replies, the body is
        // everything after the head, not decoded.
        reply.body = rest;
    }
    return reply;
}

HttpReply httpRequest(const std::string& url, const HttpRequestOptions& options) {
    HttpReply reply;
    std::string host, target;
    int port = 0;
    if (!splitHttpUrl(url, host, port, target)) return reply;
    auto deadline = Clock::now() + options.timeout;
    int fd = connectTo(host, port, options.timeout);
    if (fd < 0) return reply;
    // The Host header always includes the port, and a Content-Length header is added only for a
    // non-empty body.
    std::string req = options.method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n";
    for (const auto& [k, v] : options.headers) req += k + ": " + v + "\r\n";
    if (options.connectionClose) req += "Connection: close\r\n";
    if (!options.body.empty()) req += "Content-Length: " + std::to_string(options.body.size()) + "\r\n";
    req += "\r\n" + options.body;
    if (!sendAll(fd, req)) {
        ::close(fd);
        return reply;
    }
    bool isHead = options.method == "HEAD";
    std::string raw;
    size_t headEnd = std::string::npos;
    std::optional<size_t> total;
    // Reads until the expected total is reached, the peer closes, or the shared deadline passes;
    // with no Content-Length that means reading until close or timeout.
    while (true) {
        if (headEnd == std::string::npos) {
            headEnd = raw.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                HttpReply probe;
                // The head is parsed once, when the blank line first appears, to work out the
                // expected total. Example: a head ending at offset 100 with Content-Length 500
                // gives a total of 604.
                parseHead(raw, headEnd, probe);
                bool noBody = isHead || probe.status / 100 == 1 || probe.status == 204 || probe.status == 304;
                if (noBody)
                    total = headEnd + 4;
                else if (auto cl = probe.header("Content-Length"))
                    total = headEnd + 4 + std::strtoull(cl->c_str(), nullptr, 10);
            }
        }
        if (total && raw.size() >= *total) break;
        if (!readSome(fd, raw, deadline)) break;
    }
    ::close(fd);
    return parseHttpReply(raw, isHead);
}

HttpReply httpGet(const std::string& url, const HeaderList& headers) {
    HttpRequestOptions o;
    o.headers = headers;
    return httpRequest(url, o);
}

std::string rawExchange(int port, const std::vector<std::string>& pieces, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds pause, const std::string& host) {
    int fd = connectTo(host, port, timeout);
    if (fd < 0) return {};
    auto deadline = Clock::now() + timeout;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The pause comes only between pieces, so N pieces take N-1 pauses.
        if (i > 0) std::this_thread::sleep_for(pause);
        if (!sendAll(fd, pieces[i])) break;
    }
    std::string raw;
    // Reads until close, error or the deadline. The deadline starts right after connecting, so it
    // also bounds the sending and the pauses.
    while (readSome(fd, raw, deadline)) {
    }
    ::close(fd);
    return raw;
}

}  // namespace quilm::test_support
