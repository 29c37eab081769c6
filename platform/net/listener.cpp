#include "platform/net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/thread_annotations.h"
#include "platform/net/socket_util.h"

namespace quilm::net {

using dispatch::Clock;
using dispatch::Duration;
using dispatch::QueuePtr;
using namespace std::chrono_literals;
using namespace detail;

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

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
    // An accepting thread's client, if it has one, and since when.
    struct AcceptorSlot {
        bool serving = false;
        Clock::time_point since;
    };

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
    int waitingAcceptors GUARDED_BY(mutex) = 0;   // threads waiting for a client (they may use the listening socket)
    int acceptorThreads GUARDED_BY(mutex) = 0;    // threads in acceptClients(), waiting or with a client
    int startingAcceptors GUARDED_BY(mutex) = 0;  // threads asked for, not yet in acceptClients()
    int waitTarget GUARDED_BY(mutex) = kResidentAcceptors;       // threads that wait again after a client
    bool stallCheckArmed GUARDED_BY(mutex) = false;              // a shortage at the bound is looked at again soon
    std::vector<AcceptorSlot*> acceptorSlots GUARDED_BY(mutex);  // of the threads in acceptClients()
    uint64_t clientsDone GUARDED_BY(mutex) = 0;                  // clients whose thread came back for another
    uint64_t clientsDoneAtCheck GUARDED_BY(mutex) = 0;
    Clock::time_point lastShortage GUARDED_BY(mutex);  // a client took the last waiting thread
    size_t reservedSlots GUARDED_BY(mutex) = 0;        // connection slots those threads hold for the client they take
    size_t maxConnections GUARDED_BY(mutex) = 512;
    // Changed without the lock by a closing connection, which takes the lock only to wake threads
    // waiting for a free place (a close does not contend with the threads taking clients).
    std::atomic<size_t> openConnections{0};
    std::atomic<int> slotWaiters{0};                // threads waiting for a place below maxConnections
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
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

    // Threads wait for clients on the listening socket (see ClientWait), which wakes one of them
    // for each client. That thread runs the connection handler itself: a request is read and
    // answered without passing between threads. A thread that takes the last waiting place
    // first starts another waiter (a shortage); one that finished its client waits again while
    // fewer than waitTarget wait, else goes back to the pool.
    // The target is kResidentAcceptors while clients come one at a time. Each shortage raises it
    // (up to kMostAcceptors()): clients that come together would otherwise each take the
    // last place and have a new wait handed to a thread, which costs more than their request.
    // kSpareIdle after the last shortage it is back at kResidentAcceptors, and the spare waiters
    // leave, with their next client or when their wait ends after kSpareIdle without one (an
    // EAGAIN from accept()), so a burst's threads go back once it is over.
    // Threads serving clients are bounded: while kMostAcceptors() exist, a shortage starts no
    // thread at once. Clients then wait in the kernel's backlog, in the order they came, for a
    // thread that finishes its client, instead of each getting a thread of its own that competes
    // with all the others for the processors (which spreads the time of a burst's requests over a
    // long tail). Threads held by one client for longer than kStuckAfter (a reply that waits for
    // its bytes, a client that reads slowly) do not count against the bound: while no thread
    // waits, a check every kStallCheck that finds no client finished since the last one starts as
    // many as keep kMostAcceptors() threads that are not held so. Threads that keep finishing
    // clients are only short of processor time, which more threads would not give them.
    static constexpr int kResidentAcceptors = 2;
    static int kMostAcceptors() {
        static const int most = std::max(8, 2 * int(std::thread::hardware_concurrency()));
        return most;
    }
    static constexpr auto kSpareIdle = 5s;
    static constexpr auto kStallCheck = 5ms;
    static constexpr auto kStuckAfter = 20ms;

    int currentWaitTargetLocked() REQUIRES(mutex) {
        if (waitTarget > kResidentAcceptors && Clock::now() - lastShortage >= kSpareIdle) waitTarget = kResidentAcceptors;
        return waitTarget;
    }

