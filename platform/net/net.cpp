#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/foundation/thread_annotations.h"

namespace quilm::net {

using dispatch::Clock;
using dispatch::Duration;
using dispatch::QueuePtr;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";

Error posixError(int e) { return Error{kPosixDomain, e, std::strerror(e)}; }

// A connection operation's failure in the URL error vocabulary the rest of the system checks.
Error connectionError(int e) {
    long code = foundation::kURLErrorUnknown;
    switch (e) {
        case ECANCELED:
            code = foundation::kURLErrorCancelled;
            break;
        case ETIMEDOUT:
            code = foundation::kURLErrorTimedOut;
            break;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNABORTED:
            code = foundation::kURLErrorNetworkConnectionLost;
            break;
        case ECONNREFUSED:
            code = foundation::kURLErrorCannotConnectToHost;
            break;
        default:
            break;
    }
    return Error{foundation::kURLErrorDomain, code, std::strerror(e)};
}

void setNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void wake(int efd) {
    uint64_t one = 1;
    ssize_t r = ::write(efd, &one, sizeof one);
    (void)r;
}

// Text form of a socket address; IPv4 clients of a dual-stack socket appear as plain IPv4.
std::pair<std::string, uint16_t> addressText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return {host, ntohs(a->sin_port)};
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
        } else {
            ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        }
        return {host, ntohs(a->sin6_port)};
    }
    return {"", 0};
}

// Milliseconds for poll() until the deadline; -1 without one.
int pollTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

enum class WaitResult { Ready, Woken, TimedOut, Error };

// Waits for the socket to become readable or writable, for the wake descriptor, or the deadline.
WaitResult waitFor(int fd, short events, int wakeFd, std::optional<Clock::time_point> deadline) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(p, wakeFd >= 0 ? 2 : 1, pollTimeout(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Error;
        }
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) return WaitResult::Woken;
        if (p[0].revents) return WaitResult::Ready;
        if (deadline && Clock::now() >= *deadline) return WaitResult::TimedOut;
    }
}

}  // namespace

std::string describe(ListenerState state, const std::optional<Error>& error) {
    switch (state) {
        case ListenerState::Setup:
            return "setup";
        case ListenerState::Waiting:
            return "waiting";
        case ListenerState::Ready:
            return "ready";
        case ListenerState::Failed:
            return "failed(" + (error ? error->message : std::string()) + ")";
        case ListenerState::Cancelled:
            return "cancelled";
    }
    return "unknown";
}

