// The `quilm` executable run as the application: small bundles given with --bundle, launch
// options, exit codes, signals, a native module of the test build, and the embedded bundle.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_util.h"

namespace {

using namespace std::chrono_literals;
namespace ts = quilm::test_support;

std::string quilmPath() { return ts::buildDir() + "/app/quilm"; }
std::string testAppPath() { return ts::buildDir() + "/tests/app/quilm_test_app"; }

// One run of the application with its stdout and stderr read as they come.
class AppProcess {
public:
    AppProcess(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {})
        : child_(argvOf(exe, args), optionsWith(env)) {}

    // Reads output until stdout holds the text or the time-out passes.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        // The search runs on all of out_ after each pump, so text split across two reads is still
        // found.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_.find(text) == std::string::npos) {
            // pump returned false because both pipes closed or the deadline passed. out_ is
            // checked once more, since that last pump may still have appended the text.
            if (!pump(deadline)) return out_.find(text) != std::string::npos;
        }
        return true;
    }

    void signal(int sig) { child_.signal(sig); }

    // The exit status, 128 + signal when killed by one, -1 after the time-out.
    int wait(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Drains both pipes until they close or time runs out before reaping the child, so a child
        // writing more than a pipe holds is not left blocked while we wait on it.
        while (pump(deadline)) {
        }
        // Whatever remains of the deadline goes to child_.wait, clamped to at least 1 ms. An
        // expired deadline still allows one short wait, and a wait that gives no status maps to
        // -1.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return child_.wait(std::max(left, 1ms)).value_or(-1);
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // Only newline-terminated lines are returned; a trailing fragment is dropped. For example,
    // out_ "a\nb" gives {"a"}.
    std::vector<std::string> outLines() const {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(out_.substr(start, nl - start));
        return lines;
    }

private:
    static std::vector<std::string> argvOf(const std::string& exe, const std::vector<std::string>& args) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    static ts::ChildOptions optionsWith(const std::vector<std::pair<std::string, std::string>>& env) {
        ts::ChildOptions options;
        options.env = env;
        // pipeOutput makes outFd and errFd readable here. pump depends on them being valid until
        // closed.
        options.pipeOutput = true;
        return options;
    }

    // Reads what is available; false once both pipes are closed or the deadline passed.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        // An fd becomes negative only after closeOut or closeErr, which pump calls on EOF or a
        // read error.
        if (child_.outFd() < 0 && child_.errFd() < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        // A closed pipe keeps fd -1 in its slot, and poll ignores negative fds, so the loop below
        // skips it.
        pollfd fds[2] = {{child_.outFd(), POLLIN, 0}, {child_.errFd(), POLLIN, 0}};
        // The wait is capped at 100 ms so the deadline is rechecked often. For example, 20000 ms
        // left polls for 100 ms, and 40 ms left polls for 40 ms.
        int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
        // A timeout or a poll error such as EINTR is not an end: returning true makes the caller
        // loop, and the next call rechecks the deadline.
        if (n <= 0) return true;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are accepted so a closed pipe is noticed. The read then returns
            // 0 or fails, and that pipe is closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                i == 0 ? child_.closeOut() : child_.closeErr();
            } else {
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
            }
        }
        return true;
    }

    ts::ChildProcess child_;
    std::string out_, err_;
};

class AppE2ETest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory, so bundles from different tests never collide.
    void SetUp() override { dir_ = ts::makeTempDir("app-e2e"); }
    void TearDown() override { ts::removeTree(dir_); }

    // Writes the source into dir_ and returns its path. Reusing a name overwrites the file, which
    // the table-driven test relies on.
    std::string bundle(const std::string& name, const std::string& source) {
        std::string path = dir_ + "/" + name;
        ts::writeFile(path, source);
        return path;
    }

    std::string dir_;
};

