// The player view driven through the ExpoMpv definition (mount, props, functions, events, the
// main queue) on a recording stand-in of libmpv: what is checked here is the order and the
// arguments of the calls, the drains and the waits. Behaviour on real libmpv is tested in
// tests/player.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/host/host.h"
#include "platform/ui/ui.h"
#include "player/expo_mpv_module.h"
#include "player/expo_mpv_view.h"
#include "tests/support/player/expo_mpv_view_peer.h"
#include "tests/support/player/recording_mpv_client.h"
#include "tests/support/player/scripted_url_session.h"

namespace quilm::player {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::RecordingMpvClient;
using testing::ScriptedEvent;
using testing::ScriptedUrlSession;

// Frames start at the origin; only the size matters to the view's layout.
host::Object frameOf(double w, double h) { return {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}}; }

ScriptedEvent propertyFlag(const char* name, int value) {
    // A property change with a flag, carried as an int like libmpv's flag format.
    ScriptedEvent e;
    e.id = MPV_EVENT_PROPERTY_CHANGE;
    e.name = name;
    e.format = MPV_FORMAT_FLAG;
    e.flag = value;
    return e;
}
ScriptedEvent simple(mpv_event_id id) {
    // An event with only its id, for those whose data the view does not read.
    ScriptedEvent e;
    e.id = id;
    return e;
}
ScriptedEvent endFile(int reason, int error = 0) {
    // An end-file with reason and error codes; the error defaults to 0.
    ScriptedEvent e;
    e.id = MPV_EVENT_END_FILE;
    e.reason = reason;
    e.error = error;
    return e;
}
ScriptedEvent logLine(const char* prefix, const char* text) {
    ScriptedEvent e;
    e.id = MPV_EVENT_LOG_MESSAGE;
    e.prefix = prefix;
    // Level v maps to Debug in the view, while the end-of-file tracker still sees the line.
    e.level = "v";
    e.text = text;
    return e;
}

// Mounts ExpoMpvView through the module's definition onto a recording client, with a scripted URL
// session answering source checks.
class PlayerViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");  // headless: the layer has no window and libmpv gets vo=null
        // 390x844 points at scale 2: drawable sizes in the tests are twice the point sizes, e.g.
        // 390x219.5 gives 780x459.
        ui::Screen::main().bounds = {0, 0, 390, 844};
        ui::Screen::main().scale = 2;
        window = std::make_shared<ui::Window>(ui::Rect{0, 0, 390, 844});
        client = std::make_shared<RecordingMpvClient>();
        sourceChecks = std::make_shared<ScriptedUrlSession>();
        // A copy of the module's view definition, so replacing the factory leaves the module's own
        // untouched.
        auto def = std::make_shared<host::ViewDefinition>(*ExpoMpvModule::definition().view);
        // Every view the host makes shares the fixture's client and session, so the tests read
        // what that view did.
        def->factory = [c = client, s = sourceChecks] { return std::make_shared<ExpoMpvView>(c, s); };
        definition = def;
    }
    void TearDown() override {
        // Unmounted before the main loop runs 20 ms more, so blocks still posted by the view run
        // before the next test.
        if (mounted) mounted->unmount();
        mounted.reset();
        dispatch::runMainLoopUntil([] { return false; }, std::chrono::milliseconds(20));
    }

    void mount(double w, double h, host::Object props = {}) {
        mounted = host::ViewHost::mount(definition, window.get(), frameOf(w, h), props,
                                        [this](const std::string& name, const host::Value& body) {
                                            // The mutex guards events, which the readers below
                                            // copy under the same lock.
                                            std::lock_guard lock(eventsMutex);
                                            events.emplace_back(name, body);
                                        });
        // Gives posted main-thread work 0.1 s to run.
        settle();
    }
    // Mounted, created and initialized on an embedded-portrait layout.
    void mountInitialized(host::Object props = {}) {
        // 390x219.5 is a stable embedded-portrait size on this screen, so the first layout creates
        // the player.
        mount(390, 219.5, std::move(props));
        ASSERT_TRUE(runUntil([&] { return ExpoMpvViewPeer::isInitialized(view()); }));
    }
    ExpoMpvView& view() { return static_cast<ExpoMpvView&>(mounted->view()); }

    bool runUntil(const std::function<bool()>& pred, double seconds = 5) {
        // Returns whether the predicate held within the time; seconds become whole milliseconds.
        return dispatch::runMainLoopUntil(pred, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    }
    void settle(double seconds = 0.1) {
        // The predicate never holds, so the loop runs the full time.
        runUntil([] { return false; }, seconds);
    }

    host::Value call(const std::string& name, host::Array args = {}) {
        // Shared so the resolve callback still has somewhere to write if it comes after a
        // timed-out wait returned.
        auto result = std::make_shared<std::optional<host::Value>>();
        host::Promise promise(
            [result](host::Value v) { *result = std::move(v); },
            [](std::string code, std::string, std::optional<foundation::Error>) { ADD_FAILURE() << "rejected: " << code; });
        mounted->call(name, args, promise);
        // A call that does not resolve within 5 s fails the test and returns a null value.
        EXPECT_TRUE(runUntil([&] { return result->has_value(); }));
        return result->value_or(host::Value());
    }
    void setProps(host::Object props) { mounted->setProps(props); }
    // Sets the source and waits until libmpv was told to load the file (a source whose headers
    // are bound to its origin is loaded once its check has ended).
    bool loadSource(const std::string& url, const std::string& file = {}) {
        setProps({{"source", url}});
        // file is what libmpv is expected to load: the source itself unless a check redirects it.
        const std::string command = "command loadfile " + (file.empty() ? url : file) + " replace";
        return runUntil([&] { return client->count(command) >= 1; });
    }
    // Hands the events to the view as libmpv would and lets the main thread handle them.
    void deliver(std::vector<ScriptedEvent> list, double settleSeconds = 0.1) {
        // All events are queued before one wakeup, so one drain takes them in order.
        for (auto& e : list) client->pushEvent(std::move(e));
        client->fireWakeup();
        settle(settleSeconds);
    }
    std::vector<host::Value> bodies(const std::string& name) {
        std::lock_guard lock(eventsMutex);
        // Bodies of the named event in the order they came.
        std::vector<host::Value> out;
        for (auto& [n, b] : events)
            if (n == name) out.push_back(b);
        return out;
    }
    std::vector<std::string> eventNames() {
        std::lock_guard lock(eventsMutex);
        std::vector<std::string> out;
        for (auto& [n, b] : events) out.push_back(n);
        return out;
    }
    std::vector<std::string> withoutWaits() {
        std::vector<std::string> out;
        // Drains poll many times with wait_event, so the order checks leave those calls out.
        for (auto& c : client->calls())
            if (c != "wait_event") out.push_back(c);
        return out;
    }

    std::shared_ptr<ui::Window> window;
    std::shared_ptr<RecordingMpvClient> client;
    std::shared_ptr<ScriptedUrlSession> sourceChecks;
    std::shared_ptr<const host::ViewDefinition> definition;
    std::shared_ptr<host::ViewHost> mounted;
    std::mutex eventsMutex;
    std::vector<std::pair<std::string, host::Value>> events;
};