// ---- Connection ----------------------------------------------------------------------------
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    int fd = -1;
    std::atomic<bool> cancelled{false};
    std::string remoteAddress;
    uint16_t remotePort = 0;

    // Held while bytes move through the socket, so sends (and receives) keep their order whether
    // they run on the caller's thread or on the connection's queue. Taken before `mutex`.
    foundation::Mutex writeMutex ACQUIRED_BEFORE(mutex);
    foundation::Mutex readMutex ACQUIRED_BEFORE(mutex);

    foundation::Mutex mutex;
    // Signalled once by cancel(); every blocking wait also watches it. Made by the first wait:
    // most connections of a local player never wait, their request already there and their
    // reply taken by the socket at once.
    int wakeFd GUARDED_BY(mutex) = -1;
    // Where asynchronous receives and sends run in order; made by the first one, as most
    // connections only ever use the blocking forms.
    QueuePtr readQueue_ GUARDED_BY(mutex);
    QueuePtr writeQueue_ GUARDED_BY(mutex);
    QueuePtr queue GUARDED_BY(mutex);
    size_t queuedSends GUARDED_BY(mutex) = 0;     // asynchronous sends waiting on, or running on, writeQueue
    size_t queuedReceives GUARDED_BY(mutex) = 0;  // the same for receives on readQueue
    bool closePending GUARDED_BY(mutex) = false;  // cancelled while operations were running: the last one closes
    Duration receiveTimeout GUARDED_BY(mutex) = 30s;
    Duration sendTimeout GUARDED_BY(mutex) = Duration::zero();
    int activeOps GUARDED_BY(mutex) = 0;
    bool writeClosed GUARDED_BY(mutex) = false;
    std::atomic<bool> peerDone{false};  // the peer sends nothing more: no waiting for its end
    bool closed GUARDED_BY(mutex) = false;
    std::function<void()> onClosed GUARDED_BY(mutex);  // the listener's count of open connections

    ~Impl() NO_THREAD_SAFETY_ANALYSIS {  // the last owner: nothing else can reach the members
        // Only reached when cancel() never ran (it keeps the Impl alive until the close).
        if (fd >= 0) ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (onClosed) onClosed();
    }

    QueuePtr readQueue() {
        foundation::MutexLock g(mutex);
        if (!readQueue_) readQueue_ = dispatch::makeSerialQueue("net.connection.read");
        return readQueue_;
    }
    QueuePtr writeQueue() {
        foundation::MutexLock g(mutex);
        if (!writeQueue_) writeQueue_ = dispatch::makeSerialQueue("net.connection.write");
        return writeQueue_;
    }

    // Waits for the socket as waitFor does, watching the wake descriptor (made here on first use)
    // too. None once the socket is ready; else the error its operation ends with: cancelled
    // (whether before this wait or during it), timed out, or the system's.
    std::optional<Error> awaitSocket(short events, std::optional<Clock::time_point> deadline) {
        int w;
        {
            // Checked and made under the lock cancel() signals under: a cancel either comes
            // before (seen here) or finds the descriptor to signal.
            foundation::MutexLock g(mutex);
            if (cancelled.load()) return connectionError(ECANCELED);
            if (wakeFd < 0) wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd < 0) return connectionError(errno);
            w = wakeFd;
        }
        switch (waitFor(fd, events, w, deadline)) {
            case WaitResult::Ready:
                return std::nullopt;
            case WaitResult::Woken:
                return connectionError(ECANCELED);
            case WaitResult::TimedOut:
                return connectionError(ETIMEDOUT);
            case WaitResult::Error:
                break;
        }
        return connectionError(errno);
    }

    QueuePtr handlerQueue() {
        foundation::MutexLock g(mutex);
        return queue ? queue : dispatch::globalQueue(dispatch::Qos::Default);
    }

    bool beginOp() {
        foundation::MutexLock g(mutex);
        if (cancelled.load() || closed) return false;
        ++activeOps;
        return true;
    }
    void endOp() {
        bool closeNow;
        {
            foundation::MutexLock g(mutex);
            closeNow = --activeOps == 0 && closePending;
            if (closeNow) closePending = false;
        }
        if (closeNow) beginClose();
    }

    struct Received {
        std::string data;
        bool complete = false;
        std::optional<Error> error;
    };

    Received doReceive(size_t minimum, size_t maximum) REQUIRES(readMutex) {
        Received out;
        if (maximum == 0) maximum = 1;
        if (minimum > maximum) minimum = maximum;
        if (!beginOp()) {
            out.error = connectionError(ECANCELED);
            return out;
        }
        Duration timeout;
        {
            foundation::MutexLock g(mutex);
            timeout = receiveTimeout;
        }
        std::optional<Clock::time_point> deadline;
        if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
        // A request head fits the stack buffer: only the bytes that came are copied out, instead
        // of a buffer of the whole maximum being allocated and zeroed for every receive.
        char small[16384];
        std::string large;
        char* buf = small;
        if (maximum > sizeof small) {
            large.resize(maximum);
            buf = large.data();
        }
        size_t have = 0;
        for (;;) {
            ssize_t n = ::recv(fd, buf + have, maximum - have, 0);
            if (n > 0) {
                have += static_cast<size_t>(n);
                if (have >= minimum || have == maximum) break;
                continue;
            }
            if (n == 0) {
                out.complete = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                out.error = connectionError(errno);
                break;
            }
            if (auto failed = awaitSocket(POLLIN, deadline)) {
                out.error = std::move(failed);
                break;
            }
        }
        if (buf == small) {
            out.data.assign(small, have);
        } else {
            large.resize(have);
            out.data = std::move(large);
        }
        endOp();
        return out;
    }

    // Starts a send: the operation counts from here and the send time-out is read; an error (the
    // operation not counted) when the connection is cancelled or its write side closed.
    std::optional<Error> beginSend(Duration& timeout) {
        if (!beginOp()) return connectionError(ECANCELED);
        bool alreadyClosed;
        {
            foundation::MutexLock g(mutex);
            timeout = sendTimeout;
            alreadyClosed = writeClosed;
        }
        if (alreadyClosed) {
            endOp();
            return connectionError(EPIPE);
        }
        return std::nullopt;
    }
    // When a send without progress gives up: none for no time-out.
    static std::optional<Clock::time_point> sendDeadline(Duration timeout) {
        if (timeout > Duration::zero()) return Clock::now() + timeout;
        return std::nullopt;
    }

    // The head, then `length` bytes of the file from `offset`, straight from the file into the
    // socket (no copy through this process); fails when the file ends before them.
    std::optional<Error> doSendFile(const std::string& head, int fileFd, int64_t offset, size_t length, bool isComplete)
        REQUIRES(writeMutex) {
        Duration timeout{};
        if (auto refused = beginSend(timeout)) return refused;
        std::optional<Error> result;
        auto deadlineFrom = [&] { return sendDeadline(timeout); };
        auto deadline = deadlineFrom();
        size_t headSent = 0, fileSent = 0;
        while (headSent < head.size() || fileSent < length) {
            ssize_t n;
            if (headSent < head.size()) {
                // The head waits for the body's first bytes, so both leave in one segment.
                n = ::send(fd, head.data() + headSent, head.size() - headSent, MSG_NOSIGNAL | (length ? MSG_MORE : 0));
                if (n > 0) headSent += size_t(n);
            } else {
                off_t at = off_t(offset + int64_t(fileSent));
                n = ::sendfile(fd, fileFd, &at, length - fileSent);
                if (n == 0) {
                    result = connectionError(EIO);  // the file is shorter than the reply says
                    break;
                }
                if (n > 0) fileSent += size_t(n);
            }
            if (n > 0) {
                deadline = deadlineFrom();  // the time-out counts time without progress
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                result = connectionError(errno);
                break;
            }
            if (auto failed = awaitSocket(POLLOUT, deadline)) {
                result = std::move(failed);
                break;
            }
        }
        if (!result && isComplete) {
            foundation::MutexLock g(mutex);
            writeClosed = true;
            ::shutdown(fd, SHUT_WR);
        }
        endOp();
        return result;
    }

    // Sends from `from` on. Without mayWait it stops where the socket would block and reports
    // how far it got in *progress (then no error and the bytes after it are still to send).
    std::optional<Error> doSend(const std::string& data, bool isComplete, size_t from = 0, bool mayWait = true,
                                size_t* progress = nullptr) REQUIRES(writeMutex) {
        Duration timeout{};
        if (auto refused = beginSend(timeout)) return refused;
        std::optional<Error> result;
        size_t sent = from;
        auto deadlineFrom = [&] { return sendDeadline(timeout); };
        auto deadline = deadlineFrom();
        while (sent < data.size()) {
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                deadline = deadlineFrom();  // the time-out counts time without progress
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                result = connectionError(errno);
                break;
            }
            if (!mayWait) break;
            if (auto failed = awaitSocket(POLLOUT, deadline)) {
                result = std::move(failed);
                break;
            }
        }
        if (progress) *progress = sent;
        if (!result && isComplete && sent == data.size()) {
            foundation::MutexLock g(mutex);
            writeClosed = true;
            ::shutdown(fd, SHUT_WR);
        }
        endOp();
        return result;
    }

    void cancel() {
        if (cancelled.exchange(true)) return;
        {
            // Running operations wake up and fail; the last one to end starts the close. An
            // operation that did not start yet sees the flag and fails at once.
            foundation::MutexLock g(mutex);
            if (activeOps > 0) {
                closePending = true;
                if (wakeFd >= 0) wake(wakeFd);
                return;
            }
        }
        beginClose();
    }

    // The write side closes at once; the socket closes once the peer's leftover input was read
    // away, because closing with unread input answers with a reset that destroys the reply.
    void beginClose() {
        if (peerDone) {
            // Nothing more comes from the peer: what has arrived is read away and the close
            // itself sends the end of the reply.
            {
                foundation::MutexLock g(mutex);
                closed = true;
                writeClosed = true;
            }
            drainInput();
            finishClose();
            return;
        }
        {
            foundation::MutexLock g(mutex);
            closed = true;
            if (!writeClosed) {
                writeClosed = true;
                ::shutdown(fd, SHUT_WR);
            }
        }
        if (drainInput() == Drain::Pending) {
            lingerReaper().add(shared_from_this());
        } else {
            finishClose();
        }
    }

    enum class Drain { Ended, Pending };
    Drain drainInput() {
        char sink[16384];
        for (;;) {
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n > 0) continue;
            if (n == 0) return Drain::Ended;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::Pending;
            return Drain::Ended;
        }
    }

    void finishClose() {
        ::close(fd);
        fd = -1;
        std::function<void()> closedHook;
        {
            foundation::MutexLock g(mutex);
            if (wakeFd >= 0) ::close(wakeFd);
            wakeFd = -1;
            closedHook = std::move(onClosed);
            onClosed = nullptr;
        }
        if (closedHook) closedHook();
    }

    // One thread holds every connection that waits for its peer to finish: it reads their input
    // away until the peer closes, goes quiet for a second, or five seconds passed.
    class LingerReaper {
    public:
        static constexpr auto kQuiet = 1s;
        static constexpr auto kLimit = 5s;

        void add(std::shared_ptr<Impl> impl) {
            Impl* key = impl.get();
            const auto now = Clock::now();
            std::shared_ptr<Impl> left;  // not taken by the reaper: read away on this thread
            bool earlier = false;
            int wakeFd = -1;
            {
                foundation::MutexLock lock(mutex_);
                if (epollFd_ < 0) start();
                if (epollFd_ < 0) {
                    // No epoll: read the input away on this thread instead.
                    left = std::move(impl);
                } else {
                    const int fd = impl->fd;
                    Entry entry{std::move(impl), now + kLimit, now + kQuiet};
                    // The reaper is woken only when it would otherwise sleep past this entry's
                    // first deadline: while closes keep coming it always wakes within a quiet
                    // period by itself.
                    earlier = entry.quietEnd < nextWake_;
                    entries_.emplace(key, std::move(entry));
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.ptr = key;
                    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                        left = std::move(entries_.at(key).impl);
                        entries_.erase(key);
                    }
                    wakeFd = wakeFd_;
                }
            }
            if (left) {
                left->lingerBlocking(now + kLimit);
                return;
            }
            if (earlier) wake(wakeFd);
        }

    private:
        struct Entry {
            std::shared_ptr<Impl> impl;
            Clock::time_point until;
            Clock::time_point quietEnd;
        };

        void start() REQUIRES(mutex_) {
            epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (epollFd_ < 0 || wakeFd_ < 0) {
                if (epollFd_ >= 0) ::close(epollFd_);
                epollFd_ = -1;
                return;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = nullptr;
            ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
            // The epoll set is made once, before the thread that waits on it.
            std::thread([this, epollFd = epollFd_] { loop(epollFd); }).detach();
        }

        void loop(int epollFd) {
            epoll_event events[64];
            std::vector<std::shared_ptr<Impl>> done;
            for (;;) {
                int timeout;
                {
                    foundation::MutexLock g(mutex_);
                    nextWake_ = Clock::time_point::max();
                    for (auto& [key, e] : entries_) nextWake_ = std::min(nextWake_, std::min(e.until, e.quietEnd));
                    if (!entries_.empty()) {
                        idleWaits_ = 0;
                    } else if (idleWaits_++ == 0) {
                        // Right after the last close: wait one quiet period, so that the closes
                        // that follow (their first deadline lies at least that far ahead) need
                        // no wake-up each. Only a reaper that stayed idle so long sleeps for good.
                        nextWake_ = Clock::now() + kQuiet;
                    }
                    timeout = pollTimeout(
                        nextWake_ == Clock::time_point::max() ? std::nullopt : std::optional<Clock::time_point>(nextWake_));
                }
                int n = ::epoll_wait(epollFd, events, 64, timeout);
                const auto now = Clock::now();
                {
                    foundation::MutexLock g(mutex_);
                    for (int i = 0; i < n; ++i) {
                        if (!events[i].data.ptr) {
                            uint64_t v;
                            ssize_t r = ::read(wakeFd_, &v, sizeof v);
                            (void)r;
                            continue;
                        }
                        auto it = entries_.find(static_cast<Impl*>(events[i].data.ptr));
                        if (it == entries_.end()) continue;
                        if (it->second.impl->drainInput() == Drain::Ended) {
                            finish(it, done);
                        } else {
                            it->second.quietEnd = std::min(it->second.until, now + kQuiet);
                        }
                    }
                    for (auto it = entries_.begin(); it != entries_.end();) {
                        auto next = std::next(it);
                        if (now >= it->second.until || now >= it->second.quietEnd) finish(it, done);
                        it = next;
                    }
                }
                // Closed outside the lock: the close hooks take the listener's lock.
                for (auto& impl : done) impl->finishClose();
                done.clear();
            }
        }

        void finish(std::unordered_map<Impl*, Entry>::iterator it, std::vector<std::shared_ptr<Impl>>& done)
            REQUIRES(mutex_) {
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.impl->fd, nullptr);
            done.push_back(std::move(it->second.impl));
            entries_.erase(it);
        }

        foundation::Mutex mutex_;
        int epollFd_ GUARDED_BY(mutex_) = -1;
        int wakeFd_ GUARDED_BY(mutex_) = -1;
        Clock::time_point nextWake_ GUARDED_BY(mutex_) = Clock::time_point::max();  // when the reaper's wait ends
        int idleWaits_ GUARDED_BY(mutex_) = 0;  // waits begun in a row with no connection to linger over
        std::unordered_map<Impl*, Entry> entries_ GUARDED_BY(mutex_);
    };

    static LingerReaper& lingerReaper() {
        static LingerReaper* reaper = new LingerReaper;  // never destroyed: its thread runs to exit
        return *reaper;
    }

    void lingerBlocking(Clock::time_point until) {
        char sink[16384];
        for (;;) {
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            auto now = Clock::now();
            if (now >= until) break;
            auto quietEnd = std::min(until, now + LingerReaper::kQuiet);
            if (waitFor(fd, POLLIN, -1, quietEnd) != WaitResult::Ready) break;
        }
        finishClose();
    }
};

