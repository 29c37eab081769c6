// The local server as another host on the network sees it: this binary runs in a network namespace
// of its own, and a peer namespace joined to it by a veth pair plays the other host (curl run
// there, and sockets opened from a thread that joined it). A session reaches such a host only when
// it was asked for with lanAccessible, HLS resources included; every other session answers it
// exactly like an unknown id, while loopback clients are served as before. One host flooding the
// server with unfinished heads is held to a few connections, and many hosts together to a share
// of the connection cap that leaves room for loopback, so the local player is still served; a
// head from the network gets less time than a local one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "tests/casting/peer_namespace.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace ts = quilm::test_support;
using quilm::casting_test::PeerNamespace;
using namespace quilm::stream_proxy;
using namespace std::chrono_literals;

namespace {

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 17\r\nConnection: close\r\n\r\nSession not found";

// A thread that joins the peer's network namespace and runs f there: sockets it opens belong there.
std::thread peerThread(const PeerNamespace& ns, std::function<void()> f) {
    return std::thread([&ns, f = std::move(f)] {
        int nsFd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(nsFd, 0);
        ASSERT_EQ(::setns(nsFd, CLONE_NEWNET), 0);
        ::close(nsFd);
        f();
    });
}

void inPeer(const PeerNamespace& ns, const std::function<void()>& f) { peerThread(ns, f).join(); }

// A TCP connection from the current thread's namespace to the address, from the given source
// address when there is one; -1 when refused or not made within two seconds.
int connectTo(const std::string& address, int port, const std::string& source = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first line of a reply, for failure messages that should not dump media.
std::string firstLine(const std::string& reply) { return reply.substr(0, std::min<size_t>(reply.find('\r'), 80)); }

// Everything the server sends on the connection until it closes it (10 s at most).
std::string readToClose(int fd) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// True once the server has closed (or reset) the connection; bytes it sent are read away.
bool closedByServer(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        if (n < 0) return false;
    }
}

class ProxyLan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The floods below hold hundreds of connections, both of their ends in this process.
        rlimit nofile{};
        ::getrlimit(RLIMIT_NOFILE, &nofile);
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
        caches_ = new std::string(ts::makeTempDir("lan-caches"));
        ::setenv("QUILM_CACHES_DIR", caches_->c_str(), 1);
        root_ = new std::string(ts::makeTempDir("lan-root"));
        ts::MediaOptions o;
        o.durationSec = 4;
        hls_ = new ts::HlsSet(ts::hlsVodTs(o));
        body_ = new std::string(ts::patterned(700000, 41));
        for (const char* name : {"/plain.bin", "/lan.bin", "/busy.bin"}) ts::writeFile(*root_ + name, *body_);
        nginx_ = new ts::NginxFixture(*root_);
        hlsOrigin_ = new ts::NginxFixture(hls_->dir);
        peer_ = new PeerNamespace();
        EngineConfiguration c;
        c.port = ts::freeTcpPort();
        c.listenerReadyTimeout = 1500ms;
        // Fewer places than the flood below takes, so that a flood which could hold them all
        // would leave the local request waiting out the (default, long) head time-out.
        c.maxConnections = 64;
        engine_ = new std::shared_ptr<VideoStreamProxyEngine>(std::make_shared<VideoStreamProxyEngine>(c));
    }
    static void TearDownTestSuite() {
        (*engine_)->stop();
        delete engine_;
        delete peer_;
        delete hlsOrigin_;
        delete nginx_;
    }
    static VideoStreamProxyEngine& engine() { return **engine_; }
    static int port() { return engine().configuration().port; }
    static std::string create(const std::string& source, bool lanAccessible) {
        auto r = engine().createSession(source, {}, {.lanAccessible = lanAccessible});
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
        return r.valueOr("");
    }
    // The proxy URL's path at the address the peer reaches this host on.
    static std::string fromPeer(const std::string& proxyUrl) {
        std::string host, target;
        int p = 0;
        EXPECT_TRUE(ts::splitHttpUrl(proxyUrl, host, p, target)) << proxyUrl;
        return "http://" + peer_->hostAddress() + ":" + std::to_string(p) + target;
    }
    // curl in the peer namespace: the status and the body it wrote.
    static std::pair<int, std::string> peerCurl(const std::string& url) {
        static int n = 0;
        const std::string out = *caches_ + "/curl" + std::to_string(++n);
        pid_t pid = quilm::casting_test::spawnProcess({"ip", "netns", "exec", peer_->name(), "curl", "-sS", "--max-time",
                                                       "20", "-o", out + ".body", "-w", "%{http_code}", url},
                                                      out + ".status", out + ".err");
        EXPECT_TRUE(quilm::casting_test::waitForExit(pid, 30s)) << url;
        std::string code = ts::fileExists(out + ".status") ? ts::readFile(out + ".status") : "";
        std::string body = ts::fileExists(out + ".body") ? ts::readFile(out + ".body") : "";
        return {code.empty() ? 0 : std::atoi(code.c_str()), body};
    }
    // The raw reply to a GET of the path, sent from the peer namespace.
    static std::string peerExchange(const std::string& path) {
        std::string reply;
        inPeer(*peer_, [&] {
            int fd = connectTo(peer_->hostAddress(), port());
            ASSERT_GE(fd, 0);
            std::string request = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            reply = readToClose(fd);
            ::close(fd);
        });
        return reply;
    }

    static inline std::string* caches_ = nullptr;
    static inline std::string* root_ = nullptr;
    static inline std::string* body_ = nullptr;
    static inline ts::HlsSet* hls_ = nullptr;
    static inline ts::NginxFixture* nginx_ = nullptr;
    static inline ts::NginxFixture* hlsOrigin_ = nullptr;
    static inline PeerNamespace* peer_ = nullptr;
    static inline std::shared_ptr<VideoStreamProxyEngine>* engine_ = nullptr;
};

