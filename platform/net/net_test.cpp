#include "platform/net/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/net/socket_util.h"
#include "tests/support/stderr_records.h"

using namespace std::chrono_literals;
namespace d = quilm::dispatch;
namespace n = quilm::net;
using quilm::foundation::Error;

namespace {

// A blocking loopback client for the far side of a connection.
class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    void write(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Reads until the peer closes; false when the connection was reset or timed out instead.
    bool readToEnd(std::string& out) {
        char buf[65536];
        for (;;) {
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r == 0) return true;
            if (r < 0) return false;
            out.append(buf, size_t(r));
        }
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A listener on an ephemeral loopback port whose accepted connections are collected. Handlers
// may run after a test ended, so what they touch is shared with them.
class ListenerFixture : public ::testing::Test {
protected:
    struct Shared {
        std::mutex m;
        std::vector<n::ListenerState> states;
        std::vector<std::shared_ptr<n::Connection>> accepted;
        d::Semaphore stateSem, acceptSem;
    };

    void SetUp() override {
        listener_ = n::Listener::create(0);
        ASSERT_TRUE(listener_);
        auto shared = shared_;
        auto queue = queue_;
        listener_->setStateHandler([shared](n::ListenerState s, std::optional<Error>) {
            std::lock_guard g(shared->m);
            shared->states.push_back(s);
            shared->stateSem.signal();
        });
        listener_->setNewConnectionHandler([shared, queue](std::shared_ptr<n::Connection> c) {
            c->start(queue);
            std::lock_guard g(shared->m);
            shared->accepted.push_back(c);
            shared->acceptSem.signal();
        });
        listener_->start(queue_);
        ASSERT_TRUE(shared_->stateSem.waitFor(5s));
        ASSERT_EQ(listener_->state(), n::ListenerState::Ready);
        ASSERT_NE(listener_->port(), 0);
    }
    void TearDown() override {
        if (listener_) listener_->cancel();
        std::lock_guard g(shared_->m);
        for (auto& c : shared_->accepted) c->cancel();
    }
    std::shared_ptr<n::Connection> nextAccepted() {
        if (!shared_->acceptSem.waitFor(5s)) return nullptr;
        std::lock_guard g(shared_->m);
        return shared_->accepted[taken_++];
    }
    struct Received {
        std::string data;
        bool complete = false;
        std::optional<Error> error;
    };
    Received receiveNow(const std::shared_ptr<n::Connection>& c, size_t min, size_t max) {
        Received r;
        d::Semaphore done;
        c->receive(min, max, [&](std::string data, bool complete, std::optional<Error> error) {
            r = {std::move(data), complete, std::move(error)};
            done.signal();
        });
        EXPECT_TRUE(done.waitFor(10s));
        return r;
    }

    d::QueuePtr queue_ = d::makeConcurrentQueue("test.net");
    std::shared_ptr<n::Listener> listener_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    size_t taken_ = 0;
};

TEST_F(ListenerFixture, ReceivesHonourMinimumAndMaximum) {
    Client client(listener_->port());
    ASSERT_TRUE(client.connected());
    auto conn = nextAccepted();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->remoteAddress(), "127.0.0.1");
    EXPECT_NE(conn->remotePort(), 0);

    // A minimum spanning two writes waits for the second one.
    client.write("ab");
    std::thread later([&] {
        std::this_thread::sleep_for(30ms);
        client.write("cdefgh");
    });
    auto r = receiveNow(conn, 4, 6);
    later.join();
    EXPECT_EQ(r.data, "abcdef");
    EXPECT_FALSE(r.error);
    // The maximum splits what is there; the peer's close arrives as completion with the data.
    r = receiveNow(conn, 1, 1);
    EXPECT_EQ(r.data, "g");
    client.close();
    r = receiveNow(conn, 1, 16384);
    EXPECT_EQ(r.data, "h");
    if (!r.complete) r = receiveNow(conn, 1, 16384);
    EXPECT_TRUE(r.complete);
    EXPECT_FALSE(r.error);
}

TEST_F(ListenerFixture, ReceiveTimesOutAndCancelFailsPendingReceive) {
    Client client(listener_->port());
    auto conn = nextAccepted();
    ASSERT_TRUE(conn);
    conn->setTimeouts(50ms, 0s);
    auto r = receiveNow(conn, 1, 10);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, quilm::foundation::kURLErrorTimedOut);