Connection::Connection(int fd) : impl_(std::make_shared<Impl>()) {
    impl_->fd = fd;
    setNonBlocking(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        auto [host, port] = addressText(ss);
        impl_->remoteAddress = host;
        impl_->remotePort = port;
    }
}

Connection::Connection(int fd, const std::string& remoteAddress, uint16_t remotePort) : impl_(std::make_shared<Impl>()) {
    impl_->fd = fd;  // no delay already: taken over from the listening socket
    impl_->remoteAddress = remoteAddress;
    impl_->remotePort = remotePort;
}

Connection::~Connection() { impl_->cancel(); }

std::shared_ptr<Connection> Connection::connectTcp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return nullptr;
    int fd = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int r;
        do {
            r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (r < 0 && errno == EINTR);
        if (r == 0) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return nullptr;
    return std::make_shared<Connection>(fd);
}

void Connection::start(QueuePtr queue) {
    foundation::MutexLock g(impl_->mutex);
    impl_->queue = std::move(queue);
}

void Connection::receive(size_t minimum, size_t maximum, ReceiveHandler handler) {
    auto impl = impl_;
    {
        foundation::MutexLock g(impl->mutex);
        ++impl->queuedReceives;
    }
    impl->readQueue()->async([impl, minimum, maximum, handler = std::move(handler)]() mutable {
        Impl::Received r;
        {
            foundation::MutexLock order(impl->readMutex);
            r = impl->doReceive(minimum, maximum);
            foundation::MutexLock g(impl->mutex);
            --impl->queuedReceives;
        }
        impl->handlerQueue()->async([r = std::move(r), handler = std::move(handler)]() mutable {
            handler(std::move(r.data), r.complete, std::move(r.error));
        });
    });
}

