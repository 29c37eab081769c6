/*
 * Serves HTTP/1.1 on loopback for tests. An accept thread gives each connection to a worker
 * thread, which reads one request head, records it and answers from a body registered for its
 * target or path. The entry's Behaviour can inject faults: fixed statuses, redirects, stalls,
 * gzip, wrong lengths, broken ranges or resets. entries_, requests_, attempts_, openFds_ and
 * workers_ are shared under mutex_, and the per-path attempt count lets a fault apply only to some
 * attempts. Every reply closes its connection. The destructor sets stopping_, shuts down open
 * sockets, wakes sleepers and joins the accept thread before the workers.
 */
#include "tests/support/fault_upstream.h"

#include "platform/foundation/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quilm::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// A table-driven CRC-32, as the gzip trailer needs. The table is filled once by a function-local
// static initializer, which C++ runs only once even when several workers call this at the same
// time.
uint32_t crc32(const std::string& data) {
    static uint32_t table[256] = {};
    static bool ready = [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Writes the value as four bytes, least significant first: 0x01020304 becomes 04 03 02 01.
void putLe32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

enum class RangeKind { None, Single, Unsatisfiable };

struct ParsedRange {
    RangeKind kind = RangeKind::None;
    size_t first = 0;
    size_t last = 0;  // inclusive
};

// One "bytes=" range against a body of size len; anything else counts as no range.
ParsedRange parseRange(const std::optional<std::string>& header, size_t len) {
    ParsedRange r;
    if (!header) return r;
    std::string v = *header;
    if (v.rfind("bytes=", 0) != 0) return r;
    v = v.substr(6);
    // A list of ranges counts as no range, so the whole body is served with 200.
    if (v.find(',') != std::string::npos) return r;
    size_t dash = v.find('-');
    if (dash == std::string::npos) return r;
    std::string a = v.substr(0, dash), b = v.substr(dash + 1);
    auto digits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // The suffix form bytes=-N asks for the last N bytes: with len 10, -3 gives 7..9 and -20 gives
    // 0..9. -0, or any suffix against an empty body, is unsatisfiable.
    if (a.empty()) {
        if (!digits(b)) return r;
        size_t n = std::strtoull(b.c_str(), nullptr, 10);
        if (n == 0 || len == 0) {
            r.kind = RangeKind::Unsatisfiable;
            return r;
        }
        r.kind = RangeKind::Single;
        r.first = n >= len ? 0 : len - n;
        r.last = len - 1;
        return r;
    }
    // bytes=A- runs to the end and bytes=A-B is clipped to the body: with len 10, 4-100 gives
    // 4..9, while 10- and every range against an empty body are unsatisfiable.
    if (!digits(a) || (!b.empty() && !digits(b))) return r;
    size_t first = std::strtoull(a.c_str(), nullptr, 10);
    size_t last = b.empty() ? (len == 0 ? 0 : len - 1) : std::strtoull(b.c_str(), nullptr, 10);
    if (!b.empty() && last < first) return r;  // syntactically invalid: ignored
    if (first >= len) {
        r.kind = RangeKind::Unsatisfiable;
        return r;
    }
    r.kind = RangeKind::Single;
    r.first = first;
    r.last = std::min(last, len - 1);
    return r;
}

// Reason phrases for the status lines written here; any other code gets the word "Status".
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

// Wraps the data in a gzip member whose deflate stream holds only stored blocks. Each block is at
// most 65535 bytes and starts with a final-block flag, then its length and that length's ones'
// complement, both little-endian. The do-while writes one empty final block for empty data,
// because a stream needs at least one block. For example, 70000 bytes become a 65535-byte block
// and a final 4465-byte block. The trailer holds the CRC-32 and the size modulo 2^32.
std::string gzipStored(const std::string& data) {
    std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff'};
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(65535, data.size() - pos);
        bool final = pos + n == data.size();
        out.push_back(final ? '\x01' : '\x00');
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out.append(data, pos, n);
        pos += n;
    } while (pos < data.size());
    putLe32(out, crc32(data));
    putLe32(out, static_cast<uint32_t>(data.size()));
    return out;
}

// The accept thread starts only after listenFd_ and port_ are set, since it reads them.
FaultUpstream::FaultUpstream() {
    int port = 0;
    listenFd_ = listenLoopback(128, &port);
    if (listenFd_ < 0) throw std::runtime_error("bind/listen failed");
    port_ = port;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultUpstream::~FaultUpstream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Shutting each open connection down wakes workers blocked in poll or recv on it.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    // The accept thread is joined first. It checks stopping_ under mutex_ before adding a worker,
    // so after the join no worker can be added while the list is swapped out.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    // The workers are joined outside the lock, because finish() and sleepUnlessStopped() take
    // mutex_.
    for (auto& t : workers) t.join();
    ::close(listenFd_);
}

std::string FaultUpstream::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FaultUpstream::url(const std::string& path) const { return baseUrl() + path; }

std::string FaultUpstream::urlWithoutListener(const std::string& path) {
    // A port just free: nothing listens on it, and nothing of this process will.
    return "http://127.0.0.1:" + std::to_string(freeTcpPort()) + path;
}

void FaultUpstream::setBody(const std::string& path, std::string body, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[path] = Entry{std::move(body), std::move(behaviour)};
}

// On a path never given a body this creates an entry with an empty body, so the path then answers
// 200 with no bytes instead of 404.
void FaultUpstream::setBehaviour(const std::string& path, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[path].behaviour = std::move(behaviour);
}

std::vector<RecordedRequest> FaultUpstream::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FaultUpstream::requestsFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> r;
    for (const auto& q : requests_) {
        if (q.path == path) r.push_back(q);
    }
    return r;
}

