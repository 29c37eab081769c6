// Player benchmarks (not run by CTest), side by side in one run, reported as ratios:
//   - from setting `source` to onLoad (file loaded) and to the first video frame, for a local
//     file and for a proxied URL, against the mpv command line opening the same URL (started
//     idle, the file loaded over its IPC socket, so neither side pays for start-up);
//   - how long prepareDestroy blocks the main thread, against its fixed drain schedule (1.7 s).
// Both players run headless (vo=null), and again drawing through Vulkan into windows of a virtual
// display of the benchmark's own (Xvfb, Mesa's software device); audio goes to the null output.
// The binary re-runs itself in a network namespace of its own so the proxy's port is its alone:
//   cmake --build <build> --target player_bench && <build>/bench/player/player_bench [headless|rendered]
// (the argument keeps only the headless or only the rendered sources; default both). Ratios are
// view ÷ mpv command line, medians of the rounds: below 1 the view is faster.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/host/host.h"
#include "platform/ui/ui.h"
#include "player/expo_mpv_module.h"
#include "player/expo_mpv_view.h"
#include "player/platform_video_options.h"
#include "stream_proxy/video_stream_proxy_module.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/player/expo_mpv_view_peer.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace {

using namespace quilm;
namespace ts = quilm::test_support;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool runUntil(const std::function<bool()>& pred, double s) {
    return dispatch::runMainLoopUntil(pred, std::chrono::milliseconds(static_cast<int>(s * 1000)));
}

struct Timing {
    double load = 0;
    double firstFrame = 0;
    double teardown = 0;
};

// Where the mpv command line runs write their logs (empty: no logs).
std::string& cliLogPrefix() {
    static std::string prefix;
    return prefix;
}

// One view: mounted and initialized first, then timed from the source prop.
std::optional<Timing> timeView(ui::Window& window, const std::string& url) {
    auto definition = std::make_shared<host::ViewDefinition>(*player::ExpoMpvModule::definition().view);
    std::optional<Clock::time_point> loaded;
    auto host = host::ViewHost::mount(definition, &window,
                                      host::Object{{"x", 0}, {"y", 0}, {"width", 390}, {"height", 219.4}}, {},
                                      [&](const std::string& name, const host::Value&) {
                                          if (name == "onLoad" && !loaded) loaded = Clock::now();
                                      });
    auto& view = static_cast<player::ExpoMpvView&>(host->view());
    if (!runUntil([&] { return player::ExpoMpvViewPeer::isInitialized(view); }, 10)) return std::nullopt;
    auto call = [&](const std::string& fn, host::Array args) {
        bool done = false;
        host->call(fn, args, host::Promise([&](host::Value) { done = true; }, [&](auto, auto, auto) { done = true; }));
        runUntil([&] { return done; }, 10);
    };
    call("setPropertyString", {"ao", "null"});
    // Settled for as long as the command line idles before its file is loaded: what either core
    // still does right after its start (setting up the subtitle fonts, some 15 ms) is then behind
    // both, not inside one of the timings.
    runUntil([] { return false; }, 0.2);
    foundation::LogCapture logs;
    // The first frame is seen in the view's log, which wakes no one: a tick every 2 ms makes the
    // main loop look at it.
    auto tick = dispatch::Timer::scheduled(std::chrono::milliseconds(2), dispatch::mainQueue(), [] {});
    const Clock::time_point start = Clock::now();
    if (!cliLogPrefix().empty()) std::fprintf(stderr, "bench: view source set\n");
    host->setProps({{"source", url}});
    std::optional<Clock::time_point> frame;
    runUntil(
        [&] {
            if (!frame && logs.contains("[ExpoMpv] EVENT: playback-restart")) frame = Clock::now();
            return loaded && frame;
        },
        20);
    tick->cancel();
    if (!cliLogPrefix().empty()) std::fprintf(stderr, "bench: view onLoad and first frame seen\n");
    if (!loaded || !frame) return std::nullopt;
    Timing t;
    t.load = seconds(*loaded - start);
    t.firstFrame = seconds(*frame - start);
    const Clock::time_point before = Clock::now();
    call("prepareDestroy", {});
    t.teardown = seconds(Clock::now() - before);
    host->unmount();
    return t;
}

// A child's output goes nowhere: the benchmark's own output holds only its figures.
ts::ChildOptions quietOutput() {
    ts::ChildOptions options;
    options.outputFile = "/dev/null";
    return options;
}