TEST(ExpoMpvModuleDefinition, RegisteredWithNineEventsSevenPropsAndTwentyTwoFunctions) {
    host::ModuleDefinition def = ExpoMpvModule::definition();
    EXPECT_EQ(def.name, "ExpoMpv");
    ASSERT_TRUE(def.view.has_value());
    std::vector<std::string> events;
    for (auto& [name, _] : def.view->events) events.push_back(name);
    // Events are compared in order; props below in any order.
    EXPECT_THAT(events, ElementsAre("onPlaybackStateChange", "onProgress", "onLoad", "onError", "onEnd", "onBuffer",
                                    "onSeek", "onVolumeChange", "onViewportRestored"));
    std::vector<std::string> props;
    for (auto& [name, _] : def.view->props) props.push_back(name);
    EXPECT_THAT(props, ::testing::UnorderedElementsAre("source", "paused", "speed", "volume", "muted", "loop", "hwdec"));
    // All 22 functions live on the view; the module itself has none.
    EXPECT_EQ(def.view->asyncFunctions.size(), 22u);
    EXPECT_TRUE(def.asyncFunctions.empty());
}

TEST(VideoLayerTest, DrawableSizesUnderTwoPixelsAreIgnoredAndEdrAppliesOnTheMainThread) {
    unsetenv("DISPLAY");
    VideoLayer layer;
    layer.setDrawableSize({2, 2});
    // 2x2 is accepted as the smallest drawable.
    EXPECT_EQ(layer.drawableSize(), (Size{2, 2}));
    // Under 2 px on either side, NaN or infinity are ignored and the last accepted size stays.
    for (Size bad : {Size{1.9, 500}, Size{500, 1.99}, Size{NAN, 10}, Size{INFINITY, 10}}) {
        layer.setDrawableSize(bad);
        EXPECT_EQ(layer.drawableSize(), (Size{2, 2}));
    }
    // Headless the layer has no native window, so its id is 0.
    EXPECT_EQ(layer.nativeId(), 0) << "headless: no window for libmpv";

    std::atomic<bool> seenBeforeReturn{false};
    std::atomic<bool> returned{false};
    // The EDR setter runs on another thread while the main loop turns; reading true right after it
    // returned shows the setter waited for its work on the main thread.
    std::thread background([&] {
        layer.setWantsExtendedDynamicRangeContent(true);
        seenBeforeReturn = layer.wantsExtendedDynamicRangeContent();
        returned = true;
    });
    dispatch::runMainLoopUntil([&] { return returned.load(); }, std::chrono::seconds(5));
    background.join();
    EXPECT_TRUE(seenBeforeReturn);
}

TEST_F(PlayerViewTest, SizesOfAPointOrLessAndTransientSizesCreateNothing) {
    // A width of one point.
    mount(1, 500);
    // A zero size.
    mounted->setFrame(frameOf(0, 0));
    settle();
    // 390x300 is transient on this screen.
    mounted->setFrame(frameOf(390, 300));
    settle();
    EXPECT_EQ(client->count("create"), 0);
    EXPECT_FALSE(ExpoMpvViewPeer::isInitialized(view()));
}