Connection::Received Connection::receiveAndWait(size_t minimum, size_t maximum) {
    Impl::Received r;
    bool queued;
    {
        foundation::MutexLock order(impl_->readMutex);
        {
            foundation::MutexLock g(impl_->mutex);
            queued = impl_->queuedReceives > 0;
        }
        if (!queued) r = impl_->doReceive(minimum, maximum);
    }
    if (queued) {
        // Behind the asynchronous receives asked for before.
        impl_->readQueue()->sync([&] {
            foundation::MutexLock inner(impl_->readMutex);
            r = impl_->doReceive(minimum, maximum);
        });
    }
    return Received{std::move(r.data), r.complete, std::move(r.error)};
}

void Connection::send(std::string data, bool isComplete, SendCompletion completion) {
    auto impl = impl_;
    auto complete = [impl](std::optional<Error> err, SendCompletion completion) {
        if (!completion) return;
        impl->handlerQueue()->async(
            [err = std::move(err), completion = std::move(completion)]() mutable { completion(std::move(err)); });
    };
    size_t from = 0;
    // Nothing ahead of these bytes: the caller's thread hands over what the socket takes at
    // once, which is the whole of a short reply, without waiting. The rest goes in order on the
    // write queue, counted there before the order lock is given up.
    if (impl->writeMutex.try_lock()) {
        bool queued;
        {
            foundation::MutexLock g(impl->mutex);
            queued = impl->queuedSends > 0;
        }
        std::optional<Error> err;
        bool finished = false;
        if (!queued) {
            err = impl->doSend(data, isComplete, 0, false, &from);
            finished = err || from == data.size();
        }
        if (!finished) {
            foundation::MutexLock g(impl->mutex);
            ++impl->queuedSends;
        }
        impl->writeMutex.unlock();
        if (finished) {
            complete(std::move(err), std::move(completion));
            return;
        }
    } else {
        foundation::MutexLock g(impl->mutex);
        ++impl->queuedSends;
    }
    impl->writeQueue()->async(
        [impl, data = std::move(data), from, isComplete, complete, completion = std::move(completion)]() mutable {
            std::optional<Error> err;
            {
                foundation::MutexLock order(impl->writeMutex);
                err = impl->doSend(data, isComplete, from);
                foundation::MutexLock g(impl->mutex);
                --impl->queuedSends;
            }
            complete(std::move(err), std::move(completion));
        });
}

