// AirPlayModule over the scripted route model, and the route picker in a window.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "casting/airplay_module.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/log.h"
#include "tests/support/casting/route_peers.h"

namespace quilm::casting {
namespace {

using av::AudioSession;
using av::AudioSessionPortDescription;

// Either callback sets settled, so a rejection leaves value empty with code and message filled.
// The mutex guards every field against a callback writing while the test reads.
struct Outcome {
    std::mutex mutex;
    bool settled = false;
    std::optional<host::Value> value;
    std::string code, message;
};

// A promise whose outcome the test reads once the main queue has run it.
std::pair<host::Promise, std::shared_ptr<Outcome>> makePromise() {
    // Both callbacks and the caller share this Outcome, so it outlives makePromise and stays
    // readable after the promise has settled.
    auto out = std::make_shared<Outcome>();
    host::Promise p(
        [out](host::Value v) {
            std::lock_guard<std::mutex> l(out->mutex);
            out->value = std::move(v);
            out->settled = true;
        },
        [out](std::string code, std::string message, std::optional<foundation::Error>) {
            std::lock_guard<std::mutex> l(out->mutex);
            out->code = std::move(code);
            out->message = std::move(message);
            out->settled = true;
        });
    return {p, out};
}

// Runs the main loop until either callback has set settled, for at most five seconds; false means
// the promise had not settled by then, which every caller turns into a failed expectation.
bool settle(const std::shared_ptr<Outcome>& out) {
    return dispatch::runMainLoopUntil(
        [&] {
            std::lock_guard<std::mutex> l(out->mutex);
            return out->settled;
        },
        std::chrono::seconds(5));
}

class AirPlayTest : public ::testing::Test {
protected:
    // Every test begins and ends with the scripted audio session reset, so routes and flags do not
    // carry over; each test gets a new module with no route signature.
    void SetUp() override {
        av::AudioSessionPeer::reset();
        module = std::make_shared<AirPlayModule>();
    }
    void TearDown() override { av::AudioSessionPeer::reset(); }