TEST_F(PlayerViewTest, FirstStableLayoutCreatesWithOptionsInOrderAndLoadsThePendingSource) {
    // hwdec, source and paused are given before any stable size.
    mount(390, 300, {{"hwdec", "auto-copy"}, {"source", "http://h/a.mp4?sig=1"}, {"paused", true}});
    setProps({{"hwdec", host::Value()}});  // null keeps the earlier choice
    EXPECT_EQ(client->count("create"), 0) << "a transient size creates nothing";
    // The source waits in pendingSource_ until creation.
    EXPECT_EQ(ExpoMpvViewPeer::pendingSource(view()), "http://h/a.mp4?sig=1");

    mounted->setFrame(frameOf(390, 219.5));
    ASSERT_TRUE(runUntil([&] { return ExpoMpvViewPeer::isInitialized(view()); }));
    auto calls = withoutWaits();
    // Options first, initialize next, then the observers with libmpv's format numbers (3 flag, 4
    // int64, 5 double), the wakeup callback, and last the pending source; wid=0 and vo=null follow
    // from the headless setup.
    std::vector<std::string> expected = {"create",
                                         "request_log_messages v",
                                         "option wid=0",
                                         "option vo=null",
                                         "option gpu-api=vulkan",
                                         "option gpu-context=x11vk",
                                         "option hwdec=auto-copy",
                                         "option scale=bilinear",
                                         "option dscale=bilinear",
                                         "option interpolation=no",
                                         "option keep-open=yes",
                                         "option idle=yes",
                                         "option input-default-bindings=no",
                                         "option input-vo-keyboard=no",
                                         "option ao=pipewire,pulse,alsa",
                                         "option ytdl=no",
                                         "option load-scripts=no",
                                         "option sub-font-provider=auto",
                                         "option sub-font=sans-serif",
                                         "initialize",
                                         "observe 0 pause 3",
                                         "observe 1 duration 5",
                                         "observe 2 time-pos 5",
                                         "observe 3 paused-for-cache 3",
                                         "observe 4 eof-reached 3",
                                         "observe 5 volume 5",
                                         "observe 6 mute 3",
                                         "observe 7 speed 5",
                                         "observe 8 demuxer-cache-duration 5",
                                         "observe 9 video-params/w 4",
                                         "observe 10 video-params/h 4",
                                         "wakeup_callback set",
                                         "command loadfile http://h/a.mp4?sig=1 replace"};
    // Only the prefix is compared, as more calls may follow.
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), ElementsAreArray(expected));
    // The pending slot is emptied once the load went out.
    EXPECT_EQ(ExpoMpvViewPeer::pendingSource(view()), std::nullopt);
    EXPECT_EQ(client->count("create"), 1);

    // The same URL while it is opening is not loaded again; another one is.
    setProps({{"source", "http://h/a.mp4?sig=1"}});
    // Another URL loads: two loadfile calls in all.
    setProps({{"source", "http://h/b.mp4"}});
    EXPECT_EQ(client->callsStartingWith("command loadfile").size(), 2u);
    // A null source changes nothing.
    setProps({{"source", host::Value()}});
    EXPECT_EQ(client->callsStartingWith("command loadfile").size(), 2u);
}

TEST_F(PlayerViewTest, FailedInitializationReportsDestroysAndRetriesOnTheNextStableLayout) {
    // initialize returns MPV_ERROR_INVALID_PARAMETER, seen as -4 in the message.
    client->initializeResult = MPV_ERROR_INVALID_PARAMETER;
    mount(390, 219.5);
    ASSERT_TRUE(runUntil([&] { return !bodies("onError").empty(); }));
    EXPECT_EQ(bodies("onError")[0]["error"].asString(), "mpv_initialize failed: invalid parameter (-4)");
    // The failed handle is destroyed and dropped.
    EXPECT_EQ(client->count("destroy"), 1);
    EXPECT_FALSE(ExpoMpvViewPeer::hasHandle(view()));

    client->initializeResult = 0;
    // 390x230 is another stable size; the retry creates a second handle, and only one is live.
    mounted->setFrame(frameOf(390, 230));
    ASSERT_TRUE(runUntil([&] { return ExpoMpvViewPeer::isInitialized(view()); }));
    EXPECT_EQ(client->count("create"), 2);
    EXPECT_EQ(client->liveHandles(), 1);
}

TEST_F(PlayerViewTest, PrepareDestroyDrainsOnItsFixedScheduleAndIsFinal) {
    mountInitialized();
    // Every wait returns an event, so only the fixed budget ends the drains.
    client->endlessEvents = true;  // libmpv keeps talking: the drains must still end
    client->clearCalls();
    call("prepareDestroy");
    auto calls = client->calls();
    std::vector<std::string> head(calls.begin(), calls.begin() + 7);
    // The callback is removed first so no drain can start during teardown; then pause, stop and
    // the outputs off before any wait.
    EXPECT_THAT(head, ElementsAre("wakeup_callback removed", "property pause=yes", "command stop", "property vid=no",
                                  "property aid=no", "property wid=0", "wait_event"));
    // 120 waits and then ten rounds of 30, 420 in all.
    EXPECT_EQ(client->count("wait_event"), 120 + 10 * 30);
    // Sleeps rise from 0.08 s by 0.02 s to 0.26 s, one per round, 1.7 s in all.
    EXPECT_THAT(client->callsStartingWith("sleep"),
                ElementsAre("sleep 0.08", "sleep 0.1", "sleep 0.12", "sleep 0.14", "sleep 0.16", "sleep 0.18", "sleep 0.2",
                            "sleep 0.22", "sleep 0.24", "sleep 0.26"));
    // Ends with terminate_destroy, leaving no live handle.
    EXPECT_EQ(calls.back(), "terminate_destroy");
    EXPECT_EQ(client->liveHandles(), 0);
    EXPECT_TRUE(ExpoMpvViewPeer::didDestroy(view()));

    client->clearCalls();
    // A second prepareDestroy, a source and an unmount afterwards reach libmpv no more.
    call("prepareDestroy");
    setProps({{"source", "http://h/x.mp4"}});
    mounted->unmount();
    mounted.reset();
    settle();
    EXPECT_TRUE(client->calls().empty()) << "after prepareDestroy nothing reaches libmpv";
}