    conn->setTimeouts(0s, 0s);
    d::Semaphore done;
    std::optional<Error> err;
    conn->receive(1, 10, [&](std::string, bool, std::optional<Error> e) {
        err = e;
        done.signal();
    });
    std::this_thread::sleep_for(20ms);
    conn->cancel();
    conn->cancel();
    ASSERT_TRUE(done.waitFor(5s));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, quilm::foundation::kURLErrorCancelled);
    EXPECT_TRUE(conn->isCancelled());
    // The peer sees the end of the stream.
    std::string rest;
    EXPECT_TRUE(client.readToEnd(rest));
    EXPECT_EQ(rest, "");
    // Operations after cancel fail at once.
    EXPECT_EQ(conn->sendAndWait("x")->code, quilm::foundation::kURLErrorCancelled);
}

TEST_F(ListenerFixture, SendsArriveInOrderAndCompleteClosesWriteSide) {
    Client client(listener_->port());
    auto conn = nextAccepted();
    ASSERT_TRUE(conn);
    std::string expected;
    d::Semaphore sent;
    std::atomic<int> errors{0};
    for (int i = 0; i < 50; ++i) {
        std::string block(1000 + i * 997, char('a' + i % 26));
        expected += block;
        conn->send(block, n::Connection::Content::Partial, [&](std::optional<Error> e) {
            if (e) ++errors;
            sent.signal();
        });
    }
    EXPECT_FALSE(conn->sendAndWait("tail", n::Connection::Content::Complete));
    expected += "tail";
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(sent.waitFor(10s));
    EXPECT_EQ(errors.load(), 0);
    std::string got;
    EXPECT_TRUE(client.readToEnd(got));
    EXPECT_EQ(got, expected);
    // The write side is closed: another send fails.
    EXPECT_TRUE(conn->sendAndWait("more"));
}

// A head and a range of a file leave in order behind earlier sends, byte for byte, and complete
// closes the write side; a range past the file's end is an error and sends nothing more than
// the file holds.
TEST_F(ListenerFixture, FileRangesFollowTheHeadInOrder) {
    char path[] = "/tmp/quilm-net-file-XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131 + i / 977) & 0xFF);
    ASSERT_EQ(::write(file, content.data(), content.size()), ssize_t(content.size()));

    struct Case {
        int64_t offset;
        size_t length;
        bool fails;
    };
    for (const Case c :
         {Case{0, 300000, false}, Case{12345, 65536, false}, Case{299999, 1, false}, Case{290000, 20000, true}}) {
        SCOPED_TRACE(c.offset);
        Client client(listener_->port());
        client.write("GET");  // handed over at once
        auto conn = nextAccepted();
        ASSERT_TRUE(conn);
        d::Semaphore sent;
        conn->send("first;", n::Connection::Content::Partial, [&](std::optional<Error>) { sent.signal(); });
        auto err = conn->sendFileAndWait("head;", file, c.offset, c.length, n::Connection::Content::Complete);
        ASSERT_TRUE(sent.waitFor(10s));
        EXPECT_EQ(err.has_value(), c.fails);
        if (c.fails) {
            conn->cancel();
            continue;
        }
        std::string got;
        EXPECT_TRUE(client.readToEnd(got));
        EXPECT_EQ(got, "first;head;" + content.substr(size_t(c.offset), c.length));
        EXPECT_TRUE(conn->sendAndWait("more"));
    }
    ::close(file);
}

