/*
 * Serves a scripted UPnP renderer over HTTP and SSDP for tests and records what clients send it.
 * The constructor binds the TCP listener and, when the script asks, the SSDP socket, then starts
 * threads. acceptLoop hands each connection to its own serve thread, which parses one request,
 * records it, answers as the script says and closes. ssdpLoop answers M-SEARCH datagrams, and
 * notifyLoop multicasts NOTIFYs at an interval. The recorded requests, open connections, worker
 * threads, current URI and hooks share mutex_, and cv_ wakes both waitFor callers and every
 * scripted delay. stop sets stopping_, shuts the sockets down to unblock the threads, joins them
 * and only then closes the sockets.
 */
#include "tests/casting/scripted_renderer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/foundation/text.h"

namespace quilm::casting_test {

namespace {

// send may take only part of the data, so it loops. MSG_NOSIGNAL turns a peer that has gone into a
// failed send instead of SIGPIPE. Returns false on an error or a zero-length send.
bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Chosen by case-sensitive suffix: /desc.xml is text/xml, /clip.mp4 is video/mp4, and anything
// else is application/octet-stream.
std::string contentTypeFor(const std::string& path) {
    auto ends = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
    };
    if (ends(".xml")) return "text/xml; charset=\"utf-8\"";
    if (ends(".mp4")) return "video/mp4";
    return "application/octet-stream";
}

}  // namespace

// Maps the script's text form to a reply kind; any other text, such as 404, throws
// invalid_argument.
SoapReply soapReplyFromText(const std::string& text) {
    if (text == "200") return SoapReply::Ok200;
    if (text == "204") return SoapReply::NoContent204;
    if (text == "500") return SoapReply::Error500;
    if (text == "302") return SoapReply::Redirect302;
    if (text == "none") return SoapReply::Silent;
    if (text == "701") return SoapReply::Fault701;
    throw std::invalid_argument("unknown reply: " + text);
}

// Header names compare without case and the first match wins; an absent header and an empty one
// both give empty text.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (foundation::equalsNoCase(k, name)) return v;
    }
    return "";
}

// Strips surrounding quotes and keeps what follows '#', so
// "urn:schemas-upnp-org:service:AVTransport:1#Play" gives Play. A value without '#' is returned
// whole.
std::string RecordedRequest::soapAction() const {
    std::string a = header("SOAPAction");
    if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
    const size_t hash = a.find('#');
    return hash == std::string::npos ? a : a.substr(hash + 1);
}

