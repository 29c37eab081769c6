/*
 * Runs a real nginx as a child process for tests. The constructor makes the root absolute, creates
 * a fresh temp directory with a tmp subdirectory, and calls start(), which writes a configuration
 * into that directory, launches nginx in the foreground and waits for its port, retrying with a
 * new port up to five times. stop() sends SIGTERM and replaces the child handle; the destructor
 * stops nginx, then deletes the directory. The log accessors read files from that directory and
 * return an empty string when the read throws.
 */
#include "tests/support/nginx_fixture.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tests/support/test_util.h"

namespace quilm::test_support {

NginxFixture::NginxFixture(NginxOptions options) : options_(std::move(options)) {
    if (options_.root.empty()) throw std::runtime_error("NginxFixture needs a root directory");
    // nginx is started with -p pointing at dir_, so a relative root would be resolved under the
    // temp directory instead of the caller's working directory.
    options_.root = std::filesystem::absolute(options_.root).string();
    dir_ = makeTempDir("nginx");
    // The five *_temp_path directives written by start() all point under dir_/tmp, so that
    // directory must exist before nginx starts.
    std::filesystem::create_directories(dir_ + "/tmp");
    start();
}

NginxFixture::~NginxFixture() {
    stop();
    removeTree(dir_);
}

std::string NginxFixture::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string NginxFixture::url(const std::string& path) const { return baseUrl() + path; }

std::string NginxFixture::errorLog() const {
    try {
        return readFile(dir_ + "/error.log");
    } catch (...) {
        return {};
    }
}

std::string NginxFixture::accessLog() const {
    try {
        return readFile(dir_ + "/access.log");
    } catch (...) {
        return {};
    }
}

void NginxFixture::start() {
    // The port is free when picked but could be taken before nginx binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeTcpPort();
        std::string conf;
        if (::geteuid() == 0) conf += "user root;\n";  // workers otherwise cannot read 0700 dirs
        conf += "worker_processes " + options_.workerProcesses + ";\n";
        conf += "pid " + dir_ + "/nginx.pid;\n";
        conf += "error_log " + dir_ + "/error.log info;\n";
        conf += "events { worker_connections 512; }\n";
        conf += "http {\n";
        conf += "  access_log " + dir_ + "/access.log;\n";
        conf += "  client_body_temp_path " + dir_ + "/tmp/body;\n";
        conf += "  proxy_temp_path " + dir_ + "/tmp/proxy;\n";
        conf += "  fastcgi_temp_path " + dir_ + "/tmp/fastcgi;\n";
        conf += "  uwsgi_temp_path " + dir_ + "/tmp/uwsgi;\n";
        conf += "  scgi_temp_path " + dir_ + "/tmp/scgi;\n";
        conf +=
            "  types {\n"
            "    video/mp4 mp4 m4s m4v;\n"
            "    audio/mp4 m4a;\n"
            "    video/x-matroska mkv;\n"
            "    video/webm webm;\n"
            "    application/vnd.apple.mpegurl m3u8;\n"
            "    video/mp2t ts;\n"
            "    text/vtt vtt;\n"
            "  }\n";
        conf += "  default_type application/octet-stream;\n";
        conf += "  sendfile on;\n  keepalive_timeout 30;\n";
        // Placed before the server block inside http; relative paths in it resolve against the -p
        // prefix, dir_.
        conf += options_.extraHttpConfig + "\n";
        conf += "  server {\n";
        conf += "    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
        conf += "    root " + options_.root + ";\n";
        conf += options_.extraServerConfig + "\n";
        conf += "    location / {\n";
        if (options_.limitRate > 0) conf += "      limit_rate " + std::to_string(options_.limitRate) + ";\n";
        if (options_.limitRateAfter > 0) conf += "      limit_rate_after " + std::to_string(options_.limitRateAfter) + ";\n";
        conf += options_.extraLocationConfig + "\n";
        conf += "    }\n  }\n}\n";
        // The file is rewritten on every attempt because the listen port changes each time.
        writeFile(dir_ + "/nginx.conf", conf);

        ChildOptions options;
        options.stdinFromNull = true;
        options.outputFile = dir_ + "/stdout.log";
        // The absolute path is tried first, then a PATH lookup; the first child that reports
        // started is kept.
        for (const char* path : {"/usr/sbin/nginx", "nginx"}) {
            nginx_ = ChildProcess(
                {path, "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g", "daemon off;"},
                options);
            if (nginx_.started()) break;
        }
        if (!nginx_.started()) throw std::runtime_error("cannot start nginx");

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        bool up = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each wait lasts at most 100 ms, so a nginx that died is noticed within about that
            // time, and the loop as a whole ends at the 10 s deadline.
            if (waitForPort(port_, std::chrono::milliseconds{100})) {
                up = true;
                break;
            }
            // An exited child ends the wait early, so the next attempt gets a fresh port at once
            // instead of waiting out the deadline.
            if (nginx_.poll()) break;  // died (port taken, bad config)
        }
        if (up) return;
        // The child is stopped before the next attempt, so a nginx that is still running but never
        // bound the port does not linger.
        stop();
    }
    // Reached only after all five attempts fail. If reading stdout.log throws, errorLog() is
    // skipped as well and the message carries no log.
    std::string log;
    try {
        log = readFile(dir_ + "/stdout.log") + errorLog();
    } catch (...) {
    }
    throw std::runtime_error("nginx did not start: " + log);
}

void NginxFixture::stop() {
    // Fast shutdown: a graceful one would wait for throttled transfers to finish.
    nginx_.stop(SIGTERM, std::chrono::seconds{5});
    // Replacing the handle with a default-constructed one means later calls, such as the
    // destructor's stop() after a failed start, act on a fresh handle rather than the one just
    // stopped.
    nginx_ = ChildProcess();
}

}  // namespace quilm::test_support