// The log lines a thread holds in a batch are written before its send hands bytes to the
// socket, whichever form of send: the log has them before the peer has the reply.
TEST_F(ListenerFixture, SendsWriteTheThreadsHeldLogLinesFirst) {
    quilm::test_support::StderrRecords written;
    ASSERT_TRUE(written.ok());
    char path[] = "/tmp/quilm-net-log-XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    ASSERT_EQ(::write(file, "body", 4), 4);
    const std::function<std::optional<Error>(n::Connection&)> sends[] = {
        [](n::Connection& c) { return c.sendAndWait("reply", n::Connection::Content::Complete); },
        [file](n::Connection& c) { return c.sendFileAndWait("head;", file, 0, 4, n::Connection::Content::Complete); },
    };
    for (const auto& send : sends) {
        Client client(listener_->port());
        client.write("GET");
        auto conn = nextAccepted();
        ASSERT_TRUE(conn);
        quilm::foundation::LogBatch batch;
        quilm::foundation::systemLog("serving");
        EXPECT_FALSE(send(*conn));
        EXPECT_EQ(written.take(), std::vector<std::string>{"serving\n"});  // the batch is still open
        std::string got;
        EXPECT_TRUE(client.readToEnd(got));
        EXPECT_FALSE(got.empty());
        conn->cancel();
    }
    ::close(file);
}

// A reply sent in full and then cancelled must reach a client that sent bytes the server never
// read (a request body, a second request): closing over unread input would reset the stream.
TEST_F(ListenerFixture, CancelAfterReplyDeliversItDespiteUnreadInput) {
    Client client(listener_->port());
    client.write("GET / HTTP/1.1\r\n\r\n" + std::string(200000, 'x'));
    auto conn = nextAccepted();
    ASSERT_TRUE(conn);
    auto head = receiveNow(conn, 1, 16);
    ASSERT_FALSE(head.error);
    std::string reply(3 << 20, 'r');
    d::Semaphore done;
    conn->send(reply, n::Connection::Content::Complete, [&](std::optional<Error>) {
        conn->cancel();
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(10s));
    std::string got;
    EXPECT_TRUE(client.readToEnd(got));
    EXPECT_EQ(got.size(), reply.size());
}

TEST_F(ListenerFixture, PeerHangUpDuringSendIsAnErrorNotASignal) {
    Client client(listener_->port());
    auto conn = nextAccepted();
    ASSERT_TRUE(conn);
    linger lg{1, 0};  // the client resets instead of closing cleanly
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    client.close();
    std::optional<Error> err;
    for (int i = 0; i < 100 && !err; ++i) err = conn->sendAndWait(std::string(1 << 20, 'z'));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, quilm::foundation::kURLErrorDomain);
    EXPECT_EQ(err->code, quilm::foundation::kURLErrorNetworkConnectionLost);
}

TEST_F(ListenerFixture, ConnectionCapHoldsClientsInBacklogUntilOneCloses) {
    listener_->setMaxConnections(2);
    // Each client speaks, so that the cap and not the wait for a first byte holds it back.
    Client a(listener_->port()), b(listener_->port());
    a.write("a");
    b.write("b");
    auto ca = nextAccepted(), cb = nextAccepted();
    ASSERT_TRUE(ca && cb);
    Client c(listener_->port());
    ASSERT_TRUE(c.connected());  // the kernel completes the handshake from its backlog
    c.write("c");
    EXPECT_FALSE(shared_->acceptSem.waitFor(200ms));
    a.close();
    ca->cancel();
    auto cc = nextAccepted();
    ASSERT_TRUE(cc);
}

// A connection is handed over once its first bytes have arrived, so the thread that takes it
// reads them at once; one that sends nothing is handed over all the same a little later.
TEST_F(ListenerFixture, ConnectionsAreHandedOverWithTheirFirstBytes) {
    auto localPort = [](const Client& c) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    };
    Client silent(listener_->port());
    ASSERT_TRUE(silent.connected());
    EXPECT_FALSE(shared_->acceptSem.waitFor(300ms)) << "handed over before it sent anything";

    Client speaking(listener_->port());
    std::string body;
    for (int i = 0; i < 40000; ++i) body += char('a' + i % 26);
    speaking.write("GET" + body);
    auto conn = nextAccepted();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->remotePort(), localPort(speaking));
    EXPECT_EQ(receiveNow(conn, 3, 3).data, "GET");
    // More than a request head in one receive.
    EXPECT_EQ(receiveNow(conn, body.size(), body.size()).data, body);

    auto late = nextAccepted();
    ASSERT_TRUE(late) << "a client that sends nothing is still handed over";
    EXPECT_EQ(late->remotePort(), localPort(silent));
}

