/*
 * Runs the URL session end to end against a loopback HTTP/1.1 server built for each test, and
 * checks the pure URL, origin, percent-decoding and header-safety helpers. Each session test makes
 * its session through SessionFixture and runs requests through fetch, which blocks on a semaphore
 * until the completion fires, then checks the data, response and error that were captured. The
 * server answers a fixed set of paths (ranges, echo, stalls, slow replies, redirects) and counts
 * requests per path, so a test can wait until a request has reached it before it cancels. TearDown
 * invalidates the sessions before the server's destructor joins its connection threads.
 */
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dispatch/dispatch.h"

using namespace std::chrono_literals;
namespace d = quilm::dispatch;
namespace h = quilm::http;
namespace f = quilm::foundation;

namespace {

// Fills n bytes with lowercase letters that depend on position: i=0 gives 'a', i=1 gives 'h' (7),
// i=2 gives 'o' (14). The i/251 term shifts the sequence by one every 251 bytes, so a body served
// from a wrong offset is unlikely to match by chance.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A small HTTP/1.1 server on 127.0.0.1: one thread per connection, one request per connection.
class TestServer {
public:
    // Binds to loopback on port 0 so the kernel picks a free port, reads that port back into the
    // same sockaddr with getsockname, and then starts the accept thread. file_ holds 100000
    // pattern bytes and big_ holds 1 MiB.
    TestServer() : file_(pattern(100000)), big_(pattern(1 << 20)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // Stops in an order that lets every thread end. First stopping_ is set and waitForStop waiters
    // are woken. Then shutting down the listening socket makes accept4 fail, so acceptLoop sees
    // stopping_ and returns. Only after the acceptor has joined, when no new thread can be added,
    // are the connection threads collected.
    ~TestServer() {
        {
            std::lock_guard g(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        // The threads are swapped out under m_ and joined outside it, because handlers lock m_ to
        // count requests and to wait for the stop.
        std::vector<std::thread> ts;
        {
            std::lock_guard g(m_);
            ts.swap(threads_);
        }
        for (auto& t : ts) t.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    const std::string& file() const { return file_; }
    const std::string& big() const { return big_; }
    // The highest number of /slow handlers seen running at the same time.
    int maxConcurrentSlow() const { return maxSlow_.load(); }
    // Requests whose handler reached the counting step for this path. operator[] creates a zero
    // entry for a path never seen.
    int requests(const std::string& path) {
        std::lock_guard g(m_);
        return counts_[path];
    }

private:
    // Accepts until stopping_ is set; a failed accept4 is retried unless the server is stopping.
    // Each connection gets a thread that serves one request and closes the socket. That thread is
    // stored under m_ so the destructor can join it.
    void acceptLoop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                std::lock_guard g(m_);
                if (stopping_) return;
                continue;
            }
            std::lock_guard g(m_);
            threads_.emplace_back([this, c] {
                serve(c);
                ::close(c);
            });
        }
    }

    // Loops because send may write only part of the buffer, and gives up silently on an error or a
    // closed peer. MSG_NOSIGNAL stops a peer that has hung up from raising SIGPIPE in the test
    // process.
    static void sendAll(int c, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }

    // head(200, "OK", {}, 2) gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection:
    // close\r\n\r\n". Connection: close matches the rule of one request per connection.
    static std::string head(int status, const std::string& reason, const std::vector<std::string>& lines, size_t length) {
        std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        for (const auto& l : lines) s += l + "\r\n";
        return s + "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    }

    // Returns early once the destructor sets stopping_, so a stalled handler does not hold
    // teardown for its whole wait.
    void waitForStop(std::chrono::milliseconds max) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, max, [this] { return stopping_; });
    }

