// The local server's front over real sockets: exact fixed replies, how heads are read (split,
// oversized, unreadable, trickling, never finished), routing by path, one request per
// connection; and the registry: listener failure and recovery, chunk and worker rules, one
// session for concurrent creations, warm-up retried after a failure, release.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/foundation/foundation.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/video_stream_proxy_module.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/proxy_engine_peer.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace ts = quilm::test_support;
using quilm::foundation::LogCapture;
using namespace quilm::stream_proxy;

namespace {

// The exact bytes the front writes for any path it cannot route to a registered session; tests
// compare whole replies with it, so its Content-Length of 17 must stay equal to the length of
// "Session not found".
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 17\r\nConnection: close\r\n\r\nSession not found";
// The exact reply for a registered session whose warm-up failed: a head with an empty body.
const std::string kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Builds n bytes that depend only on their index, so any range served through the proxy can be
// checked against a substring of the same string; the first byte is zero, so the body is not text.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

// True when the peer closes (or resets) within the time; bytes read go to `got`.
// Waits until the kernel has handed the server n connections on the port (their server side
// established; one that has sent nothing is handed over only after a short deferral). True when
// it did within five seconds.
bool handedOver(int port, int n) {
    // 250 rounds with a 20 ms sleep after each give the five-second limit.
    for (int tries = 0; tries < 250; ++tries) {
        int count = 0;
        // Matches from the IPv4 and IPv6 tables are summed, since a loopback connection can appear
        // in either.
        for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
            std::ifstream in(table);
            std::string line, sl, local, remote, state;
            std::getline(in, line);  // header
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                // Only the first four columns are needed: slot, local "address:port", remote
                // "address:port" and state, all in hex.
                fields >> sl >> local >> remote >> state;
                auto colon = local.rfind(':');
                // The port after the last colon is hex, so port 8080 appears as 1F90. Only the
                // server end of each connection matches: the client end has the port as its remote
                // address, and the listening socket is in state 0A, not 01.
                if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "01")
                    ++count;
            }
        }
        if (count >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls in 50 ms steps until the deadline; recv returning 0 (orderly close) or below 0 (reset)
// both count as closed, and bytes read before that stay in got. It returns false at the deadline
// even if some bytes arrived.
bool closedByPeer(int fd, std::chrono::milliseconds within, std::string& got) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Poll timeouts and errors just loop again, so only the deadline decides a false result.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        got.append(buf, static_cast<size_t>(n));
    }
    return false;
}

// Both the listener wait and the head-read deadline are 1.5 s, so the busy-port and
// unfinished-head tests end well inside their own 10 s and 20 s waits; other fields keep their
// defaults.
EngineConfiguration testConfig(int port) {
    EngineConfiguration c;
    c.port = port;
    c.listenerReadyTimeout = std::chrono::milliseconds(1500);
    c.headReadTimeout = std::chrono::milliseconds(1500);
    return c;
}

// All tests in the suite share one engine, one nginx origin serving clip.bin and one session on
// it, made once in SetUpTestSuite; they are heap pointers so teardown decides the order they go
// away in.
class ProxyFront : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The caches directory is set in the environment before the engine is constructed, and
        // removed at teardown.
        caches_ = new std::string(ts::makeTempDir("front-caches"));
        ::setenv("QUILM_CACHES_DIR", caches_->c_str(), 1);
        root_ = new std::string(ts::makeTempDir("front-root"));
        // 300,000 bytes; ReleasedSessionsAnswerNotFound expects this as the session's
        // contentLength.
        body_ = new std::string(pattern(300000));
        ts::writeFile(*root_ + "/clip.bin", *body_);
        nginx_ = new ts::NginxFixture(*root_);
        port_ = ts::freeTcpPort();
        engine_ = new std::shared_ptr<VideoStreamProxyEngine>(std::make_shared<VideoStreamProxyEngine>(testConfig(port_)));
        ProxyUrlResult r = (*engine_)->createSession(nginx_->url("/clip.bin"), {});
        // A failed ASSERT in a static setup only returns from this function, leaving id_ null;
        // SetUp then fails each test rather than letting it dereference id_.
        ASSERT_TRUE(r.ok()) << (r ? "" : r.error().message);
        proxyUrl_ = new std::string(*r);
        id_ = new std::string(*sessionIdFromProxyUrl(*r));
    }
    static void TearDownTestSuite() {
        // Deleting the pointer drops the suite's reference to the engine before the origin is
        // stopped and the directories are removed.
        delete engine_;
        delete nginx_;
        ts::removeTree(*root_);
        ts::removeTree(*caches_);
        delete proxyUrl_;
        delete id_;
        delete body_;
        delete root_;
        delete caches_;
    }
    void SetUp() override {
        if (!id_) FAIL() << "the suite's session could not be created";
    }
    // Sends the pieces over one raw connection with the pause between them and returns every byte
    // the server wrote, within a 10 s limit.
    static std::string exchange(const std::vector<std::string>& pieces,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
        return ts::rawExchange(port_, pieces, std::chrono::seconds(10), pause);
    }
    static VideoStreamProxyEngine& engine() { return **engine_; }

    static inline std::string* caches_ = nullptr;
    static inline std::string* root_ = nullptr;
    static inline std::string* body_ = nullptr;
    static inline ts::NginxFixture* nginx_ = nullptr;
    static inline int port_ = 0;
    static inline std::shared_ptr<VideoStreamProxyEngine>* engine_ = nullptr;
    static inline std::string* proxyUrl_ = nullptr;
    static inline std::string* id_ = nullptr;
};

