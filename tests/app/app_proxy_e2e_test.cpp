// The application and the stream proxy's JavaScript module together, also with player views on
// a proxied source, in a network namespace of the test's own (the proxy binds the real port
// 17654).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/nginx_fixture.h"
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
    std::vector<std::string> argv{ts::buildDir() + "/app/quilm"};
    argv.insert(argv.end(), args.begin(), args.end());
    ts::ChildOptions options;
    options.env = env;
    options.pipeOutput = true;
    ts::ChildProcess child(argv, options);
    if (!child.started()) return run;
    const pid_t pid = child.pid();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{child.outFd(), POLLIN, 0}, {child.errFd(), POLLIN, 0}};
    int open = 2;
    size_t consumed = 0;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(r));
        }
        for (size_t nl; (nl = run.out.find('\n', consumed)) != std::string::npos; consumed = nl + 1)
            if (onLine) onLine(run.out.substr(consumed, nl - consumed), pid);
    }
    child.closeOutput();
    if (open > 0) {
        child.stop(SIGKILL);
        return run;
    }
    run.status = child.wait().value_or(-1);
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

// Several player views created in one turn on one proxied source: once laid out they are all
// handed the source in one turn, so their libmpv cores open it and start their outputs together.
// Every view reports onLoad (or the bundle gives up waiting after loadMs), they play for
// playMs, then each is torn down in turn and the application exits with 0. With probeOnly the
// bundle only resolves the proxy URL. Each line the test looks at names one step.
const char* const kManyPlayersBundle = R"(
    'use strict';
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    async function run(props) {
      const P = NativeModules.VideoStreamProxy;
      if (props.probeOnly) {
        console.log('RESOLVING');
        await P.resolveProxyUrl(props.url, {}, {});
        console.log('RESOLVED');
        return;
      }
      const u = await P.resolveProxyUrl(props.url, {}, {});
      let loaded = 0;
      let allLoaded;
      const everyLoad = new Promise((r) => { allLoaded = r; });
      const views = [];
      for (let i = 0; i < props.n; i++) {
        const v = NativeViews.create('ExpoMpv', {}, {x: 0, y: 0, width: 390, height: 219.4});
        v.addListener('onLoad', () => { console.log('PLAYER ' + i + ' onLoad'); if (++loaded === props.n) allLoaded(); });
        v.addListener('onError', (b) => console.log('PLAYER ' + i + ' onError ' + JSON.stringify(b)));
        views.push(v);
      }
      await sleep(300);
      for (const v of views) v.setProps({source: u});
      console.log('STARTING');
      await Promise.race([everyLoad, sleep(props.loadMs)]);
      console.log('PLAYING ' + loaded);
      await sleep(props.playMs);
      console.log('DESTROY');
      for (const v of views) { await v.prepareDestroy(); v.unmount(); }
      console.log('EXIT');
      nativeHost.exit(0);
    }
    AppRegistry.registerComponent('quilm', () => (props) => {
      run(props).catch((e) => { console.log('FAILED ' + e); nativeHost.exit(1); });
    });)";

class ManyPlayersTest : public ::testing::Test {
protected:
    static constexpr int kViews = 8;

    void SetUp() override {
        dir_ = ts::makeTempDir("app-many-players");
        ts::writeFile(dir_ + "/many.jsbundle", kManyPlayersBundle);
        ts::MediaOptions media;
        media.durationSec = 20;
        media.width = 320;
        media.height = 180;
        const std::string file = ts::mp4IndexFirst(media);
        ts::NginxOptions options;
        options.root = file.substr(0, file.rfind('/'));
        nginx_ = std::make_unique<ts::NginxFixture>(options);
        sourceUrl_ = nginx_->url(file.substr(file.rfind('/')));
    }
    void TearDown() override {
        nginx_.reset();
        ts::removeTree(dir_);
    }

    std::vector<std::string> args(const std::string& url, int playMs, bool probeOnly = false) const {
        return {"--bundle", dir_ + "/many.jsbundle", "--launch-options",
                "{\"url\":\"" + url + "\",\"n\":" + std::to_string(kViews) + ",\"loadMs\":15000,\"playMs\":" +
                    std::to_string(playMs) + ",\"probeOnly\":" + (probeOnly ? "true" : "false") + "}"};
    }
    // No display, and a cache of the run's own.
    std::vector<std::pair<std::string, std::string>> env(int run) const {
        return {{"DISPLAY", ""}, {"QUILM_CACHES_DIR", dir_ + "/caches-" + std::to_string(run)}};
    }