    // Reads the request head, takes the method and path from the request line and Range and
    // Content-Length from the header lines, reads the body, counts the request, then answers
    // according to the path.
    void serve(int c) {
        std::string req;
        char buf[4096];
        // A peer that closes before the blank line gets no reply and is not counted.
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, size_t(n));
        }
        size_t headEnd = req.find("\r\n\r\n");
        std::string headText = req.substr(0, headEnd);
        // For "GET /goto/302?x HTTP/1.1" this gives the method "GET" and the path "/goto/302?x";
        // the query stays part of the path.
        std::string method = headText.substr(0, headText.find(' '));
        size_t p1 = headText.find(' ') + 1;
        std::string path = headText.substr(p1, headText.find(' ', p1) - p1);
        std::string range;
        size_t contentLength = 0;
        // pos starts at the CRLF that ends the request line. Each header line runs from pos+2 to
        // the next CRLF, and the last line has no trailing CRLF because headText stops before
        // "\r\n\r\n".
        for (size_t pos = headText.find("\r\n"); pos != std::string::npos;) {
            size_t next = headText.find("\r\n", pos + 2);
            std::string line = headText.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            // rfind(..., 0) == 0 is a prefix test. Names are matched case-sensitively, with
            // exactly one space after the colon.
            if (line.rfind("Range: ", 0) == 0) range = line.substr(7);
            if (line.rfind("Content-Length: ", 0) == 0) contentLength = std::stoul(line.substr(16));
            pos = next;
        }
        std::string body = req.substr(headEnd + 4);
        // Part of the body may have arrived together with the head. The rest is read up to
        // Content-Length, and reading stops early if the peer closes.
        while (body.size() < contentLength) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            body.append(buf, size_t(n));
        }
        {
            // Counted before any reply is sent. A test that polls requests() therefore knows the
            // transfer is in flight, and a /stall handler is about to wait.
            std::lock_guard g(m_);
            ++counts_[path];
        }
        bool headOnly = method == "HEAD";

        // "bytes=1000-1999" parses to a=1000, b=1999 and gets a 206 with 1000 bytes and
        // "Content-Range: bytes 1000-1999/100000". An open range such as "bytes=0-" converts only
        // one number, so it falls through to the full 200.
        if (path == "/file") {
            size_t a = 0, b = file_.size() - 1;
            if (!range.empty() && std::sscanf(range.c_str(), "bytes=%zu-%zu", &a, &b) == 2) {
                std::string part = file_.substr(a, b - a + 1);
                sendAll(c, head(206, "Partial Content",
                                {"Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                 std::to_string(file_.size())},
                                part.size()) +
                               part);
                return;
            }
            // HEAD gets Content-Length 100000 but no body, so the client must not wait for one.
            sendAll(c, head(200, "OK", {"Accept-Ranges: bytes"}, file_.size()) + (headOnly ? "" : file_));
        } else if (path == "/big") {
            // Sends 1 MiB whatever the method; the body-cap test cuts it short.
            sendAll(c, head(200, "OK", {}, big_.size()) + big_);
        } else if (path == "/echo") {
            // The reply is the method, a newline, the whole request head, a blank line and the
            // body. Tests search it for the header lines and the payload that arrived.
            std::string reply = method + "\n" + headText + "\n\n" + body;
            sendAll(c, head(200, "OK", {}, reply.size()) + reply);
        } else if (path == "/stall") {
            // Sends nothing until the server stops, which tests the time-out before the response
            // head.
            waitForStop(10s);
        } else if (path == "/stall-body") {
            // Promises 1000 bytes, sends 11, then stalls, which tests a time-out in the middle of
            // the body.
            sendAll(c, head(200, "OK", {}, 1000) + "first bytes");
            waitForStop(10s);
        } else if (path == "/slow") {
            // activeSlow_ counts handlers inside this branch. On failure compare_exchange_weak
            // reloads seen, so the loop raises maxSlow_ to now unless another thread already
            // stored as much. The 100 ms sleep keeps handlers overlapping, so a third concurrent
            // connection would show.
            int now = ++activeSlow_;
            int seen = maxSlow_.load();
            while (now > seen && !maxSlow_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(100ms);
            --activeSlow_;
            sendAll(c, head(200, "OK", {}, 2) + "ok");
        } else if (path == "/redirect") {
            // A relative Location plus an extra header that the final response must not carry.
            sendAll(c, head(302, "Found", {"Location: /file", "X-First: 1"}, 0));
        } else if (path == "/redirect-file") {
            sendAll(c, head(302, "Found", {"Location: file:///etc/hostname"}, 0));
        } else if (path.rfind("/goto/", 0) == 0 && path.find('?') != std::string::npos) {
            // /goto/<status>?<target>: that redirect to the target as written.
            std::string status = path.substr(6, path.find('?') - 6);
            sendAll(c, head(std::stoi(status), "Moved", {"Location: " + path.substr(path.find('?') + 1)}, 5) + "moved");
        } else if (path == "/loop") {
            // Redirects to itself forever, so the redirect limit ends it.
            sendAll(c, head(302, "Found", {"Location: /loop"}, 0));
        } else {
            sendAll(c, head(404, "Not Found", {}, 9) + "not found");
        }
    }

    // Fixed after construction, so handler threads read them without the lock.
    std::string file_, big_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    // m_ guards stopping_, threads_ and counts_; cv_ wakes waitForStop when stopping_ is set.
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::map<std::string, int> counts_;
    // Atomic and outside m_, so concurrent /slow handlers update them without serialising on the
    // lock.
    std::atomic<int> activeSlow_{0}, maxSlow_{0};
};