// Each path misses routing in a different way: unknown id, wrong "/x/" prefix, bare root, and the
// real id with one extra character, so near matches are refused too.
TEST_F(ProxyFront, UnknownPathsGetTheExactNotFoundReply) {
    for (const std::string& path :
         {std::string("/v/unknown/media"), "/x/" + *id_, std::string("/"), "/v/" + *id_ + "x/media"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(exchange({"GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"}), kNotFound);
    }
}

TEST_F(ProxyFront, PathsAndRangeLinesRouteToTheSession) {
    // Percent-encodes the id's first character in upper-case hex, so an id starting with 'a'
    // becomes "/v/%61…/media"; the route must decode the path before looking the id up.
    std::string encoded = "/v/%" + [] {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>((*id_)[0]));
        return std::string(b);
    }() + id_->substr(1) + "/media";
    // Ranges are inclusive, so "bytes=5-9" is five bytes, substr(5, 5). The cases cover a header
    // name in any case and without a space after the colon, the short "/<id>" form, a query that
    // is ignored, an encoded path, POST served like GET, and no Range giving 200 with the whole
    // body.
    struct Case {
        std::string request;
        int status;
        std::string body;
    } cases[] = {
        {"GET /v/" + *id_ + "/media HTTP/1.1\r\nRange: bytes=5-9\r\n\r\n", 206, body_->substr(5, 5)},
        {"GET /v/" + *id_ + "/media HTTP/1.1\r\nRANGE:bytes=5-9\r\n\r\n", 206, body_->substr(5, 5)},
        {"GET /" + *id_ + " HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n", 206, body_->substr(10, 10)},
        {"GET /v/" + *id_ + "/media?x=1 HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n", 206, body_->substr(0, 4)},
        {"GET " + encoded + " HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n", 206, body_->substr(0, 4)},
        {"POST /v/" + *id_ + "/media HTTP/1.1\r\nRange: bytes=7-8\r\nContent-Length: 0\r\n\r\n", 206, body_->substr(7, 2)},
        {"GET /v/" + *id_ + "/media HTTP/1.1\r\nHost: h\r\n\r\n", 200, *body_},
    };
    // Every reply must also say Connection: close, since each connection carries one request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto reply = ts::parseHttpReply(exchange({c.request}));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Connection").value_or(""), "close");
    }
    // A lower-case "head" is a HEAD: a head without a body.
    std::string raw = exchange({"head /v/" + *id_ + "/media HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n"});
    auto head = ts::parseHttpReply(raw, true);
    ASSERT_TRUE(head.ok);
    EXPECT_EQ(head.status, 206);
    // Nothing may follow the blank line: the 206 head is sent without any of the 100 bytes.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