// A client that keeps its side open after the reply holds its place of the cap until the close
// stops waiting for it (a quiet second); then the next client is taken, round after round,
// whether the close found the thread that waits for such clients idle or busy.
TEST_F(ListenerFixture, LingeringClosesEndAndFreeTheirPlace) {
    listener_->setMaxConnections(1);
    std::vector<std::unique_ptr<Client>> open;
    for (int round = 0; round < 3; ++round) {
        open.push_back(std::make_unique<Client>(listener_->port()));
        Client& client = *open.back();
        client.write("GET / HTTP/1.1\r\n\r\n");
        auto conn = nextAccepted();
        ASSERT_TRUE(conn) << "round " << round << ": the place of the client before is still held";
        EXPECT_FALSE(receiveNow(conn, 1, 64).error);
        EXPECT_FALSE(conn->sendAndWait("reply", n::Connection::Content::Complete));
        conn->cancel();
        std::string got;
        EXPECT_TRUE(client.readToEnd(got));  // and stays open
        EXPECT_EQ(got, "reply");
    }
}

// The threads that take clients are bounded, but clients whose handling holds its thread for long
// do not keep the next client waiting: with more such clients than the bound, a client that comes
// after them is still taken.
TEST(ListenerThreads, ClientsThatHoldTheirThreadDoNotStarveTheNext) {
    auto listener = n::Listener::create(0);
    auto queue = d::makeConcurrentQueue("net-test.held");
    struct Shared {
        std::mutex m;
        std::condition_variable released;
        bool release = false;
        d::Semaphore held, taken, ready;
    };
    auto shared = std::make_shared<Shared>();
    listener->setStateHandler([shared](n::ListenerState, std::optional<Error>) { shared->ready.signal(); });
    listener->setNewConnectionHandler([shared](std::shared_ptr<n::Connection> c) {
        auto first = c->receiveAndWait(1, 1);
        if (first.data == "h") {
            shared->held.signal();
            std::unique_lock g(shared->m);
            shared->released.wait(g, [&] { return shared->release; });
        } else {
            shared->taken.signal();
        }
        c->cancel();
    });
    struct ReleaseAtEnd {
        std::shared_ptr<Shared> shared;
        std::shared_ptr<n::Listener> listener;
        ~ReleaseAtEnd() {
            {
                std::lock_guard g(shared->m);
                shared->release = true;
            }
            shared->released.notify_all();
            listener->cancel();
        }
    } releaseAtEnd{shared, listener};
    listener->start(queue);
    ASSERT_TRUE(shared->ready.waitFor(5s));
    const int holders = 2 * int(std::max(4u, std::thread::hardware_concurrency())) + 4;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < holders; ++i) {
        clients.push_back(std::make_unique<Client>(listener->port()));
        clients.back()->write("h");
    }
    for (int i = 0; i < holders; ++i) ASSERT_TRUE(shared->held.waitFor(10s)) << "holder " << i << " was not taken";
    Client next(listener->port());
    next.write("n");
    EXPECT_TRUE(shared->taken.waitFor(10s));
}

// Connections closed by the thread that serves them, as the proxy closes its replies, linger on
// that thread while clients keep coming, and go to the shared closing thread once it waits. Many
// at once, round after round, of clients that close after the reply, that send more first and that
// stay open: each client gets its whole reply and the end of the stream (no reset), and every
// place of the cap comes back for the next round.
TEST(ListenerThreads, LingeringClosesOfTheServingThreadDeliverEveryReplyAndFreeTheirPlaces) {
    enum class Peer { ClosesAfterReply, SendsMoreThenCloses, StaysOpen };
    constexpr int kEach = 16;
    auto listener = n::Listener::create(0);
    auto queue = d::makeConcurrentQueue("net-test.inline");
    auto ready = std::make_shared<d::Semaphore>();
    const auto reply = std::make_shared<const std::string>(100000, 'r');
    listener->setStateHandler([ready](n::ListenerState, std::optional<Error>) { ready->signal(); });
    listener->setNewConnectionHandler([reply](std::shared_ptr<n::Connection> c) {
        if (c->receiveAndWait(1, 64).error) return c->cancel();
        c->sendAndWait(*reply, n::Connection::Content::Complete);
        c->cancel();
    });
    listener->setMaxConnections(3 * kEach);
    listener->start(queue);
    ASSERT_TRUE(ready->waitFor(5s));
    std::vector<std::unique_ptr<Client>> stayingOpen;  // their places come back when the close stops waiting
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<Peer, std::unique_ptr<Client>>> clients;
        for (int i = 0; i < kEach; ++i)
            for (Peer peer : {Peer::ClosesAfterReply, Peer::SendsMoreThenCloses, Peer::StaysOpen}) {
                clients.emplace_back(peer, std::make_unique<Client>(listener->port()));
                clients.back().second->write("GET / HTTP/1.1\r\n\r\n");
            }
        for (auto& [peer, client] : clients) {
            if (peer == Peer::SendsMoreThenCloses) client->write(std::string(50000, 'x'));
            std::string got;
            EXPECT_TRUE(client->readToEnd(got)) << "round " << round << ": reset or timed out";
            EXPECT_EQ(got.size(), reply->size()) << "round " << round;
            if (peer == Peer::StaysOpen) stayingOpen.push_back(std::move(client));
        }
    }
    listener->cancel();
}