TEST_F(ProxyLan, OtherHostsReachOnlySessionsAskedForWithLanAccess) {
    // A source without headers: anyone can compute its id from the URL.
    const std::string plain = create(nginx_->url("/plain.bin"), false);
    const std::string lan = create(nginx_->url("/lan.bin"), true);
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(lan.empty());
    EXPECT_EQ(lan.rfind("http://" + peer_->hostAddress() + ":", 0), 0u) << lan;
    const std::string plainPath = "/v/" + sessionIdForUrl(nginx_->url("/plain.bin"), {}) + "/media";

    const std::string reply = peerExchange(plainPath);
    EXPECT_TRUE(reply == kNotFound) << firstLine(reply);
    auto refused = peerCurl(fromPeer(plain));
    EXPECT_EQ(refused.first, 404);
    EXPECT_TRUE(refused.second == "Session not found") << refused.second.size() << " bytes";
    auto served = peerCurl(lan);
    EXPECT_EQ(served.first, 200);
    EXPECT_TRUE(served.second == *body_) << served.second.size() << " bytes";
    // Loopback clients are served every session, as before.
    auto local = ts::httpGet(plain, {{"Range", "bytes=1000-1999"}});
    EXPECT_EQ(local.status, 206);
    EXPECT_TRUE(local.body == body_->substr(1000, 1000));

    // Released and created again without lanAccessible, the id is closed to other hosts again.
    engine().destroySession(lan);
    const std::string again = create(nginx_->url("/lan.bin"), false);
    const std::string closedAgain = peerExchange("/v/" + *sessionIdFromProxyUrl(again) + "/media");
    EXPECT_TRUE(closedAgain == kNotFound) << firstLine(closedAgain);
    engine().destroySession(again);
    engine().destroySession(plain);
}