// LogCapture gathers log lines while it lives; the logged path drops both the query and the
// fragment, and a missing Range is logged as "(no range)".
TEST_F(ProxyFront, LogLinesCarryNoQuery) {
    LogCapture log;
    exchange({"GET /v/" + *id_ + "/media?token=secret#frag HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n"});
    exchange({"GET /v/" + *id_ + "/media HTTP/1.1\r\n\r\n"});
    EXPECT_TRUE(log.contains("VideoStreamProxy GET /v/" + *id_ + "/media range=bytes=0-1"));
    EXPECT_TRUE(log.contains("VideoStreamProxy GET /v/" + *id_ + "/media (no range)"));
    EXPECT_FALSE(log.contains("secret"));
}

TEST_F(ProxyFront, HeadSplitOverManySmallReceives) {
    std::string request = "GET /v/" + *id_ + "/media HTTP/1.1\r\nHost: h\r\nRange: bytes=100-199\r\n\r\n";
    std::vector<std::string> pieces;
    // Three-byte pieces sent 5 ms apart make the head arrive over many receives, so it must be
    // reassembled before it is parsed.
    for (size_t i = 0; i < request.size(); i += 3) pieces.push_back(request.substr(i, 3));
    auto reply = ts::parseHttpReply(exchange(pieces, std::chrono::milliseconds(5)));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, body_->substr(100, 100));
}

// The second request shows the same cutoff applies when the id is unknown: the oversized head is
// still parsed and answered 404.
TEST_F(ProxyFront, OversizedHeadIsParsedOnceOver64KiB) {
    // No blank line ever comes: the head is handled once more than 65,536 bytes are buffered.
    std::string padded = "GET /v/" + *id_ + "/media HTTP/1.1\r\nRange: bytes=0-9\r\nX-Pad: " + std::string(70000, 'a');
    auto reply = ts::parseHttpReply(exchange({padded}));
    ASSERT_TRUE(reply.ok) << reply.raw.substr(0, 200);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, body_->substr(0, 10));
    std::string unknown = "GET /v/nothing/media HTTP/1.1\r\nX-Pad: " + std::string(70000, 'b');
    EXPECT_EQ(exchange({unknown}), kNotFound);
}

// A request line with no path, a path holding raw non-ASCII bytes, and an empty request line; each
// must end with the connection closed and no byte written.
TEST_F(ProxyFront, UnreadableHeadsAreClosedWithoutReply) {
    for (const std::string& request :
         {std::string("GET\r\n\r\n"), std::string("GET /v/\xff\xfe/media HTTP/1.1\r\n\r\n"), std::string("\r\n\r\n")}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(exchange({request}), "");
    }
}

// Both requests arrive in one send. Searching for "HTTP/1.1" from offset 1 finds no second status
// line, so the 404 for the second request is never written.
TEST_F(ProxyFront, OnlyTheFirstOfTwoRequestsIsAnswered) {
    std::string two = "GET /v/" + *id_ + "/media HTTP/1.1\r\nRange: bytes=0-3\r\n\r\nGET /v/nothing/media HTTP/1.1\r\n\r\n";
    std::string raw = exchange({two});
    auto reply = ts::parseHttpReply(raw);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, body_->substr(0, 4));
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos);
}

// The 20 s wait is far beyond the 1.5 s head deadline, so only a server that never drops the
// connection fails here.
TEST_F(ProxyFront, HeadsThatNeverCompleteAreDropped) {
    // Silent after a partial head.
    int fd = ts::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    std::string partial = "GET /v/" + *id_ + "/media HTTP/1.1\r\n";
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    std::string got;
    EXPECT_TRUE(closedByPeer(fd, std::chrono::seconds(20), got));
    EXPECT_EQ(got, "");
    ::close(fd);

    // Trickling a byte at a time never completes either: the whole head has one deadline.
    fd = ts::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    bool closed = false;
    got.clear();
    // Up to 100 bytes, each followed by a 200 ms wait, about 20 s in all; every byte arrives well
    // within 1.5 s of the previous one, so the loop ends in time only if the deadline covers the
    // whole head. A failed send also counts as closed.
    for (int i = 0; i < 100 && !closed; ++i) {
        char c = 'a';
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) closed = true;
        if (!closed) closed = closedByPeer(fd, std::chrono::milliseconds(200), got);
    }
    EXPECT_TRUE(closed) << "a trickling client kept its connection for 20 s";
    EXPECT_EQ(got, "");
    ::close(fd);
}