ScriptedRenderer::ScriptedRenderer(RendererScript script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(script_.httpPort);
    // If any of the three steps fails, the listener is closed and the constructor throws, so no
    // thread is started on a half-made socket.
    if (::inet_pton(AF_INET, script_.bindAddress.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("scripted renderer: cannot listen on " + script_.bindAddress + ": " + std::strerror(errno));
    }
    // Reads the bound port back, which differs from httpPort when that is 0 and the kernel picked
    // one.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    if (script_.ssdp) {
        udpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::setsockopt(udpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(udpFd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in u{};
        u.sin_family = AF_INET;
        u.sin_port = htons(script_.ssdpPort);
        u.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq mreq{};
        ::inet_pton(AF_INET, script_.ssdpGroup.c_str(), &mreq.imr_multiaddr);
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        // Group membership is joined only when ssdpGroup is a multicast address; otherwise the
        // socket just receives on the port.
        if (::bind(udpFd_, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 ||
            (IN_MULTICAST(ntohl(mreq.imr_multiaddr.s_addr)) &&
             ::setsockopt(udpFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)) {
            const std::string why = std::strerror(errno);
            ::close(udpFd_);
            ::close(listenFd_);
            throw std::runtime_error("scripted renderer: cannot join SSDP: " + why);
        }
        // Threads start only after every socket is ready. They capture this, and stop, called from
        // the destructor, joins them before the object goes.
        ssdpThread_ = std::thread([this] { ssdpLoop(); });
    }
    // The notify thread runs only when the script has notifies to send.
    if (!script_.ssdpNotifies.empty()) notifyThread_ = std::thread([this] { notifyLoop(); });
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedRenderer::~ScriptedRenderer() { stop(); }

void ScriptedRenderer::stop() {
    // exchange makes stop run once; the destructor's call after an explicit stop returns here.
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (udpFd_ >= 0) ::shutdown(udpFd_, SHUT_RDWR);
    {
        foundation::MutexLock lock(mutex_);
        // Connections still being served are shut down too, which wakes workers blocked in recv.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the scripted delays and Silent replies waiting on cv_, whose predicates now see
    // stopping_.
    cv_.notify_all();
    // The accept thread is joined before workers_ is taken, so no worker can be added after the
    // swap.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (ssdpThread_.joinable()) ssdpThread_.join();
    if (notifyThread_.joinable()) notifyThread_.join();
    // Workers are joined outside the lock, since each one takes mutex_ on its way out.
    std::vector<std::thread> workers;
    {
        foundation::MutexLock lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listenFd_);
    if (udpFd_ >= 0) ::close(udpFd_);
}

std::string ScriptedRenderer::baseUrl() const { return "http://" + script_.bindAddress + ":" + std::to_string(port_); }

// Replaces every {{BASE}} with baseUrl(), so scripted descriptions, redirects and SSDP texts can
// name the renderer's actual address and port.
std::string ScriptedRenderer::expand(const std::string& text) const {
    std::string out = text;
    const std::string key = "{{BASE}}";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
        out.replace(at, key.size(), baseUrl());
    }
    return out;
}

std::vector<RecordedRequest> ScriptedRenderer::requests() const {
    foundation::MutexLock lock(mutex_);
    // Returns a copy so callers can read it without holding mutex_.
    return requests_;
}

std::vector<RecordedRequest> ScriptedRenderer::requestsTo(const std::string& target) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        // Matches the full target, query included, so /ctl?x=1 is not /ctl.
        if (r.target == target) out.push_back(r);
    }
    return out;
}

std::string ScriptedRenderer::currentUri() const {
    foundation::MutexLock lock(mutex_);
    return currentUri_;
}

bool ScriptedRenderer::waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                               std::chrono::milliseconds timeout) const {
    foundation::UniqueLock lock(mutex_);
    // The predicate runs with mutex_ held, once at the start and then each time serve records a
    // request and notifies. Returns its last result, which is false on time-out.
    return cv_.wait_for(lock.native(), timeout, [&] {
        mutex_.assertHeld();  // the wait calls it with the lock held
        return pred(requests_);
    });
}

void ScriptedRenderer::setOnRequest(std::function<void(const RecordedRequest&)> hook) {
    foundation::MutexLock lock(mutex_);
    // Hooks are copied out under mutex_ and called without it, so a hook may call requests() or
    // currentUri().
    onRequest_ = std::move(hook);
}

void ScriptedRenderer::setOnSearch(std::function<void(const std::string&, const std::string&)> hook) {
    foundation::MutexLock lock(mutex_);
    onSearch_ = std::move(hook);
}

void ScriptedRenderer::acceptLoop() {
    while (!stopping_) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // A failed accept is retried unless stop caused it.
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        foundation::MutexLock lock(mutex_);
        // Rechecked under mutex_, so a connection accepted while stop runs is closed here rather
        // than given a worker that stop would never join.
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        // Each connection gets its own thread, so a slow or silent reply does not hold up the
        // others.
        workers_.emplace_back([this, fd, p = std::string(text)] { serve(fd, p); });
    }
}

void ScriptedRenderer::serve(int fd, std::string peer) {
    std::string data;
    char buf[8192];
    size_t headEnd = std::string::npos;
    // Heads and bodies are small here; anything past 1 MiB is not a request this peer takes.
    while (headEnd == std::string::npos && data.size() < (1u << 20)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A closed connection or an error ends the read; without a full head the request is
        // neither recorded nor answered.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        headEnd = data.find("\r\n\r\n");
    }
    RecordedRequest req;
    req.peer = peer;
    bool ok = headEnd != std::string::npos;
    if (ok) {
        std::string head = data.substr(0, headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        // For "POST /ctl HTTP/1.1", sp1 and sp2 bracket /ctl. With only one space, as in "GET /x",
        // everything after it is the target.
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = sp1 == sp2 ? first.substr(sp1 + 1) : first.substr(sp1 + 1, sp2 - sp1 - 1);
        // Header lines start after the request line; lines without a colon are skipped, and values
        // lose their leading blanks.
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                req.headers.emplace_back(line.substr(0, colon),
                                         foundation::trimLeft(line.substr(colon + 1), foundation::kBlanks));
            }
            pos = e + 2;
        }
        size_t length = 0;
        if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
        // The body starts with the bytes already read past the blank line. It is then read up to
        // Content-Length, 1 MiB, or the connection closing.
        req.body = data.substr(headEnd + 4);
        while (req.body.size() < length && req.body.size() < (1u << 20)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
    }
    if (ok) {
        std::function<void(const RecordedRequest&)> hook;
        std::chrono::milliseconds firstDelay{0};
        // The query is dropped for lookups, so /clip.mp4?t=1 uses the files, delays and counts of
        // /clip.mp4.
        const std::string path = req.target.substr(0, req.target.find('?'));
        {
            foundation::MutexLock lock(mutex_);
            requests_.push_back(req);
            hook = onRequest_;
            auto d = script_.firstRequestDelays.find(path);
            // The count rises on every request, so the first-request delay applies only the first
            // time a path is hit and not, for example, to a second GET of the same file.
            if (++requestsByPath_[path] == 1 && d != script_.firstRequestDelays.end()) firstDelay = d->second;
        }
        // Notified before any delay or reply, so waitFor sees a request while its answer is still
        // held back.
        cv_.notify_all();
        if (hook) hook(req);
        // Waits on cv_ with stopping_ as the predicate, so stop cuts the delay short while other
        // wakeups go back to waiting.
        if (firstDelay.count() > 0) {
            foundation::UniqueLock lock(mutex_);
            cv_.wait_for(lock.native(), firstDelay, [this] { return stopping_.load(); });
        }

        // replyDelay applies to every request, after any first-request delay.
        if (script_.replyDelay.count() > 0) {
            foundation::UniqueLock lock(mutex_);
            cv_.wait_for(lock.native(), script_.replyDelay, [this] { return stopping_.load(); });
        }
        std::string reply;
        if (req.method == "POST") {
            const std::string action = req.soapAction();
            // Only SetAVTransportURI and Play follow the script; every other action gets a 200
            // response.
            SoapReply r = action == "SetAVTransportURI" ? script_.setUriReply
                          : action == "Play"            ? script_.playReply
                                                        : SoapReply::Ok200;
            switch (r) {
                case SoapReply::Ok200: {
                    // GetTransportInfo carries the scripted transport state; other actions get an
                    // empty response element.
                    const std::string inner = action == "GetTransportInfo"
                                                  ? "<CurrentTransportState>" + script_.transportState +
                                                        "</CurrentTransportState><CurrentTransportStatus>OK</"
                                                        "CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"
                                                  : "";
                    const std::string body =
                        "<?xml version=\"1.0\"?><s:Envelope "
                        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
                        action + "Response xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">" + inner +
                        "</u:" + action + "Response></s:Body></s:Envelope>";
                    reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                    break;
                }
                case SoapReply::NoContent204:
                    reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                    break;
                case SoapReply::Error500: {
                    const std::string body = "<s:Envelope><s:Body><s:Fault>501</s:Fault></s:Body></s:Envelope>";
                    reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                    break;
                }
                // A UPnP fault with error code 701, sent with status 500.
                case SoapReply::Fault701: {
                    const std::string body =
                        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>"
                        "s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
                        "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode><errorDescription>"
                        "Transition not available</errorDescription></UPnPError></detail></s:Fault></s:Body>"
                        "</s:Envelope>";
                    reply =
                        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                    break;
                }
                case SoapReply::Redirect302:
                    // Points at /redirected, which the GET branch answers with an empty 200.
                    reply = "HTTP/1.1 302 Found\r\nLocation: " + baseUrl() +
                            "/redirected\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    break;
                case SoapReply::Silent: {
                    foundation::UniqueLock lock(mutex_);
                    // Sends nothing and holds the connection until stop; reply stays empty, so
                    // nothing is sent below.
                    cv_.wait(lock.native(), [this] { return stopping_.load(); });
                    break;
                }
            }
            if (action == "SetAVTransportURI" && (r == SoapReply::Ok200 || r == SoapReply::NoContent204)) {
                const size_t open = req.body.find("<CurrentURI>"), close = req.body.find("</CurrentURI>");
                if (open != std::string::npos && close != std::string::npos && close > open) {
                    foundation::MutexLock lock(mutex_);
                    currentUri_ = req.body.substr(open + 12, close - open - 12);
                }
            }
        } else if (req.method == "GET" || req.method == "HEAD") {
            // Unlike firstRequestDelays, this delay applies to every GET or HEAD of the path.
            if (auto d = script_.delays.find(path); d != script_.delays.end()) {
                foundation::UniqueLock lock(mutex_);
                cv_.wait_for(lock.native(), d->second, [this] { return stopping_.load(); });
            }
            // Lookup order is files, then redirects, then /redirected, then 404.
            auto it = script_.files.find(path);
            if (it != script_.files.end()) {
                const std::string body = expand(it->second);
                reply = "HTTP/1.1 200 OK\r\nContent-Type: " + contentTypeFor(path) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
                // HEAD gets the same headers, Content-Length included, but no body.
                if (req.method == "GET") reply += body;
            } else if (auto r = script_.redirects.find(path); r != script_.redirects.end()) {
                reply = "HTTP/1.1 302 Found\r\nLocation: " + expand(r->second) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else if (path == "/redirected") {
                reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else {
                reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
        } else {
            // Any method other than POST, GET or HEAD is refused.
            reply = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        if (!reply.empty()) sendAll(fd, reply);
    }
    {
        foundation::MutexLock lock(mutex_);
        // Removed from openFds_ before closing, so stop never shuts down a descriptor number that
        // has already been reused. Shutting down the write side first sends the end of the reply
        // before the socket closes.
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void ScriptedRenderer::ssdpLoop() {
    char buf[4096];
    while (!stopping_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) {
            if (stopping_) return;
            continue;
        }
        const std::string text(buf, static_cast<size_t>(n));
        // Only M-SEARCH datagrams are counted and answered; NOTIFYs and anything else are dropped.
        if (text.rfind("M-SEARCH", 0) != 0) continue;
        ++searches_;
        char fromText[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
        std::function<void(const std::string&, const std::string&)> hook;
        {
            foundation::MutexLock lock(mutex_);
            hook = onSearch_;
        }
        // Called without mutex_, like the request hook.
        if (hook) hook(text, fromText);
        for (const auto& reply : script_.ssdpReplies) {
            // Each scripted reply is expanded and sent by unicast to the searcher's own address
            // and port.
            const std::string d = expand(reply);
            ::sendto(udpFd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

}  // namespace quilm::casting_test

namespace quilm::casting_test {

void ScriptedRenderer::notifyLoop() {
    // Sends from a socket of its own rather than udpFd_, so notifies go out whether or not the
    // script turns ssdp on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(script_.ssdpPort);
    ::inet_pton(AF_INET, script_.ssdpGroup.c_str(), &group.sin_addr);
    // The first round goes out at once, then one round per notifyInterval until stop wakes the
    // wait.
    while (!stopping_) {
        for (const auto& text : script_.ssdpNotifies) {
            const std::string d = expand(text);
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        }
        foundation::UniqueLock lock(mutex_);
        cv_.wait_for(lock.native(), script_.notifyInterval, [this] { return stopping_.load(); });
    }
    ::close(fd);
}

}  // namespace quilm::casting_test
