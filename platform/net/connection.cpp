#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/foundation/thread_annotations.h"
#include "platform/net/socket_util.h"

namespace quilm::net {

using dispatch::Clock;
using dispatch::Duration;
using dispatch::QueuePtr;
using namespace std::chrono_literals;
using namespace detail;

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
        // The closing thread reads away what has come (its watch reports input already there at
        // once), so this thread spends no receive on a peer that has not answered yet.
        lingerCloser().add(shared_from_this());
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

    // One thread waits for the peers of every lingering connection to finish: it reads their input
    // away until the peer closes, goes quiet for a second, or five seconds passed. A serving thread
    // hands a connection over without a lock: it adds the socket to the closer's epoll set and
    // pushes the connection onto a list that only the closer takes from, whole. The closer keeps its
    // own list of what it holds, which no other thread touches. It looks at its sockets in rounds a
    // little apart, so that while replies keep coming one wake-up ends many lingering connections.
    class LingerCloser {
    public:
        static constexpr auto kQuiet = 1s;
        static constexpr auto kLimit = 5s;
        // Between two rounds: a lingering connection is closed at most this much after its peer's
        // end (its reply has long been delivered then; only the descriptor waits).
        static constexpr auto kRoundGap = 1ms;

        LingerCloser() {
            epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (epollFd_ < 0 || wakeFd_ < 0) return;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = nullptr;
            if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return;
            try {
                std::thread([this] { loop(); }).detach();
                usable_ = true;
            } catch (const std::system_error&) {
            }
        }

        void add(std::shared_ptr<Impl> impl) {
            const auto now = Clock::now();
            if (!usable_) {
                impl->lingerBlocking(now + kLimit);  // no closer thread: the input is read away here
                return;
            }
            const int fd = impl->fd;
            auto* node = new Node{std::move(impl), now + kLimit, now + kQuiet};
            // Pushed before its socket is watched, so that the closer knows every node an event
            // names. Until the watch is settled the closer ends it on no deadline (its descriptor
            // could be taken by another socket before the watch); the node is freed by whichever of
            // this thread and the closer is done with it last.
            Node* head = incoming_.load();
            do {
                node->incomingNext = head;
            } while (!incoming_.compare_exchange_weak(head, node));
            // One event at a time: a socket whose event ended its watch can be closed without
            // leaving it armed. Closing alone does not take a socket out of the set while another
            // process shares it (a child between its fork and its exec), whose later events would
            // name a freed node.
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.ptr = node;
            // Unwatched (the set is full), it is closed at its first deadline with its input unread.
            const bool watched = ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
            node->watch.store(watched ? Watch::Watched : Watch::Unwatched);
            const bool wakeCloser = sleepingForGood_.exchange(false);
            unref(node);
            // A closer that holds nothing sleeps without a deadline; this connection's deadline needs it.
            if (wakeCloser) wake(wakeFd_);
        }

    private:
        enum class Watch { Settling, Watched, Unwatched };
        struct Node {
            std::shared_ptr<Impl> impl;
            Clock::time_point until;
            Clock::time_point quietEnd;
            Node* incomingNext = nullptr;
            std::atomic<Watch> watch{Watch::Settling};
            std::atomic<int> refs{2};  // the handing thread's and the closer's
            // The closer's own, touched by its thread alone:
            Node* prev = nullptr;
            Node* next = nullptr;
        };

        void hold(Node* n) {
            n->prev = nullptr;
            n->next = first_;
            if (first_) first_->prev = n;
            first_ = n;
            nextDeadline_ = std::min(nextDeadline_, n->quietEnd);
        }
        // Closed outside any lock (the close hooks take the listener's).
        void end(Node* n) {
            n->impl->finishClose();
            if (n->prev) n->prev->next = n->next;
            if (n->next) n->next->prev = n->prev;
            if (first_ == n) first_ = n->next;
            n->impl.reset();
            unref(n);
        }
        static void unref(Node* n) {
            if (n->refs.fetch_sub(1) == 1) delete n;
        }
        void takeIncoming() {
            for (Node* n = incoming_.exchange(nullptr); n;) {
                Node* next = n->incomingNext;
                hold(n);
                n = next;
            }
        }

