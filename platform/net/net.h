// TCP listener and connections, UDP sockets and interface addresses over POSIX sockets.
//
// Handlers run on the queue given to start(). Every send uses MSG_NOSIGNAL: a peer that hangs
// up never kills the process. A send first writes out the log lines its thread holds in a batch
// (foundation::LogBatch): the log has them before the peer has the bytes. All methods are
// thread-safe.
//
// Errors: failures of a connection's receive and send are in kURLErrorDomain (cancelled:
// kURLErrorCancelled, time-out: kURLErrorTimedOut, peer gone: kURLErrorNetworkConnectionLost,
// refused: kURLErrorCannotConnectToHost, other: kURLErrorUnknown) with the system's text as
// message; failures to bind or listen are in "NSPOSIXErrorDomain" with the errno as code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"

namespace quilm::net {

using foundation::Error;

enum class ListenerState { Setup, Waiting, Ready, Failed, Cancelled };
// "setup", "waiting", "ready", "failed(<error>)", "cancelled"
std::string describe(ListenerState state, const std::optional<Error>& error = std::nullopt);

namespace detail {
class ThreadLingering;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using ReceiveHandler = std::function<void(std::string data, bool isComplete, std::optional<Error> error)>;
    using SendCompletion = std::function<void(std::optional<Error> error)>;

    ~Connection();
    // Connects out (tests and clients); the connection is usable once started.
    static std::shared_ptr<Connection> connectTcp(const std::string& host, uint16_t port);

    void start(dispatch::QueuePtr queue);
    // Receives between minimum and maximum bytes (1..16384 for the proxy). isComplete is true
    // when the peer closed its side; error is set on failure or time-out.
    void receive(size_t minimum, size_t maximum, ReceiveHandler handler);
    // Blocking form of receive for a worker thread that reads a request itself: the same rules,
    // in order with the other receives; the result carries the handler's three arguments.
    struct Received {
        std::string data;
        bool isComplete = false;
        std::optional<Error> error;
    };
    Received receiveAndWait(size_t minimum, size_t maximum);
    // Whether the bytes sent end what this side sends: Complete closes the write side after them
    // (later sends fail), so the blocks of a streamed body go as Partial.
    enum class Content { Partial, Complete };
    // Sends the bytes in order with other sends. The completion runs once the bytes were handed
    // to the kernel (or on failure/time-out). Never blocks: what the socket does not take at once
    // goes out from the connection's queue.
    void send(std::string data, Content content, SendCompletion completion);
    // Blocking form of send for body streaming on a worker thread; returns the error, if any.
    std::optional<Error> sendAndWait(std::string data, Content content = Content::Partial);
    // Blocking send of head followed by length bytes of an open file from offset, handed from
    // the file to the socket without passing through this process; an error when the file ends
    // before them. In order with the other sends, like sendAndWait.
    std::optional<Error> sendFileAndWait(std::string head, int fileFd, int64_t offset, size_t length,
                                         Content content = Content::Partial);
    // Fails pending and later operations with kURLErrorCancelled and ends the connection: the
    // write side closes at once (bytes already handed over still go out), and the socket closes
    // after the peer's leftover input was read away (a few seconds at most), so that unread
    // request bytes do not turn the close into a reset that destroys the reply. Idempotent.
    void cancel();
    bool isCancelled() const;
    // The peer has said it sends nothing more (its request asked for the connection to close and
    // carried no body): the close then reads away only what has already arrived and closes at
    // once, without waiting for the peer's end.
    void peerSendsNothingMore();

    std::string remoteAddress() const;
    uint16_t remotePort() const;
    // Time-outs applied to each receive and send; zero means none. Defaults: 30 s receive, no
    // send time-out: a paused player stops reading for as long as it stays paused, and its reply
    // must still be whole when it resumes. A send time-out counts time without any progress.
    void setTimeouts(dispatch::Duration receive, dispatch::Duration send);