TEST_F(PlayerViewTest, LayoutChangeWithinItsClassSuspendsDrainsReattachesAndKeepsTheDrainedEvents) {
    mountInitialized();
    // Read by handleFileLoaded once the drained file-loaded event reaches it.
    client->doubles["duration"] = 12.5;
    client->clearCalls();
    // Events libmpv queued during the rotation: the drain of the suspension takes them.
    client->pushEvent(simple(MPV_EVENT_FILE_LOADED));
    client->pushEvent(propertyFlag("pause", 1));
    mounted->setFrame(frameOf(390, 225));
    mounted->setFrame(frameOf(390, 229.5));  // two changes within the debounce: one re-evaluation
    ASSERT_TRUE(runUntil([&] { return !bodies("onViewportRestored").empty(); }));
    settle(0.2);
    auto calls = withoutWaits();
    // The within-class change detaches, drains with three 50 ms sleeps, re-attaches with wid 0 and
    // video on, and wakes libmpv.
    EXPECT_THAT(calls, ElementsAre("property vid=no", "sleep 0.05", "sleep 0.05", "sleep 0.05", "property wid=0",
                                   "property vid=auto", "wakeup"));
    EXPECT_EQ(bodies("onViewportRestored").size(), 1u);
    ASSERT_EQ(bodies("onLoad").size(), 1u);
    // The drained file-loaded still yields onLoad with its 12.5 s duration.
    EXPECT_EQ(bodies("onLoad")[0]["duration"].asDouble(), 12.5);
    ASSERT_EQ(bodies("onPlaybackStateChange").size(), 1u);
    EXPECT_EQ(bodies("onPlaybackStateChange")[0]["state"].asString(), "paused");
    // 229.5 points at scale 2 gives 459 pixels.
    EXPECT_EQ(ExpoMpvViewPeer::videoLayer(view())->drawableSize(), (Size{780, 459}));

    // A change under a point that leaves the drawable within a pixel schedules nothing.
    client->clearCalls();
    // 0.3 points more gives 459.6 pixels, within a pixel of 459, and under a point of layout
    // change.
    mounted->setFrame(frameOf(390, 229.8));
    settle(0.2);
    EXPECT_TRUE(withoutWaits().empty());
}

TEST_F(PlayerViewTest, RotationThroughTransientSizesReconfiguresOnceItIsStable) {
    mountInitialized();
    client->clearCalls();
    mounted->setFrame(frameOf(600, 500));  // transient: video off once, re-check every 0.06 s
    settle(0.2);
    // One vid=no despite the repeated re-checks, held by voSuspendedForTransition_.
    EXPECT_EQ(client->count("property vid=no"), 1);
    // Transient: no stable mode is kept.
    EXPECT_EQ(ExpoMpvViewPeer::lastStableLayoutMode(view()), StableLayoutMode::none);
    // 844x390 is landscape fullscreen.
    mounted->setFrame(frameOf(844, 390));
    ASSERT_TRUE(runUntil([&] { return !bodies("onViewportRestored").empty(); }));
    EXPECT_EQ(ExpoMpvViewPeer::lastStableLayoutMode(view()), StableLayoutMode::landscapeFullscreen);
    EXPECT_EQ(client->count("property vid=auto"), 1);
    // 844x390 at scale 2.
    EXPECT_EQ(ExpoMpvViewPeer::videoLayer(view())->drawableSize(), (Size{1688, 780}));
}