// A URL session that counts the requests it is handed and passes them on to a real one.
class CountingUrlSession : public quilm::http::URLSession {
public:
    // Forwards every call to the wrapped session; only dataTask adds anything, one count per task
    // created.
    explicit CountingUrlSession(std::shared_ptr<quilm::http::URLSession> real) : real_(std::move(real)) {}
    std::shared_ptr<quilm::http::URLSessionDataTask> dataTask(quilm::http::URLRequest request,
                                                              quilm::http::Completion completion) override {
        ++requests;
        return real_->dataTask(std::move(request), std::move(completion));
    }
    void invalidateAndCancel() override { real_->invalidateAndCancel(); }
    const quilm::http::URLSessionConfiguration& configuration() const override { return real_->configuration(); }
    // Atomic so the test thread can read it while engine threads create tasks.
    std::atomic<int> requests{0};

private:
    std::shared_ptr<quilm::http::URLSession> real_;
};

// The engine's sessions send every upstream request through the URL sessions its configuration's
// factory made, one per use for all of them.
TEST_F(ProxyFront, UpstreamRequestsGoThroughTheConfiguredUrlSessions) {
    // Keeps the last session the factory made for each use; calls counts factory invocations.
    std::map<UpstreamUse, std::shared_ptr<CountingUrlSession>> made;
    int calls = 0;
    EngineConfiguration config = testConfig(ts::freeTcpPort());
    config.urlSessionFactory = [&made, &calls](UpstreamUse use) {
        ++calls;
        auto session = std::make_shared<CountingUrlSession>(sharedUrlSession(use));
        made[use] = session;
        return session;
    };
    auto engine = std::make_shared<VideoStreamProxyEngine>(config);
    ProxyUrlResult r = engine->createSession(nginx_->url("/clip.bin?factory"), {});
    ASSERT_TRUE(r.ok()) << (r ? "" : r.error().message);
    // After one creation the factory has made exactly two sessions; Probes already carried
    // requests during creation, while Chunks carries them only once media is fetched.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_GT(made[UpstreamUse::Probes]->requests.load(), 0);
    EXPECT_EQ(ts::httpGet(*r, {{"Range", "bytes=0-"}}).body, *body_);
    EXPECT_GT(made[UpstreamUse::Chunks]->requests.load(), 0);

    const int probes = made[UpstreamUse::Probes]->requests.load();
    ProxyUrlResult other = engine->createSession(nginx_->url("/clip.bin?factory-other"), {});
    ASSERT_TRUE(other.ok()) << (other ? "" : other.error().message);
    // The second creation does not call the factory again, yet its probes still raise the count on
    // the same Probes session: one session per use serves every engine session.
    EXPECT_EQ(calls, 2);
    EXPECT_GT(made[UpstreamUse::Probes]->requests.load(), probes);
    engine->stop();
}

TEST_F(ProxyFront, ReleasedSessionsAnswerNotFound) {
    // Two workers for this session; the options argument uses designated initializers.
    ProxyUrlResult r = engine().createSession(nginx_->url("/clip.bin?release"), {}, {.concurrentWorkers = 2});
    ASSERT_TRUE(r.ok());
    std::string id = *sessionIdFromProxyUrl(*r);
    auto cacheFile = engine().localPlaybackPath(*r);
    ASSERT_TRUE(cacheFile);
    // The progress reports the file as available with the full 300,000-byte length.
    auto stats = bufferProgressValue(engine().bufferProgress(*r));
    EXPECT_EQ(stats["available"], quilm::host::Value(true));
    EXPECT_EQ(stats["contentLength"], quilm::host::Value(300000));
    EXPECT_EQ(ts::httpGet(*r, {{"Range", "bytes=0-"}}).body, *body_);

    // The second destroy finds nothing registered; after it the route answers 404, the cache file
    // is gone and progress reports only available=false.
    engine().destroySession(*r);
    engine().destroySession(*r);
    EXPECT_EQ(exchange({"GET /v/" + id + "/media HTTP/1.1\r\n\r\n"}), kNotFound);
    EXPECT_FALSE(ts::fileExists(*cacheFile));
    EXPECT_EQ(bufferProgressValue(engine().bufferProgress(*r)),
              quilm::host::Value(quilm::host::Object{{"available", false}}));
}

