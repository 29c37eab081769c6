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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/foundation/log.h"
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

    // When an operation that makes no progress gives up (none for no time-out), counted from
    // its first wait after its start or its last progress: the clock is read only when the
    // operation has to wait, which most of a local player's never do.
    class WaitDeadline {
    public:
        explicit WaitDeadline(Duration timeout) : timeout_(timeout) {}
        void progressed() { stale_ = true; }
        std::optional<Clock::time_point> forWait() {
            if (stale_ && timeout_ > Duration::zero()) deadline_ = Clock::now() + timeout_;
            stale_ = false;
            return deadline_;
        }

    private:
        Duration timeout_;
        bool stale_ = true;
        std::optional<Clock::time_point> deadline_;
    };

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
        WaitDeadline deadline(timeout);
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
            if (auto failed = awaitSocket(POLLIN, deadline.forWait())) {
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
        // The log has what this thread wrote about these bytes before the peer has them.
        foundation::LogBatch::flushThisThread();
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

    // The head, then `length` bytes of the file from `offset`, straight from the file into the
    // socket (no copy through this process); fails when the file ends before them.
    std::optional<Error> doSendFile(const std::string& head, int fileFd, int64_t offset, size_t length, bool isComplete)
        REQUIRES(writeMutex) {
        Duration timeout{};
        if (auto refused = beginSend(timeout)) return refused;
        std::optional<Error> result;
        WaitDeadline deadline(timeout);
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
                deadline.progressed();  // the time-out counts time without progress
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                result = connectionError(errno);
                break;
            }
            if (auto failed = awaitSocket(POLLOUT, deadline.forWait())) {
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
        WaitDeadline deadline(timeout);
        while (sent < data.size()) {
            ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                deadline.progressed();  // the time-out counts time without progress
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                result = connectionError(errno);
                break;
            }
            if (!mayWait) break;
            if (auto failed = awaitSocket(POLLOUT, deadline.forWait())) {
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
        // What has come is read away later, when most peers are done, so this thread spends no
        // receive on a peer that has not answered yet: by this thread when it takes clients in a
        // loop of its own, else by the shared closing thread.
        if (!lingerOnThisThread(shared_from_this())) lingerCloser().add(shared_from_this());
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

    // Lingering connections whose peers are not done yet, watched in one epoll set and ended when
    // the peer closes, goes quiet for a second, or five seconds passed. Used by one thread only:
    // the shared closer, or a thread that takes clients and waits for them in its own set.
    class LingerSet {
    public:
        static constexpr auto kQuiet = 1s;
        static constexpr auto kLimit = 5s;

        struct Node {
            std::shared_ptr<Impl> impl;
            Clock::time_point until;
            Clock::time_point quietEnd;
            Node* incomingNext = nullptr;  // on the shared closer's hand-over list
            bool lookedAt = false;         // its input read once, the peer not done
            bool armed = false;            // watched, its one event not yet reported
            Node* prev = nullptr;
            Node* next = nullptr;
        };
        static Node* makeNode(std::shared_ptr<Impl> impl, Clock::time_point now) {
            return new Node{std::move(impl), now + kLimit, now + kQuiet};
        }

        explicit LingerSet(int epollFd) : epollFd_(epollFd) {}
        int epollFd() const { return epollFd_; }
        bool empty() const { return first_ == nullptr; }
        std::optional<Clock::time_point> nextDeadline() const {
            if (!first_) return std::nullopt;
            return nextDeadline_;
        }

        // Reads what has come; a peer that is done ends its connection now, the others are
        // watched (a socket the set cannot take is closed at its first deadline, input unread).
        void settle(Node* n, Clock::time_point now) {
            if (n->impl->drainInput() == Drain::Ended) return end(n);
            n->quietEnd = std::min(n->until, now + kQuiet);
            nextDeadline_ = std::min(nextDeadline_, n->quietEnd);
            arm(n, EPOLL_CTL_ADD);
            n->prev = nullptr;
            n->next = first_;
            if (first_) first_->prev = n;
            first_ = n;
        }
        // The event epoll reported for a node of this set.
        void onEvent(Node* n, Clock::time_point now) {
            n->armed = false;
            if (n->impl->drainInput() == Drain::Ended) {
                unhold(n);
                return end(n);
            }
            n->quietEnd = std::min(n->until, now + kQuiet);
            nextDeadline_ = std::min(nextDeadline_, n->quietEnd);
            arm(n, EPOLL_CTL_MOD);
        }
        void endExpired(Clock::time_point now) {
            if (now < nextDeadline_) return;
            nextDeadline_ = Clock::time_point::max();
            for (Node* node = first_; node;) {
                Node* next = node->next;
                if (now >= node->until || now >= node->quietEnd) {
                    unhold(node);
                    end(node);
                } else {
                    nextDeadline_ = std::min(nextDeadline_, node->quietEnd);
                }
                node = next;
            }
        }
        // Takes every node out of the set, for another owner.
        template <typename Take>
        void releaseAll(Take take) {
            for (Node* node = first_; node;) {
                Node* next = node->next;
                unwatch(node);
                node->prev = node->next = nullptr;
                take(node);
                node = next;
            }
            first_ = nullptr;
            nextDeadline_ = Clock::time_point::max();
        }

    private:
        // One event at a time, so that a socket whose event ended its watch is closed without
        // leaving it armed.
        void arm(Node* n, int op) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.ptr = n;
            n->armed = ::epoll_ctl(epollFd_, op, n->impl->fd, &ev) == 0;
        }
        // A socket is taken out of the set while its watch is armed: closing alone does not take
        // it out while another process shares it (a child between its fork and its exec), whose
        // later events would name a freed node.
        void unwatch(Node* n) {
            if (n->armed) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, n->impl->fd, nullptr);
            n->armed = false;
        }
        // Closed outside any lock (the close hooks take the listener's).
        void end(Node* n) {
            unwatch(n);
            n->impl->finishClose();
            delete n;
        }
        void unhold(Node* n) {
            if (n->prev) n->prev->next = n->next;
            if (n->next) n->next->prev = n->prev;
            if (first_ == n) first_ = n->next;
        }

        int epollFd_;
        Node* first_ = nullptr;
        Clock::time_point nextDeadline_ = Clock::time_point::max();  // no held node's deadline is earlier
    };

    // One thread ends the lingering connections that no thread of their own looks after (see
    // ThreadLingering). A serving thread hands a connection over with one atomic push onto a list
    // that only the closer takes from, whole; it makes no system call unless the closer sleeps
    // without a deadline. The closer takes the list in rounds a little apart: by then most peers
    // have read their reply and closed, so one receive sees the end and the socket closes at once,
    // without ever being watched. It also takes over what a serving thread keeps while that thread
    // has not come back for a client for long (a reply that takes minutes), so that every
    // lingering close ends in its time.
    class LingerCloser {
    public:
        using ThreadState = detail::ThreadLingering::State;
        // A serving thread that has not looked at its lingering closes for this long gives them up
        // to the closer, which looks for such threads this often while any thread keeps some.
        static constexpr auto kUnlookedFor = 100ms;

        // Between two rounds: a lingering connection is closed at most about this much after its
        // peer's end (its reply has long been delivered then; only the descriptor waits).
        static constexpr auto kRoundGap = 1ms;

        LingerCloser() {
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
                // No closer thread: the input is read away here.
                impl->lingerBlocking(now + LingerSet::kLimit);
                return;
            }
            add(LingerSet::makeNode(std::move(impl), now));
        }
        void enroll(ThreadState* state) {
            foundation::MutexLock g(statesMutex_);
            states_.push_back(state);
        }
        void withdraw(ThreadState* state) {
            foundation::MutexLock g(statesMutex_);
            states_.erase(std::find(states_.begin(), states_.end(), state));
        }
        // A serving thread goes into a client's handling keeping lingering closes (true), or has
        // none left (false).
        void keeping(bool keeps) {
            if (!keeps) {
                --keepers_;
                return;
            }
            ++keepers_;
            // A closer asleep without a deadline must look at this thread in time.
            if (waiting_.exchange(false)) wake(wakeFd_);
        }

        void add(LingerSet::Node* node) {
            if (!usable_) {
                node->impl->lingerBlocking(node->until);
                delete node;
                return;
            }
            Node* head = incoming_.load();
            do {
                node->incomingNext = head;
            } while (!incoming_.compare_exchange_weak(head, node));
            // A closer waiting without a deadline, or for a far one, would leave this one lingering.
            if (waiting_.exchange(false)) wake(wakeFd_);
        }

    private:
        using Node = LingerSet::Node;

        // Newest first on the list: taken oldest first, so that the closes keep the replies' order.
        size_t takeIncoming(Clock::time_point now) {
            Node* reversed = nullptr;
            for (Node* n = incoming_.exchange(nullptr); n;) {
                Node* next = n->incomingNext;
                n->incomingNext = reversed;
                reversed = n;
                n = next;
            }
            size_t taken = 0;
            for (Node* n = reversed; n; ++taken) {
                Node* next = n->incomingNext;
                set_.settle(n, now);
                n = next;
            }
            return taken;
        }

        // Takes over the lingering closes of the serving threads that have not looked at them for
        // kUnlookedFor; defined with the threads' state below.
        void takeUnlooked(Clock::time_point now);

        void loop() {
            epoll_event events[256];
            for (;;) {
                int timeout = 0;
                if (!incoming_.load()) {
                    // Told by the next hand-over, or the next thread that keeps closes, which
                    // then finds the flag set.
                    waiting_.store(true);
                    if (incoming_.load()) {
                        waiting_.store(false);
                    } else {
                        std::optional<Clock::time_point> deadline = set_.nextDeadline();
                        if (keepers_.load() > 0) deadline = std::min(deadline.value_or(nextLook_), nextLook_);
                        timeout = pollTimeout(deadline);
                    }
                }
                const int n = ::epoll_wait(epollFd_, events, 256, timeout);
                waiting_.store(false);
                const auto now = Clock::now();
                size_t handled = 0;
                for (int i = 0; i < n; ++i) {
                    auto* node = static_cast<Node*>(events[i].data.ptr);
                    if (!node) {
                        uint64_t v;
                        ssize_t r = ::read(wakeFd_, &v, sizeof v);
                        (void)r;
                        continue;
                    }
                    set_.onEvent(node, now);
                    ++handled;
                }
                handled += takeIncoming(now);
                if (keepers_.load() > 0 && now >= nextLook_) {
                    nextLook_ = now + kUnlookedFor;
                    takeUnlooked(now);
                }
                set_.endExpired(now);
                // Lets the next connections gather, so that while replies keep coming one wake-up
                // ends many of them; a closer that is behind goes on at once.
                if (handled > 0 && !incoming_.load()) std::this_thread::sleep_for(kRoundGap);
            }
        }

        int epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        int wakeFd_ = -1;
        bool usable_ = false;
        std::atomic<Node*> incoming_{nullptr};  // handed over, not yet taken by the closer
        std::atomic<bool> waiting_{false};      // the closer waits for more than a round
        std::atomic<int> keepers_{0};           // serving threads that keep lingering closes
        foundation::Mutex statesMutex_;
        std::vector<ThreadState*> states_ GUARDED_BY(statesMutex_);  // of every thread that may keep some
        // The closer thread's own:
        LingerSet set_{epollFd_};
        Clock::time_point nextLook_;
    };

    // Hands a connection whose peer is to be waited for to this thread's lingering closes, if the
    // thread keeps any (see ThreadLingering); false if it does not.
    static bool lingerOnThisThread(const std::shared_ptr<Impl>& impl);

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
            auto quietEnd = std::min(until, now + LingerSet::kQuiet);
            if (waitFor(fd, POLLIN, -1, quietEnd) != WaitResult::Ready) break;
        }
        finishClose();
    }
};