std::optional<Error> Connection::sendAndWait(std::string data, bool isComplete) {
    {
        foundation::MutexLock order(impl_->writeMutex);
        bool queued;
        {
            foundation::MutexLock g(impl_->mutex);
            queued = impl_->queuedSends > 0;
        }
        if (!queued) return impl_->doSend(data, isComplete);
    }
    // Through the write queue, so it keeps its place behind the asynchronous sends.
    std::optional<Error> err;
    impl_->writeQueue()->sync([&] {
        foundation::MutexLock inner(impl_->writeMutex);
        err = impl_->doSend(data, isComplete);
    });
    return err;
}

std::optional<Error> Connection::sendFileAndWait(std::string head, int fileFd, int64_t offset, size_t length,
                                                 bool isComplete) {
    {
        foundation::MutexLock order(impl_->writeMutex);
        bool queued;
        {
            foundation::MutexLock g(impl_->mutex);
            queued = impl_->queuedSends > 0;
        }
        if (!queued) return impl_->doSendFile(head, fileFd, offset, length, isComplete);
    }
    std::optional<Error> err;
    impl_->writeQueue()->sync([&] {
        foundation::MutexLock inner(impl_->writeMutex);
        err = impl_->doSendFile(head, fileFd, offset, length, isComplete);
    });
    return err;
}

void Connection::cancel() { impl_->cancel(); }

bool Connection::isCancelled() const { return impl_->cancelled.load(); }

void Connection::peerSendsNothingMore() { impl_->peerDone = true; }

std::string Connection::remoteAddress() const { return impl_->remoteAddress; }

uint16_t Connection::remotePort() const { return impl_->remotePort; }

void Connection::setTimeouts(Duration receive, Duration send) {
    foundation::MutexLock g(impl_->mutex);
    impl_->receiveTimeout = receive;
    impl_->sendTimeout = send;
}