TEST_F(AppE2ETest, LaunchesAndEndsAsTheBundleAndCommandLineSay) {
    const std::string printProps =
        "AppRegistry.registerComponent('quilm', () => (props) => {"
        "  console.log('props ' + JSON.stringify(props)); nativeHost.exit(0); });";
    struct Case {
        const char* name;
        std::string bundleSource;  // empty: no --bundle argument
        std::vector<std::string> extraArgs;
        int status;
        std::string out;      // expected whole stdout
        std::string errPart;  // expected part of stderr
    };
    // Never created, so the application cannot read it and should exit with 1.
    std::string missing = dir_ + "/does-not-exist.jsbundle";
    std::vector<Case> cases = {
        {"without options", printProps, {}, 0, "props {}\n", ""},
        {"with options",
         printProps,
         {"--launch-options", R"({"url":"http://127.0.0.1:9/v.mp4","n":2,"f":0.5})"},
         0,
         "props {\"f\":0.5,\"n\":2,\"url\":\"http://127.0.0.1:9/v.mp4\"}\n",
         ""},
        {"exit code",
         "AppRegistry.registerComponent('quilm', () => () => setTimeout(() => nativeHost.exit(7), 10));",
         {},
         7,
         "",
         ""},
        {"uncaught then exit",
         "setTimeout(() => nativeHost.exit(3), 50);"
         "AppRegistry.registerComponent('quilm', () => () => { throw new Error('root broke'); });",
         {},
         3,
         "",
         "Uncaught Error: root broke"},
        {"launch options not an object", printProps, {"--launch-options", "[1,2]"}, 2, "", "--launch-options"},
        {"launch options not JSON", printProps, {"--launch-options", "{url"}, 2, "", "--launch-options"},
        {"unknown argument", printProps, {"--frobnicate"}, 2, "", "unknown argument"},
        {"bundle unreadable", "", {"--bundle", missing}, 1, "", "Cannot read the JavaScript bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        // A case with an empty source gets no --bundle at all and passes only its extra arguments.
        // The bundle argument, when present, always comes before them.
        if (!c.bundleSource.empty()) args = {"--bundle", bundle("case.jsbundle", c.bundleSource)};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        // Each case's process is waited for before the next iteration rewrites case.jsbundle, so
        // no run reads another case's bundle.
        AppProcess app(quilmPath(), args);
        EXPECT_EQ(app.wait(), c.status) << app.err();
        EXPECT_EQ(app.out(), c.out);
        // An empty errPart is always found, since find("") returns 0, so those cases put no
        // condition on stderr.
        EXPECT_NE(app.err().find(c.errPart), std::string::npos) << app.err();
    }
}

TEST_F(AppE2ETest, RunsTheEmbeddedBundleWithoutABundleArgument) {
    std::string resources = dir_ + "/resources";
    std::filesystem::create_directories(resources);
    {
        // Kept in its own scope so this process has ended before main.jsbundle is written into the
        // same resources directory.
        AppProcess app(quilmPath(), {}, {{"QUILM_RESOURCES_DIR", resources}});
        EXPECT_EQ(app.wait(), 1);  // the package holds no bundle
        EXPECT_NE(app.err().find("No JavaScript bundle to run"), std::string::npos) << app.err();
    }
    ts::writeFile(resources + "/main.jsbundle",
                  "AppRegistry.registerComponent('quilm', () => (p) => { console.log('embedded', p.k);"
                  " nativeHost.exit(0); });");
    // No --bundle argument, so the bundle comes from the resources directory named by
    // QUILM_RESOURCES_DIR.
    AppProcess app(quilmPath(), {"--launch-options", R"({"k":"v"})"}, {{"QUILM_RESOURCES_DIR", resources}});
    EXPECT_EQ(app.wait(), 0) << app.err();
    EXPECT_EQ(app.out(), "embedded v\n");
}

TEST_F(AppE2ETest, StopSignalsEndTheApplicationCleanlyWithZero) {
    // The interval keeps the application running after the root component logs, so only the signal
    // can end it.
    std::string b = bundle("idle.jsbundle",
                           "setInterval(() => {}, 5);"
                           "AppRegistry.registerComponent('quilm', () => () => console.log('ready'));");
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        AppProcess app(quilmPath(), {"--bundle", b});
        // The signal is sent only after "ready" appears, so it reaches a running application
        // rather than one still starting. If "ready" never comes, the case stops here.
        ASSERT_TRUE(app.waitForOut("ready\n")) << app.err();
        app.signal(sig);
        EXPECT_EQ(app.wait(), 0);
        // A clean stop writes nothing to stderr.
        EXPECT_EQ(app.err(), "");
    }
}

TEST_F(AppE2ETest, NativeModuleOfTheTestBuild) {
    std::string b = bundle("module.jsbundle", R"(
        AppRegistry.registerComponent('quilm', () => async () => {
          const m = NativeModules.E2ETestModule;
          console.log('created on main', await m.createdOnMainThread());
          console.log('called on main', await m.calledOnMainThread());
          const ticks = [];
          const sub = new NativeEventEmitter(NativeModules.E2ETestEmitter).addListener('Tick', (b) => ticks.push(b.n));
          console.log('later', await m.later(30, {x: [1, 2.5]}));
          await m.ticks(3);
          await new Promise((r) => setTimeout(r, 50));
          sub.remove();
          console.log('ticks', ticks.join());
          nativeHost.exit(0);
        });)");
    // The test executable registers E2ETestModule and E2ETestEmitter before running the
    // application; the plain quilm binary does not.
    AppProcess app(testAppPath(), {"--bundle", b});
    EXPECT_EQ(app.wait(), 0) << app.err();
    // E2ETestModule asks for main-queue setup, so it reports being created on the main thread,
    // while its method calls report false. The ticks arrive in order from the module's own thread.
    std::vector<std::string> expected = {"created on main true", "called on main false", "later {\"x\":[1,2.5]}",
                                         "ticks 1,2,3"};
    // Compares complete lines only, so any unterminated tail of stdout is ignored.
    EXPECT_EQ(app.outLines(), expected) << app.err();
}

}  // namespace