// The lingering closes of the thread that keeps them. The thread itself works on them, under the
// lock only because the shared closer may take them over while the thread is held long elsewhere.
struct detail::ThreadLingering::State {
    using Set = Connection::Impl::LingerSet;
    using Node = Set::Node;
    State(int epollFd, const void* otherTag) : otherTag(otherTag), set(epollFd) {}
    const void* const otherTag;  // marks the events of the set that are not these connections'
    foundation::Mutex mutex;
    Set set GUARDED_BY(mutex);
    std::vector<Node*> fresh GUARDED_BY(mutex);  // handed over since the last look
    std::vector<Node*> older GUARDED_BY(mutex);  // to look at next: handed over before the last look, or looked at once
    std::vector<Node*> again GUARDED_BY(mutex);
    Clock::time_point lastLook GUARDED_BY(mutex);
    Clock::time_point lastCollect GUARDED_BY(mutex);
    bool keeping GUARDED_BY(mutex) = false;  // counted among the closer's keepers

    bool holdsAny() const REQUIRES(mutex) { return !fresh.empty() || !older.empty() || !set.empty(); }
    // Every node, for another owner (the watched ones taken out of the thread's set).
    template <typename Take>
    void giveUp(Take take) REQUIRES(mutex) {
        for (auto* list : {&older, &fresh}) {
            for (auto* node : *list) take(node);
            list->clear();
        }
        set.releaseAll(take);
        if (keeping) Connection::Impl::lingerCloser().keeping(false);
        keeping = false;
    }
};

