// ScriptedRenderer: a UPnP media renderer of our own for tests. It answers SSDP searches with
// scripted datagrams, serves device descriptions (fixture files) and a SOAP control endpoint that
// records every request and answers each action as scripted: 200, 204, 500, 302 or not at all.
// It runs in-process (loopback tests) or as the scripted_renderer program inside a network
// namespace of the test's own. Plain POSIX sockets; all methods are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/thread_annotations.h"

namespace quilm::casting_test {

// Fault701: HTTP 500 with the UPnP error 701, "Transition not available".
enum class SoapReply { Ok200, NoContent204, Error500, Redirect302, Silent, Fault701 };
SoapReply soapReplyFromText(const std::string& text);  // "200", "204", "500", "302", "none", "701"

struct RendererScript {
    std::string bindAddress = "127.0.0.1";
    uint16_t httpPort = 0;  // 0: any free port
    // Served bodies by path; "{{BASE}}" in a body becomes "http://<bindAddress>:<port>".
    std::map<std::string, std::string> files;
    SoapReply setUriReply = SoapReply::Ok200;
    SoapReply playReply = SoapReply::Ok200;
    // What GetTransportInfo answers (with 200) as CurrentTransportState.
    std::string transportState = "STOPPED";
    // Every answer (GET or POST) goes out only after this long.
    std::chrono::milliseconds replyDelay{0};
    // SSDP: when enabled, joins the group on port ssdpPort and answers each M-SEARCH with every
    // datagram below, in order, unicast to the searcher ("{{BASE}}" replaced as above).
    bool ssdp = false;
    std::string ssdpGroup = "239.255.255.250";
    uint16_t ssdpPort = 1900;
    std::vector<std::string> ssdpReplies;
    // Announcements: each datagram below, in order, sent to the group on ssdpPort every
    // notifyInterval ("{{BASE}}" replaced), from a socket that does not join the group.
    std::vector<std::string> ssdpNotifies;
    std::chrono::milliseconds notifyInterval{300};
    // GET paths answered with 302 to the given location ("{{BASE}}" replaced).
    std::map<std::string, std::string> redirects;
    // GET paths answered only after this long.
    std::map<std::string, std::chrono::milliseconds> delays;
    // Paths whose first request (of any method) is answered only after this long: a renderer
    // that froze for a moment, or took long over one request.
    std::map<std::string, std::chrono::milliseconds> firstRequestDelays;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;                                   // address of the client
    std::string header(const std::string& name) const;  // first of that name, any case; "" if none
    // The SOAP action named in SOAPAction, without quotes and namespace ("Play", ...).
    std::string soapAction() const;
};

class ScriptedRenderer {
public:
    explicit ScriptedRenderer(RendererScript script);
    ~ScriptedRenderer();
    ScriptedRenderer(const ScriptedRenderer&) = delete;
    ScriptedRenderer& operator=(const ScriptedRenderer&) = delete;

    uint16_t port() const { return port_; }
    std::string baseUrl() const;
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& target) const;
    int searchesSeen() const { return searches_.load(); }
    // The CurrentURI of the last SetAVTransportURI answered with success, as of its answer: the
    // URI the renderer ends on. Empty before any.
    std::string currentUri() const;
    // Waits until pred holds for the recorded requests or the time-out passes; returns pred.
    bool waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                 std::chrono::milliseconds timeout) const;
    // Called for each request as it is recorded (the standalone program writes it out).
    void setOnRequest(std::function<void(const RecordedRequest&)> hook);
    // Called for each search datagram received, with its text and sender.
    void setOnSearch(std::function<void(const std::string& text, const std::string& from)> hook);
    void stop();

private:
    void acceptLoop();
    void serve(int fd, std::string peer);
    void ssdpLoop();
    void notifyLoop();
    std::string expand(const std::string& text) const;

    RendererScript script_;
    int listenFd_ = -1;
    int udpFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> searches_{0};
    std::thread acceptThread_;
    std::thread ssdpThread_;
    std::thread notifyThread_;
    mutable foundation::Mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedRequest> requests_ GUARDED_BY(mutex_);
    std::map<std::string, int> requestsByPath_ GUARDED_BY(mutex_);
    std::string currentUri_ GUARDED_BY(mutex_);
    std::vector<std::thread> workers_ GUARDED_BY(mutex_);
    std::vector<int> openFds_ GUARDED_BY(mutex_);
    std::function<void(const RecordedRequest&)> onRequest_ GUARDED_BY(mutex_);
    std::function<void(const std::string&, const std::string&)> onSearch_ GUARDED_BY(mutex_);
};

}  // namespace quilm::casting_test