// A serving thread that goes into a long handling with a lingering close it keeps (its peer
// stays open and quiet) does not hold that close past its time: the shared closing thread takes it
// over, and the close ends after the quiet second, which the peer sees as its late writes refused
// (a socket still lingering would read them away).
TEST(ListenerThreads, LingeringCloseKeptByAThreadHeldLongStillEndsInItsTime) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto conn = n::Connection::connectTcp("127.0.0.1", ntohs(a.sin_port));
    ASSERT_TRUE(conn);
    const int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    char tag = 0;
    {
        n::detail::ThreadLingering lingering(epollFd, &tag);
        EXPECT_FALSE(conn->sendAndWait("reply", n::Connection::Content::Complete));
        conn->cancel();  // kept by this thread
        char buf[16];
        EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 5);
        EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 0) << "the reply's end arrives at once";
        lingering.look(std::chrono::steady_clock::now());
        lingering.carry();
        // This thread's long handling of another client; the peer keeps quiet meanwhile (input
        // would keep the close waiting for more).
        std::this_thread::sleep_for(1500ms);
        bool refused = false;
        for (int i = 0; i < 10 && !refused; ++i) {
            refused = ::send(peer, "late", 4, MSG_NOSIGNAL) < 0;
            if (!refused) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(refused) << "the close still waits for the peer after the quiet second";
    }
    ::close(epollFd);
    ::close(peer);
    ::close(server);
}

// Many lingering closes at once, of clients that close after the reply, that send more first, and
// that stay open: each client gets its whole reply and the end of the stream (no reset), and
// every place of the cap comes back, so later clients are taken again.
TEST_F(ListenerFixture, ManyLingeringClosesAtOnceDeliverTheirRepliesAndFreeTheirPlaces) {
    enum class Peer { ClosesAfterReply, SendsMoreThenCloses, StaysOpen };
    constexpr int kEach = 12;
    listener_->setMaxConnections(3 * kEach);
    const std::string reply(200000, 'r');
    std::vector<std::pair<Peer, std::unique_ptr<Client>>> clients;
    for (Peer peer : {Peer::ClosesAfterReply, Peer::SendsMoreThenCloses, Peer::StaysOpen})
        for (int i = 0; i < kEach; ++i) {
            clients.emplace_back(peer, std::make_unique<Client>(listener_->port()));
            clients.back().second->write("GET / HTTP/1.1\r\n\r\n");
        }
    for (size_t i = 0; i < clients.size(); ++i) {
        auto conn = nextAccepted();
        ASSERT_TRUE(conn);
        EXPECT_FALSE(receiveNow(conn, 1, 64).error);
        conn->send(reply, n::Connection::Content::Complete, [conn](std::optional<Error>) { conn->cancel(); });
    }
    for (auto& [peer, client] : clients) {
        if (peer == Peer::SendsMoreThenCloses) client->write(std::string(50000, 'x'));
        std::string got;
        EXPECT_TRUE(client->readToEnd(got)) << "reset or timed out";
        EXPECT_EQ(got.size(), reply.size());
        if (peer != Peer::StaysOpen) client->close();
    }
    // The places of the clients that stay open come back once their close stops waiting.
    for (int i = 0; i < 3 * kEach; ++i) {
        Client later(listener_->port());
        later.write("x");
        ASSERT_TRUE(nextAccepted()) << "a place is still held, client " << i;
    }
}