TEST_F(PlayerViewTest, EndsOfFileMapToReasonsAndTheNaturalEndIsReportedOnce) {
    mountInitialized();
    struct Case {
        int reason, error;
        std::vector<std::string> events;
        std::string mapped;
    };
    // Reasons are libmpv's codes: 0 eof, 2 stop, 3 quit, 4 error, 5 redirect; only 0, 2 and 4 have
    // names of their own, the rest map to unknown.
    const Case cases[] = {
        {0, 0, {"onEnd"}, "ended"},   {2, 0, {"onEnd"}, "stopped"},
        {3, 0, {"onEnd"}, "unknown"}, {4, MPV_ERROR_LOADING_FAILED, {"onError", "onEnd"}, "error"},
        {5, 0, {"onEnd"}, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        events.clear();
        // Each case opens a file first so the tracker judges it afresh.
        deliver({simple(MPV_EVENT_START_FILE), endFile(c.reason, c.error)});
        EXPECT_EQ(eventNames(), c.events);
        EXPECT_EQ(bodies("onEnd").at(0)["reason"].asString(), c.mapped);
    }
    EXPECT_EQ(bodies("onError").size(), 0u);  // cleared per case; the error case was checked above

    // keep-open: libmpv only sets eof-reached at the natural end; the later end-file of a
    // replacement belongs to the same file and is not a second end.
    events.clear();
    // eof-reached goes false, true, true, then end-file with stop: one natural end only.
    deliver({simple(MPV_EVENT_START_FILE), propertyFlag("eof-reached", 0), propertyFlag("eof-reached", 1),
             propertyFlag("eof-reached", 1), endFile(2)});
    EXPECT_THAT(eventNames(), ElementsAre("onEnd"));
    EXPECT_EQ(bodies("onEnd")[0]["reason"].asString(), "ended");

    // A body cut short: FFmpeg said so, and the end came well before the duration.
    events.clear();
    client->doubles["time-pos"] = 3;
    client->doubles["duration"] = 10;
    // An FFmpeg line saying the body ended early, with the end at 3 s of 10.
    deliver({simple(MPV_EVENT_START_FILE), logLine("ffmpeg", "http: Stream ends prematurely at 16250, should be 32501"),
             propertyFlag("eof-reached", 1)});
    EXPECT_THAT(eventNames(), ElementsAre("onError", "onEnd"));
    EXPECT_EQ(bodies("onEnd")[0]["reason"].asString(), "error");
    // The judged error carries loading failed, code -13.
    EXPECT_EQ(bodies("onError")[0]["error"].asString(), "Playback error: loading failed (code -13)");

    // A retry that delivered the rest plays to the end: a natural end.
    events.clear();
    // 9.96 s of 10 stays a natural end despite the same FFmpeg line.
    client->doubles["time-pos"] = 9.96;
    deliver({simple(MPV_EVENT_START_FILE), logLine("ffmpeg", "http: Stream ends prematurely at 1, should be 2"),
             propertyFlag("eof-reached", 1)});
    EXPECT_THAT(eventNames(), ElementsAre("onEnd"));
    EXPECT_EQ(bodies("onEnd")[0]["reason"].asString(), "ended");

    // Without FFmpeg's report (it reaches one handle of the process only) the early end decides.
    events.clear();
    // 4 s of 10 with no FFmpeg line: the early end alone makes it an error.
    client->doubles["time-pos"] = 4;
    deliver({simple(MPV_EVENT_START_FILE), propertyFlag("eof-reached", 1)});
    EXPECT_THAT(eventNames(), ElementsAre("onError", "onEnd"));
}

TEST_F(PlayerViewTest, ProgressIsSentOnChangesOnlyAndNeverFromAStaleOrUnreadablePlayer) {
    mountInitialized();
    // An infinite cache duration, to see that non-finite values are not sent as such.
    client->doubles = {{"time-pos", 10.0}, {"duration", 60.0}, {"demuxer-cache-duration", INFINITY}};
    // Started and stopped in one turn of the main thread: no timer survives.
    deliver({propertyFlag("pause", 0), propertyFlag("pause", 1)}, 0.7);
    EXPECT_FALSE(ExpoMpvViewPeer::hasProgressTimer(view()));
    EXPECT_TRUE(bodies("onProgress").empty());

    // 0.7 s leaves the timer time to tick.
    deliver({propertyFlag("pause", 0)}, 0.7);
    ASSERT_EQ(bodies("onProgress").size(), 1u);
    // The infinite cache duration is sent as 0, and unreadable cache bytes as 0.
    EXPECT_EQ(bodies("onProgress")[0]["bufferedDuration"].asDouble(), 0.0);
    EXPECT_EQ(bodies("onProgress")[0]["demuxerCacheBytes"].asDouble(), 0.0);
    client->doubles["time-pos"] = 10.2;
    settle(0.6);
    EXPECT_EQ(bodies("onProgress").size(), 1u) << "0.2 s is below the threshold";
    client->doubles["time-pos"] = 10.3;
    settle(0.6);
    ASSERT_EQ(bodies("onProgress").size(), 2u);
    EXPECT_EQ(bodies("onProgress")[1]["position"].asDouble(), 10.3);
    client->doubles["duration"] = 61;
    settle(0.6);
    EXPECT_EQ(bodies("onProgress").size(), 3u) << "a duration change alone is sent";

    // Between files libmpv has no position: nothing is sent, least of all zeros.
    client->doubles.erase("time-pos");
    client->doubles.erase("duration");
    // After the stop, a play state with no position sends nothing, not even zeros.
    call("stop");
    deliver({propertyFlag("pause", 0)}, 1.2);
    EXPECT_EQ(bodies("onProgress").size(), 3u);
}

TEST_F(PlayerViewTest, FunctionsSendTheirCommandsAndReportFailures) {
    mountInitialized();
    // sub-remove is made to fail.
    client->commandResults["sub-remove"] = MPV_ERROR_COMMAND;
    // Unpaused, so togglePlay pauses.
    client->flags["pause"] = 0;
    client->clearCalls();
    call("seekTo", {10});
    call("seekBy", {-5});
    // Null flag and title with a language: flag auto and an empty title slot.
    call("addSubtitle", {"http://h/s.srt?k=1", host::Value(), host::Value(), "jpn"});
    call("addSubtitle", {"http://h/t.srt", "select", "Title"});
    call("removeSubtitle", {3});
    call("reloadSubtitles");
    call("togglePlay");
    call("setAudioTrack", {2});
    call("setSubtitleDelay", {0.5});
    // loop and speed go as properties: loop-file=inf and speed 4.0.
    setProps({{"loop", true}, {"speed", 4}});
    settle();
    // seek and speed numbers carry one decimal; only sub-remove failed, giving the single onError.
    EXPECT_THAT(withoutWaits(),
                ElementsAre("command seek 10.0 absolute", "command seek -5.0 relative",
                            "command sub-add http://h/s.srt?k=1 auto  jpn", "command sub-add http://h/t.srt select Title",
                            "command sub-remove 3", "command sub-reload", "property pause=yes", "property aid=2",
                            "property sub-delay=0.5", "property loop-file=inf", "property speed=4.0"));
    ASSERT_EQ(bodies("onError").size(), 1u);
    EXPECT_EQ(bodies("onError")[0]["error"].asString(), "Command 'sub-remove' failed: error running command");

    // togglePlay pauses when the flag cannot be read.
    client->flags.clear();
    client->clearCalls();
    call("togglePlay");
    EXPECT_THAT(withoutWaits(), ElementsAre("property pause=yes"));
}

TEST_F(PlayerViewTest, EveryFunctionResolvesBeforeThePlayerExists) {
    foundation::LogCapture logs;
    mount(390, 300);
    // Every function except prepareDestroy, each with the same two arguments whatever it expects.
    for (const auto& [name, _] : definition->asyncFunctions) {
        if (name == "prepareDestroy") continue;
        call(name, {host::Value(1), host::Value("x")});
    }
    // Defaults before creation: zeros, isPlaying true and muted false.
    EXPECT_EQ(
        call("getPlaybackInfo"),
        host::Value(host::Object{
            {"position", 0.0}, {"duration", 0.0}, {"isPlaying", true}, {"speed", 0.0}, {"volume", 0.0}, {"muted", false}}));
    EXPECT_EQ(call("getTrackList"), host::Value(host::Array{}));
    EXPECT_EQ(call("getMediaInfo"), host::Value(host::Object{}));
    // stop is dropped with a warning, and nothing reaches the client.
    EXPECT_TRUE(logs.contains("[ExpoMpv] commandAsync ignored (mpv is nil): stop"));
    EXPECT_TRUE(client->calls().empty());
    // Destroying before creation still marks the view destroyed.
    call("prepareDestroy");
    EXPECT_TRUE(ExpoMpvViewPeer::didDestroy(view()));
    EXPECT_TRUE(client->calls().empty());
}

TEST_F(PlayerViewTest, HeadersGoToLibmpvAsOptionsThenAsPropertiesWithoutLineBreaksOrSecretsInTheLog) {
    foundation::LogCapture logs;
    mount(390, 300);
    // User-Agent and Referer become options of their own; X-Empty with a blank value and the line
    // with no colon are dropped; a lone \r splits X-Inject from Evil.
    call("setPropertyString", {"http-header-fields",
                               "User-Agent: UA1\r\nReferer: r1\r\nCookie: a=1; b=2\r\n"
                               "X-Empty:   \r\nno colon\r\nX-Inject: v\rEvil: 1"});
    EXPECT_TRUE(client->calls().empty()) << "before the player exists the headers wait";
    mounted->setFrame(frameOf(390, 219.5));
    ASSERT_TRUE(runUntil([&] { return ExpoMpvViewPeer::isInitialized(view()); }));
    EXPECT_EQ(client->count("option user-agent=UA1"), 1);
    EXPECT_EQ(client->count("option referrer=r1"), 1);
    // Referer stays in the field list as well; | separates the fields in the recorded call.
    EXPECT_EQ(client->count("option http-header-fields=[Referer: r1|Cookie: a=1; b=2|X-Inject: v|Evil: 1]"), 1);
    // The summary names fields only; cookieLen 8 is the length of a=1; b=2.
    EXPECT_TRUE(logs.contains("fieldNames=[Referer,Cookie,X-Inject,Evil] fieldCount=4 cookieLen=8"));

    client->clearCalls();
    ASSERT_TRUE(loadSource("http://h/v.mp4"));
    // A load re-applies user agent, referrer and fields as properties before loadfile.
    EXPECT_THAT(withoutWaits(), ElementsAre("property user-agent=UA1", "property referrer=r1",
                                            "property http-header-fields=[Referer: r1|Cookie: a=1; b=2|X-Inject: v|Evil: 1]",
                                            "command loadfile http://h/v.mp4 replace"));
    client->clearCalls();
    // An empty list clears the fields.
    call("setPropertyString", {"http-header-fields", ""});
    // A user agent with CR LF is refused and sends nothing.
    call("setPropertyString", {"user-agent", "x\r\nCookie: stolen"});
    EXPECT_THAT(withoutWaits(), ElementsAre("property http-header-fields="));

    // libmpv repeating what it was given does not carry the cookie or the query to the log.
    call("setPropertyString", {"http-header-fields", "Cookie: sess=SECRETVALUE"});
    // libmpv echoing the cookie and an FFmpeg line with a query must both come out masked.
    deliver({logLine("cplayer", "Set property: http-header-fields=[\"Cookie: sess=SECRETVALUE\"] -> 1\n"),
             logLine("ffmpeg", "Opening http://h/v.mp4?token=SECRETQUERY")});
    EXPECT_TRUE(logs.contains("[ExpoMpv] [ffmpeg] [v] Opening http://h/v.mp4"));
    for (const auto& line : logs.lines()) {
        // No line holds a secret or the earlier cookie value.
        EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
        EXPECT_THAT(line, ::testing::Not(HasSubstr("a=1; b=2")));
    }
}

// Clearing the header-field list waits for libmpv's core, which right after its start may still be
// busy: only a list the core may hold is cleared, while every load still writes its summary line.
TEST_F(PlayerViewTest, HeaderFieldListIsClearedOnlyWhenTheCoreMayHoldOne) {
    foundation::LogCapture logs;
    mount(390, 300);
    // A field list given before creation goes to libmpv as an option.
    call("setPropertyString", {"http-header-fields", "X-A: 1"});
    mounted->setFrame(frameOf(390, 219.5));
    ASSERT_TRUE(runUntil([&] { return ExpoMpvViewPeer::isInitialized(view()); }));
    ASSERT_EQ(client->count("option http-header-fields=[X-A: 1]"), 1);
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> calls;
    };
    // Builds a step that sends the given list through setPropertyString.
    auto headers = [&](const char* text) { return [&, text] { call("setPropertyString", {"http-header-fields", text}); }; };
    auto load = [&](const char* url) { return [&, url] { EXPECT_TRUE(loadSource(url)); }; };
    // Only a clear while a list may be held sends the empty property; clearing again, or loading
    // with nothing set, sends nothing for the fields.
    const Step steps[] = {
        {"a list given as an option is cleared", headers(""), {"property http-header-fields="}},
        {"a load after the clear", load("http://h/a.mp4"), {"command loadfile http://h/a.mp4 replace"}},
        {"clearing again", headers(""), {}},
        {"a list given as a property",
         headers("Accept-Language: zh"),
         {"property http-header-fields=[Accept-Language: zh]"}},
        {"a load keeps it in force",
         load("http://h/b.mp4"),
         {"property http-header-fields=[Accept-Language: zh]", "command loadfile http://h/b.mp4 replace"}},
        {"and it is cleared once", headers(""), {"property http-header-fields="}},
        {"a load with nothing to clear", load("http://h/c.mp4"), {"command loadfile http://h/c.mp4 replace"}},
    };
    for (const auto& step : steps) {
        client->clearCalls();
        step.act();
        EXPECT_THAT(withoutWaits(), ElementsAreArray(step.calls)) << step.what;
    }
    const auto lines = logs.lines();
    // One summary line for each of the five steps whose record is empty, including the repeat
    // clear that sends nothing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[ExpoMpv] HTTP apply beforeInit=false ua=nil referrer=nil fieldNames=[] fieldCount=0 cookieLen=0"),
              5);
}