    void setRoute(std::vector<AudioSessionPortDescription> outputs) {
        av::AudioSessionPeer::setCurrentRoute({std::move(outputs)});
    }
    // Calls a promise-taking method through a member pointer, waits for it to settle and returns
    // the resolved value; a rejection fails the test with its code and yields a default Value.
    host::Value call(void (AirPlayModule::*method)(host::Promise)) {
        auto [p, out] = makePromise();
        ((*module).*method)(p);
        EXPECT_TRUE(settle(out));
        EXPECT_TRUE(out->value) << out->code;
        return out->value.value_or(host::Value());
    }
    std::shared_ptr<AirPlayModule> module;
};

TEST_F(AirPlayTest, IsConnectedFindsTheFirstAirPlayOutputAndLogsTheWayThere) {
    // The scan stops at the first AirPlay output: Living Room TV is reported, Headphones before it
    // is logged as another output, and Kitchen after it is neither logged nor reported.
    setRoute({{"Headphones", "Headphones"}, {"Living Room TV", "AirPlay"}, {"Kitchen", "AirPlay"}});
    foundation::LogCapture log(foundation::LogOutput::Console);
    auto v = call(&AirPlayModule::isConnected);
    EXPECT_EQ(v, host::Value(host::Object{{"connected", true}, {"deviceName", "Living Room TV"}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[AirPlay] 检测到其他输出: Headphones, 类型: Headphones",
                               "[AirPlay] ✅ 检测到 AirPlay 连接: Living Room TV, 类型: AirPlay",
                           }));
    // The signature still covers all three outputs, Kitchen included, in route order.
    EXPECT_EQ(module->lastRouteSignature(), "Headphones|Headphones,Living Room TV|AirPlay,Kitchen|AirPlay");

    auto info = call(&AirPlayModule::getConnectedDeviceInfo);
    EXPECT_EQ(info, host::Value(host::Object{
                        {"id", "airplay-device"}, {"name", "Living Room TV"}, {"address", ""}, {"isConnected", true}}));
}

TEST_F(AirPlayTest, UnchangedRouteIsAnsweredQuietlyAndAChangeLogsAgain) {
    setRoute({{"Speaker", "Speaker"}, {"Headphones", "Headphones"}});
    foundation::LogCapture log(foundation::LogOutput::Console);
    const auto first = call(&AirPlayModule::isConnected);
    EXPECT_EQ(first, host::Value(host::Object{{"connected", false}, {"deviceName", ""}}));
    // Without an AirPlay output every output is logged twice.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[AirPlay] 检测到其他输出: Speaker, 类型: Speaker",
                               "[AirPlay] 检测到其他输出: Headphones, 类型: Headphones",
                               "[AirPlay] ❌ 未检测到 AirPlay 连接。当前路由输出数量: 2",
                               "[AirPlay] 输出 0: Speaker, 类型: Speaker",
                               "[AirPlay] 输出 1: Headphones, 类型: Headphones",
                           }));
    log.clear();
    // The route is unchanged, so its signature matches the stored one: the same answer comes back
    // with nothing logged.
    EXPECT_EQ(call(&AirPlayModule::isConnected), first);
    EXPECT_TRUE(log.lines().empty());
    // getConnectedDeviceInfo neither logs nor touches the signature.
    EXPECT_EQ(call(&AirPlayModule::getConnectedDeviceInfo),
              host::Value(host::Object{{"id", ""}, {"name", ""}, {"address", ""}, {"isConnected", false}}));
    EXPECT_TRUE(log.lines().empty());

    // An empty route differs from the stored two-output signature, so it logs again, with a count
    // of 0 and no per-output lines; its signature is then the empty string, not no signature.
    setRoute({});
    call(&AirPlayModule::isConnected);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[AirPlay] ❌ 未检测到 AirPlay 连接。当前路由输出数量: 0"}));
    EXPECT_EQ(module->lastRouteSignature(), "");
}

TEST_F(AirPlayTest, DefaultRouteHasNoExternalOutputAndAvailabilityFollowsTheDetector) {
    // After a reset the scripted route has no AirPlay output and multiple routes are not detected;
    // availability turns true once that flag is set, with the route unchanged.
    EXPECT_EQ(call(&AirPlayModule::isConnected)["connected"], host::Value(false));
    EXPECT_EQ(call(&AirPlayModule::isAirPlayAvailable), host::Value(false));
    av::AudioSessionPeer::setMultipleRoutesDetected(true);
    EXPECT_EQ(call(&AirPlayModule::isAirPlayAvailable), host::Value(true));
}

class RoutePickerTest : public AirPlayTest {
protected:
    void SetUp() override {
        AirPlayTest::SetUp();
        window = std::make_shared<ui::Window>(ui::Rect{0, 0, 390, 844});
        // The provider captures this and reads scenes each time it is called, so scenes may be set
        // after it and replaced between cases.
        AirPlayModulePeer::setSceneProvider(*module, [this] { return scenes; });
        // One window scene whose only window has a root view controller: the setup under which the
        // picker is shown.
        scenes = {ConnectedScene{true, {SceneWindow{window, true}}}};
    }
    std::shared_ptr<ui::Window> window;
    std::vector<ConnectedScene> scenes;
};

TEST_F(RoutePickerTest, TapsThePickersButtonAndRemovesThePickerLater) {
    auto [p, out] = makePromise();
    module->showRoutePicker(p);
    ASSERT_TRUE(settle(out));
    ASSERT_TRUE(out->value);
    EXPECT_EQ(*out->value, host::Value(true));
    EXPECT_EQ(AudioSession::sharedInstance().routePickerPresentations(), 1);

    // The hidden picker stays in the window, off screen, after the promise settled.
    auto picker = AirPlayModulePeer::activePicker(*module);
    // activePicker is held weakly; it still resolves here because the window keeps the picker
    // until the removal runs.
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->superview(), window.get());
    EXPECT_TRUE(picker->isHidden());
    EXPECT_TRUE(picker->prioritizesVideoDevices);
    EXPECT_EQ(picker->frame(), (ui::Rect{-1000, -1000, 44, 44}));
    // The picker leaves the window on its own after the promise has settled; five seconds leave
    // room for the tap and removal delays.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return picker->superview() == nullptr; }, std::chrono::seconds(5)));
}