static thread_local detail::ThreadLingering::State* tLingering = nullptr;

bool Connection::Impl::lingerOnThisThread(const std::shared_ptr<Impl>& impl) {
    auto* state = tLingering;
    if (!state) return false;
    auto* node = detail::ThreadLingering::State::Set::makeNode(impl, Clock::now());
    foundation::MutexLock g(state->mutex);
    state->fresh.push_back(node);
    return true;
}

void Connection::Impl::LingerCloser::takeUnlooked(Clock::time_point now) {
    std::vector<Node*> taken;
    {
        foundation::MutexLock g(statesMutex_);
        for (ThreadState* state : states_) {
            if (!state->mutex.try_lock()) continue;  // its thread is looking at them now
            if (state->keeping && now - state->lastLook >= kUnlookedFor)
                state->giveUp([&](Node* node) { taken.push_back(node); });
            state->mutex.unlock();
        }
    }
    for (Node* node : taken) set_.settle(node, now);  // closed outside the locks
}

detail::ThreadLingering::ThreadLingering(int epollFd, const void* otherTag)
    : state_(std::make_unique<State>(epollFd, otherTag)), previous_(tLingering) {
    tLingering = state_.get();
    Connection::Impl::lingerCloser().enroll(state_.get());
}

detail::ThreadLingering::~ThreadLingering() {
    tLingering = previous_;
    Connection::Impl::lingerCloser().withdraw(state_.get());
    handOver();
}

