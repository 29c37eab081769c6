// The launch sequence and the host delegate, with a real host running a small bundle.
#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/cast/cast.h"
#include "platform/dispatch/dispatch.h"

namespace quilm::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the bundle reports back: the initial props of the root component.
std::mutex gMutex;
// Filled by the recorder from whatever thread the host calls it on and drained by nextRecorded on
// the main thread, so every access holds gMutex.
std::vector<std::string> gRecorded;

// Exposes one method, record, which appends its first argument as a string; the test bundle calls
// it with the root component's props serialized as JSON.
class AppTestRecorder : public host::NativeModule {
public:
    std::string moduleName() const override { return "AppTestRecorder"; }
    std::vector<host::MethodSpec> methods() override {
        return {{"record",
                 [](const host::Array& args, host::Promise) {
                     std::lock_guard g(gMutex);
                     gRecorded.push_back(args[0].asString());
                 },
                 false}};
    }
};

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered before any launch so that the bundle's NativeModules.AppTestRecorder exists
        // when the runtime starts.
        host::registerModuleClass("AppTestRecorder", [] { return std::make_shared<AppTestRecorder>(); });
        // The process id in the name keeps test processes that run at the same time from sharing a
        // directory.
        dir_ = fs::temp_directory_path() / ("quilm-app-test-" + std::to_string(getpid()));
        fs::create_directories(dir_ / "resources");
        bundle_ = (dir_ / "test.jsbundle").string();
        // The bundle registers 'quilm', the root component name the delegate starts, as a
        // component that only records its props.
        std::ofstream(bundle_) << "AppRegistry.registerComponent('quilm', () => (props) =>"
                                  " NativeModules.AppTestRecorder.record(JSON.stringify(props)));\n";
        // Cleared here so a recording left over from an earlier test cannot satisfy nextRecorded.
        std::lock_guard g(gMutex);
        gRecorded.clear();
    }
    void TearDown() override {
        // Shuts down the runtime of every delegate that was launched, then pumps the main loop for
        // 20 ms so teardown work queued there runs before the environment variable and the
        // directory go.
        for (auto& d : delegates_)
            if (d->appHostFactory && d->appHostFactory->runtime()) d->appHostFactory->runtime()->shutdown();
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
        unsetenv("QUILM_RESOURCES_DIR");
        fs::remove_all(dir_);
    }

    // Runs the test bundle through the constructor's runtimeBundlePath; keeping the delegate in
    // delegates_ lets TearDown shut its runtime down.
    std::shared_ptr<AppDelegate> launch(const std::optional<host::Value>& options) {
        auto d = std::make_shared<AppDelegate>(bundle_);
        delegates_.push_back(d);
        EXPECT_TRUE(d->didFinishLaunchingWithOptions(options));
        return d;
    }

    // Pumps the main loop until a recording arrives, for at most 10 s, and takes the oldest one;
    // an empty string means nothing arrived in time.
    std::string nextRecorded() {
        std::string out;
        dispatch::runMainLoopUntil(
            [&] {
                std::lock_guard g(gMutex);
                if (gRecorded.empty()) return false;
                out = gRecorded.front();
                gRecorded.erase(gRecorded.begin());
                return true;
            },
            10s);
        return out;
    }

    fs::path dir_;
    std::string bundle_;
    std::vector<std::shared_ptr<AppDelegate>> delegates_;
};

TEST_F(AppDelegateTest, LaunchConfiguresTheApplicationAndStartsTheRootComponent) {
    // Starting from the all-orientations mask makes the check below show that the launch itself
    // locked portrait.
    ui::Orientation::lockTo(ui::kOrientationMaskAll);
    auto d = launch(std::nullopt);

    EXPECT_EQ(ui::Orientation::currentMask(), 2u);
    auto cast = cast::CastContext::sharedOptions();
    ASSERT_TRUE(cast);
    EXPECT_EQ(cast->discoveryCriteria.applicationId, "CC1AD845");
    EXPECT_TRUE(cast->startDiscoveryAfterFirstTapOnCastButton);

    ASSERT_TRUE(d->appHostDelegate && d->appHostFactory && d->window);
    EXPECT_EQ(d->appHostFactory->delegate(), d->appHostDelegate);
    EXPECT_EQ(d->factory, d->appHostFactory);  // handed to the base
    EXPECT_TRUE(d->appHostDelegate->dependencyProvider);
    EXPECT_EQ(d->window->frame(), ui::Screen::main().bounds);
    EXPECT_TRUE(d->window->isKeyWindow());

    auto runtime = d->appHostFactory->runtime();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->ownBundlePath(), bundle_);
    EXPECT_EQ(runtime->window(), d->window);
    EXPECT_EQ(nextRecorded(), "{}");  // launched without options
}

TEST_F(AppDelegateTest, LaunchOptionsReachTheRootComponentUnchanged) {
    // The expected string lists the keys alphabetically (list, n, url), the order the root
    // component receives them in here, with each value as it was given.
    launch(host::Value::fromJson(R"({"url":"http://127.0.0.1:8080/a.mp4","n":1.5,"list":[1,"x"]})"));
    EXPECT_EQ(nextRecorded(), R"({"list":[1,"x"],"n":1.5,"url":"http://127.0.0.1:8080/a.mp4"})");
}

TEST_F(AppDelegateTest, OrientationAnswerFollowsTheLockForEveryWindow) {
    // Not launched: the answer depends only on the lock, and the window argument, even null, is
    // ignored.
    AppDelegate d;
    ui::Window other(ui::Rect{0, 0, 10, 10});
    for (unsigned mask : {ui::kOrientationMaskAll, ui::kOrientationMaskPortrait, ui::kOrientationMaskLandscapeLeft}) {
        ui::Orientation::lockTo(mask);
        EXPECT_EQ(d.supportedInterfaceOrientationsForWindow(nullptr), mask);
        EXPECT_EQ(d.supportedInterfaceOrientationsForWindow(&other), mask);
    }
}

TEST_F(AppDelegateTest, BundleOfTheRuntimeElseTheEmbeddedResource) {
    // Points the resource lookup at the test's empty resources directory, so the embedded bundle
    // is missing until main.jsbundle is written below.
    setenv("QUILM_RESOURCES_DIR", (dir_ / "resources").c_str(), 1);
    AppHostDelegate delegate;
    // A runtime made with default options carries no bundle of its own, so the delegate falls back
    // to the embedded one; own keeps its path whether or not that resource exists.
    auto plain = host::createRuntime({});
    host::RuntimeOptions withOwn;
    withOwn.ownBundlePath = "/somewhere/own.jsbundle";
    auto own = host::createRuntime(withOwn);

    EXPECT_EQ(delegate.bundlePathForRuntime(*own), "/somewhere/own.jsbundle");
    EXPECT_EQ(delegate.bundlePath(), std::nullopt);  // the package lacks the resource
    EXPECT_EQ(delegate.bundlePathForRuntime(*plain), std::nullopt);

    std::ofstream(dir_ / "resources" / "main.jsbundle") << "// embedded\n";
    auto embedded = (dir_ / "resources" / "main.jsbundle").string();
    EXPECT_EQ(delegate.bundlePath(), embedded);
    EXPECT_EQ(delegate.bundlePathForRuntime(*plain), embedded);
    EXPECT_EQ(delegate.bundlePathForRuntime(*own), "/somewhere/own.jsbundle");
    plain->shutdown();
    own->shutdown();
}

}  // namespace
}  // namespace quilm::app