// Captures one completion's arguments; calls shows how many times the completion ran.
struct Result {
    std::string data;
    std::optional<h::HTTPURLResponse> response;
    std::optional<f::Error> error;
    int calls = 0;
};

// Runs one request and waits for its completion.
Result fetch(const std::shared_ptr<h::URLSession>& session, h::URLRequest request) {
    // The completion holds these through shared_ptrs, so if the wait gives up, a late completion
    // still writes to live objects and not into this frame.
    auto result = std::make_shared<Result>();
    auto done = std::make_shared<d::Semaphore>();
    auto task = session->dataTask(std::move(request), [result, done](std::string data, std::optional<h::HTTPURLResponse> r,
                                                                     std::optional<f::Error> e) {
        result->data = std::move(data);
        result->response = std::move(r);
        result->error = std::move(e);
        ++result->calls;
        done->signal();
    });
    task->resume();
    // EXPECT rather than ASSERT so the function can still return; a missing completion fails the
    // test and the caller sees an empty Result.
    EXPECT_TRUE(done->waitFor(20s)) << "no completion";
    return *result;
}

// A GET whose other fields fall back to the session's settings.
h::URLRequest get(std::string url) {
    h::URLRequest r;
    r.url = std::move(url);
    return r;
}

// Each test gets a new server and its own sessions. sessions_ records every session made here, so
// TearDown cancels them all before server_ is destroyed.
class SessionFixture : public ::testing::Test {
protected:
    std::shared_ptr<h::URLSession> makeSession(h::URLSessionConfiguration c = {}) {
        auto s = h::URLSession::make(c);
        sessions_.push_back(s);
        return s;
    }
    void TearDown() override {
        for (auto& s : sessions_) s->invalidateAndCancel();
    }
    TestServer server_;
    std::vector<std::shared_ptr<h::URLSession>> sessions_;
};

// Takes a 1000-byte range, then a HEAD, then a 404. Each fetch starts a new Result, so calls == 1
// means a single completion for that request.
TEST_F(SessionFixture, RangeGetAndHead) {
    auto session = makeSession();
    auto r = get(server_.url("/file"));
    r.headers = {{"Range", "bytes=1000-1999"}, {"Accept-Encoding", "identity"}};
    auto res = fetch(session, r);
    ASSERT_FALSE(res.error) << res.error->message;
    ASSERT_TRUE(res.response);
    EXPECT_EQ(res.response->statusCode, 206);
    // Response header names are looked up without regard to case.
    EXPECT_EQ(res.response->value("content-range"), "bytes 1000-1999/100000");
    EXPECT_EQ(res.response->expectedContentLength, 1000);
    EXPECT_EQ(res.data, server_.file().substr(1000, 1000));

    auto headReq = get(server_.url("/file"));
    headReq.method = "HEAD";
    res = fetch(session, headReq);
    ASSERT_FALSE(res.error);
    EXPECT_EQ(res.response->statusCode, 200);
    EXPECT_EQ(res.response->expectedContentLength, 100000);
    EXPECT_TRUE(res.data.empty());
    EXPECT_EQ(res.calls, 1);

    res = fetch(session, get(server_.url("/missing")));
    EXPECT_FALSE(res.error);  // an HTTP status is a response, not a transport error
    EXPECT_EQ(res.response->statusCode, 404);
    EXPECT_EQ(res.data, "not found");
}