    explicit Connection(int fd);  // takes ownership of a connected socket

private:
    friend class Listener;
    friend class detail::ThreadLingering;
    // A socket a listener took: already non-blocking, its peer's address known from accept.
    Connection(int fd, const std::string& remoteAddress, uint16_t remotePort);
    // Called once when the connection closes: the listener's count of open connections.
    void setOnClosed(std::function<void()> onClosed);
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using StateHandler = std::function<void(ListenerState state, std::optional<Error> error)>;
    using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    // A TCP listener on all interfaces at the port (port 0: any free port, see port()).
    // Creation does not bind; start() does, and reports Ready or Failed through the handler.
    // Its clients speak first: a connection is handed over once its first bytes have arrived, or
    // after about a second when it sends nothing. Nothing fails before start().
    static std::shared_ptr<Listener> create(uint16_t port);
    ~Listener();

    void setStateHandler(StateHandler handler);
    void setNewConnectionHandler(ConnectionHandler handler);
    void start(dispatch::QueuePtr queue);
    void cancel();
    ListenerState state() const;
    uint16_t port() const;
    // At most this many accepted connections are open at once; further ones wait in the
    // kernel's backlog until one closes (default 512).
    void setMaxConnections(size_t n);
    // At most this many accepted connections from one address other than loopback are open at
    // once; further ones from that address are closed as soon as they are taken, so that a host
    // on the network cannot hold every place of the cap above. Loopback clients count only
    // against that cap. 0 (the default): no such limit.
    void setMaxConnectionsPerRemoteHost(size_t n);
    // At most this many accepted connections from addresses other than loopback, all of them
    // together, are open at once; further ones are closed as soon as they are taken. Set below
    // setMaxConnections, the places between the two are loopback's alone: hosts on the network,
    // however many, never keep a loopback client in the backlog while loopback clients hold
    // fewer than those places. 0 (the default): no such limit.
    void setMaxRemoteConnections(size_t n);

private:
    Listener() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ---- UDP -----------------------------------------------------------------------------------
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    using DatagramHandler = std::function<void(std::string data, std::string fromAddress, uint16_t fromPort)>;

    // Whether other sockets may bind the same port (SO_REUSEADDR and SO_REUSEPORT).
    enum class PortUse { Exclusive, Shared };
    // Bound to the port on all interfaces (0: any).
    static foundation::Result<std::shared_ptr<UdpSocket>> bind(uint16_t port, PortUse use);
    ~UdpSocket();
    bool joinMulticastGroup(const std::string& group);
    // Datagrams read whose handler has not yet run, at most: while the queue is behind, the rest
    // wait in the system's receive buffer (which drops what overflows it), so that a flood costs
    // bounded memory and, on a serial queue, one thread.
    static constexpr size_t kMaxPendingDatagrams = 32;
    // Reads datagrams (up to maxSize bytes each) on a thread of the socket's own and hands each
    // to the handler on the queue, until cancel().
    void startReceiving(dispatch::QueuePtr queue, size_t maxSize, DatagramHandler handler);
    std::optional<Error> sendTo(const std::string& data, const std::string& address, uint16_t port);
    void cancel();
    uint16_t localPort() const;

private:
    UdpSocket() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// True for numeric text of a loopback address: 127.0.0.0/8, ::1, and IPv4-mapped 127.x.
bool isLoopbackAddress(const std::string& address);

// ---- interfaces ----------------------------------------------------------------------------
struct InterfaceAddress {
    std::string name;           // interface name, "en0", "lo", ...
    int family = 0;             // AF_INET, AF_INET6
    std::string address;        // numeric host text
    bool up = true;             // the interface is up (IFF_UP)
    bool loopback = false;      // the interface is a loopback one (IFF_LOOPBACK)
    bool pointToPoint = false;  // a link to a single peer, as tunnels are (IFF_POINTOPOINT)
};
// The system's list of interface addresses in its own order; none when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

// The address of this machine from which the kernel's route to the IPv4 remote address leaves:
// the one a host at that address reaches this machine on. None for text that is not an IPv4
// address, or when no route leads there. Nothing is sent.
std::optional<std::string> facingAddress(const std::string& remote);

// The name of the interface that carries the IPv4 default route (of several, the one of lowest
// metric, the first of equals); none without a default route or when the table cannot be read.
// Read from the kernel's route table of the caller's network namespace.
std::optional<std::string> defaultRouteInterface();
// The same rule over the text of that table, as /proc/net/route writes it.
std::optional<std::string> defaultRouteInterfaceFrom(std::string_view routeTable);

}  // namespace quilm::net
