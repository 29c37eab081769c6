// The application's module list: the host knows every native module of the application, and the
// JavaScript of a runtime it starts sees each of them, by the names the bundle uses.
#include "app/app_modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "casting/dlna_event_emitter.h"
#include "platform/dispatch/dispatch.h"
#include "platform/host/host.h"

namespace quilm::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(AppModules, TheHostKnowsEveryModuleOfTheApplication) {
    registerAppModules();
    registerAppModules();  // a second call adds nothing

    EXPECT_THAT(host::registeredModuleClasses(), ElementsAre("AirPlayModule", "AirPlayRoutePickerViewManager",
                                                             "DLNAEventEmitter", "DLNAModule", "VideoStreamProxy"));
    std::vector<std::string> definitions;
    for (const auto& definitionOf : host::AppDependencyProvider().modules()) definitions.push_back(definitionOf().name);
    EXPECT_THAT(definitions, ElementsAre("ExpoMpv"));

    std::mutex mutex;
    std::vector<std::string> lines;
    host::RuntimeOptions options;
    options.consoleSink = [&](host::ConsoleStream, const std::string& line) {
        std::lock_guard g(mutex);
        lines.push_back(line);
    };
    auto runtime = host::createRuntime(options);
    runtime->evaluateScript(R"(
        console.log("modules " + JSON.stringify(Object.keys(NativeModules).sort()));
        console.log("components " + JSON.stringify(NativeViews.components().sort()));
    )");
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            std::lock_guard g(mutex);
            return lines.size() >= 2;
        },
        10s));
    {
        std::lock_guard g(mutex);
        EXPECT_THAT(lines, ElementsAre(R"(modules ["AirPlayModule","AirPlayRoutePickerViewManager","DLNAEventEmitter",)"
                                       R"("DLNAModule","ExpoMpv","VideoStreamProxy"])",
                                       R"(components ["AirPlayRoutePickerView","ExpoMpv"])"));
    }
    // The DLNA module looks its emitter up by class name on every event.
    EXPECT_TRUE(std::dynamic_pointer_cast<casting::DLNAEventEmitter>(runtime->moduleForName("DLNAEventEmitter")));
    runtime->shutdown();
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
}

}  // namespace
}  // namespace quilm::app