// ---- Listener ------------------------------------------------------------------------------
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    uint16_t requestedPort = 0;

    mutable foundation::Mutex mutex;
    std::condition_variable slotFree;
    ListenerState state GUARDED_BY(mutex) = ListenerState::Setup;
    uint16_t boundPort GUARDED_BY(mutex) = 0;
    bool started GUARDED_BY(mutex) = false;
    bool cancelRequested GUARDED_BY(mutex) = false;
    bool accepting GUARDED_BY(mutex) = false;  // the listening socket is still open
    bool stopped GUARDED_BY(mutex) = false;    // accepting failed: no thread waits for clients any more
    int listenFd GUARDED_BY(mutex) = -1;
    int waitingAcceptors GUARDED_BY(mutex) = 0;      // threads waiting for a client (they may use the listening socket)
    int acceptorThreads GUARDED_BY(mutex) = 0;       // threads in acceptClients(), waiting or with a client
    bool spareTimeoutSet GUARDED_BY(mutex) = false;  // accept() on the listening socket times out
    int waitTarget GUARDED_BY(mutex) = kResidentAcceptors;  // threads that wait again after a client
    Clock::time_point lastShortage GUARDED_BY(mutex);       // a client took the last waiting thread
    size_t reservedSlots GUARDED_BY(mutex) = 0;             // connection slots those threads hold for the client they take
    size_t maxConnections GUARDED_BY(mutex) = 512;
    size_t openConnections GUARDED_BY(mutex) = 0;
    size_t maxPerRemoteHost GUARDED_BY(mutex) = 0;  // 0: no limit
    size_t maxRemote GUARDED_BY(mutex) = 0;         // all non-loopback peers together; 0: no limit
    size_t openRemote GUARDED_BY(mutex) = 0;        // open connections of non-loopback peers
    std::unordered_map<std::string, size_t> openPerRemoteHost GUARDED_BY(mutex);  // non-loopback peers only
    QueuePtr queue GUARDED_BY(mutex);
    StateHandler stateHandler GUARDED_BY(mutex);
    ConnectionHandler connectionHandler GUARDED_BY(mutex);

    void report(ListenerState s, std::optional<Error> error) {
        StateHandler handler;
        QueuePtr q;
        {
            foundation::MutexLock g(mutex);
            state = s;
            handler = stateHandler;
            q = queue;
        }
        if (handler && q) q->async([handler, s, error] { handler(s, error); });
    }

    // Clients speak first here: the kernel hands a connection over once its first bytes have
    // arrived, so the thread that takes it finds the request waiting instead of sleeping once
    // more for it. One that sends nothing is handed over all the same after about a second (the
    // kernel's first SYN-ACK repeat), and from then on counts against the caps and its head's
    // time-out like any other.
    static constexpr int kDeferAcceptSec = 1;
    // Connections taken from the listening socket inherit its no-delay setting: a reply's last
    // short segment never waits for the peer's acknowledgement of the one before.
    static void setAcceptOptions(int fd) {
        int seconds = kDeferAcceptSec;
        ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    // Binds a dual-stack socket on all interfaces, or an IPv4 one where IPv6 is unavailable.
    int bindAndListen(int& err) {
        const int one = 1;
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            int zero = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(requestedPort);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                setAcceptOptions(fd);
                if (::listen(fd, 512) == 0) return fd;
                err = errno;
                ::close(fd);
                return -1;
            }
            err = errno;
            ::close(fd);
            if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return -1;
        }
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            return -1;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(requestedPort);
        setAcceptOptions(fd);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
            err = errno;
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Threads wait for clients in accept() on the listening socket, which wakes one of them for
    // each client. That thread runs the connection handler itself: a request is read and
    // answered without passing between threads. A thread that takes the last waiting place
    // first starts another waiter (a shortage); one that finished its client waits again while
    // fewer than waitTarget wait, else goes back to the pool.
    // The target is kResidentAcceptors while clients come one at a time. Each shortage raises it
    // (up to kMostWaitingAcceptors): clients that come together would otherwise each take the
    // last place and have a new wait handed to a thread, which costs more than their request.
    // kSpareIdle after the last shortage it is back at kResidentAcceptors, and the spare waiters
    // leave, with their next client or when their wait ends after kSpareIdle without one (an
    // EAGAIN from accept()), so a burst's threads go back once it is over.
    static constexpr int kResidentAcceptors = 2;
    static constexpr int kMostWaitingAcceptors = 8;
    static constexpr auto kSpareIdle = 5s;

    int currentWaitTargetLocked() REQUIRES(mutex) {
        if (waitTarget > kResidentAcceptors && Clock::now() - lastShortage >= kSpareIdle) waitTarget = kResidentAcceptors;
        return waitTarget;
    }

    // Joins the waiting threads unless the target already wait, checked and raised in one lock
    // hold, for every thread: a thread started to replace the last waiter may find that others
    // came back meanwhile, and threads that finish their clients together all see too few
    // waiters. Each extra one would stay parked on the listening socket.
    bool enterWait() {
        foundation::MutexLock g(mutex);
        if (cancelRequested || stopped || !accepting) return false;
        if (waitingAcceptors >= currentWaitTargetLocked()) return false;
        ++waitingAcceptors;
        return true;
    }
    // Returns the number of threads still waiting; none left after a client was taken is a
    // shortage.
    int leaveWait(bool tookClient) {
        foundation::MutexLock g(mutex);
        --waitingAcceptors;
        if ((cancelRequested || stopped) && waitingAcceptors == 0) closeListeningLocked();
        if (tookClient && waitingAcceptors == 0) {
            waitTarget = std::min(kMostWaitingAcceptors, waitTarget * 2);
            lastShortage = Clock::now();
        }
        return waitingAcceptors;
    }
    // Threads in acceptClients() change in number only when one starts or leaves. While more
    // than the resident ones exist, a wait in accept() ends after kSpareIdle without a client
    // (the listening socket's receive time-out, which accept() keeps to); with only those left
    // it waits for good, so an idle listener wakes nobody.
    void acceptorsChangedLocked(int by) REQUIRES(mutex) {
        acceptorThreads += by;
        const bool spares = acceptorThreads > kResidentAcceptors;
        if (spares == spareTimeoutSet || !accepting) return;
        timeval tv{};
        if (spares) tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSpareIdle).count();
        ::setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        spareTimeoutSet = spares;
    }
    // Ends every wait in accept() (they fail with EINVAL from then on); the socket itself stays
    // open, and its port bound, until no thread can still be using it.
    void stopAcceptingLocked() REQUIRES(mutex) {
        if (accepting) ::shutdown(listenFd, SHUT_RD);
    }
    void closeListeningLocked() REQUIRES(mutex) {
        if (!accepting) return;
        ::close(listenFd);
        listenFd = -1;
        accepting = false;
        slotFree.notify_all();
    }

    void acceptClients() {
        {
            foundation::MutexLock g(mutex);
            acceptorsChangedLocked(+1);
        }
        acceptUntilDone();
        foundation::MutexLock g(mutex);
        acceptorsChangedLocked(-1);
    }

    void acceptUntilDone() {
        for (;;) {
            if (!enterWait()) break;
            int fd, c = -1;
            sockaddr_storage peer{};
            socklen_t peerLen = 0;
            std::string remoteHost;  // a client's address when it is not loopback
            std::string counted;     // the address whose counts the client holds, if any
            bool refused = false;
            bool fatal = false;
            int e = 0;
            {
                foundation::UniqueLock lock(mutex);
                // Hold further clients in the backlog while the cap is reached. Clients from the
                // network are refused at their own caps below it, so the cap itself is reached
                // only once loopback clients hold the places kept for them.
                // Each waiting thread holds the slot of the client it takes, so that clients
                // taken at the same time never go past the cap.
                slotFree.wait(lock.native(), [this] {
                    mutex.assertHeld();
                    return cancelRequested || stopped || openConnections + reservedSlots < maxConnections;
                });
                if (cancelRequested || stopped) {
                    fd = -1;
                } else {
                    ++reservedSlots;
                    fd = listenFd;
                }
            }
            bool woken = fd < 0;
            if (!woken) {
                peerLen = sizeof peer;
                c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c < 0) {
                    e = errno;
                    const bool outOfDescriptors = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
                    {
                        foundation::MutexLock g(mutex);
                        if (cancelRequested || stopped) {
                            woken = true;  // the wait was ended on purpose
                        } else if (!outOfDescriptors && e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED &&
                                   e != EPROTO) {
                            fatal = true;
                            stopped = true;
                            stopAcceptingLocked();  // the other waiters leave too
                            slotFree.notify_all();
                        }
                    }
                    if (!woken && outOfDescriptors) std::this_thread::sleep_for(20ms);  // let some close
                }
            }
            std::pair<std::string, uint16_t> peerAddress;
            if (c >= 0) {
                peerAddress = addressText(peer);
                if (!isLoopbackAddress(peerAddress.first)) remoteHost = peerAddress.first;
            }
            if (fd >= 0) {
                foundation::MutexLock g(mutex);
                --reservedSlots;
                if (c >= 0 && !remoteHost.empty()) {
                    if (admitRemoteLocked(remoteHost)) {
                        counted = remoteHost;
                    } else {
                        refused = true;
                    }
                }
                if (c >= 0 && !refused) ++openConnections;  // the slot passes to the connection
                slotFree.notify_all();
            }
            if (refused) {
                // Nothing was read or written: the client just sees its connection end.
                ::close(c);
                c = -1;
            }
            const int stillWaiting = leaveWait(c >= 0);
            if (fatal) {
                report(ListenerState::Failed, posixError(e));
                break;
            }
            if (woken) break;
            if (c < 0) continue;
            if (stillWaiting == 0) {
                auto self = shared_from_this();
                acceptQueue()->async([self] { self->acceptClients(); });
            }
            handOver(c, peerAddress, std::move(counted));
        }
    }

    // remoteHost: the address whose counts the connection holds, empty for a loopback client.
    void handOver(int c, const std::pair<std::string, uint16_t>& peer, std::string remoteHost) {
        std::shared_ptr<Connection> conn(new Connection(c, peer.first, peer.second));
        ConnectionHandler handler;
        QueuePtr q;
        {
            foundation::MutexLock g(mutex);
            handler = connectionHandler;
            q = queue;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        {
            foundation::MutexLock g(conn->impl_->mutex);
            conn->impl_->onClosed = [weak, remoteHost = std::move(remoteHost)] {
                if (auto self = weak.lock()) {
                    foundation::MutexLock g2(self->mutex);
                    --self->openConnections;
                    if (!remoteHost.empty()) {
                        --self->openRemote;
                        auto it = self->openPerRemoteHost.find(remoteHost);
                        if (it != self->openPerRemoteHost.end() && --it->second == 0) self->openPerRemoteHost.erase(it);
                    }
                    self->slotFree.notify_all();
                }
            };
        }
        if (handler) {
            q->sync([&handler, &conn] { handler(conn); });
        } else {
            conn->cancel();
        }
    }

    // Takes the places of a client from the network within both caps of such clients; false
    // when either is reached. Under the lock.
    bool admitRemoteLocked(const std::string& host) REQUIRES(mutex) {
        if (maxRemote > 0 && openRemote >= maxRemote) return false;
        size_t& held = openPerRemoteHost[host];
        if (maxPerRemoteHost > 0 && held >= maxPerRemoteHost) return false;  // held > 0: the entry stays
        ++held;
        ++openRemote;
        return true;
    }

    static QueuePtr acceptQueue() { return dispatch::globalQueue(dispatch::Qos::UserInitiated); }
};