int FaultUpstream::attempts(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attempts_.find(path);
    return it == attempts_.end() ? 0 : it->second;
}

// Only the record of requests and the counts are cleared; the bodies and behaviours stay
// registered.
void FaultUpstream::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    attempts_.clear();
}

// Returns false when stopping_ is set before or during the wait, so drips and stalls end as soon
// as the destructor runs.
bool FaultUpstream::sleepUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopCv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void FaultUpstream::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms poll lets the loop notice stopping_ within about that time.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            break;
        }
        openFds_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FaultUpstream::serve(int fd) {
    // A reset sets a zero linger, so close() sends an RST; otherwise SHUT_WR ends the reply with a
    // FIN. The descriptor leaves openFds_ under the lock before close(), so the destructor never
    // shuts down a number that may already be reused.
    auto finish = [&](bool reset) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reset) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            ::shutdown(fd, SHUT_WR);
        }
        openFds_.erase(fd);
        ::close(fd);
    };
    // Read the head (capped) and any declared request body.
    std::string in;
    size_t headEnd = std::string::npos;
    auto deadline = Clock::now() + std::chrono::seconds{30};
    // Reading stops at the blank line, once 65536 bytes are held, after 30 s, on stop, or when the
    // peer closes. Without a complete head, the connection is closed with no reply.
    while (headEnd == std::string::npos && in.size() < 65536 && !stopping_ && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        headEnd = in.find("\r\n\r\n");
    }
    if (headEnd == std::string::npos) {
        finish(false);
        return;
    }
    RecordedRequest req;
    req.arrival = Clock::now();
    size_t lineEnd = in.find("\r\n");
    std::string requestLine = in.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    // The request line needs two spaces: "GET /a?x=1 HTTP/1.1" gives method GET, target /a?x=1 and
    // path /a.
    size_t sp2 = requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
        finish(false);
        return;
    }
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    size_t pos = lineEnd + 2;
    // Lines without a colon are skipped. The Range header matches in any case, and when it appears
    // more than once the last one wins.
    while (pos < headEnd) {
        size_t e = in.find("\r\n", pos);
        std::string line = in.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value = std::string(foundation::trim(value, foundation::kBlanks));
        req.headers.emplace_back(line.substr(0, colon), value);
        if (foundation::equalsNoCase(line.substr(0, colon), "Range")) req.range = value;
    }

    Entry entry;
    bool found = false;
    int attempt = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
        // The count is per path, so requests for /a?x=1 and /a share one count, and paths with no
        // entry are counted too.
        attempt = ++attempts_[req.path];
        // A body registered for the whole target (query included) comes before the path's own.
        auto it = entries_.find(req.target);
        if (it == entries_.end()) it = entries_.find(req.path);
        if (it != entries_.end()) {
            entry = it->second;
            found = true;
        }
    }
    const Behaviour& given = entry.behaviour;
    // Only attempts inside the fault window keep the given behaviour. With normalFirst 1 and
    // faultCount 2, attempt 1 is normal, attempts 2 and 3 get the fault and attempt 4 on is normal
    // again. A faultCount of 0 leaves the fault on for good. A normal attempt keeps only the
    // content type; failFirst and every other setting come from a default Behaviour.
    if (attempt <= given.normalFirst || (given.faultCount > 0 && attempt > given.normalFirst + given.faultCount)) {
        Behaviour normal;
        normal.contentType = entry.behaviour.contentType;
        entry.behaviour = normal;
    }
    const Behaviour& b = entry.behaviour;
    const bool head = req.method == "HEAD";

    auto sendAll = [&](std::string_view data) {
        while (!data.empty() && !stopping_) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return data.empty();
    };
    // The body, at the drip rate when one is set.
    auto sendBody = [&](std::string_view data) {
        if (b.dripBytesPerSec == 0) return sendAll(data);
        // A twentieth of the rate goes out every 50 ms: 1000 B/s sends 50 bytes a step. Below 20
        // B/s the step is still 1 byte, so 10 B/s actually drips at about 20 B/s.
        size_t step = std::max<size_t>(1, b.dripBytesPerSec / 20);
        while (!data.empty()) {
            size_t n = std::min(step, data.size());
            if (!sendAll(data.substr(0, n))) return false;
            data.remove_prefix(n);
            if (!data.empty() && !sleepUnlessStopped(std::chrono::milliseconds{50})) return false;
        }
        return true;
    };
    // The extra headers follow the given ones, Content-Length is left out when omitContentLength
    // is set or no length is given, and every reply ends with Connection: close.
    auto headFor = [&](int status, const HeaderList& headers, std::optional<size_t> contentLength) {
        std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
        for (const auto& [k, v] : b.extraHeaders) h += k + ": " + v + "\r\n";
        if (contentLength && !b.omitContentLength) h += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
        h += "Connection: close\r\n\r\n";
        return h;
    };
    // A HEAD request gets the same head, Content-Length included, but no text.
    auto simple = [&](int status, const std::string& text, HeaderList headers = {}) {
        headers.emplace_back("Content-Type", "text/plain");
        sendAll(headFor(status, headers, text.size()));
        if (!head) sendAll(text);
        finish(false);
    };

    // A path with no entry gets 404 before failFirst is looked at.
    if (!found) {
        simple(404, "not found\n");
        return;
    }
    // With failFirst 2, attempts 1 and 2 get failStatus with Retry-After: 0.
    if (attempt <= b.failFirst) {
        simple(b.failStatus, "try again\n", {{"Retry-After", "0"}});
        return;
    }

    const std::string& body = entry.body;
    const size_t len = body.size();
    ParsedRange range = parseRange(req.range, len);
    HeaderList base = {{"Content-Type", b.contentType}};

    // The faults in this switch answer without looking at the Range header.
    switch (b.fault) {
        case Fault::FixedStatus:
            simple(b.status, "status " + std::to_string(b.status) + "\n");
            return;
        case Fault::Redirect:
            simple(302, "moved\n", {{"Location", b.redirectTo}});
            return;
        // The client gets no reply at all, only a close after the stall.
        case Fault::Stall:
            sleepUnlessStopped(b.stall);
            finish(false);
            return;
        // Only HEAD stalls; other methods fall through to the range-aware reply.
        case Fault::SilentHead:
            if (head) {
                sleepUnlessStopped(b.stall);
                finish(false);
                return;
            }
            break;
        case Fault::Gzip: {
            std::string gz = gzipStored(body);
            base.emplace_back("Content-Encoding", "gzip");
            sendAll(headFor(200, base, gz.size()));
            if (!head) sendBody(gz);
            finish(false);
            return;
        }
        case Fault::IgnoreRange:
        case Fault::ShortBody:
        case Fault::LongBody:
        // Oversized repeats the body, or runs of 'O' for an empty body, and cuts the result to
        // exactly bytes: body "abc" with bytes 7 gives "abcabca".
        case Fault::Oversized: {
            std::string out = body;
            if (b.fault == Fault::ShortBody) out = body.substr(0, std::min(b.bytes, len));
            if (b.fault == Fault::LongBody) out = body + std::string(b.bytes, 'X');
            if (b.fault == Fault::Oversized) {
                out.clear();
                while (out.size() < b.bytes) out += body.empty() ? std::string(65536, 'O') : body;
                out.resize(b.bytes);
            }
            base.emplace_back("Accept-Ranges", "bytes");
            sendAll(headFor(200, base, out.size()));
            if (!head) sendBody(out);
            finish(false);
            return;
        }
        default:
            break;
    }

    // Range-aware modes.
    if (range.kind == RangeKind::Unsatisfiable) {
        HeaderList h = {{"Content-Range", "bytes */" + std::to_string(len)}};
        simple(416, "range not satisfiable\n", h);
        return;
    }
    // The length this reply names: the file's, or for a changing file one that moves on.
    uint64_t named = std::max<uint64_t>(len, b.claimedLength);
    // The named length grows with each attempt: len 100 with bytes 0 names 101, 102, 103 on
    // attempts 1 to 3.
    if (b.fault == Fault::ChangingLength) named = len + uint64_t(attempt) * (b.bytes == 0 ? 1 : b.bytes);
    int status = 200;
    size_t first = 0, count = len;
    // Every unsatisfiable case has already returned, and parseRange gives Single only for a
    // non-empty body, so first and count stay within it.
    if (range.kind == RangeKind::Single) {
        status = 206;
        first = range.first;
        count = range.last - range.first + 1;
        // The served range is shifted: with len 10, range 2-5 and bytes 0, first becomes 3, count
        // stays 4, and both the Content-Range header and the bytes sent describe 3..6.
        // MissingContentRange shifts only when bytes is above 0, and it never writes the header.
        if (b.fault == Fault::WrongContentRange || (b.fault == Fault::MissingContentRange && b.bytes > 0)) {
            size_t shift = b.bytes == 0 ? 1 : b.bytes;
            first = std::min(first + shift, len == 0 ? 0 : len - 1);
            count = std::min(count, len - first);
        }
        if (b.fault != Fault::MissingContentRange) {
            base.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
                                                   "/" + std::to_string(named));
        }
    }
    base.emplace_back("Accept-Ranges", "bytes");
    std::string_view slice(body.data() + first, count);
    if (b.fault == Fault::GzipRanges) {
        std::string gz = gzipStored(std::string(slice));
        base.emplace_back("Content-Encoding", "gzip");
        if (sendAll(headFor(status, base, gz.size())) && !head) sendBody(gz);
        finish(false);
        return;
    }
    // Content-Length names the grown length but only len bytes follow, so the client sees the
    // connection close early.
    if (b.fault == Fault::ChangingLength && status == 200) {
        // A whole-file reply names the new length too (and carries the bytes there are).
        sendAll(headFor(status, base, named));
        if (!head) sendBody(slice);
        finish(false);
        return;
    }
    // When the head cannot be sent, or the request is HEAD, nothing more is written.
    if (!sendAll(headFor(status, base, count)) || head) {
        finish(false);
        return;
    }
    switch (b.fault) {
        // Only the first bytes of the slice are sent, although Content-Length names count.
        case Fault::Short206:
            sendBody(slice.substr(0, std::min(b.bytes, slice.size())));
            finish(false);
            return;
        // The wait lets the partial body leave before the RST, so the peer reads data and then an
        // error.
        case Fault::ResetMidBody:
            sendBody(slice.substr(0, std::min(b.bytes, slice.size())));
            // Let the bytes leave before the reset so the peer sees data then an error.
            sleepUnlessStopped(std::chrono::milliseconds{50});
            finish(true);
            return;
        // Part of the slice is sent, then the connection stays silent for the stall before a
        // normal close.
        case Fault::StallMidBody:
            sendBody(slice.substr(0, std::min(b.bytes, slice.size())));
            sleepUnlessStopped(b.stall);
            finish(false);
            return;
        default:
            sendBody(slice);
            finish(false);
            return;
    }
}

}  // namespace quilm::test_support