// A peer that said it sends nothing more is closed as soon as its reply is out: what it sends
// after all is refused with a reset. Any other peer's late input is read away while the close
// lingers, so its writes keep succeeding.
TEST_F(ListenerFixture, PeerThatSendsNothingMoreIsClosedAtOnce) {
    for (bool nothingMore : {true, false}) {
        SCOPED_TRACE(nothingMore ? "sends nothing more" : "may send more");
        Client client(listener_->port());
        client.write("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
        auto conn = nextAccepted();
        ASSERT_TRUE(conn);
        EXPECT_FALSE(receiveNow(conn, 1, 64).error);
        if (nothingMore) conn->peerSendsNothingMore();
        EXPECT_FALSE(conn->sendAndWait("reply", n::Connection::Content::Complete));
        conn->cancel();  // returns once the close has begun, or has been done
        std::string got;
        EXPECT_TRUE(client.readToEnd(got));
        EXPECT_EQ(got, "reply");
        bool refused = false;
        for (int i = 0; i < 50 && !refused; ++i) {
            refused = ::send(client.fd(), "late", 4, MSG_NOSIGNAL) < 0;
            if (!refused) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(refused, nothingMore);
    }
}

TEST_F(ListenerFixture, ConnectTcpTalksToListener) {
    auto out = n::Connection::connectTcp("127.0.0.1", listener_->port());
    ASSERT_TRUE(out);
    out->start(queue_);
    auto in = nextAccepted();
    ASSERT_TRUE(in);
    EXPECT_FALSE(out->sendAndWait("ping"));
    EXPECT_EQ(receiveNow(in, 4, 4).data, "ping");
    EXPECT_FALSE(n::Connection::connectTcp("127.0.0.1", 1));
}

TEST_F(ListenerFixture, CancelReportsCancelledAndFreesThePort) {
    uint16_t port = listener_->port();
    Client open(port);
    auto conn = nextAccepted();
    ASSERT_TRUE(conn);
    listener_->cancel();
    conn->cancel();
    ASSERT_TRUE(shared_->stateSem.waitFor(5s));
    {
        std::lock_guard g(shared_->m);
        EXPECT_EQ(shared_->states.back(), n::ListenerState::Cancelled);
    }
    // The port is free again as soon as cancel returned (address reuse covers leftover
    // connections).
    auto again = n::Listener::create(port);
    d::Semaphore ready;
    std::atomic<n::ListenerState> state{n::ListenerState::Setup};
    again->setStateHandler([&](n::ListenerState s, std::optional<Error>) {
        state = s;
        ready.signal();
    });
    again->start(queue_);
    ASSERT_TRUE(ready.waitFor(5s));
    EXPECT_EQ(state.load(), n::ListenerState::Ready);
    again->cancel();
    ASSERT_TRUE(ready.waitFor(5s));  // the handler touches this test's locals
    EXPECT_EQ(state.load(), n::ListenerState::Cancelled);
}

size_t threadCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Clients that come together while their requests keep the threads that took them busy: more
// threads wait for clients during the burst, and once it is over (no client comes any more) the
// spare ones leave, so the process is back at the threads one client at a time needs.
TEST(Listener, ThreadsOfABurstLeaveOnceClientsStop) {
    auto listener = n::Listener::create(0);
    ASSERT_TRUE(listener);
    // Shared with the handler: the cancelled state is reported after the test's end.
    auto ready = std::make_shared<d::Semaphore>();
    listener->setStateHandler([ready](n::ListenerState, std::optional<Error>) { ready->signal(); });
    listener->setNewConnectionHandler([](std::shared_ptr<n::Connection> c) {
        c->receiveAndWait(1, 16);
        std::this_thread::sleep_for(30ms);  // a request that takes its thread a while
        c->sendAndWait("x");
        c->cancel();
    });
    listener->start(d::makeConcurrentQueue("test.burst"));
    ASSERT_TRUE(ready->waitFor(5s));
    auto request = [port = listener->port()] {
        Client c(port);
        c.write("a");
        std::string reply;
        return c.readToEnd(reply) && reply == "x";
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(request());
    const size_t before = threadCount();

    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 32; ++c)
        clients.emplace_back([&] {
            while (next++ < 32 * 6)
                if (!request()) ++failed;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed, 0);
    const size_t afterBurst = threadCount();

    size_t now = afterBurst;
    for (auto until = std::chrono::steady_clock::now() + 25s; std::chrono::steady_clock::now() < until;) {
        now = threadCount();
        if (now <= before + 1) break;
        std::this_thread::sleep_for(100ms);
    }
    // One more than before at most: the second thread that waits for good may have come with it.
    EXPECT_LE(now, before + 1) << "before " << before << ", right after the burst " << afterBurst;
    listener->cancel();
}

TEST(Listener, TakenPortFailsWithTheSystemError) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);

    auto listener = n::Listener::create(ntohs(a.sin_port));
    ASSERT_TRUE(listener);
    d::Semaphore reported;
    n::ListenerState state = n::ListenerState::Setup;
    std::optional<Error> error;
    listener->setStateHandler([&](n::ListenerState s, std::optional<Error> e) {
        state = s;
        error = e;
        reported.signal();
    });
    listener->start(d::globalQueue(d::Qos::Default));
    ASSERT_TRUE(reported.waitFor(5s));
    EXPECT_EQ(state, n::ListenerState::Failed);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EADDRINUSE);
    EXPECT_EQ(n::describe(state, error), "failed(" + std::string(std::strerror(EADDRINUSE)) + ")");
    EXPECT_EQ(listener->state(), n::ListenerState::Failed);
    ::close(holder);
}

