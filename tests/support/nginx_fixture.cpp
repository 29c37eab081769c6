#include "tests/support/nginx_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

extern char** environ;

namespace quilm::test_support {

namespace {

bool exited(pid_t pid, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    do {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace

NginxFixture::NginxFixture(NginxOptions options) : options_(std::move(options)) {
    if (options_.root.empty()) throw std::runtime_error("NginxFixture needs a root directory");
    options_.root = std::filesystem::absolute(options_.root).string();
    dir_ = makeTempDir("nginx");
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
        writeFile(dir_ + "/nginx.conf", conf);

        std::vector<std::string> argv = {
            "nginx", "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g", "daemon off;"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::string out = dir_ + "/stdout.log";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const char* candidates[] = {"/usr/sbin/nginx", "nginx"};
        int rc = -1;
        for (const char* path : candidates) {
            rc = ::posix_spawnp(&pid_, path, &actions, nullptr, args.data(), environ);
            if (rc == 0) break;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start nginx");

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        bool up = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitForPort(port_, std::chrono::milliseconds{100})) {
                up = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // died (port taken, bad config)
        }
        if (up) return;
        stop();
    }
    std::string log;
    try {
        log = readFile(dir_ + "/stdout.log") + errorLog();
    } catch (...) {
    }
    throw std::runtime_error("nginx did not start: " + log);
}

void NginxFixture::stop() {
    if (pid_ <= 0) return;
    // Fast shutdown: a graceful one would wait for throttled transfers to finish.
    ::kill(pid_, SIGTERM);
    if (!exited(pid_, std::chrono::seconds{5})) {
        ::kill(pid_, SIGKILL);
        exited(pid_, std::chrono::seconds{3});
    }
    pid_ = -1;
}

}  // namespace quilm::test_support
