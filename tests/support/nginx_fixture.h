// NginxFixture: a real nginx serving a directory on 127.0.0.1 at a free port, with its own
// configuration, pid file, logs and temp paths in a fresh directory under the build tree. Used as
// the well-behaved range upstream (and, with limit_rate, a throttled one). Started in the
// constructor (waits until it accepts connections; throws std::runtime_error when it cannot),
// stopped in the destructor. Not copyable; methods are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/child_process.h"

namespace quilm::test_support {

struct NginxOptions {
    std::string root;                   // directory served at "/"
    size_t limitRate = 0;               // bytes per second per connection; 0 = unlimited
    size_t limitRateAfter = 0;          // bytes sent at full speed before limitRate applies
    std::string extraLocationConfig;    // directives placed inside "location / { ... }"
    std::string extraServerConfig;      // directives (e.g. more locations) inside "server { ... }"
    std::string extraHttpConfig;        // directives (e.g. a log_format) inside "http { ... }"; relative
                                        // paths are under dir()
    std::string workerProcesses = "1";  // "auto": one per CPU, as nginx is commonly deployed
};

class NginxFixture {
public:
    explicit NginxFixture(NginxOptions options);
    explicit NginxFixture(const std::string& root) : NginxFixture(optionsFor(root)) {}
    ~NginxFixture();
    NginxFixture(const NginxFixture&) = delete;
    NginxFixture& operator=(const NginxFixture&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const;                     // "http://127.0.0.1:PORT"
    std::string url(const std::string& path) const;  // baseUrl() + path ("/a.mp4")
    const std::string& dir() const { return dir_; }  // configuration and logs
    std::string errorLog() const;
    std::string accessLog() const;  // contents of the access log
    long masterPid() const { return nginx_.pid(); }

private:
    static NginxOptions optionsFor(const std::string& root) {
        NginxOptions o;
        o.root = root;
        return o;
    }
    void start();
    void stop();

    NginxOptions options_;
    std::string dir_;
    int port_ = 0;
    ChildProcess nginx_;
};

}  // namespace quilm::test_support
