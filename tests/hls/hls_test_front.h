// A minimal local front for HLS end-to-end tests: a listener on a free loopback port that reads
// one request head per connection and hands it to an HLS session, the way the proxy's own front
// does. Lets the session be tested against real players without the engine or port 17654.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/text.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/net/net.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"

namespace quilm::hls_test {

// Owns a concurrent queue and a listener. Each accepted connection is read until the blank line
// that ends its request head. The head is then parsed into method, target and Range and handed to
// the session set last. A connection that arrives before setSession, or that has a malformed head,
// is cancelled.
class HlsTestFront {
public:
    HlsTestFront() {
        queue_ = dispatch::makeConcurrentQueue("hls-test-front", dispatch::Qos::UserInitiated);
        // Port 0 asks for a free port, which port() and base() then report.
        listener_ = net::Listener::create(0);
        listener_->setNewConnectionHandler([this](std::shared_ptr<net::Connection> c) { accept(std::move(c)); });
        listener_->start(queue_);
        // Waits at most 500 × 10 ms = 5 s for the listener to become ready; the constructor
        // returns either way.
        for (int i = 0; i < 500 && listener_->state() != net::ListenerState::Ready; ++i)
            dispatch::sleepFor(std::chrono::milliseconds(10));
    }
    ~HlsTestFront() { listener_->cancel(); }

    int port() const { return listener_->port(); }
    void setSession(std::shared_ptr<stream_proxy::HlsProxySession> s) {
        foundation::MutexLock lock(m_);
        session_ = std::move(s);
    }
    std::string base(const std::string& sessionId) const {
        return "http://127.0.0.1:" + std::to_string(port()) + "/v/" + sessionId;
    }

private:
    // Shared by the chained receive callbacks, so the connection and the partial head outlive each
    // read call.
    struct Pending {
        std::shared_ptr<net::Connection> connection;
        std::string head;
    };

    void accept(std::shared_ptr<net::Connection> c) {
        c->start(queue_);
        auto p = std::make_shared<Pending>();
        p->connection = std::move(c);
        read(p);
    }

    void read(const std::shared_ptr<Pending>& p) {
        // Asks for 1 to 16384 bytes and re-arms itself until "\r\n\r\n" appears. The connection is
        // cancelled on error, when the peer finishes first, or once more than 65536 bytes have
        // arrived with no blank line.
        p->connection->receive(1, 16384, [this, p](std::string data, bool complete, std::optional<foundation::Error> error) {
            if (error) {
                p->connection->cancel();
                return;
            }
            p->head += data;
            size_t end = p->head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (complete || p->head.size() > 65536)
                    p->connection->cancel();
                else
                    read(p);
                return;
            }
            // The head passed on stops before the blank line.
            dispatch(p, p->head.substr(0, end));
        });
    }

    void dispatch(const std::shared_ptr<Pending>& p, const std::string& head) {
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // Splits at the first and last space, so "GET /v/a/index.m3u8 HTTP/1.1" gives GET and
        // /v/a/index.m3u8. With only one space, s2 equals s1 and the request is dropped.
        size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) {
            p->connection->cancel();
            return;
        }
        std::string method = requestLine.substr(0, s1);
        std::string target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        std::optional<std::string> range;
        // With no CRLF the head is just the request line, and the loop never runs.
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
            pos = e == std::string::npos ? head.size() : e + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            // Only Range is kept, matched in any case. A later Range line replaces an earlier one,
            // and "Range:  bytes=0-99" yields "bytes=0-99".
            if (!foundation::equalsNoCase(line.substr(0, colon), "range")) continue;
            range = std::string(foundation::trimLeft(line.substr(colon + 1), " "));
        }
        std::shared_ptr<stream_proxy::HlsProxySession> session;
        {
            foundation::MutexLock lock(m_);
            session = session_;
        }
        if (!session) {
            p->connection->cancel();
            return;
        }
        session->serve(p->connection, stream_proxy::RequestHead{method, target, range});
    }

    dispatch::QueuePtr queue_;
    std::shared_ptr<net::Listener> listener_;
    foundation::Mutex m_;
    std::shared_ptr<stream_proxy::HlsProxySession> session_ GUARDED_BY(m_);
};

}  // namespace quilm::hls_test