std::shared_ptr<Listener> Listener::create(uint16_t port, Error* /*error: nothing fails before start()*/) {
    std::shared_ptr<Listener> l(new Listener());
    l->impl_ = std::make_shared<Impl>();
    l->impl_->requestedPort = port;
    {
        foundation::MutexLock g(l->impl_->mutex);
        l->impl_->boundPort = port;
    }
    return l;
}

Listener::~Listener() { cancel(); }

void Listener::setStateHandler(StateHandler handler) {
    foundation::MutexLock g(impl_->mutex);
    impl_->stateHandler = std::move(handler);
}

void Listener::setNewConnectionHandler(ConnectionHandler handler) {
    foundation::MutexLock g(impl_->mutex);
    impl_->connectionHandler = std::move(handler);
}

void Listener::start(QueuePtr queue) {
    if (!queue) queue = dispatch::globalQueue(dispatch::Qos::Default);
    {
        foundation::MutexLock g(impl_->mutex);
        if (impl_->started || impl_->cancelRequested) return;
        impl_->started = true;
        impl_->queue = queue;
    }
    int err = 0;
    int fd = impl_->bindAndListen(err);
    if (fd < 0) {
        impl_->report(ListenerState::Failed, posixError(err));
        return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        foundation::MutexLock g(impl_->mutex);
        impl_->boundPort = addressText(ss).second;
    }
    {
        foundation::MutexLock g(impl_->mutex);
        if (impl_->cancelRequested) {
            ::close(fd);
            return;
        }
    }
    {
        foundation::MutexLock g(impl_->mutex);
        impl_->accepting = true;
        impl_->listenFd = fd;
    }
    impl_->report(ListenerState::Ready, std::nullopt);
    auto impl = impl_;
    Impl::acceptQueue()->async([impl] { impl->acceptClients(); });
}