// Content-Type and SOAPAction pass isSafeHeader. "X-Bad" carries CR/LF and "Bad Name" holds a
// space, so neither may reach the server in any form.
TEST_F(SessionFixture, SendsHeadersAsGivenAndNothingUnasked) {
    auto session = makeSession();
    auto r = get(server_.url("/echo"));
    r.method = "POST";
    r.body = "<s:Envelope/>";
    r.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", "\"urn:x#Play\""},
                 {"X-Bad", "a\r\nInjected: 1"},
                 {"Bad Name", "v"}};
    auto res = fetch(session, r);
    ASSERT_FALSE(res.error);
    const std::string& echo = res.data;
    EXPECT_EQ(echo.substr(0, 5), "POST\n");
    EXPECT_NE(echo.find("\r\nContent-Type: text/xml; charset=\"utf-8\""), std::string::npos);
    EXPECT_NE(echo.find("\r\nSOAPAction: \"urn:x#Play\""), std::string::npos);
    EXPECT_EQ(echo.find("Injected"), std::string::npos);
    EXPECT_EQ(echo.find("Bad Name"), std::string::npos);
    // Neither header was asked for, so the session must add neither to the request.
    EXPECT_EQ(echo.find("Accept-Encoding"), std::string::npos);
    EXPECT_EQ(echo.find("Expect:"), std::string::npos);
    // The body is 13 bytes and comes last in the echo, after the head and blank line.
    EXPECT_EQ(echo.substr(echo.size() - 13), "<s:Envelope/>");
}

// With a 300 ms request time-out, both stall paths must end in kURLErrorTimedOut. For /stall-body
// the 11 bytes that did arrive are dropped; data stays empty because this is a time-out and not a
// lost connection.
TEST_F(SessionFixture, RequestAndResourceTimeOuts) {
    h::URLSessionConfiguration c;
    c.timeoutIntervalForRequest = std::chrono::milliseconds(300);
    auto session = makeSession(c);
    // No byte for the request time-out, before the head and in the middle of the body.
    for (const char* path : {"/stall", "/stall-body"}) {
        auto res = fetch(session, get(server_.url(path)));
        ASSERT_TRUE(res.error) << path;
        EXPECT_EQ(res.error->domain, f::kURLErrorDomain);
        EXPECT_EQ(res.error->code, f::kURLErrorTimedOut) << path << ": " << res.error->message;
        EXPECT_TRUE(res.data.empty());
    }
    // The request time-out stays at its 60 s default here, so only the 300 ms resource time-out
    // can end the stall.
    h::URLSessionConfiguration whole;
    whole.timeoutIntervalForResource = std::chrono::milliseconds(300);
    auto res = fetch(makeSession(whole), get(server_.url("/stall")));
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, f::kURLErrorTimedOut);
}

// A 5000-byte cap on a 1 MiB body must give the cap error, exactly the first 5000 bytes and the
// 200 response.
TEST_F(SessionFixture, BodyCapEndsTransferWithFirstBytes) {
    h::URLSessionConfiguration c;
    c.maxBodyBytes = 5000;
    auto session = makeSession(c);
    auto res = fetch(session, get(server_.url("/big")));
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->code, f::kURLErrorDataLengthExceedsMaximum);
    EXPECT_EQ(res.data, server_.big().substr(0, 5000));
    ASSERT_TRUE(res.response);
    EXPECT_EQ(res.response->statusCode, 200);

    // The request's own cap takes precedence; a body exactly at the cap is whole.
    auto r = get(server_.url("/file"));
    // This overrides the session's 5000. /file is exactly 100000 bytes, so a body equal to the cap
    // is not an overflow.
    r.maxBodyBytes = 100000;
    res = fetch(session, r);
    EXPECT_FALSE(res.error);
    EXPECT_EQ(res.data, server_.file());
}