    std::string dir_;
    std::unique_ptr<ts::NginxFixture> nginx_;
    std::string sourceUrl_;
};

// This load hung or crashed the application in about one run of two: the shape runs several
// times.
TEST_F(ManyPlayersTest, SeveralViewsOnOneProxiedSourceLoadPlayTearDownAndExitEveryTime) {
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        AppRun r = runQuilm(args(sourceUrl_, 1000), nullptr, env(run), 60s);
        ASSERT_EQ(r.status, 0) << r.out << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
        std::set<std::string> loaded;
        for (int i = 0; i < kViews; ++i)
            if (r.out.find("PLAYER " + std::to_string(i) + " onLoad\n") != std::string::npos)
                loaded.insert(std::to_string(i));
        EXPECT_EQ(loaded.size(), static_cast<size_t>(kViews)) << r.out;
        EXPECT_NE(r.out.find("PLAYING " + std::to_string(kViews) + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("onError"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nEXIT\n"), std::string::npos) << r.out;
    }
}

// SIGTERM and SIGINT end the application within a few seconds, with 0, whatever it is doing:
// views starting, playing or being torn down one after the other, the proxy waiting on an
// upstream that never answers, a DLNA search running.
TEST_F(ManyPlayersTest, StopSignalEndsTheApplicationPromptlyWithZeroInEveryState) {
    ts::FaultUpstream stalling;
    ts::Behaviour stall;
    stall.fault = ts::Fault::Stall;
    stall.stall = 60s;
    stalling.setBody("/stall.mp4", std::string(1 << 20, 'x'), stall);
    const std::string searchBundle = dir_ + "/search.jsbundle";
    ts::writeFile(searchBundle, R"(
        AppRegistry.registerComponent('quilm', () => () => {
          NativeModules.DLNAModule.startSearch().then(() => console.log('SEARCHED'));
          console.log('SEARCHING');
        });)");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string trigger;  // the signal is sent after the first stdout line that begins so
        int sig;
        std::string expectedTriggerLine = {};  // when not empty: what that line must say
    };
    const std::vector<Case> cases = {
        {"views starting", args(sourceUrl_, 1000), "STARTING", SIGTERM},
        {"views playing", args(sourceUrl_, 30000), "PLAYING ", SIGTERM, "PLAYING " + std::to_string(kViews)},
        {"views being torn down", args(sourceUrl_, 500), "DESTROY", SIGINT},
        {"proxy waiting on its upstream", args(stalling.url("/stall.mp4"), 0, true), "RESOLVING", SIGTERM},
        {"DLNA search", {"--bundle", searchBundle}, "SEARCHING", SIGTERM},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::chrono::steady_clock::time_point signalled{};
        std::string triggerLine;
        AppRun r = runQuilm(
            c.args,
            [&](const std::string& line, pid_t pid) {
                if (line.rfind(c.trigger, 0) == 0 && signalled == std::chrono::steady_clock::time_point{}) {
                    triggerLine = line;
                    // Let the state settle in for a moment (the cores start, the probe waits).
                    std::this_thread::sleep_for(300ms);
                    signalled = std::chrono::steady_clock::now();
                    kill(pid, c.sig);
                }
            },
            env(run++), 60s);
        ASSERT_NE(signalled, std::chrono::steady_clock::time_point{}) << r.out << r.err;
        if (!c.expectedTriggerLine.empty()) {
            EXPECT_EQ(triggerLine, c.expectedTriggerLine) << r.out;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        // A few seconds, against a shutdown that waited on a stuck core for good or released
        // eight views at 1.7 s each.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s) << r.out;
        EXPECT_EQ(r.out.find("EXIT"), std::string::npos) << "the load was cut short: " << r.out;
    }
}

// The end of the process while the proxy serves: a dozen clients read HLS segments and ranges of
// a file through it when the bundle calls nativeHost.exit(0) or the process gets SIGTERM. The
// process ends with 0 and nothing in its stderr tells of a crash or a sanitizer's report (this
// shape crashed an AddressSanitizer build every time: the server's threads still matched URLs
// against patterns that the exit handlers had destroyed). Each way of ending runs several times.
TEST(AppExitTest, ExitAndStopSignalWhileADozenClientsAreServedEndCleanlyEveryTime) {
    std::string dir = ts::makeTempDir("app-exit");
    ts::MediaOptions media;
    media.durationSec = 8;
    const ts::HlsSet hls = ts::hlsVodTs(media, 1);
    const std::string file = ts::mp4IndexFirst(media);
    const std::string fileBytes = ts::readFile(file);
    ts::NginxFixture hlsNginx(hls.dir);
    ts::NginxFixture fileNginx(file.substr(0, file.rfind('/')));
    const std::string hlsUrl = hlsNginx.url("/" + hls.playlist);
    const std::string fileUrl = fileNginx.url(file.substr(file.rfind('/')));
    ts::writeFile(dir + "/exit.jsbundle", R"(
        AppRegistry.registerComponent('quilm', () => async (props) => {
          const P = NativeModules.VideoStreamProxy;
          const hls = await P.resolveProxyUrl(props.hls, {}, {});
          const file = await P.resolveProxyUrl(props.file, {}, {});
          console.log('SERVING ' + hls + ' ' + file);
          if (props.exitAfterMs >= 0) setTimeout(() => nativeHost.exit(0), props.exitAfterMs);
        });)");

    // One client: requests over and over until told to stop; what it reads must be the source's.
    auto client = [&](int n, const std::string& hlsProxy, const std::string& fileProxy, const std::atomic<bool>& stop,
                      std::atomic<int>& served, std::atomic<int>& wrong) {
        std::mt19937 random(static_cast<unsigned>(n));
        while (!stop) {
            if (n % 2 == 0) {
                ts::HttpReply list = ts::httpGet(hlsProxy);
                if (list.status != 200) continue;
                std::istringstream lines(list.body);
                for (std::string line; !stop && std::getline(lines, line);) {
                    if (line.empty() || line[0] == '#') continue;
                    ts::HttpReply segment = ts::httpGet(line);
                    if (segment.status == 200 && !segment.closedEarly) ++served;
                }
            } else {
                const size_t start = random() % fileBytes.size();
                const size_t end = std::min(fileBytes.size() - 1, start + 200000);
                ts::HttpReply r = ts::httpGet(fileProxy,
                                              {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)}});
                if (r.status != 206 || r.closedEarly) continue;
                ++served;
                if (r.body != fileBytes.substr(start, end - start + 1)) ++wrong;
            }
        }
    };

    constexpr int kClients = 12;
    struct Case {
        const char* name;
        int exitAfterMs;  // -1: ended by SIGTERM instead
    };
    const Case cases[] = {{"nativeHost.exit(0)", 700}, {"SIGTERM", -1}};
    int run = 0;
    for (const auto& c : cases) {
        for (int repeat = 0; repeat < 4; ++repeat, ++run) {
            SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(repeat));
            std::atomic<bool> stop{false};
            std::atomic<int> served{0}, wrong{0};
            std::vector<std::thread> clients;
            AppRun r = runQuilm(
                {"--bundle", dir + "/exit.jsbundle", "--launch-options",
                 "{\"hls\":\"" + hlsUrl + "\",\"file\":\"" + fileUrl +
                     "\",\"exitAfterMs\":" + std::to_string(c.exitAfterMs) + "}"},
                [&](const std::string& line, pid_t pid) {
                    if (line.rfind("SERVING ", 0) != 0) return;
                    std::istringstream words(line.substr(8));
                    std::string hlsProxy, fileProxy;
                    words >> hlsProxy >> fileProxy;
                    for (int i = 0; i < kClients; ++i)
                        clients.emplace_back(client, i, hlsProxy, fileProxy, std::cref(stop), std::ref(served),
                                             std::ref(wrong));
                    if (c.exitAfterMs < 0) {
                        // Until the clients are well under way.
                        const auto until = std::chrono::steady_clock::now() + 5s;
                        while (served < kClients && std::chrono::steady_clock::now() < until)
                            std::this_thread::sleep_for(10ms);
                        kill(pid, SIGTERM);
                    }
                },
                {{"DISPLAY", ""}, {"QUILM_CACHES_DIR", dir + "/caches-" + std::to_string(run)}}, 60s);
            stop = true;
            for (auto& t : clients) t.join();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(clients.empty()) << r.out << r.err;
            EXPECT_GT(served.load(), 0) << "the clients were never served before the end";
            EXPECT_EQ(wrong.load(), 0);
            for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "SEGV", "terminate called"})
                EXPECT_EQ(r.err.find(report), std::string::npos) << report << " in:\n" << r.err;
        }
    }
    ts::removeTree(dir);
}

}  // namespace
