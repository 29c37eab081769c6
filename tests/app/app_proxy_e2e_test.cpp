// The application and the stream proxy's JavaScript module together, in a network namespace of
// the test's own (the proxy binds the real port 17654).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_upstream.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
namespace ts = quilm::test_support;

// Runs quilm with the arguments; stdout and stderr are read through to the end.
struct AppRun {
    int status = -1;
    std::string out, err;
};

// Starts quilm, reads its output, and calls onLine for each complete stdout line (from this
// thread) until it exits or the time-out passes (then it is killed).
AppRun runQuilm(const std::vector<std::string>& args, const std::function<void(const std::string&, pid_t)>& onLine,
             const std::vector<std::pair<std::string, std::string>>& env = {}, std::chrono::milliseconds timeout = 60s) {
    AppRun run;
    std::string exe = ts::buildDir() + "/app/quilm";
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    size_t consumed = 0;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(r));
        }
        for (size_t nl; (nl = run.out.find('\n', consumed)) != std::string::npos; consumed = nl + 1)
            if (onLine) onLine(run.out.substr(consumed, nl - consumed), pid);
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (open > 0) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = open > 0 ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    return run;
}

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 17\r\nConnection: close\r\n\r\nSession not found";

TEST(AppProxyE2ETest, BundleBuildsResolvesAndIsRejectedAndThePortAnswers404) {
    std::string dir = ts::makeTempDir("app-proxy");
    // Nothing listens on port 1 of loopback: the probe of the upstream fails at once.
    const std::string source = "http://127.0.0.1:1/missing.mp4";
    ts::writeFile(dir + "/proxy.jsbundle", R"(
        AppRegistry.registerComponent('quilm', () => async (props) => {
          const P = NativeModules.VideoStreamProxy;
          const built = await P.buildProxyUrl(props.url, {Referer: 'http://127.0.0.1/', Empty: ''});
          console.log('built ' + built);
          console.log('same ' + (built === await P.buildProxyUrl(props.url, {Referer: 'http://127.0.0.1/', Empty: '', n: 5})));
          try {
            await P.resolveProxyUrl(props.url, {}, null);
            console.log('resolved');
          } catch (e) {
            console.log('rejected ' + e.code + ' ' + (e.message.length > 0) + ' ' + typeof e.nativeError.domain);
          }
          await P.releaseProxyUrl('http://127.0.0.1:17654/v/' + 'f'.repeat(64) + '/media');
          console.log('waiting');
        });)");

    std::string reply, builtUrl;
    AppRun run = runQuilm({"--bundle", dir + "/proxy.jsbundle", "--launch-options", "{\"url\":\"" + source + "\"}"},
                       [&](const std::string& line, pid_t pid) {
                           if (line.rfind("built ", 0) == 0) builtUrl = line.substr(6);
                           if (line == "waiting") {
                               std::string host, target;
                               int port = 0;
                               ts::splitHttpUrl(builtUrl, host, port, target);
                               reply = ts::rawExchange(17654, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
                               kill(pid, SIGTERM);
                           }
                       });
    EXPECT_EQ(run.status, 0) << run.err;
    std::string id = ts::sha256Hex(source + "\nReferer:http://127.0.0.1/");
    EXPECT_EQ(builtUrl, "http://127.0.0.1:17654/v/" + id + "/media");
    EXPECT_NE(run.out.find("same true\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("rejected PROXY_ERROR true string\n"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(reply, kNotFound);
    ts::removeTree(dir);
}

TEST(AppProxyE2ETest, EmbeddedBundleResolvesPrintsAndReleasesTheUrlOption) {
    ts::FaultUpstream upstream;
    upstream.setBody("/clip.mp4", ts::readFile(ts::mp4IndexFirst({.durationSec = 2})));
    std::string url = upstream.url("/clip.mp4");
    const char* src = std::getenv("QUILM_SOURCE_DIR");
    ASSERT_TRUE(src);
    AppRun run = runQuilm({"--launch-options", "{\"url\":\"" + url + "\"}"}, nullptr,
                       {{"QUILM_RESOURCES_DIR", std::string(src) + "/resources"}});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string proxyUrl = "http://127.0.0.1:17654/v/" + ts::sha256Hex(url) + "/media";
    // The bundle prints the proxy URL, then plays it (player events and buffer progress), and
    // releases the URL once playback ended naturally.
    const std::string head = "proxy url: " + proxyUrl + "\n";
    EXPECT_EQ(run.out.substr(0, head.size()), head) << run.out << run.err;
    EXPECT_NE(run.out.find("player onEnd {\"reason\":\"ended\"}\n"), std::string::npos) << run.out << run.err;
    const std::string tail = "released\n";
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out << run.err;

    // Without a url the bundle says so and fails.
    AppRun none = runQuilm({}, nullptr, {{"QUILM_RESOURCES_DIR", std::string(src) + "/resources"}});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("no \"url\" launch option"), std::string::npos) << none.out << none.err;
}

}  // namespace
