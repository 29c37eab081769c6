/*
 * Wraps an IPv4 UDP socket that sends directly and receives on a detached reader thread. Impl is
 * held by shared_ptr by the socket, the reader and every queued handler, so it outlives the
 * UdpSocket and closes its descriptors when the last holder lets go. The reader posts each
 * datagram to a dispatch queue and pauses while too many wait there. cancel, which the destructor
 * also runs, stops the reader through a flag, the eventfd and the condition variable.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "platform/foundation/thread_annotations.h"
#include "platform/net/socket_util.h"

namespace quilm::net {

using dispatch::Clock;
using dispatch::Duration;
using dispatch::QueuePtr;
using namespace std::chrono_literals;
using namespace detail;

struct UdpSocket::Impl {
    int fd = -1;
    int wakeFd = -1;
    std::atomic<bool> cancelled{false};
    // Set by the first startReceiving, so at most one reader thread is ever started.
    std::atomic<bool> receiving{false};
    // Datagrams read and handed to the queue whose handler has not yet run.
    foundation::Mutex mutex;
    std::condition_variable handled;
    size_t pending GUARDED_BY(mutex) = 0;

    ~Impl() {
        if (fd >= 0) ::close(fd);
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

foundation::Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(uint16_t port, PortUse use) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return posixError(errno);
    if (use == PortUse::Shared) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is saved before close, which may overwrite it.
        int e = errno;
        ::close(fd);
        return posixError(e);
    }
    // Non-blocking, so a recvfrom after poll never blocks; if the datagram is gone it fails and
    // the reader loops.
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
    // Only a dotted IPv4 group is accepted; bad text or a failing setsockopt gives false.
    if (::inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) return false;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    return ::setsockopt(impl_->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

void UdpSocket::startReceiving(QueuePtr queue, size_t maxSize, DatagramHandler handler) {
    // A second call, or any call after cancel, does nothing and drops its handler.
    if (impl_->cancelled.load() || impl_->receiving.exchange(true)) return;
    if (!queue) queue = dispatch::globalQueue(dispatch::Qos::Default);
    // A zero size would leave no buffer to read into; with a size of 1 each datagram is cut to its
    // first byte.
    if (maxSize == 0) maxSize = 1;
    auto impl = impl_;
    std::thread([impl, queue, maxSize, handler = std::move(handler)] {
        std::string buf(maxSize, '\0');
        while (!impl->cancelled.load()) {
            {
                // While the queue is behind, datagrams wait in the system's receive buffer, which
                // drops what overflows it: a flood costs at most this many datagrams here.
                foundation::UniqueLock lock(impl->mutex);
                impl->handled.wait(lock.native(), [&] {
                    impl->mutex.assertHeld();
                    return impl->pending < kMaxPendingDatagrams || impl->cancelled.load();
                });
                if (impl->cancelled.load()) break;
            }
            WaitResult w = waitFor(impl->fd, POLLIN, impl->wakeFd, std::nullopt);
            if (w == WaitResult::Woken) break;
            // Only a wake ends the loop; an error just polls again.
            if (w != WaitResult::Ready) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(impl->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            auto [host, port] = addressText(from);
            // Copies only the n bytes received, so the reused buffer can take the next datagram.
            std::string data = buf.substr(0, static_cast<size_t>(n));
            {
                foundation::MutexLock lock(impl->mutex);
                ++impl->pending;
            }
            queue->async([impl, handler, data = std::move(data), host = std::move(host), port = port]() mutable {
                // After cancel a queued datagram is dropped, but the count below still falls so
                // the reader is not left waiting.
                if (!impl->cancelled.load()) handler(std::move(data), std::move(host), port);
                {
                    foundation::MutexLock lock(impl->mutex);
                    --impl->pending;
                }
                impl->handled.notify_all();
            });
        }
    }).detach();
}

std::optional<Error> UdpSocket::sendTo(const std::string& data, const std::string& address, uint16_t port) {
    if (impl_->cancelled.load()) return connectionError(ECANCELED);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Only a numeric IPv4 address is taken; anything else is EINVAL, with no name lookup.
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return posixError(EINVAL);
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
    ssize_t n = ::sendto(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n < 0) return posixError(errno);
    return std::nullopt;
}

void UdpSocket::cancel() {
    // The exchange makes a second cancel, including the destructor's, a no-op.
    if (!impl_ || impl_->cancelled.exchange(true)) return;
    wake(impl_->wakeFd);
    {
        // Taken so that a reader between its test and its wait does not miss the wake-up.
        foundation::MutexLock lock(impl_->mutex);
    }
    impl_->handled.notify_all();
}

uint16_t UdpSocket::localPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Reports 0 if getsockname fails; after binding port 0 this gives the port the system chose.
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return addressText(ss).second;
}

}  // namespace quilm::net