    // Joins the waiting threads unless the target already wait, checked and raised in one lock
    // hold, for every thread: a thread started to replace the last waiter may find that others
    // came back meanwhile, and threads that finish their clients together all see too few
    // waiters. Each extra one would stay parked on the listening socket.
    bool enterWait(AcceptorSlot& slot) {
        foundation::MutexLock g(mutex);
        clientsDone += slot.serving;
        slot.serving = false;
        if (cancelRequested || stopped || !accepting) return false;
        if (waitingAcceptors >= currentWaitTargetLocked()) return false;
        ++waitingAcceptors;
        return true;
    }
    // Returns the number of threads still waiting; none left after a client was taken is a
    // shortage.
    int leaveWait(bool tookClient, AcceptorSlot& slot) {
        foundation::MutexLock g(mutex);
        --waitingAcceptors;
        if (tookClient) {
            slot.serving = true;
            slot.since = Clock::now();
        }
        if ((cancelRequested || stopped) && waitingAcceptors == 0) closeListeningLocked();
        if (tookClient && waitingAcceptors == 0) {
            waitTarget = std::min(kMostAcceptors(), waitTarget * 2);
            lastShortage = Clock::now();
        }
        return waitingAcceptors;
    }
    // Threads in acceptClients() change in number only when one starts or leaves. While more
    // than the resident ones exist, a wait for a client ends after kSpareIdle without one; with
    // only those left it waits for good, so an idle listener wakes nobody.
    bool sparesLocked() const REQUIRES(mutex) { return acceptorThreads > kResidentAcceptors; }
    // Ends every wait for a client (the shut socket wakes them all, and accept() fails with EINVAL
    // from then on); the socket itself stays open, and its port bound, until no thread can still
    // be using it.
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

    // Starts n threads that wait for clients; each was counted in startingAcceptors.
    void startAcceptors(int n) {
        auto self = shared_from_this();
        for (int i = 0; i < n; ++i) acceptQueue()->async([self] { self->acceptClients(); });
    }

    // A client took the last waiting thread.
    void answerShortage() {
        bool start = false, arm = false;
        {
            foundation::MutexLock g(mutex);
            if (cancelRequested || stopped) return;
            if (acceptorThreads + startingAcceptors < kMostAcceptors()) {
                ++startingAcceptors;
                start = true;
            } else {
                arm = !stallCheckArmed;
                stallCheckArmed = true;
            }
        }
        if (start) startAcceptors(1);
        if (arm) armStallCheck();
    }

    void armStallCheck() {
        std::weak_ptr<Impl> weak = weak_from_this();
        dispatch::after(
            kStallCheck,
            [weak] {
                if (auto self = weak.lock()) self->stallCheck();
            },
            acceptQueue());
    }

    void stallCheck() {
        int n = 0;
        {
            foundation::MutexLock g(mutex);
            stallCheckArmed = false;
            if (cancelRequested || stopped || !accepting) return;
            if (waitingAcceptors > 0) return;
            const bool progressing = clientsDone != clientsDoneAtCheck;
            clientsDoneAtCheck = clientsDone;
            const auto now = Clock::now();
            int held = 0;
            for (const AcceptorSlot* slot : acceptorSlots) held += slot->serving && now - slot->since >= kStuckAfter;
            if (!progressing) n = std::max(0, kMostAcceptors() - (acceptorThreads + startingAcceptors - held));
            startingAcceptors += n;
            stallCheckArmed = true;
        }
        startAcceptors(n);
        armStallCheck();
    }

    // A thread's wait for its next client, in an epoll set of its own: the listening socket, of
    // which the kernel hands each client to one waiting thread only, and while clients keep
    // coming, the lingering closes of the connections the thread served (see ThreadLingering).
    class ClientWait {
    public:
        ClientWait() {
            if (epollFd_.fd >= 0) lingering_.emplace(epollFd_.fd, &listening_);
        }

        // The next client's socket, or -1 with errno set: EAGAIN when a spare's wait ended
        // without one, EINVAL once the listening socket was shut.
        int next(int listenFd, bool spare, sockaddr_storage& peer, socklen_t& peerLen) {
            const auto now = Clock::now();
            if (lingering_) lingering_->look(now);
            watchListening(listenFd);
            const std::optional<Clock::time_point> spareEnd = spare ? std::optional<Clock::time_point>(now + kSpareIdle)
                                                                    : std::nullopt;
            for (;;) {
                peerLen = sizeof peer;
                const int c = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                                        SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (c >= 0) {
                    if (lingering_) lingering_->carry();
                    return c;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) return c;
                if (spareEnd && Clock::now() >= *spareEnd) {
                    errno = EAGAIN;
                    return -1;
                }
                // No client waits: the shared closing thread ends this thread's lingering closes
                // in its rounds, and this one sleeps until a client comes.
                if (lingering_) lingering_->handOver();
                if (watched_ >= 0) {
                    epoll_event event;
                    ::epoll_wait(epollFd_.fd, &event, 1, pollTimeout(spareEnd));
                } else {
                    pollfd p{listenFd, POLLIN, 0};
                    ::poll(&p, 1, pollTimeout(spareEnd));
                }
            }
        }

