// Small utilities for end-to-end tests: running a program without a shell, hashing, whole-file
// reads, free ports, waiting for a listener, and a raw-socket HTTP client that hands back the exact
// bytes a server sent (so tests can check status lines, headers and bodies byte for byte).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilm::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CommandResult {
    int exitCode = -1;      // exit status, or 128 + signal number, or -1 when it could not start
    bool timedOut = false;  // killed because it ran past the time-out
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) with the given arguments; no shell is involved, so nothing in
// the arguments is interpreted. A zero time-out waits for ever.
CommandResult runCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

std::string sha256Hex(std::string_view bytes);
std::string sha256HexOfFile(const std::string& path);  // throws std::runtime_error

std::string readFile(const std::string& path);                   // throws std::runtime_error
void writeFile(const std::string& path, std::string_view data);  // throws std::runtime_error
bool fileExists(const std::string& path);

// The build tree ($QUILM_BUILD_DIR) or, without it, a directory under the system temp dir.
std::string buildDir();
// A new empty directory below buildDir()/test-tmp whose name starts with prefix.
std::string makeTempDir(const std::string& prefix);
void removeTree(const std::string& path);

// n bytes of a fixed pseudo-random sequence (the same for the same seed): a body whose bytes
// show at once when a range arrives shifted or mixed with another's.
std::string patterned(size_t n, unsigned seed = 7);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();
// A blocking TCP connection to 127.0.0.1:port, or -1. rcvbuf > 0 sets the receive buffer before
// connecting, which keeps the window the peer may fill small.
int connectLoopback(int port, int rcvbuf = 0);
// A socket listening on 127.0.0.1 on a port of the system's choosing (address reuse on), or -1;
// the port goes to *port.
int listenLoopback(int backlog, int* port);
// True once a TCP connect to host:port succeeds within the time-out.
bool waitForPort(int port, std::chrono::milliseconds timeout, const std::string& host = "127.0.0.1");

struct HttpReply {
    bool ok = false;  // a status line and a complete head arrived
    int status = 0;
    std::string statusLine;  // without CRLF
    HeaderList headers;      // in arrival order, names as sent
    std::string body;
    std::string raw;           // every byte received, head included
    bool closedEarly = false;  // the peer closed before Content-Length bytes arrived
    // First header with this name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequestOptions {
    std::string method = "GET";
    HeaderList headers;  // sent after Host; add Range etc. here
    std::string body;
    std::chrono::milliseconds timeout{15000};
    bool connectionClose = true;  // adds "Connection: close"
};

// Splits http://host:port/path into its parts; returns false for anything else.
bool splitHttpUrl(const std::string& url, std::string& host, int& port, std::string& target);

// One request over a fresh TCP connection. Reads Content-Length bytes (or until close when the
// reply has none); HEAD and 1xx/204/304 replies have no body.
HttpReply httpRequest(const std::string& url, const HttpRequestOptions& options = {});
HttpReply httpGet(const std::string& url, const HeaderList& headers = {});

// Sends raw bytes (in pieces with a pause between them when given several) and returns whatever
// the server sends until it closes or the time-out passes.
std::string rawExchange(int port, const std::vector<std::string>& pieces,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds{5000},
                        std::chrono::milliseconds pause = std::chrono::milliseconds{50},
                        const std::string& host = "127.0.0.1");

// Parses a reply from raw bytes (as rawExchange returns); isHead means no body is expected.
HttpReply parseHttpReply(const std::string& raw, bool isHead = false);

}  // namespace quilm::test_support
