#include "app/application_main.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app_delegate.h"
#include "app/app_modules.h"
#include "platform/dispatch/dispatch.h"
#include "stream_proxy/engine/video_stream_proxy_engine.h"

namespace quilm::app {

namespace {

constexpr const char* kUsage =
    "usage: quilm [--bundle PATH] [--launch-options JSON]\n"
    "  --bundle PATH          run this JavaScript bundle instead of the embedded one\n"
    "  --launch-options JSON  launch options (a JSON object) handed to the root component\n";

// How long the orderly shutdown after SIGINT or SIGTERM may take. The signal is answered on the
// main thread, which may be waiting on work that never finishes (a player's libmpv core that
// stopped answering, a view queue waiting on such a core), and releasing player views costs
// their teardown drains one after the other: after this the process ends at once, with 0.
constexpr std::chrono::seconds kStopGracePeriod{3};
// How long the stream proxy may take at the end to end its requests and its sources' work. It
// ends them at once; this only bounds a thread that is slow to notice (a write under way).
constexpr std::chrono::milliseconds kProxyFinishPeriod{2000};

struct CommandLine {
    std::optional<std::string> bundle;
    std::optional<host::Value> launchOptions;
};

// Returns none (after printing why) when the command line is not usable.
std::optional<CommandLine> parse(int argc, char** argv, bool& helpOnly) {
    CommandLine cl;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quilm: %s needs a value\n%s", name, kUsage);
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            helpOnly = true;
            return cl;
        } else if (arg == "--bundle") {
            auto v = value("--bundle");
            if (!v) return std::nullopt;
            cl.bundle = *v;
        } else if (arg == "--launch-options") {
            auto v = value("--launch-options");
            if (!v) return std::nullopt;
            auto parsed = host::Value::fromJson(*v);
            if (!parsed || !parsed->isObject()) {
                std::fprintf(stderr, "quilm: --launch-options must be a JSON object\n");
                return std::nullopt;
            }
            cl.launchOptions = std::move(*parsed);
        } else {
            std::fprintf(stderr, "quilm: unknown argument %s\n%s", arg.c_str(), kUsage);
            return std::nullopt;
        }
    }
    return cl;
}

}  // namespace

int applicationMain(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by one thread of ours only: block them before any other thread
    // exists (threads inherit the mask), then wait for them there.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client of the local server hanging up must not end the process.
    signal(SIGPIPE, SIG_IGN);

    bool helpOnly = false;
    auto commandLine = parse(argc, argv, helpOnly);
    if (!commandLine) return 2;
    if (helpOnly) return 0;

    std::thread([stopSignals] {
        int sig = 0;
        if (sigwait(&stopSignals, &sig) != 0) return;
        dispatch::quitMainLoop(0);
        std::this_thread::sleep_for(kStopGracePeriod);
        // Still here: the shutdown is stuck or slow. Console lines are flushed as they are
        // written, and nothing else may run now (exit handlers would race the threads still
        // inside libraries).
        _exit(0);
    }).detach();

    registerAppModules();
    auto delegate = std::make_shared<AppDelegate>(commandLine->bundle);
    auto launchOptions = commandLine->launchOptions;
    dispatch::mainQueue()->async([delegate, launchOptions] { delegate->didFinishLaunchingWithOptions(launchOptions); });
    int status = dispatch::runMainLoop();

    // Clean shutdown on the main thread: the JS thread stops, the views leave the window and the
    // module instances are released before the window goes.
    if (delegate->appHostFactory) {
        if (auto runtime = delegate->appHostFactory->runtime()) runtime->shutdown();
    }
    delegate.reset();
    // Then the local server: it stops accepting, ends the requests under way and its sources'
    // work, and returns once no thread serves or downloads any more. Only then may the process
    // run its exit handlers and destroy what the server's threads use.
    const bool proxyFinished = stream_proxy::VideoStreamProxyEngine::shared()->finishForExit(
        std::chrono::steady_clock::now() + kProxyFinishPeriod);
    std::fflush(stdout);
    std::fflush(stderr);
    if (!proxyFinished) {
        // A thread of the server is still at work: leave without the exit handlers rather than
        // destroy what it uses under it.
        std::fputs("quilm: the local proxy did not finish in time; leaving without exit handlers\n", stderr);
        _exit(status);
    }
    return status;
}

}  // namespace quilm::app