TEST_F(ProxyLan, HlsResourcesFollowTheirSession) {
    const std::string source = hlsOrigin_->url("/" + hls_->playlist);
    const std::string closed = create(source, false);
    ASSERT_FALSE(closed.empty());
    const std::string id = *sessionIdFromProxyUrl(closed);
    auto local = ts::httpGet(closed);
    ASSERT_EQ(local.status, 200);
    std::string segmentUri;
    for (size_t pos = 0; pos < local.body.size();) {
        size_t end = local.body.find('\n', pos);
        std::string line = local.body.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#' && segmentUri.empty()) segmentUri = line;
        pos = end == std::string::npos ? local.body.size() : end + 1;
    }
    ASSERT_EQ(segmentUri.rfind("http://127.0.0.1:", 0), 0u) << local.body;
    for (const std::string& url : {closed, segmentUri}) {
        auto reply = peerCurl(fromPeer(url));
        EXPECT_EQ(reply.first, 404) << url;
        EXPECT_TRUE(reply.second == "Session not found") << url << ": " << reply.second.size() << " bytes";
    }
    engine().destroySession(closed);

    // The same source asked for with lanAccessible: its playlist names resources at this host's
    // address, and the peer gets them byte for byte.
    const std::string open = create(source, true);
    auto playlist = peerCurl(open);
    ASSERT_EQ(playlist.first, 200) << open;
    const std::string resourceBase = "http://" + peer_->hostAddress() + ":" + std::to_string(port()) + "/v/" + id + "/r/";
    ASSERT_NE(playlist.second.find(resourceBase), std::string::npos) << playlist.second;
    const size_t at = playlist.second.find(resourceBase);
    const std::string firstResource = playlist.second.substr(at, playlist.second.find_first_of("\r\n", at) - at);
    auto segment = peerCurl(firstResource);
    EXPECT_EQ(segment.first, 200) << firstResource;
    EXPECT_EQ(ts::sha256Hex(segment.second), ts::sha256HexOfFile(hls_->dir + "/seg000.ts")) << firstResource;
    engine().destroySession(open);
}