// The file type is read from the query's extension in any case: WEBM and mkv get 2,097,152-byte
// chunks, mp4 524,288; mkv=true only for "mkv". Workers: 50 is capped at 12, 0 and -3 become 1,
// and 7 is kept.
TEST_F(ProxyFront, ChunkSizeAndWorkersFollowTheSource) {
    struct Case {
        std::string query;
        int concurrentWorkers;
        std::string logged;
    } cases[] = {
        {"?f=a.WEBM", 50, " workers=12 chunkSize=2097152 mkv=false"},
        {"?f=a.mkv", 0, " workers=1 chunkSize=2097152 mkv=true"},
        {"?f=a.mp4", -3, " workers=1 chunkSize=524288 mkv=false"},
        {"?f=b.mp4", 7, " workers=7 chunkSize=524288 mkv=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        std::string url = nginx_->url("/clip.bin" + c.query);
        ProxyUrlResult r = engine().createSession(url, {}, {.concurrentWorkers = c.concurrentWorkers});
        ASSERT_TRUE(r.ok());
        // sessionIdForUrl gives the id the engine derives from the URL and headers, so the log
        // line can be matched before reading the proxy URL.
        std::string id = sessionIdForUrl(url, {});
        EXPECT_TRUE(log.contains("VideoStreamProxy createSession session=" + id + c.logged));
        // A second creation returns the registered session at once and ignores its options.
        log.clear();
        ProxyUrlResult again = engine().createSession(
            url, {}, {.concurrentWorkers = 3, .initialPlaybackSec = 100, .durationSec = 200});
        EXPECT_EQ(again.valueOr(""), *r);
        EXPECT_FALSE(log.contains("createSession session="));
        engine().destroySession(*r);
    }
}

// Four threads create the same URL and headers at once; every thread must get the same proxy URL
// and the ProxySession count must rise by exactly one.
TEST_F(ProxyFront, ConcurrentCreationsMakeOneSession) {
    std::string url = nginx_->url("/clip.bin?concurrent");
    // The count is read before and after, so sessions left by other tests do not matter.
    size_t before = VideoStreamProxyEnginePeer::count<ProxySession>(engine());
    std::vector<std::optional<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&r, &url] {
            ProxyUrlResult created = engine().createSession(url, {{"Referer", "x"}});
            // A failed creation leaves its slot empty, which then differs from a successful
            // results[0].
            if (created) r = *created;
        });
    }
    for (auto& t : threads) t.join();
    for (auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(VideoStreamProxyEnginePeer::count<ProxySession>(engine()), before + 1);
    engine().destroySession(*results[0]);
}

// The upstream answers 404 at first, so the first creation fails with the engine's error domain.
TEST_F(ProxyFront, FailedWarmUpIsRetriedByTheNextCreation) {
    ts::FaultUpstream upstream;
    std::string body = pattern(200000);
    ts::Behaviour broken;
    broken.fault = ts::Fault::FixedStatus;
    broken.status = 404;
    upstream.setBody("/flaky.mp4", body, broken);
    std::string url = upstream.url("/flaky.mp4");
    ProxyUrlResult first = engine().createSession(url, {});
    ASSERT_FALSE(first.ok());
    ASSERT_TRUE(first.failure());
    EXPECT_EQ(first.error().domain, "VideoStreamProxy");
    // makeProxyUrl gives the URL the session for this source would have, for comparison with the
    // later successful creation.
    std::string proxyUrl = engine().makeProxyUrl(url, {});
    // Registered, its warm-up failed: its requests get the reply of a source that cannot serve.
    std::string id = sessionIdForUrl(url, {});
    // The failed session stays registered: its route answers 502, not the 404 of an unknown id.
    EXPECT_EQ(exchange({"GET /v/" + id + "/media HTTP/1.1\r\n\r\n"}), kBadGateway);

    // A default Behaviour serves the body normally; the next creation warms the same session up
    // again and returns the same proxy URL.
    upstream.setBehaviour("/flaky.mp4", ts::Behaviour{});
    ProxyUrlResult second = engine().createSession(url, {});
    ASSERT_TRUE(second.ok()) << (second ? "" : second.error().message);
    EXPECT_EQ(*second, proxyUrl);
    EXPECT_EQ(ts::httpGet(proxyUrl, {{"Range", "bytes=1000-1999"}}).body, body.substr(1000, 1000));
    engine().destroySession(proxyUrl);
}