TEST_F(RoutePickerTest, PickerWithoutButtonIsRemovedAtOnce) {
    av::AudioSessionPeer::setRoutePickerHoldsButton(false);
    auto [p, out] = makePromise();
    module->showRoutePicker(p);
    ASSERT_TRUE(settle(out));
    // Without a button nothing is tapped: the promise rejects with NO_BUTTON, and the window has
    // no subviews once it settles.
    EXPECT_EQ(out->code, "NO_BUTTON");
    EXPECT_EQ(out->message, "无法找到路由选择器按钮");
    EXPECT_TRUE(window->subviews().empty());
    EXPECT_EQ(AudioSession::sharedInstance().routePickerPresentations(), 0);
}

TEST_F(RoutePickerTest, NoUsableWindowInTheFirstSceneRejects) {
    auto other = std::make_shared<ui::Window>(ui::Rect{0, 0, 100, 100});
    // Only the first connected scene, and only its first window, is considered: a usable window
    // later in the list, or in a later scene, is not used.
    const std::vector<std::pair<const char*, std::vector<ConnectedScene>>> cases = {
        {"no scene", {}},
        {"first scene is not a window scene, even though another has a window",
         {ConnectedScene{false, {}}, ConnectedScene{true, {SceneWindow{other, true}}}}},
        {"window scene without windows", {ConnectedScene{true, {}}}},
        {"first window without root view controller",
         {ConnectedScene{true, {SceneWindow{window, false}, SceneWindow{other, true}}}}},
    };
    for (const auto& [label, sceneList] : cases) {
        scenes = sceneList;
        auto [p, out] = makePromise();
        module->showRoutePicker(p);
        ASSERT_TRUE(settle(out)) << label;
        EXPECT_EQ(out->code, "NO_WINDOW") << label;
        EXPECT_EQ(out->message, "无法获取窗口") << label;
        // A rejection with NO_WINDOW adds no picker to either window.
        EXPECT_TRUE(window->subviews().empty() && other->subviews().empty()) << label;
    }
}

TEST(AirPlayRoutePicker, FindFirstButtonSearchesDepthFirst) {
    auto root = std::make_shared<ui::View>();
    auto deep = std::make_shared<ui::View>();
    auto deepButton = std::make_shared<ui::Button>();
    auto laterButton = std::make_shared<ui::Button>();
    root->addSubview(deep);
    deep->addSubview(std::make_shared<ui::View>());
    deep->addSubview(deepButton);
    root->addSubview(laterButton);
    // deepButton is inside the first subview's subtree and laterButton is a direct child of root;
    // depth first reaches deepButton first, though laterButton is shallower. A view with no button
    // gives null.
    EXPECT_EQ(AirPlayModule::findFirstButton(root), deepButton);
    EXPECT_EQ(AirPlayModule::findFirstButton(std::make_shared<ui::View>()), nullptr);
}

TEST(AirPlayRoutePicker, ComponentViewIsAWhiteTintedPickerWithAButton) {
    auto view = AirPlayRoutePickerViewManager::makeRoutePickerView();
    EXPECT_TRUE(view->prioritizesVideoDevices);
    EXPECT_EQ(view->activeTintColor, av::Color::systemBlue());
    EXPECT_EQ(view->tintColor, av::Color::white());
    // The component's picker holds a button of its own, which the same search finds.
    EXPECT_NE(AirPlayModule::findFirstButton(view), nullptr);
}

}  // namespace
}  // namespace quilm::casting