void detail::ThreadLingering::look(Clock::time_point now) {
    State& s = *state_;
    foundation::MutexLock g(s.mutex);
    s.lastLook = now;
    s.again.clear();
    for (auto* node : s.older) {
        // A peer still reading at the first look is looked at once more before it is watched: by
        // then it is done nearly always, and a receive costs less than a watch.
        if (!node->lookedAt && node->impl->drainInput() == Connection::Impl::Drain::Pending) {
            node->lookedAt = true;
            s.again.push_back(node);
        } else {
            s.set.settle(node, now);
        }
    }
    s.older.swap(s.again);
    s.older.insert(s.older.end(), s.fresh.begin(), s.fresh.end());
    s.fresh.clear();
    // The watched ones a little apart, so that one look ends many.
    if (s.set.empty() || now - s.lastCollect < kCollectGap) return;
    s.lastCollect = now;
    epoll_event events[64];
    const int n = ::epoll_wait(s.set.epollFd(), events, 64, 0);
    if (n > 0) now = Clock::now();
    for (int i = 0; i < n; ++i)
        if (events[i].data.ptr != s.otherTag) s.set.onEvent(static_cast<State::Node*>(events[i].data.ptr), now);
    s.set.endExpired(now);
}

void detail::ThreadLingering::carry() {
    State& s = *state_;
    foundation::MutexLock g(s.mutex);
    if (s.keeping || !s.holdsAny()) return;
    s.keeping = true;
    Connection::Impl::lingerCloser().keeping(true);
}

void detail::ThreadLingering::handOver() {
    auto& closer = Connection::Impl::lingerCloser();
    State& s = *state_;
    foundation::MutexLock g(s.mutex);
    s.giveUp([&](State::Node* node) { closer.add(node); });
}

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