// The mpv command line, idle with an IPC socket; the file is loaded through it.
std::optional<Timing> timeMpvCli(const std::string& url, const std::string& dir, bool rendered) {
    const std::string socketPath = dir + "/mpv.sock";
    unlink(socketPath.c_str());
    static int cliRun = 0;
    ++cliRun;
    ts::ChildProcess mpv;
    {
        std::vector<std::string> args{"mpv",
                                      "--no-config",
                                      "--idle=yes",
                                      "--ao=null",
                                      "--keep-open=yes",
                                      "--ytdl=no",
                                      "--hwdec=no",
                                      "--input-ipc-server=" + socketPath};
        if (!cliLogPrefix().empty()) args.push_back("--log-file=" + cliLogPrefix() + std::to_string(cliRun) + ".log");
        if (rendered) {
            for (const char* a : {"--vo=gpu", "--gpu-api=vulkan", "--gpu-context=x11vk"}) args.push_back(a);
            args.push_back("--vulkan-device=" + player::vulkanDeviceName());
        } else {
            args.push_back("--vo=null");
        }
        mpv = ts::ChildProcess(args, quietOutput());
    }
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd = s;
        } else {
            close(s);
            usleep(20000);
        }
    }
    std::optional<Timing> result;
    if (fd >= 0) {
        // Let the idle player settle, as the view is initialized before its timing starts.
        usleep(200000);
        std::string cmd = "{\"command\":[\"loadfile\",\"" + url + "\",\"replace\"]}\n";
        const Clock::time_point start = Clock::now();
        (void)!write(fd, cmd.data(), cmd.size());
        std::string buffer;
        std::optional<Clock::time_point> loaded, frame;
        const Clock::time_point deadline = start + std::chrono::seconds(20);
        while ((!loaded || !frame) && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            if (!loaded && buffer.find("\"event\":\"file-loaded\"") != std::string::npos) loaded = Clock::now();
            if (!frame && buffer.find("\"event\":\"playback-restart\"") != std::string::npos) frame = Clock::now();
        }
        if (loaded && frame) result = Timing{seconds(*loaded - start), seconds(*frame - start), 0};
        close(fd);
    }
    mpv.stop(SIGTERM);
    return result;
}