        // Before a wait elsewhere (for a free place).
        void handOverLingering() {
            if (lingering_) lingering_->handOver();
        }

    private:
        void watchListening(int listenFd) {
            if (listenFd == watched_ || epollFd_.fd < 0) return;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLEXCLUSIVE;
            ev.data.ptr = &listening_;
            if (::epoll_ctl(epollFd_.fd, EPOLL_CTL_ADD, listenFd, &ev) == 0) watched_ = listenFd;
        }

        struct OwnedFd {
            int fd;
            ~OwnedFd() {
                if (fd >= 0) ::close(fd);
            }
        };
        OwnedFd epollFd_{::epoll_create1(EPOLL_CLOEXEC)};  // closed after the lingering closes are handed over
        char listening_ = 0;                               // its address marks the listening socket's events
        std::optional<ThreadLingering> lingering_;
        int watched_ = -1;
    };

    void acceptClients() {
        AcceptorSlot slot;
        {
            foundation::MutexLock g(mutex);
            --startingAcceptors;
            ++acceptorThreads;
            acceptorSlots.push_back(&slot);
        }
        {
            ClientWait wait;
            acceptUntilDone(slot, wait);
        }
        foundation::MutexLock g(mutex);
        --acceptorThreads;
        acceptorSlots.erase(std::find(acceptorSlots.begin(), acceptorSlots.end(), &slot));
    }

    void acceptUntilDone(AcceptorSlot& slot, ClientWait& wait) {
        for (;;) {
            if (!enterWait(slot)) break;
            int fd, c = -1;
            sockaddr_storage peer{};
            socklen_t peerLen = 0;
            std::string remoteHost;  // a client's address when it is not loopback
            std::string counted;     // the address whose counts the client holds, if any
            bool refused = false;
            bool fatal = false;
            bool spare = false;
            int e = 0;
            {
                // The places this thread's lingering closes hold are freed while it waits for one.
                bool full;
                {
                    foundation::MutexLock g(mutex);
                    full = openConnections + reservedSlots >= maxConnections;
                }
                if (full) wait.handOverLingering();
            }
            {
                foundation::UniqueLock lock(mutex);
                // Hold further clients in the backlog while the cap is reached. Clients from the
                // network are refused at their own caps below it, so the cap itself is reached
                // only once loopback clients hold the places kept for them.
                // Each waiting thread holds the slot of the client it takes, so that clients
                // taken at the same time never go past the cap.
                // Counted before the places are looked at: a connection that closes meanwhile
                // then sees the count and wakes this thread (see handOver()).
                ++slotWaiters;
                slotFree.wait(lock.native(), [this] {
                    mutex.assertHeld();
                    return cancelRequested || stopped || openConnections + reservedSlots < maxConnections;
                });
                --slotWaiters;
                if (cancelRequested || stopped) {
                    fd = -1;
                } else {
                    ++reservedSlots;
                    fd = listenFd;
                }
                spare = sparesLocked();
            }
            bool woken = fd < 0;
            if (!woken) {
                c = wait.next(fd, spare, peer, peerLen);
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
            const int stillWaiting = leaveWait(c >= 0, slot);
            if (fatal) {
                report(ListenerState::Failed, posixError(e));
                break;
            }
            if (woken) break;
            if (c < 0) continue;
            if (stillWaiting == 0) answerShortage();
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
        conn->setOnClosed([weak, remoteHost = std::move(remoteHost)] {
            auto self = weak.lock();
            if (!self) return;
            --self->openConnections;
            if (remoteHost.empty() && self->slotWaiters.load() == 0) return;
            foundation::MutexLock g2(self->mutex);
            if (!remoteHost.empty()) {
                --self->openRemote;
                auto it = self->openPerRemoteHost.find(remoteHost);
                if (it != self->openPerRemoteHost.end() && --it->second == 0) self->openPerRemoteHost.erase(it);
            }
            self->slotFree.notify_all();
        });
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

std::shared_ptr<Listener> Listener::create(uint16_t port) {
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
    {
        foundation::MutexLock g(impl_->mutex);
        ++impl_->startingAcceptors;
    }
    impl_->report(ListenerState::Ready, std::nullopt);
    impl_->startAcceptors(1);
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

}  // namespace quilm::net