// A source whose headers include some bound to its origin is loaded once its redirects are known:
// libmpv gets the file the source leads to, with those headers only when the file is on the
// source's origin (also when the headers are given again while it plays).
TEST_F(PlayerViewTest, HeaderFieldsBoundToTheSourcesOriginGoToLibmpvOnlyForAFileOnThatOrigin) {
    // Off the origin only the Referer field is kept; Cookie, Authorization and X-Custom are
    // withheld.
    const std::string text =
        "User-Agent: UA1\r\nReferer: http://page/p\r\nCookie: k=v\r\nAuthorization: Bearer t\r\nX-Custom: c";
    const std::string all =
        "property http-header-fields=[Referer: http://page/p|Cookie: k=v|Authorization: Bearer t|X-Custom: c]";
    const std::string describing = "property http-header-fields=[Referer: http://page/p]";
    mountInitialized();
    call("setPropertyString", {"http-header-fields", text});
    using foundation::Error;
    const Error refused{foundation::kURLErrorDomain, foundation::kURLErrorCannotConnectToHost, "refused"};
    const Error tooMany{foundation::kURLErrorDomain, foundation::kURLErrorHTTPTooManyRedirects, "too many"};
    const Error overCap{foundation::kURLErrorDomain, foundation::kURLErrorDataLengthExceedsMaximum, "over cap"};
    struct Case {
        const char* what;
        std::string source;
        std::optional<ScriptedUrlSession::Answer> answer;
        std::string file;  // what libmpv loads
        bool atOrigin;
    };
    // Host case does not matter (A and a) and :80 equals no port on http, while another port,
    // scheme or host is another origin; a 403 still reached, no reply and endless redirects load
    // the source off origin, a body over the cap still reached the same origin.
    const Case cases[] = {
        {"no redirect", "http://a:8080/1.mp4?sig=s", std::nullopt, "http://a:8080/1.mp4?sig=s", true},
        {"within the origin", "http://a:8080/2.mp4", ScriptedUrlSession::reply("http://A:8080/m/2.mp4"),
         "http://A:8080/m/2.mp4", true},
        {"the default port written out", "http://a/3.mp4", ScriptedUrlSession::reply("http://a:80/m/3.mp4"),
         "http://a:80/m/3.mp4", true},
        {"another port", "http://a:8080/4.mp4", ScriptedUrlSession::reply("http://a:8081/4.mp4"), "http://a:8081/4.mp4",
         false},
        {"another scheme", "http://a:8080/5.mp4", ScriptedUrlSession::reply("https://a:8080/5.mp4"), "https://a:8080/5.mp4",
         false},
        {"another host", "http://a:8080/6.mp4", ScriptedUrlSession::reply("http://cdn:8080/6.mp4"), "http://cdn:8080/6.mp4",
         false},
        {"another host that refuses", "http://a/7.mp4", ScriptedUrlSession::reply("http://cdn/7.mp4", 403),
         "http://cdn/7.mp4", false},
        {"no reply at all", "http://a/8.mp4", ScriptedUrlSession::noReply(refused), "http://a/8.mp4", false},
        {"redirects without end", "http://a/9.mp4", ScriptedUrlSession::reply("http://a/9.mp4?again", 302, tooMany),
         "http://a/9.mp4", false},
        {"a body past the cap", "http://a/10.mp4", ScriptedUrlSession::reply("http://a/m/10.mp4", 200, overCap),
         "http://a/m/10.mp4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases without an answer rely on the session's default reply.
        if (c.answer) sourceChecks->answer(c.source, *c.answer);
        client->clearCalls();
        ASSERT_TRUE(loadSource(c.source, c.file));
        const std::string& list = c.atOrigin ? all : describing;
        EXPECT_THAT(withoutWaits(), ElementsAre("property user-agent=UA1", "property referrer=http://page/p", list,
                                                "command loadfile " + c.file + " replace"));
        client->clearCalls();
        // Giving the headers again while the file plays keeps the same origin decision.
        call("setPropertyString", {"http-header-fields", text});
        EXPECT_THAT(withoutWaits(), ElementsAre("property user-agent=UA1", "property referrer=http://page/p", list));
    }
    // One check per source, asking for the first byte with every header, as libmpv would.
    const auto requests = sourceChecks->requests();
    // One check per source.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].url, "http://a:8080/1.mp4?sig=s");
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].followRedirects, std::optional<bool>(true));
    // Headers in the given order, the user agent first, plus a Range for the first byte only.
    EXPECT_THAT(requests[0].headers, ElementsAre(std::pair<std::string, std::string>{"User-Agent", "UA1"},
                                                 std::pair<std::string, std::string>{"Referer", "http://page/p"},
                                                 std::pair<std::string, std::string>{"Cookie", "k=v"},
                                                 std::pair<std::string, std::string>{"Authorization", "Bearer t"},
                                                 std::pair<std::string, std::string>{"X-Custom", "c"},
                                                 std::pair<std::string, std::string>{"Range", "bytes=0-0"}));
    // Checks raise no JavaScript events.
    EXPECT_TRUE(eventNames().empty());
}