// A virtual X display of the benchmark's own, for the rendered rounds (none started when Xvfb is
// missing).
ts::ChildProcess startXvfb(std::string& name) {
    for (int n = 120; n < 220; ++n) {
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (access(socket.c_str(), F_OK) == 0) continue;
        std::string display = ":" + std::to_string(n);
        ts::ChildProcess xvfb({"Xvfb", display, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, quietOutput());
        for (int i = 0; i < 100 && xvfb.started(); ++i) {
            if (access(socket.c_str(), F_OK) == 0) {
                name = display;
                return xvfb;
            }
            usleep(50000);
        }
        xvfb.stop(SIGTERM);
    }
    return {};
}

host::Value resolveProxyUrl(host::NativeModule& proxy, const std::string& url) {
    for (auto& method : proxy.methods()) {
        if (method.name != "resolveProxyUrl") continue;
        std::optional<host::Value> out;
        method.body({url, host::Object{}, host::Object{}},
                    host::Promise([&](host::Value v) { out = v; }, [&](auto, auto, auto) { out.emplace(); }));
        runUntil([&] { return out.has_value(); }, 30);
        return out.value_or(host::Value());
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QUILM_PLAYER_BENCH_NETNS")) {
        setenv("QUILM_PLAYER_BENCH_NETNS", "1", 1);
        std::vector<const char*> args{"unshare", "--net", "--", "bash", "-c", "ip link set lo up && exec \"$@\"", "inner"};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", const_cast<char* const*>(args.data()));
        std::perror("unshare");
        return 1;
    }
    const std::string dir = ts::makeTempDir("player-bench");
    setenv("QUILM_CACHES_DIR", (dir + "/caches").c_str(), 1);
    std::string displayName;
    ts::ChildProcess xvfb = startXvfb(displayName);
    if (xvfb.started())
        setenv("DISPLAY", displayName.c_str(), 1);
    else
        unsetenv("DISPLAY");
    // The view's own log lines are not part of what is measured. PLAYER_BENCH_LOG names a file
    // that gets them with time stamps instead (with the benchmark's marks, and each mpv command
    // line run writing its own log with its own clock beside it).
    std::unique_ptr<quilm::bench::TimestampedLog> log;
    if (const char* path = std::getenv("PLAYER_BENCH_LOG")) {
        log = std::make_unique<quilm::bench::TimestampedLog>(path);
        cliLogPrefix() = std::string(path) + ".mpv-cli-";
    } else {
        // Not closed: a descriptor opened later would take its number and get the libraries' messages.
        if (!std::freopen("/dev/null", "w", stderr)) return 1;
    }

    ts::MediaOptions media;
    media.durationSec = 10;
    media.width = 640;
    media.height = 360;
    const std::string file = ts::mp4IndexFirst(media);
    ts::NginxFixture nginx(file.substr(0, file.rfind('/')));
    const std::string httpUrl = nginx.url(file.substr(file.rfind('/')));

    ui::Screen::main().bounds = {0, 0, 390, 844};
    ui::Screen::main().scale = 1;
    auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 390, 844});
    window->makeKeyAndVisible();
    stream_proxy::VideoStreamProxyModule proxy;
    host::Value proxied = resolveProxyUrl(proxy, httpUrl);
    if (!proxied.isString()) {
        std::printf("could not resolve a proxy URL\n");
        return 1;
    }

    struct Source {
        const char* name;
        std::string url;
        bool rendered;
    };
    const std::string only = argc > 1 ? argv[1] : "headless,rendered";
    std::printf("load average at start: %s\n", quilm::bench::loadAverage().c_str());
    std::vector<Source> sources;
    if (only.find("headless") != std::string::npos) {
        sources.push_back({"local file", file, false});
        sources.push_back({"proxied URL", proxied.asString(), false});
    }
    if (xvfb.started() && only.find("rendered") != std::string::npos) {
        sources.push_back({"local file, rendered", file, true});
        sources.push_back({"proxied URL, rendered", proxied.asString(), true});
    }
    std::vector<double> teardowns;
    std::vector<std::string> ratios;
    for (const auto& s : sources) {
        // The view's layer draws only when it finds a display; the CLI is told directly.
        if (s.rendered)
            setenv("DISPLAY", displayName.c_str(), 1);
        else
            unsetenv("DISPLAY");
        std::vector<double> viewLoad, viewFrame, cliLoad, cliFrame;
        // Alternating which player goes first, so neither always finds warmer caches.
        for (int round = 0; round < kRounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                if ((round + turn) % 2 == 0) {
                    if (auto t = timeView(*window, s.url)) {
                        viewLoad.push_back(t->load);
                        viewFrame.push_back(t->firstFrame);
                        teardowns.push_back(t->teardown);
                    }
                } else if (auto t = timeMpvCli(s.url, dir, s.rendered)) {
                    cliLoad.push_back(t->load);
                    cliFrame.push_back(t->firstFrame);
                }
            }
        }
        std::printf(
            "%s: view onLoad %.1f ms, first frame %.1f ms; mpv CLI file-loaded %.1f ms, first frame %.1f ms "
            "(medians of %zu/%zu rounds)\n",
            s.name, median(viewLoad) * 1000, median(viewFrame) * 1000, median(cliLoad) * 1000, median(cliFrame) * 1000,
            viewLoad.size(), cliLoad.size());
        char line[256];
        std::snprintf(line, sizeof line,
                      "ratio %s source->onLoad view/mpv-cli (<1: view faster; target <= 1.1): %.2f; first frame: %.2f",
                      s.name, median(viewLoad) / median(cliLoad), median(viewFrame) / median(cliFrame));
        ratios.push_back(line);
    }
    // The figures go out before anything is torn down: what a display's going does to the
    // libraries that drew on it cannot take them along.
    std::printf("prepareDestroy blocks the main thread %.0f ms (median of %zu); load average at end: %s\n",
                median(teardowns) * 1000, teardowns.size(), quilm::bench::loadAverage().c_str());
    std::printf("ratio prepareDestroy/drain schedule (1.7 s): %.2f\n", median(teardowns) / 1.7);
    for (const auto& r : ratios) std::printf("%s\n", r.c_str());
    std::fflush(stdout);
    // The window goes while its display is still there: Xlib ends the process with status 1 when
    // a call finds the display's server gone, which also left nginx running behind the benchmark.
    window.reset();
    xvfb.stop(SIGTERM);
    return 0;
}