TEST_F(ProxyLan, FloodFromOneHostLeavesTheLocalPlayerServed) {
    const std::string url = create(nginx_->url("/plain.bin"), false);
    ASSERT_FALSE(url.empty());
    const size_t perHost = engine().configuration().maxConnectionsPerLanHost;
    const size_t flood = engine().configuration().maxConnections + 36;
    ASSERT_LT(perHost, engine().configuration().maxConnections);
    // Unfinished heads from the peer, more than every place of the cap: each trickles its first
    // bytes and then nothing, as a slow client would until the head time-out.
    std::vector<int> fds;
    inPeer(*peer_, [&] {
        for (size_t i = 0; i < flood; ++i) {
            int fd = connectTo(peer_->hostAddress(), port());
            ASSERT_GE(fd, 0);
            ::send(fd, "GET /v/", 7, MSG_NOSIGNAL);
            fds.push_back(fd);
        }
    });
    ASSERT_EQ(fds.size(), flood);
    // The connections past the host's share are closed at once; the host keeps its share open.
    size_t closed = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<bool> done(fds.size(), false);
    while (closed < flood - perHost && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (done[i]) continue;
            pollfd p{fds[i], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                done[i] = true;
                ++closed;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(closed, flood - perHost);
    // A local request meanwhile is answered with the source's bytes (its time-out is far below
    // the head time-out the flood would otherwise make it wait for).
    ts::HttpRequestOptions o;
    o.headers = {{"Range", "bytes=5000-5999"}};
    o.timeout = 10s;
    auto reply = ts::httpRequest(url, o);
    EXPECT_EQ(reply.status, 206);
    EXPECT_TRUE(reply.body == body_->substr(5000, 1000)) << reply.body.size() << " bytes";
    std::this_thread::sleep_for(200ms);
    size_t stillOpen = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        pollfd p{fds[i], POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++stillOpen;
    }
    EXPECT_EQ(stillOpen, perHost);
    for (int fd : fds) ::close(fd);
    engine().destroySession(url);
}

// Hosts on the network trickling unfinished heads: 20 addresses with 30 connections each, every
// address within its own share, more connections together than every place of the cap. The
// network as a whole gets only its share of the places, so loopback clients are accepted and
// answered at once all through; the network's heads are dropped after their shorter time-out,
// while a local client's unfinished head is still waited for.
TEST_F(ProxyLan, TricklingHostsLeaveRoomForTheLocalPlayer) {
    EngineConfiguration c;  // the default caps and head time-outs
    c.port = ts::freeTcpPort();
    c.listenerReadyTimeout = 1500ms;
    auto busy = std::make_shared<VideoStreamProxyEngine>(c);
    auto created = busy->createSession(nginx_->url("/busy.bin"), {}, {});
    ASSERT_TRUE(created.ok()) << (created ? "" : created.error().message);
    const std::string url = *created;
    const int kAddresses = 20;
    const int kPerAddress = 30;
    ASSERT_LT(size_t(kPerAddress), c.maxConnectionsPerLanHost);
    ASSERT_GT(size_t(kAddresses * kPerAddress), c.maxConnections);
    ASSERT_LT(c.maxLanConnections, c.maxConnections);
    // Past the network's head time-out, short of a local client's.
    const auto runFor = c.lanHeadReadTimeout + 2s;
    ASSERT_LT(runFor, c.headReadTimeout);
    const std::vector<std::string> sources = peer_->addPeerAddresses(kAddresses);

    std::atomic<bool> stop{false};
    std::atomic<int> connected{-1};  // connections made, once every one was tried
    std::atomic<int> open{0};        // of those, the ones the server has not closed
    std::thread flood = peerThread(*peer_, [&] {
        std::vector<int> fds;
        for (const auto& source : sources) {
            for (int i = 0; i < kPerAddress; ++i) {
                int fd = connectTo(peer_->hostAddress(), c.port, source);
                if (fd < 0) continue;
                ::send(fd, "GET /v/", 7, MSG_NOSIGNAL);
                fds.push_back(fd);
            }
        }
        std::vector<bool> closed(fds.size(), false);
        connected = int(fds.size());
        // One more byte of the path every three seconds on each connection, spread over the ticks.
        for (int tick = 0; !stop; ++tick) {
            int stillOpen = 0;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!closed[i]) closed[i] = closedByServer(fds[i]);
                if (closed[i]) continue;
                ++stillOpen;
                if (int(i % 30) == tick % 30) ::send(fds[i], "a", 1, MSG_NOSIGNAL);
            }
            open = stillOpen;
            std::this_thread::sleep_for(100ms);
        }
        for (int fd : fds) ::close(fd);
    });
    struct EndFlood {
        std::atomic<bool>& stop;
        std::thread& flood;
        ~EndFlood() {
            stop = true;
            flood.join();
        }
    } endFlood{stop, flood};
    const auto flooding = std::chrono::steady_clock::now();
    while (connected < 0 && std::chrono::steady_clock::now() < flooding + 60s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(connected.load(), kAddresses * kPerAddress);

    const auto start = std::chrono::steady_clock::now();
    const int local = ts::connectLoopback(c.port);
    ASSERT_GE(local, 0);
    ::send(local, "GET /v/", 7, MSG_NOSIGNAL);
    // Local range requests all through, across the network's head time-out too.
    int requests = 0;
    int failed = 0;
    auto slowest = std::chrono::milliseconds(0);
    std::optional<int> heldByNetwork;
    for (size_t first = 0; std::chrono::steady_clock::now() < start + runFor; first = (first + 7001) % 600000) {
        if (!heldByNetwork && std::chrono::steady_clock::now() >= start + 3s) heldByNetwork = open.load();
        ts::HttpRequestOptions o;
        o.headers = {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + 999)}};
        o.timeout = 2s;
        const auto sent = std::chrono::steady_clock::now();
        auto reply = ts::httpRequest(url, o);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        slowest = std::max(slowest, took);
        ++requests;
        if (reply.status != 206 || reply.body != body_->substr(first, 1000) || took >= 2s) ++failed;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(failed, 0) << "of " << requests << " local requests; slowest " << slowest.count() << " ms";
    // The network held exactly its share of the places until its heads ran out of time.
    EXPECT_EQ(heldByNetwork, std::optional<int>(int(c.maxLanConnections)));
    EXPECT_EQ(open.load(), 0);
    EXPECT_FALSE(closedByServer(local));
    ::close(local);
    busy->destroySession(url);
    busy->stop();
}

}  // namespace