// Only a source with headers bound to its origin is checked: every other one is loaded while the
// main thread waits, as before, without any request of the view's own.
TEST_F(PlayerViewTest, SourcesWithoutHeadersBoundToTheirOriginGoStraightToLibmpv) {
    mountInitialized();
    struct Case {
        const char* headers;
        const char* source;
    };
    const Case cases[] = {
        {"", "http://a/1.mp4"},
        {"User-Agent: UA\r\nReferer: http://page/p\r\nAccept-Language: zh", "https://a/2.mp4"},
        {"Cookie: k=v", "/media/3.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        call("setPropertyString", {"http-header-fields", c.headers});
        setProps({{"source", c.source}});
        EXPECT_EQ(client->count(std::string("command loadfile ") + c.source + " replace"), 1);
    }
    EXPECT_TRUE(sourceChecks->requests().empty());
}

// A check runs while the main thread goes on; a newer source, a stop or the teardown drops it,
// and a dropped check never loads its file.
TEST_F(PlayerViewTest, ASourceCheckIsDroppedByANewerSourceAStopOrTheTeardown) {
    mountInitialized();
    // The header record has no User-Agent, so the check must use libmpv's.
    client->strings["user-agent"] = "libmpv-agent";
    call("setPropertyString", {"http-header-fields", "Cookie: k=v"});
    auto loads = [&](const std::string& url) { return client->count("command loadfile " + url + " replace"); };
    auto checked = [&](size_t n) { return runUntil([&] { return sourceChecks->requests().size() >= n; }); };

    // hold keeps the answer back until release.
    sourceChecks->hold("http://a/old.mp4");
    setProps({{"source", "http://a/old.mp4"}});
    ASSERT_TRUE(checked(1));
    EXPECT_THAT(sourceChecks->requests()[0].headers,
                ::testing::Contains(std::pair<std::string, std::string>{"User-Agent", "libmpv-agent"}))
        << "the check asks as libmpv would";
    setProps({{"source", "http://a/old.mp4"}});
    EXPECT_EQ(sourceChecks->requests().size(), 1u) << "the same source while it is checked is skipped";
    // The new source is checked too and loads after its own answer, dropping the old check.
    ASSERT_TRUE(loadSource("http://a/new.mp4"));
    sourceChecks->release("http://a/old.mp4");
    settle();
    EXPECT_EQ(loads("http://a/old.mp4"), 0);
    EXPECT_EQ(sourceChecks->cancelled(), 1);

    sourceChecks->hold("http://a/stopped.mp4");
    setProps({{"source", "http://a/stopped.mp4"}});
    // Request 3 is this source, after old and new.
    ASSERT_TRUE(checked(3));
    // stop drops the check.
    call("stop");
    sourceChecks->release("http://a/stopped.mp4");
    settle();
    EXPECT_EQ(loads("http://a/stopped.mp4"), 0);
    // Dropping cleared the opening state, so the same URL is checked and loaded again as request
    // 4.
    EXPECT_TRUE(loadSource("http://a/stopped.mp4")) << "a stopped source can be given again";

    sourceChecks->hold("http://a/late.mp4");
    setProps({{"source", "http://a/late.mp4"}});
    // Request 5.
    ASSERT_TRUE(checked(5));
    call("prepareDestroy");
    sourceChecks->release("http://a/late.mp4");
    settle();
    EXPECT_EQ(loads("http://a/late.mp4"), 0);
    // Three dropped checks: one each by a newer source, a stop and the teardown.
    EXPECT_EQ(sourceChecks->cancelled(), 3);
    EXPECT_EQ(bodies("onError").size(), 0u);
}

// The source as the log names it: no user-info, query or fragment, on every loading path.
TEST_F(PlayerViewTest, LoadedSourcesAreLoggedWithoutUserInfoOrQuery) {
    foundation::LogCapture logs;
    // User-info, query and fragment each carry SECRET.
    const std::string source = "http://user:SECRETPASS@h:8080/v.mp4?token=SECRETQUERY#SECRETFRAG";
    // Given before creation, so its load is deferred.
    mount(390, 300, {{"source", source}});
    mounted->setFrame(frameOf(390, 219.5));
    ASSERT_TRUE(runUntil([&] { return ExpoMpvViewPeer::isInitialized(view()); }));
    // The same source after it opened: skipped.
    setProps({{"source", source}});
    // Another source with user-info but no query.
    setProps({{"source", "http://other:SECRETPASS@h/w.mp4"}});
    EXPECT_EQ(client->count("command loadfile " + source + " replace"), 1) << "libmpv still gets the source whole";
    auto lines = logs.lines();
    for (const char* expected : {"[ExpoMpv] loadFile deferred (not initialized yet): http://h:8080/v.mp4",
                                 "[ExpoMpv] loadFile: http://h:8080/v.mp4",
                                 "[ExpoMpv] loadFile skipped (same source already opening/loaded): http://h:8080/v.mp4",
                                 "[ExpoMpv] loadFile: http://h/w.mp4"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
}

TEST_F(PlayerViewTest, ShutdownEventDestroysTheHandleAndRemovesTheCallback) {
    mountInitialized();
    // deliver fires a wakeup, so the drain handles the shutdown.
    deliver({simple(MPV_EVENT_SHUTDOWN)});
    EXPECT_FALSE(client->wakeupInstalled());
    EXPECT_EQ(client->liveHandles(), 0);
    EXPECT_FALSE(ExpoMpvViewPeer::hasHandle(view()));
    client->clearCalls();
    // After shutdown functions resolve without calls to the client, and track ids come back empty.
    call("play");
    EXPECT_EQ(call("getCurrentTrackIds"), host::Value(host::Object{}));
    call("prepareDestroy");
    EXPECT_TRUE(client->calls().empty());
}

TEST_F(PlayerViewTest, LeavingTheWindowStopsEventsAndSourcesButKeepsTheHandle) {
    mountInitialized();
    client->doubles = {{"time-pos", 1.0}, {"duration", 5.0}};
    // Held so removing the view from its superview does not free it.
    auto keep = mounted->viewPtr();
    // Leaving the window begins teardown.
    keep->removeFromSuperview();
    EXPECT_TRUE(ExpoMpvViewPeer::isTearingDown(view()));
    client->clearCalls();
    // Events delivered and a source set after teardown reach neither JavaScript nor libmpv
    // commands.
    deliver({simple(MPV_EVENT_FILE_LOADED), propertyFlag("pause", 0)}, 0.7);
    setProps({{"source", "http://h/late.mp4"}});
    EXPECT_TRUE(eventNames().empty());
    EXPECT_TRUE(client->callsStartingWith("command").empty());
    EXPECT_TRUE(ExpoMpvViewPeer::hasHandle(view()));
    // Background and foreground still switch the video track while the handle exists.
    foundation::NotificationCenter::defaultCenter().post(foundation::kApplicationDidEnterBackgroundNotification);
    foundation::NotificationCenter::defaultCenter().post(foundation::kApplicationWillEnterForegroundNotification);
    EXPECT_THAT(withoutWaits(), ElementsAre("property vid=no", "property vid=auto"));
}

}  // namespace
}  // namespace quilm::player