// The request's own headers follow a redirect only within its origin (scheme, host, port); the
// ones that describe what is asked for go everywhere. The method changes as curl and browsers do.
TEST_F(SessionFixture, RedirectsCarryTheRequestsHeadersOnlyWithinItsOrigin) {
    // Same host, different port, so it is a different origin.
    TestServer other;  // another port: another origin
    auto session = makeSession();
    // The first three own headers must arrive only where cs.sameOrigin holds; the descriptive
    // three must arrive in every case.
    const h::HeaderList headers = {
        {"X-Token", "secret-token"},           {"Cookie", "sid=secret-cookie"}, {"Authorization", "Bearer secret-auth"},
        {"Referer", "http://page/secret-ref"}, {"User-Agent", "quilm-test"},    {"Range", "bytes=0-9"}};
    const std::vector<std::string> own = {"X-Token: secret-token", "Cookie: sid=secret-cookie",
                                          "Authorization: Bearer secret-auth"};
    const std::vector<std::string> descriptive = {"User-Agent: quilm-test", "Referer: http://page/secret-ref",
                                                  "Range: bytes=0-9"};
    // 302 and 301 keep GET; 307 and 308 keep POST and its body; 302 and 303 turn a POST into a
    // body-less GET; 303 leaves HEAD as HEAD. The third case leaves the origin only at its second
    // hop.
    struct Case {
        std::string url;
        std::string method;
        bool sameOrigin;
        std::string arrivesAs;  // the method the target sees
    } cases[] = {
        {server_.url("/goto/302?" + other.url("/echo")), "GET", false, "GET"},
        {server_.url("/goto/307?" + other.url("/echo")), "POST", false, "POST"},
        {server_.url("/goto/302?" + server_.url("/goto/301?" + other.url("/echo"))), "GET", false, "GET"},
        {server_.url("/goto/302?/echo"), "GET", true, "GET"},
        {server_.url("/goto/308?" + server_.url("/echo")), "POST", true, "POST"},
        {server_.url("/goto/303?/echo"), "POST", true, "GET"},
        {server_.url("/goto/302?/echo"), "POST", true, "GET"},
        {server_.url("/goto/303?/echo"), "HEAD", true, "HEAD"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.method + " " + cs.url);
        auto request = get(cs.url);
        request.method = cs.method;
        request.headers = headers;
        if (cs.method == "POST") request.body = "payload";
        auto res = fetch(session, request);
        ASSERT_FALSE(res.error) << res.error->message;
        ASSERT_TRUE(res.response);
        EXPECT_EQ(res.response->statusCode, 200);
        // find returns size-5 only when "/echo" ends the final URL.
        EXPECT_EQ(res.response->url.find("/echo"), res.response->url.size() - 5) << res.response->url;
        // The echo handler writes a body even for HEAD; the session must still return none.
        if (cs.arrivesAs == "HEAD") {
            EXPECT_TRUE(res.data.empty());
            continue;
        }
        // The echo's first line is the method the target saw.
        EXPECT_EQ(res.data.substr(0, res.data.find('\n')), cs.arrivesAs) << res.data;
        for (const auto& line : own)
            EXPECT_EQ(res.data.find(line) != std::string::npos, cs.sameOrigin) << line << "\n" << res.data;
        for (const auto& line : descriptive) EXPECT_NE(res.data.find(line), std::string::npos) << line << res.data;
        // The body must arrive only when the method stays POST; after a 302 or 303 turns it into
        // GET it is gone.
        EXPECT_EQ(res.data.find("payload") != std::string::npos, cs.arrivesAs == "POST") << res.data;
    }
    // The redirect's own body never reaches the caller.
    auto plain = fetch(session, get(server_.url("/goto/302?" + other.url("/file"))));
    ASSERT_FALSE(plain.error);
    EXPECT_EQ(plain.data, other.file());
}