void Listener::cancel() {
    bool wasLive;
    {
        foundation::MutexLock g(impl_->mutex);
        if (impl_->cancelRequested) return;
        impl_->cancelRequested = true;
        wasLive = impl_->state != ListenerState::Failed;
        impl_->stopAcceptingLocked();
        impl_->slotFree.notify_all();
    }
    {
        // The port is free once cancel() returns, so a new listener can take it right away.
        foundation::UniqueLock lock(impl_->mutex);
        // Threads busy with a client no longer use the listening socket: with none waiting
        // it closes here.
        if (impl_->waitingAcceptors == 0) impl_->closeListeningLocked();
        impl_->slotFree.wait_for(lock.native(), 5s, [this] {
            impl_->mutex.assertHeld();
            return !impl_->accepting;
        });
    }
    if (wasLive) impl_->report(ListenerState::Cancelled, std::nullopt);
}

ListenerState Listener::state() const {
    foundation::MutexLock g(impl_->mutex);
    return impl_->state;
}

uint16_t Listener::port() const {
    foundation::MutexLock g(impl_->mutex);
    return impl_->boundPort;
}

void Listener::setMaxConnections(size_t n) {
    foundation::MutexLock g(impl_->mutex);
    impl_->maxConnections = n == 0 ? 1 : n;
    impl_->slotFree.notify_all();
}

void Listener::setMaxConnectionsPerRemoteHost(size_t n) {
    foundation::MutexLock g(impl_->mutex);
    impl_->maxPerRemoteHost = n;
}

void Listener::setMaxRemoteConnections(size_t n) {
    foundation::MutexLock g(impl_->mutex);
    impl_->maxRemote = n;
}

// ---- UDP -----------------------------------------------------------------------------------
struct UdpSocket::Impl {
    int fd = -1;
    int wakeFd = -1;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> receiving{false};

    ~Impl() {
        if (fd >= 0) ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

std::shared_ptr<UdpSocket> UdpSocket::bind(uint16_t port, bool reuseAddress, Error* error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = posixError(errno);
        return nullptr;
    }
    if (reuseAddress) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        if (error) *error = posixError(e);
        return nullptr;
    }
    setNonBlocking(fd);
    std::shared_ptr<UdpSocket> s(new UdpSocket());
    s->impl_ = std::make_shared<Impl>();
    s->impl_->fd = fd;
    s->impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s;
}

UdpSocket::~UdpSocket() { cancel(); }

bool UdpSocket::joinMulticastGroup(const std::string& group) {
    ip_mreq m{};
    if (::inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) return false;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    return ::setsockopt(impl_->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

void UdpSocket::startReceiving(QueuePtr queue, size_t maxSize, DatagramHandler handler) {
    if (impl_->cancelled.load() || impl_->receiving.exchange(true)) return;
    if (!queue) queue = dispatch::globalQueue(dispatch::Qos::Default);
    if (maxSize == 0) maxSize = 1;
    auto impl = impl_;
    std::thread([impl, queue, maxSize, handler = std::move(handler)] {
        std::string buf(maxSize, '\0');
        while (!impl->cancelled.load()) {
            WaitResult w = waitFor(impl->fd, POLLIN, impl->wakeFd, std::nullopt);
            if (w == WaitResult::Woken) break;
            if (w != WaitResult::Ready) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(impl->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            auto [host, port] = addressText(from);
            std::string data = buf.substr(0, static_cast<size_t>(n));
            queue->async([impl, handler, data = std::move(data), host = std::move(host), port = port]() mutable {
                if (!impl->cancelled.load()) handler(std::move(data), std::move(host), port);
            });
        }
    }).detach();
}

std::optional<Error> UdpSocket::sendTo(const std::string& data, const std::string& address, uint16_t port) {
    if (impl_->cancelled.load()) return connectionError(ECANCELED);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return posixError(EINVAL);
    ssize_t n = ::sendto(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n < 0) return posixError(errno);
    return std::nullopt;
}

void UdpSocket::cancel() {
    if (!impl_ || impl_->cancelled.exchange(true)) return;
    wake(impl_->wakeFd);
}

uint16_t UdpSocket::localPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return addressText(ss).second;
}

bool isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// ---- interfaces ----------------------------------------------------------------------------
std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char host[NI_MAXHOST];
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        out.push_back(InterfaceAddress{i->ifa_name ? i->ifa_name : "", family, host, (i->ifa_flags & IFF_UP) != 0,
                                       (i->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<std::string> defaultRouteInterfaceFrom(std::string_view routeTable) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; numbers in hexadecimal
    // (addresses, flags) and decimal (metric). The first line names the columns.
    constexpr unsigned long kRouteUp = 0x1;  // RTF_UP
    std::optional<std::string> best;
    unsigned long bestMetric = 0;
    size_t pos = routeTable.find('\n');
    while (pos != std::string_view::npos && pos < routeTable.size()) {
        const size_t start = pos + 1;
        pos = routeTable.find('\n', start);
        std::string line(routeTable.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        char name[64] = {};
        unsigned long destination = 0, gateway = 0, flags = 0, refCount = 0, use = 0, metric = 0, mask = 0;
        if (std::sscanf(line.c_str(), "%63s %lx %lx %lx %lu %lu %lu %lx", name, &destination, &gateway, &flags, &refCount,
                        &use, &metric, &mask) != 8)
            continue;
        if (destination != 0 || mask != 0 || (flags & kRouteUp) == 0) continue;
        if (!best || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<std::string> defaultRouteInterface() {
    // /proc/net follows the namespace of the thread that reads it.
    const int fd = ::open("/proc/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    // A route table of a machine is a few lines; one of a thousand routes is still far below this.
    constexpr size_t kMaxTableBytes = 1 << 20;
    ssize_t n;
    while (text.size() < kMaxTableBytes && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return defaultRouteInterfaceFrom(text);
}

}  // namespace quilm::net