// "Bad Name" has a space in its name and X-Split's value carries CRLF plus a second header line.
// All three still count for the id, as sessionIdForUrl with the full map shows, but upstream
// requests carry only the Referer, and no "Injected" header appears from the split value.
TEST_F(ProxyFront, UnsafeHeadersCountForTheIdButNeverGoUpstream) {
    ts::FaultUpstream upstream;
    std::string body = pattern(100000);
    upstream.setBody("/h.mp4", body);
    HeaderMap headers = {{"Referer", "https://r.example/"}, {"Bad Name", "x"}, {"X-Split", "a\r\nInjected: 1"}};
    std::string url = upstream.url("/h.mp4");
    ProxyUrlResult r = engine().createSession(url, headers, {.concurrentWorkers = 2});
    ASSERT_TRUE(r.ok()) << (r ? "" : r.error().message);
    EXPECT_EQ(*sessionIdFromProxyUrl(*r), sessionIdForUrl(url, headers));
    EXPECT_EQ(ts::httpGet(*r, {{"Range", "bytes=0-"}}).body, body);
    auto requests = upstream.requestsFor("/h.mp4");
    ASSERT_FALSE(requests.empty());
    for (const auto& q : requests) {
        bool referer = false;
        for (const auto& [name, value] : q.headers) {
            EXPECT_NE(name, "Injected");
            EXPECT_NE(name, "Bad Name");
            EXPECT_NE(name, "X-Split");
            if (name == "Referer" && value == "https://r.example/") referer = true;
        }
        EXPECT_TRUE(referer);
    }
    engine().destroySession(*r);
}

// The proxied URLs of a rewritten playlist (lines that are not tags).
std::vector<std::string> playlistUris(const std::string& text) {
    std::vector<std::string> uris;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') uris.push_back(line);
        pos = end + 1;
    }
    return uris;
}

// A 4 s VOD transport-stream playlist makes an HlsProxySession, not a ProxySession.
TEST_F(ProxyFront, HlsSourcesRouteToTheirSession) {
    ts::MediaOptions o;
    o.durationSec = 4;
    ts::HlsSet set = ts::hlsVodTs(o);
    ts::NginxFixture origin(set.dir);
    size_t before = VideoStreamProxyEnginePeer::count<HlsProxySession>(engine());
    ProxyUrlResult r = engine().createSession(origin.url("/" + set.playlist), {});
    ASSERT_TRUE(r.ok()) << (r ? "" : r.error().message);
    EXPECT_EQ(VideoStreamProxyEnginePeer::count<HlsProxySession>(engine()), before + 1);
    std::string id = *sessionIdFromProxyUrl(*r);

    auto playlist = ts::httpGet(*r);
    ASSERT_EQ(playlist.status, 200);
    auto uris = playlistUris(playlist.body);
    ASSERT_FALSE(uris.empty()) << playlist.body;
    const std::string resourceBase = "http://127.0.0.1:" + std::to_string(port_) + "/v/" + id + "/r/";
    for (const auto& uri : uris) EXPECT_EQ(uri.rfind(resourceBase, 0), 0u) << uri;
    // The first segment through the proxy is the origin's file, byte for byte.
    auto segment = ts::httpGet(uris.front());
    EXPECT_EQ(segment.status, 200);
    // Comparing SHA-256 digests checks the first segment byte for byte without keeping both copies
    // in the message.
    EXPECT_EQ(ts::sha256Hex(segment.body), ts::sha256HexOfFile(set.dir + "/seg000.ts"));

    engine().destroySession(*r);
    EXPECT_EQ(exchange({"GET /v/" + id + "/media HTTP/1.1\r\n\r\n"}), kNotFound);
}