TEST(Udp, UnconnectedSocketReadsRepliesFromAnySender) {
    auto bound = n::UdpSocket::bind(0, n::UdpSocket::PortUse::Exclusive);
    auto other = n::UdpSocket::bind(0, n::UdpSocket::PortUse::Exclusive);
    ASSERT_TRUE(bound && other) << (bound ? other : bound).error().message;
    std::shared_ptr<n::UdpSocket> search = *bound, responder = *other;
    auto queue = d::globalQueue(d::Qos::Default);
    d::Semaphore got;
    d::Semaphore answered;
    std::mutex m;
    std::vector<std::string> seen;
    responder->startReceiving(queue, 4096, [&](std::string data, std::string from, uint16_t port) {
        EXPECT_EQ(from, "127.0.0.1");
        // Answer the sender's port from this socket and from a third one.
        responder->sendTo("reply:" + data, from, port);
        auto third = n::UdpSocket::bind(0, n::UdpSocket::PortUse::Exclusive);
        (*third)->sendTo("other:" + data, from, port);
        answered.signal();
    });
    search->startReceiving(queue, 4096, [&](std::string data, std::string, uint16_t) {
        {
            std::lock_guard g(m);
            seen.push_back(data);
        }
        got.signal();
    });
    EXPECT_FALSE(search->sendTo("M-SEARCH", "127.0.0.1", responder->localPort()));
    ASSERT_TRUE(got.waitFor(5s));
    ASSERT_TRUE(got.waitFor(5s));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"other:M-SEARCH", "reply:M-SEARCH"}));
    // The replies arriving do not mean the responder's handler is done with the sockets.
    ASSERT_TRUE(answered.waitFor(5s));
    search->cancel();
    responder->cancel();
    EXPECT_TRUE(search->sendTo("x", "127.0.0.1", 9));
}

TEST(Udp, AddressReuseLetsTwoListenersShareAPort) {
    auto first = n::UdpSocket::bind(0, n::UdpSocket::PortUse::Shared);
    ASSERT_TRUE(first);
    uint16_t port = (*first)->localPort();
    EXPECT_TRUE(n::UdpSocket::bind(port, n::UdpSocket::PortUse::Shared));
    auto exclusive = n::UdpSocket::bind(port, n::UdpSocket::PortUse::Exclusive);
    EXPECT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error().code, EADDRINUSE);
}