        void loop() {
            epoll_event events[256];
            bool idleOnce = false;  // one quiet period waited since the last connection ended
            for (;;) {
                int timeout;
                if (first_) {
                    idleOnce = false;
                    timeout = pollTimeout(nextDeadline_);
                } else if (!idleOnce) {
                    // Right after the last one: wait one quiet period, so that the connections that
                    // follow need no wake-up each. Only a closer that stayed idle so long sleeps for
                    // good.
                    idleOnce = true;
                    timeout = pollTimeout(Clock::now() + kQuiet);
                } else {
                    sleepingForGood_.store(true);
                    if (incoming_.load()) {
                        sleepingForGood_.store(false);
                        timeout = 0;
                    } else {
                        timeout = -1;
                    }
                }
                const int n = ::epoll_wait(epollFd_, events, 256, timeout);
                sleepingForGood_.store(false);
                takeIncoming();
                const auto now = Clock::now();
                for (int i = 0; i < n; ++i) {
                    auto* node = static_cast<Node*>(events[i].data.ptr);
                    if (!node) {
                        uint64_t v;
                        ssize_t r = ::read(wakeFd_, &v, sizeof v);
                        (void)r;
                        continue;
                    }
                    if (node->impl->drainInput() == Drain::Ended) {
                        end(node);
                    } else {
                        node->quietEnd = std::min(node->until, now + kQuiet);
                        epoll_event again{};
                        again.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
                        again.data.ptr = node;
                        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, node->impl->fd, &again);
                    }
                }
                if (now >= nextDeadline_) {
                    nextDeadline_ = Clock::time_point::max();
                    for (Node* node = first_; node;) {
                        Node* next = node->next;
                        if (node->watch.load() == Watch::Settling) {
                            node->quietEnd = now + kQuiet;  // its hand-over is still under way
                            nextDeadline_ = std::min(nextDeadline_, node->quietEnd);
                        } else if (now >= node->until || now >= node->quietEnd) {
                            // Still armed: taken out of the set before the close (see add()).
                            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, node->impl->fd, nullptr);
                            end(node);
                        } else {
                            nextDeadline_ = std::min(nextDeadline_, node->quietEnd);
                        }
                        node = next;
                    }
                }
                if (n > 0) std::this_thread::sleep_for(kRoundGap);
            }
        }

        int epollFd_ = -1;
        int wakeFd_ = -1;
        bool usable_ = false;
        std::atomic<Node*> incoming_{nullptr};  // handed over, not yet taken by the closer
        std::atomic<bool> sleepingForGood_{false};
        // The closer thread's own:
        Node* first_ = nullptr;
        Clock::time_point nextDeadline_ = Clock::time_point::max();  // no held connection's deadline is earlier
    };

    static LingerCloser& lingerCloser() {
        static LingerCloser* closer = new LingerCloser;  // never destroyed: its thread runs to exit
        return *closer;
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
            auto quietEnd = std::min(until, now + LingerCloser::kQuiet);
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

void Connection::send(std::string data, Content content, SendCompletion completion) {
    const bool isComplete = content == Content::Complete;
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

std::optional<Error> Connection::sendAndWait(std::string data, Content content) {
    const bool isComplete = content == Content::Complete;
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
                                                 Content content) {
    const bool isComplete = content == Content::Complete;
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

void Connection::setOnClosed(std::function<void()> onClosed) {
    foundation::MutexLock g(impl_->mutex);
    impl_->onClosed = std::move(onClosed);
}

void Connection::setTimeouts(Duration receive, Duration send) {
    foundation::MutexLock g(impl_->mutex);
    impl_->receiveTimeout = receive;
    impl_->sendTimeout = send;
}

}  // namespace quilm::net