// Every file of the set is served, but the playlist answers 503 until its behaviour is reset.
TEST_F(ProxyFront, FailedPlaylistLoadIsRetriedByTheNextCreation) {
    ts::MediaOptions o;
    o.durationSec = 4;
    ts::HlsSet set = ts::hlsVodTs(o);
    ts::FaultUpstream upstream;
    for (const auto& f : set.files) upstream.setBody("/" + f, ts::readFile(set.dir + "/" + f));
    ts::Behaviour broken;
    broken.fault = ts::Fault::FixedStatus;
    broken.status = 503;
    upstream.setBehaviour("/index.m3u8", broken);
    std::string url = upstream.url("/index.m3u8");
    ProxyUrlResult first = engine().createSession(url, {});
    ASSERT_FALSE(first.ok());

    upstream.setBehaviour("/index.m3u8", ts::Behaviour{});
    ProxyUrlResult second = engine().createSession(url, {});
    ASSERT_TRUE(second.ok()) << (second ? "" : second.error().message);
    // The creation itself loaded the playlist again.
    EXPECT_EQ(upstream.attempts("/index.m3u8"), 2);
    auto playlist = ts::httpGet(*second);
    EXPECT_EQ(playlist.status, 200);
    EXPECT_FALSE(playlistUris(playlist.body).empty()) << playlist.body;
    engine().destroySession(*second);
}

// Two connection slots and a 20 s head deadline let two silent connections hold both slots for the
// whole test. ensureListenerReady returns an error only on failure, so empty means ready.
TEST(ProxyListener, IdleConnectionsAreCapped) {
    EngineConfiguration config = testConfig(ts::freeTcpPort());
    config.maxConnections = 2;
    config.headReadTimeout = std::chrono::seconds(20);
    auto engine = std::make_shared<VideoStreamProxyEngine>(config);
    ASSERT_FALSE(engine->ensureListenerReady());
    int idle1 = ts::connectLoopback(config.port), idle2 = ts::connectLoopback(config.port);
    ASSERT_GE(idle1, 0);
    ASSERT_GE(idle2, 0);
    // Both idle connections must be accepted before the third connects; otherwise the third could
    // take a slot first.
    ASSERT_TRUE(handedOver(config.port, 2));
    // The third connection waits in the backlog while two idle ones hold every slot ...
    int third = ts::connectLoopback(config.port);
    ASSERT_GE(third, 0);
    std::string request = "GET /v/none/media HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(third, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    // For 500 ms the third connection gets neither bytes nor a close, though its full request has
    // been sent.
    EXPECT_FALSE(closedByPeer(third, std::chrono::milliseconds(500), got));
    EXPECT_EQ(got, "");
    // ... and is served once one of them goes away.
    ::close(idle1);
    // Freeing one slot lets the server accept the third connection and answer its unknown id with
    // 404.
    EXPECT_TRUE(closedByPeer(third, std::chrono::seconds(10), got));
    EXPECT_EQ(got, kNotFound);
    ::close(third);
    ::close(idle2);
}

// The holder binds the port on every address and listens, so the engine's listener cannot get it.
TEST(ProxyListener, PortTakenFailsAfterTheWaitThenRecovers) {
    int port = ts::freeTcpPort();
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 4), 0);

    auto engine = std::make_shared<VideoStreamProxyEngine>(testConfig(port));
    // Fails after the 1.5 s listener wait with code 5 and a message naming the port.
    auto error = engine->ensureListenerReady();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "VideoStreamProxy");
    EXPECT_EQ(error->code, 5);
    EXPECT_EQ(error->message, "local proxy listener not ready on port " + std::to_string(port));
    // createSession fails the same way before doing anything else.
    ProxyUrlResult r = engine->createSession("http://127.0.0.1:1/v.mp4", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 5);
    // No session is registered when the listener is not ready.
    EXPECT_EQ(VideoStreamProxyEnginePeer::count<ProxySession>(*engine), 0u);

    ::close(holder);
    // With the holder closed, the same engine now gets the port and answers requests.
    EXPECT_FALSE(engine->ensureListenerReady());
    std::string raw = ts::rawExchange(port, {"GET /v/none/media HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(raw, kNotFound);

    // After stop a later call builds a new listener on the same port. The cancelled one lets go
    // of the port asynchronously, so a call right after stop may still find it taken.
    engine->stop();
    bool ready = false;
    // Up to five calls, each of which may wait out the 1.5 s listener timeout while the old socket
    // lets go of the port.
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) ready = !engine->ensureListenerReady();
    EXPECT_TRUE(ready);
    EXPECT_EQ(ts::rawExchange(port, {"GET /x HTTP/1.1\r\n\r\n"}), kNotFound);
}

}  // namespace