TEST(Interfaces, LoopbackAddressesAreTheWholeBlockAndItsIpv6Forms) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},   {"127.200.3.4", true},      {"::1", true},        {"::ffff:127.0.0.1", true},
        {"10.231.7.2", false}, {"::ffff:10.0.0.1", false}, {"128.0.0.1", false}, {"fe80::1", false},
        {"::", false},         {"0.0.0.0", false},         {"localhost", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(n::isLoopbackAddress(c.address), c.loopback) << c.address;
}

// A peer's address is the text inet_ntop gives, for IPv4 peers (of either socket family) too.
TEST(Interfaces, PeerAddressTextIsTheSystemsNumericForm) {
    for (const char* v4 : {"0.0.0.0", "127.0.0.1", "10.0.200.7", "192.168.1.20", "255.255.255.255", "1.23.45.99"}) {
        SCOPED_TRACE(v4);
        sockaddr_storage plain{}, mapped{};
        auto* a = reinterpret_cast<sockaddr_in*>(&plain);
        a->sin_family = AF_INET;
        a->sin_port = htons(17654);
        ASSERT_EQ(1, ::inet_pton(AF_INET, v4, &a->sin_addr));
        auto* m = reinterpret_cast<sockaddr_in6*>(&mapped);
        m->sin6_family = AF_INET6;
        m->sin6_port = htons(80);
        ASSERT_EQ(1, ::inet_pton(AF_INET6, ("::ffff:" + std::string(v4)).c_str(), &m->sin6_addr));
        EXPECT_EQ(n::detail::addressText(plain), std::make_pair(std::string(v4), uint16_t(17654)));
        EXPECT_EQ(n::detail::addressText(mapped), std::make_pair(std::string(v4), uint16_t(80)));
    }
    sockaddr_storage v6{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&v6);
    a->sin6_family = AF_INET6;
    ASSERT_EQ(1, ::inet_pton(AF_INET6, "fe80::1:2", &a->sin6_addr));
    EXPECT_EQ(n::detail::addressText(v6).first, "fe80::1:2");
}

TEST(Interfaces, ListsLoopbackNumerically) {
    auto list = n::interfaceAddresses();
    ASSERT_TRUE(list);
    bool loopback = false;
    for (const auto& a : *list)
        if (a.family == AF_INET && a.address == "127.0.0.1") loopback = !a.name.empty();
    EXPECT_TRUE(loopback);
}

TEST(Interfaces, FacingAddressIsWhereTheRouteLeavesFrom) {
    EXPECT_EQ(n::facingAddress("127.0.0.1"), "127.0.0.1");
    // Any loopback destination leaves from loopback, whatever its own address.
    EXPECT_EQ(n::facingAddress("127.0.3.9"), "127.0.0.1");
    for (const char* text : {"", "::1", "localhost", "10.0.0"}) EXPECT_FALSE(n::facingAddress(text)) << text;
}

TEST(Interfaces, DefaultRouteInterfaceFromTheRouteTable) {
    const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    auto row = [](const char* iface, const char* destination, const char* flags, int metric, const char* mask) {
        return std::string(iface) + "\t" + destination + "\t0101A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) +
               "\t" + mask + "\t0\t0\t0\n";
    };
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> expected;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"no routes", head, std::nullopt},
        {"one default", head + row("eth0", "00000000", "0003", 100, "00000000"), "eth0"},
        {"subnet routes are not the default",
         head + row("docker0", "000011AC", "0001", 0, "0000FFFF") + row("wlan0", "00000000", "0003", 600, "00000000"),
         "wlan0"},
        {"lowest metric wins",
         head + row("wlan0", "00000000", "0003", 600, "00000000") + row("br0", "00000000", "0003", 425, "00000000") +
             row("eth1", "00000000", "0003", 425, "00000000"),
         "br0"},
        {"a route that is not up", head + row("eth0", "00000000", "0002", 0, "00000000"), std::nullopt},
        {"a destination with a zero mask only", head + row("eth0", "0000000A", "0001", 0, "00000000"), std::nullopt},
        {"malformed lines skipped", head + "eth0 zz\n\n" + row("eth1", "00000000", "0003", 0, "00000000"), "eth1"},
        {"without a final line feed", head + "eth2\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0", "eth2"},
    };
    for (const auto& c : cases) EXPECT_EQ(n::defaultRouteInterfaceFrom(c.table), c.expected) << c.name;
}

}  // namespace