// maxRedirects is 3, so /loop fails after a few hops rather than the default ten.
TEST_F(SessionFixture, RedirectsOnlyToHttpAndOnlyWhenAsked) {
    h::URLSessionConfiguration c;
    c.maxRedirects = 3;
    auto session = makeSession(c);
    auto res = fetch(session, get(server_.url("/redirect")));
    ASSERT_FALSE(res.error);
    EXPECT_EQ(res.response->statusCode, 200);
    // The final URL is absolute even though the Location was relative.
    EXPECT_EQ(res.response->url, server_.url("/file"));
    EXPECT_FALSE(res.response->value("X-First"));  // headers of the final response only
    EXPECT_EQ(res.data, server_.file());

    auto noFollow = get(server_.url("/redirect"));
    noFollow.followRedirects = false;
    res = fetch(session, noFollow);
    ASSERT_FALSE(res.error);
    EXPECT_EQ(res.response->statusCode, 302);
    // With following turned off, the 302 itself is the response, and its Location is returned as
    // written.
    EXPECT_EQ(res.response->value("location"), "/file");

    // In order: a redirect to file:, a file: URL given directly, a self-redirect past the limit, a
    // loopback port the test expects to refuse, an unclosed IPv6 bracket, and a missing scheme.
    struct Case {
        std::string url;
        long code;
    } cases[] = {
        {server_.url("/redirect-file"), f::kURLErrorUnsupportedURL},
        {"file:///etc/hostname", f::kURLErrorUnsupportedURL},
        {server_.url("/loop"), f::kURLErrorHTTPTooManyRedirects},
        {"http://127.0.0.1:1/", f::kURLErrorCannotConnectToHost},
        {"http://[::1", f::kURLErrorBadURL},
        {"127.0.0.1/file", f::kURLErrorBadURL},  // no scheme is guessed
    };
    for (const auto& cs : cases) {
        res = fetch(session, get(cs.url));
        ASSERT_TRUE(res.error) << cs.url;
        EXPECT_EQ(res.error->code, cs.code) << cs.url << ": " << res.error->message;
        // Each of these errors carries a message as well as its code.
        EXPECT_FALSE(res.error->message.empty());
    }
}

// Cancellation waits until the server has counted the request, so it hits a transfer in flight.
// The second cancel must not complete the task again: done stays unsignalled for 50 ms and calls
// stays 1.
TEST_F(SessionFixture, CancelCompletesOnceWithCancelled) {
    auto session = makeSession();
    std::atomic<int> calls{0};
    std::optional<f::Error> error;
    d::Semaphore done;
    auto task = session->dataTask(get(server_.url("/stall")),
                                  [&](std::string, std::optional<h::HTTPURLResponse>, std::optional<f::Error> e) {
                                      error = e;
                                      ++calls;
                                      done.signal();
                                  });
    task->resume();
    while (server_.requests("/stall") == 0) std::this_thread::sleep_for(5ms);
    task->cancel();
    task->cancel();
    ASSERT_TRUE(done.waitFor(5s));
    EXPECT_FALSE(done.waitFor(50ms));
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, f::kURLErrorCancelled);

    // A task cancelled before it was resumed completes as cancelled and never reaches the server.
    auto before = server_.requests("/file");
    d::Semaphore done2;
    auto idle = session->dataTask(get(server_.url("/file")),
                                  [&](std::string, std::optional<h::HTTPURLResponse>, std::optional<f::Error> e) {
                                      EXPECT_TRUE(e && e->code == f::kURLErrorCancelled);
                                      done2.signal();
                                  });
    // Resuming after a cancel must not start the transfer, so the /file count must not move.
    idle->cancel();
    idle->resume();
    ASSERT_TRUE(done2.waitFor(5s));
    EXPECT_EQ(server_.requests("/file"), before);
}

// A completion may block: completions do not run on the transfer thread, so another transfer of
// the same session still completes meanwhile.
TEST_F(SessionFixture, BlockingCompletionDoesNotStallOtherTransfers) {
    // The first completion blocks until the second task completes. If completions ran on the
    // transfer thread, the second could not finish, and both waits would time out.
    auto session = makeSession();
    d::Semaphore secondDone, firstDone;
    auto first = session->dataTask(get(server_.url("/file")),
                                   [&](std::string, std::optional<h::HTTPURLResponse>, std::optional<f::Error>) {
                                       EXPECT_TRUE(secondDone.waitFor(10s));
                                       firstDone.signal();
                                   });
    first->resume();
    while (server_.requests("/file") == 0) std::this_thread::sleep_for(5ms);
    // Lets the first transfer finish and its completion begin blocking before the second task
    // starts.
    std::this_thread::sleep_for(50ms);
    auto second = session->dataTask(get(server_.url("/file")),
                                    [&](std::string data, std::optional<h::HTTPURLResponse>, std::optional<f::Error>) {
                                        EXPECT_EQ(data.size(), 100000u);
                                        secondDone.signal();
                                    });
    second->resume();
    EXPECT_TRUE(firstDone.waitFor(15s));
}

// Eight /slow tasks are resumed at once with a cap of two. Each reply takes 100 ms, so the server
// must see between one and two of them in its handler at any time.
TEST_F(SessionFixture, PerHostConnectionCapSeenAtServer) {
    h::URLSessionConfiguration c;
    c.httpMaximumConnectionsPerHost = 2;
    auto session = makeSession(c);
    constexpr int kTasks = 8;
    d::Semaphore done;
    std::atomic<int> ok{0};
    std::vector<std::shared_ptr<h::URLSessionDataTask>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(
            session->dataTask(get(server_.url("/slow")),
                              [&](std::string data, std::optional<h::HTTPURLResponse> r, std::optional<f::Error> e) {
                                  if (!e && r && r->statusCode == 200 && data == "ok") ++ok;
                                  done.signal();
                              }));
        tasks.back()->resume();
    }
    // One wait per task; the locals captured by reference therefore outlive every completion.
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(done.waitFor(20s));
    EXPECT_EQ(ok.load(), kTasks);
    EXPECT_GE(server_.maxConcurrentSlow(), 1);
    EXPECT_LE(server_.maxConcurrentSlow(), 2);
}

TEST_F(SessionFixture, InvalidateCancelsRunningAndLaterTasks) {
    // Made directly and not through makeSession, so TearDown never touches this session.
    auto session = h::URLSession::make({});
    d::Semaphore done;
    std::optional<f::Error> running, later;
    auto task = session->dataTask(get(server_.url("/stall")),
                                  [&](std::string, std::optional<h::HTTPURLResponse>, std::optional<f::Error> e) {
                                      running = e;
                                      done.signal();
                                  });
    task->resume();
    while (server_.requests("/stall") == 0) std::this_thread::sleep_for(5ms);
    // Must cancel the stalled transfer already in flight. The task created afterwards must also
    // complete as cancelled; done counts both signals.
    session->invalidateAndCancel();
    ASSERT_TRUE(done.waitFor(5s));
    ASSERT_TRUE(running);
    EXPECT_EQ(running->code, f::kURLErrorCancelled);
    auto after = session->dataTask(get(server_.url("/file")),
                                   [&](std::string, std::optional<h::HTTPURLResponse>, std::optional<f::Error> e) {
                                       later = e;
                                       done.signal();
                                   });
    after->resume();
    ASSERT_TRUE(done.waitFor(5s));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->code, f::kURLErrorCancelled);
}

// Host case and path escapes stay as written ("Example.com", "%20"), and an absent query comes
// back as an empty string.
TEST(Urls, ParseUrlParts) {
    auto p = h::parseUrl("https://user:pw@Example.com:8443/a/b%20c.m3u8?x=1&y=2#frag");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "https");
    EXPECT_EQ(p->user, "user");
    EXPECT_EQ(p->password, "pw");
    EXPECT_EQ(p->host, "Example.com");
    EXPECT_EQ(p->port, "8443");
    EXPECT_EQ(p->path, "/a/b%20c.m3u8");
    EXPECT_EQ(p->query, "x=1&y=2");
    EXPECT_EQ(p->fragment, "frag");
    auto bare = h::parseUrl("http://127.0.0.1:17654/v/abc");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->query, "");
    EXPECT_EQ(bare->port, "17654");
    // Rejected inputs: empty, a space, relative, an unclosed bracket, and a space inside the host.
    for (const char* bad : {"", "no scheme", "/relative/path", "http://[::1/x", "http://exa mple.com/"})
        EXPECT_FALSE(h::parseUrl(bad)) << bad;
}

// A reference replaces the base's last segment, and dot segments are then removed: "../g" against
// /b/c/d;p gives /b/g. Climbing is stopped at the root, so "../../../g" gives /g. The base query
// survives only for an empty or fragment-only reference.
TEST(Urls, ResolveFollowsRfc3986Examples) {
    const std::string base = "http://a/b/c/d;p?q";
    struct Case {
        const char* ref;
        const char* out;
    } cases[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"./../g", "http://a/b/g"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"https://cdn.example/s.ts", "https://cdn.example/s.ts"},
    };
    for (const auto& c : cases) EXPECT_EQ(h::resolveUrl(base, c.ref).value_or("<none>"), c.out) << c.ref;
    // The playlist's own query is not carried over to the segment; only the reference's query is
    // kept.
    EXPECT_EQ(h::resolveUrl("https://h/p/index.m3u8?token=1", "seg-1.ts?k=2"), "https://h/p/seg-1.ts?k=2");
    EXPECT_FALSE(h::resolveUrl("not a url", "g"));
    // A reference containing CR/LF resolves to none.
    EXPECT_FALSE(h::resolveUrl(base, "g\r\nX: y"));
}

// Two URLs share an origin when scheme, host and port are the same once the default port is
// written out and letter case is ignored; the player compares a source with where it leads.
TEST(Urls, OriginOfAUrl) {
    struct Case {
        const char* url;
        const char* origin;
    } cases[] = {
        {"http://a/v.mp4?x=1#f", "http://a:80"},
        {"HTTP://A:80/other", "http://a:80"},
        {"http://user:pw@a/v", "http://a:80"},
        {"https://a/v", "https://a:443"},
        {"http://a:443/v", "http://a:443"},
        {"http://127.0.0.1:8080/v", "http://127.0.0.1:8080"},
        {"http://[::1]:8080/v", "http://[::1]:8080"},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(h::originOf(c.url), c.origin) << c.url;
}

TEST(Urls, PercentDecodeAndHeaderSafety) {
    // "+" stays "+", and lowercase hex decodes too. "%00" becomes one NUL byte, which is why out
    // is a std::string. Malformed escapes come back unchanged from percentDecode and give none
    // from the strict form.
    struct Case {
        const char* in;
        std::string out;
        bool ok;
    } cases[] = {
        {"abc", "abc", true},  {"a%20b", "a b", true}, {"%2Fv%2fx", "/v/x", true}, {"a+b", "a+b", true},
        {"%zz", "%zz", false}, {"50%", "50%", false},  {"%4", "%4", false},        {"%00", std::string(1, '\0'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h::percentDecode(c.in), c.out) << c.in;
        EXPECT_EQ(h::percentDecodeWellFormed(c.in).has_value(), c.ok) << c.in;
    }
    // An empty value and a space inside a value are allowed. An empty name, a name holding a
    // space, a colon or a non-ASCII letter, and any CR, LF or NUL in the value are all rejected.
    // The NUL case gives its length explicitly so the literal is not cut at the NUL.
    struct HeaderCase {
        std::string name, value;
        bool safe;
    } headers[] = {
        {"Range", "bytes=0-", true},
        {"X-Token_1", "", true},
        {"Referer", "http://x/?a=b c", true},
        {"", "v", false},
        {"Bad Name", "v", false},
        {"Name:", "v", false},
        {"X", "a\r\nSet-Cookie: x", false},
        {"X", "a\nb", false},
        {"X", std::string("a\0b", 3), false},
        {"Ünicode", "v", false},
    };
    for (const auto& c : headers) EXPECT_EQ(h::isSafeHeader(c.name, c.value), c.safe) << c.name;
}

}  // namespace
