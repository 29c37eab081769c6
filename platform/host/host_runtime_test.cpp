// The runtime with JavaScriptCore in-process: native modules, promises settled from other
// threads, events, timers, views and error reports, driven by small scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/foundation.h"
#include "platform/host/host.h"
#include "platform/ui/ui.h"

namespace quilm::host {
namespace {

using namespace std::chrono_literals;

// ---- a native module and an emitter, registered like the application's own (by the fixture) ----
std::atomic<int> gTestModuleInstances{0};

// Each construction increments gTestModuleInstances, so a test can count the instances runtimes
// create. The class name differs from the JavaScript name HostTestModule, and the registry test
// relies on that difference.
class HostTestModuleClass : public NativeModule {
public:
    HostTestModuleClass() { ++gTestModuleInstances; }
    std::string moduleName() const override { return "HostTestModule"; }
    std::vector<MethodSpec> methods() override {
        return {
            // Settles from a thread the module starts itself, as completion handlers do.
            {"echo", [](const Array& args,
                        Promise p) { std::thread([args, p] { p.resolve(args.empty() ? Value() : args[0]); }).detach(); }},
            // The kinds the host made of the JavaScript arguments.
            {"kinds",
             [](const Array& args, Promise p) {
                 // Indexed by Value::kind() cast to int, so the table has to list the kinds in the
                 // enum's order. The expected output of the promise test checks that mapping.
                 static const char* names[] = {"null", "bool", "int", "double", "string", "array", "object"};
                 Array kinds;
                 for (const auto& a : args) kinds.push_back(Value(names[static_cast<int>(a.kind())]));
                 p.resolve(Value(std::move(kinds)));
             }},
            {"fail",
             [](const Array& args, Promise p) {
                 // Rejects from a global-queue thread. args[2] chooses whether a foundation::Error
                 // goes along, which the JavaScript reads as e.nativeError.
                 dispatch::globalQueue(dispatch::Qos::Utility)->async([args, p] {
                     if (args[2].asBool())
                         p.reject(args[0].asString(), args[1].asString(),
                                  foundation::Error{"TestDomain", 42, "underlying text"});
                     else
                         p.reject(args[0].asString(), args[1].asString());
                 });
             }},
            {"settleTwice",
             [](const Array&, Promise p) {
                 // Only the first settlement reaches JavaScript, which sees 1. The second resolve
                 // and the reject return early because Promise's settled flag is already set.
                 p.resolve(Value(1));
                 p.resolve(Value(2));
                 p.reject("LATE", "too late");
             }},
            {"throws", [](const Array&, Promise) { throw std::runtime_error("native failure"); }},
            // Settles after the given milliseconds, from a global queue.
            {"resolveLater",
             [](const Array& args, Promise p) {
                 // args[0] is the delay in milliseconds. The shutdown test passes 50, so the
                 // settlement arrives after shutdown and must go nowhere.
                 dispatch::after(
                     std::chrono::milliseconds(args[0].asInt()), [p] { p.resolve(Value("late")); },
                     dispatch::globalQueue(dispatch::Qos::Utility));
             }},
            {"emit",
             [this](const Array& args, Promise p) {
                 // Finds the emitter through the owning runtime. When the runtime is gone or no
                 // emitter is registered, it resolves false instead of failing.
                 auto runtime = host.lock();
                 auto emitter = runtime ? std::dynamic_pointer_cast<EventEmitter>(runtime->moduleForName("HostTestEmitter"))
                                        : nullptr;
                 // sendEvent still filters the name, so an undeclared event resolves true here yet
                 // never reaches a listener.
                 if (emitter) emitter->sendEvent(args[0].asString(), args[1]);
                 p.resolve(Value(emitter != nullptr));
             }},
            {"onOwnQueue", [this](const Array&, Promise p) { p.resolve(Value(queue_->isCurrent())); }},
            {"record",
             [](const Array& args, Promise) {
                 // A void method (isPromise false), so nothing settles its Promise. The test polls
                 // recorded() under recordedMutex() from the main thread instead. Both are
                 // process-wide statics, so entries from earlier tests stay.
                 std::lock_guard g(recordedMutex());
                 recorded().push_back(args);
             },
             false},
        };
    }
    // Makes the host create this module on the main thread; the fixture's SetUp calls
    // createRuntime there.
    bool requiresMainQueueSetup() const override { return true; }
    // Returns the module's own serial queue, so onOwnQueue can check that methods really run on
    // methodQueue().
    dispatch::QueuePtr methodQueue() const override { return queue_; }

    static std::mutex& recordedMutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Array>& recorded() {
        static std::vector<Array> r;
        return r;
    }

private:
    // Made once per instance, so each runtime's instance gets a queue of its own.
    dispatch::QueuePtr queue_ = dispatch::makeSerialQueue("test.module");
};

class HostTestEmitter : public EventEmitter {
public:
    std::string moduleName() const override { return "HostTestEmitter"; }
    // Only these two names pass sendEvent; any other name is dropped before it reaches JavaScript.
    std::vector<std::string> supportedEvents() const override { return {"TestEvent", "OtherEvent"}; }
};

// ---- a definition module with one view, and a view manager ------------------------------------
class TestView : public ui::View {
public:
    // A member dispatcher; the definition's events entry returns a reference to it, so the host
    // can bind and unbind it per mounted view.
    EventDispatcher onPing;
    std::string label;
    // Counts didMoveToWindow calls. The state function reports it, and a view mounted into the
    // window once is expected to show 1 even after later setFrame and setProps calls.
    int windowMoves = 0;
    void didMoveToWindow() override { ++windowMoves; }
};

ModuleDefinition testViewModule() {
    ModuleDefinition def;
    def.name = "TestView";
    ViewDefinition view;
    view.factory = [] { return std::make_shared<TestView>(); };
    view.props["label"] = [](ui::View& v, const Value& value) {
        // Non-string values are ignored, so the label keeps its previous text.
        if (value.isString()) static_cast<TestView&>(v).label = value.asString();
    };
    view.events.push_back({"onPing", [](ui::View& v) -> EventDispatcher& { return static_cast<TestView&>(v).onPing; }});
    // Fires onPing before resolving, so a listener sees the event before the awaited ping returns.
    // Under ViewHost::call both happen before call returns.
    view.asyncFunctions["ping"] = [](ui::View& v, const Array& args, Promise p) {
        auto& tv = static_cast<TestView&>(v);
        // View functions run on the main queue; the C++ test calls this from the main thread as
        // well.
        EXPECT_TRUE(dispatch::isMainThread());
        tv.onPing(Value(Object{{"n", args[0]}, {"label", Value(tv.label)}}));
        p.resolve(Value(tv.label));
    };
    view.asyncFunctions["state"] = [](ui::View& v, const Array&, Promise p) {
        auto f = v.frame();
        p.resolve(Value(Object{{"inWindow", Value(v.window() != nullptr)},
                               {"width", Value(f.width)},
                               {"moves", Value(static_cast<TestView&>(v).windowMoves)}}));
    };
    def.view = std::move(view);
    // A module-level function, which the JavaScript sees as NativeModules.TestView.version next to
    // the TestView component.
    def.asyncFunctions["version"] = [](const Array&, Promise p) { p.resolve(Value("1.0")); };
    return def;
}

class TestProvider : public AppDependencyProvider {
public:
    // Hands the runtime this definition list in place of the registry's, so TestView appears
    // without registerDefinitionModule.
    std::vector<std::function<ModuleDefinition()>> modules() const override { return {testViewModule}; }
};

class TestPickerManager : public ViewManager {
public:
    // The name ends in Manager, so the component is exposed as TestPicker, as
    // NativeViews.components() shows.
    std::string moduleName() const override { return "TestPickerManager"; }
    std::shared_ptr<ui::View> view() override { return std::make_shared<ui::Button>(); }
};

// ---- fixture ------------------------------------------------------------------------------------
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registration is process-wide and keyed by class name, so each SetUp simply replaces the
        // same three factories.
        registerModuleClass("HostTestModuleClass", [] { return std::make_shared<HostTestModuleClass>(); });
        registerModuleClass("HostTestEmitter", [] { return std::make_shared<HostTestEmitter>(); });
        registerModuleClass("TestPickerManager", [] { return std::make_shared<TestPickerManager>(); });
        window_ = std::make_shared<ui::Window>(ui::Screen::main().bounds);
        RuntimeOptions options;
        options.window = window_;
        options.dependencyProvider = std::make_shared<TestProvider>();
        // Called from the JS thread, so the lines and the thread set are guarded by mutex_.
        // consoleThreads_ lets a test check that every line came from one thread.
        options.consoleSink = [this](ConsoleStream stream, const std::string& line) {
            std::lock_guard g(mutex_);
            (stream == ConsoleStream::Out ? out_ : err_).push_back(line);
            consoleThreads_.insert(std::this_thread::get_id());
        };
        // Records the code instead of quitting the main loop, so nativeHost.exit can be tested
        // without ending the test's loop.
        options.onExit = [this](int code) { exitCode_ = code; };
        runtime_ = createRuntime(std::move(options));
    }

    void TearDown() override {
        // The console sink and onExit capture this, so the runtime is shut down before the fixture
        // goes away. The short main-loop run then lets work already posted there finish.
        runtime_->shutdown();
        dispatch::runMainLoopUntil([] { return false; }, 20ms);  // let posted main work finish
    }

    void run(const std::string& script) { runtime_->evaluateScript(script); }

    // Runs the main queue (views live there) until the console shows the line.
    bool waitForOut(const std::string& line) {
        // Gives up after 10 s; the main queue keeps turning meanwhile, so mounted views can make
        // progress.
        return dispatch::runMainLoopUntil([&] { return contains(out_, line); }, 10s);
    }
    // Matches a substring, unlike waitForOut, because the error reports carry more text than the
    // needle.
    bool waitForErr(const std::string& needle) {
        return dispatch::runMainLoopUntil(
            [&] {
                std::lock_guard g(mutex_);
                for (const auto& l : err_)
                    if (l.find(needle) != std::string::npos) return true;
                return false;
            },
            10s);
    }
    bool contains(const std::vector<std::string>& lines, const std::string& line) {
        // Takes mutex_ because lines is out_ or err_, which the JS thread appends to.
        std::lock_guard g(mutex_);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Returns a copy, so assertions do not race the JS thread appending.
    std::vector<std::string> out() {
        std::lock_guard g(mutex_);
        return out_;
    }
    std::vector<std::string> err() {
        std::lock_guard g(mutex_);
        return err_;
    }

    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<Runtime> runtime_;
    std::mutex mutex_;
    std::vector<std::string> out_, err_;
    std::set<std::thread::id> consoleThreads_;
    std::atomic<int> exitCode_{-1};
};

TEST_F(RuntimeTest, RegistryCreatesEachModuleOnceAndFindsItByClassName) {
    auto classes = registeredModuleClasses();
    EXPECT_NE(std::find(classes.begin(), classes.end(), "HostTestModuleClass"), classes.end());
    auto a = runtime_->moduleForName("HostTestModuleClass");
    ASSERT_TRUE(a);
    // A second lookup returns the same instance: one per runtime.
    EXPECT_EQ(a, runtime_->moduleForName("HostTestModuleClass"));
    EXPECT_EQ(a->host.lock(), runtime_);
    EXPECT_EQ(runtime_->moduleForName("NoSuchModule"), nullptr);
    EXPECT_EQ(runtime_->moduleForName("HostTestModule"), nullptr);  // the JS name is not the class name

    // The JavaScript sees modules by their module names, with the method names they declare.
    run(R"(console.log(typeof NativeModules.HostTestModule.echo, typeof NativeModules.HostTestModuleClass,
                        typeof NativeModules.TestView.version);)");
    // NativeModules is keyed by moduleName(), so the class name is undefined there, while TestView
    // comes from the definition list.
    EXPECT_TRUE(waitForOut("function undefined function"));

    // A second runtime gets instances of its own.
    int before = gTestModuleInstances;
    // A runtime without options still takes its classes from the registry and creates its own
    // instances when it starts, so the count rises by exactly 1.
    auto other = createRuntime({});
    EXPECT_EQ(gTestModuleInstances, before + 1);
    EXPECT_NE(other->moduleForName("HostTestModuleClass"), a);
    // Shut down here because TearDown only handles the fixture's runtime.
    other->shutdown();
}

TEST_F(RuntimeTest, PromisesSettleOnTheJsThreadWithConvertedValues) {
    run(R"((async () => {
        const m = NativeModules.HostTestModule;
        console.log('echo', JSON.stringify(await m.echo({a: 1, b: 2.5, c: [true, null, 'x'], d: undefined})));
        console.log('kinds', (await m.kinds(1, 1.5, -0, NaN, 2 ** 60, '', null, undefined, [], {}, () => 1)).join());
        console.log('own queue', await m.onOwnQueue());
        console.log('first wins', await m.settleTwice());
        console.log('void', m.record('a', 7));
    })();)");
    // Waits for the last line. record is void, so the call returns undefined at once.
    ASSERT_TRUE(waitForOut("void undefined"));
    // The member d, undefined in JavaScript, does not come back.
    EXPECT_EQ(out()[0], R"(echo {"a":1,"b":2.5,"c":[true,null,"x"]})");
    // Traced: 1 is int, 1.5 double, -0 int, NaN double, 2 ** 60 double, '' string, null and
    // undefined null, [] array, {} object, and the function null.
    EXPECT_EQ(out()[1], "kinds int,double,int,double,double,string,null,null,array,object,null");
    EXPECT_EQ(out()[2], "own queue true");
    EXPECT_EQ(out()[3], "first wins 1");
    // Every line came from the one JS thread, although the settlements came from other threads.
    EXPECT_EQ(consoleThreads_.size(), 1u);
    // The writing thread is not the test's, so promise continuations and console calls run on a
    // separate JS thread.
    EXPECT_EQ(consoleThreads_.count(std::this_thread::get_id()), 0u);
    // record runs on the module queue after the call returns, so the test polls until it shows up.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [] {
            std::lock_guard g(HostTestModuleClass::recordedMutex());
            return !HostTestModuleClass::recorded().empty();
        },
        5s));
    std::lock_guard g(HostTestModuleClass::recordedMutex());
    // back() picks this test's entry, since the static list outlives earlier tests.
    EXPECT_EQ(HostTestModuleClass::recorded().back(), (Array{Value("a"), Value(7)}));
}

TEST_F(RuntimeTest, RejectionsCarryCodeMessageAndNativeError) {
    run(R"((async () => {
        const m = NativeModules.HostTestModule;
        const show = async (name, p) => {
            try { await p; console.log(name, 'resolved'); }
            catch (e) { console.log(name, e instanceof Error, e.code, e.message, JSON.stringify(e.nativeError)); }
        };
        await show('with', m.fail('PROXY_ERROR', 'the upstream failed', true));
        await show('without', m.fail('NO_WINDOW', '无法获取窗口', false));
        await show('throws', m.throws());
        console.log('done');
    })();)");
    ASSERT_TRUE(waitForOut("done"));
    auto lines = out();
    // One line per show plus done; a fourth line would mean some case logged twice.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              R"(with true PROXY_ERROR the upstream failed {"code":42,"domain":"TestDomain","message":"underlying text"})");
    // The message passes through unchanged; without a native error, nativeError is undefined.
    EXPECT_EQ(lines[1], "without true NO_WINDOW 无法获取窗口 undefined");
    // A C++ exception thrown by a method body becomes a rejection with code E_NATIVE_EXCEPTION and
    // the exception's text as its message.
    EXPECT_EQ(lines[2], "throws true E_NATIVE_EXCEPTION native failure undefined");
}

TEST_F(RuntimeTest, TimersRunInDeadlineOrderAndStopWhenCleared) {
    run(R"(
        const order = [];
        setTimeout(() => order.push('30'), 30);
        setTimeout((a, b) => order.push('0:' + a + b), 0, 'x', 'y');
        setTimeout(() => order.push('10'), 10);
        const cancelled = setTimeout(() => order.push('cancelled'), 5);
        clearTimeout(cancelled);
        clearTimeout(12345);
        clearTimeout(undefined);
        let ticks = 0;
        const iv = setInterval(() => { if (++ticks === 3) clearInterval(iv); order.push('tick' + ticks); }, 1);
        setTimeout(() => console.log(order.filter(s => !s.startsWith('tick')).join(), ticks), 60);
        try { setTimeout('code', 1); } catch (e) { console.log('not a function', e instanceof Error); }
    )");
    // Traced: the 0 ms timer with its extra arguments x and y, then 10, then 30. The cancelled 5
    // ms timer never runs, and clearing an unknown id or undefined does nothing. The interval
    // clears itself on its third tick, so ticks is 3 at 60 ms.
    ASSERT_TRUE(waitForOut("0:xy,10,30 3"));
    // A string passed as the callback throws an Error instead of being evaluated.
    EXPECT_TRUE(contains(out_, "not a function true"));
}

TEST_F(RuntimeTest, EventsReachTheListenersOfTheirNameUntilRemoved) {
    run(R"((async () => {
        const emitter = new NativeEventEmitter(NativeModules.HostTestEmitter);
        const seen = [];
        const a = emitter.addListener('TestEvent', body => seen.push('a' + body.n));
        emitter.addListener('TestEvent', body => seen.push('b' + body.n));
        emitter.addListener('OtherEvent', body => seen.push('other'));
        const m = NativeModules.HostTestModule;
        await m.emit('TestEvent', {n: 1});
        await m.emit('NotDeclared', {n: 2});
        await new Promise(r => setTimeout(r, 20));
        a.remove();
        a.remove();
        await m.emit('TestEvent', {n: 3});
        await new Promise(r => setTimeout(r, 20));
        console.log(seen.join(), emitter.listenerCount('TestEvent'));
    })();)");
    // a1 and b1 come from the first emit, and NotDeclared is filtered out. After a.remove(),
    // called twice with the second call changing nothing, only b sees n=3, and one TestEvent
    // listener remains.
    EXPECT_TRUE(waitForOut("a1,b1,b3 1"));

    // Sent from a native thread straight at the runtime: posted to the JS thread.
    run(R"(new NativeEventEmitter().addListener('DLNADeviceFound', b => console.log('devices', b.devices.length));)");
    // emitEvent on the runtime bypasses EventEmitter::sendEvent, so no supportedEvents filter
    // applies; from this plain thread the event is still posted to the JS thread.
    std::thread([rt = runtime_] {
        rt->emitEvent("DLNADeviceFound", Value(Object{{"devices", Value(Array{1, 2})}}));
    }).join();
    EXPECT_TRUE(waitForOut("devices 2"));
}

TEST_F(RuntimeTest, UncaughtErrorsAndUnhandledRejectionsAreReported) {
    run(R"(
        new NativeEventEmitter().addListener('TestEvent', () => { throw new Error('listener broke'); });
        new NativeEventEmitter().addListener('TestEvent', () => console.log('second listener ran'));
        setTimeout(() => { throw new TypeError('timer broke'); }, 0);
        Promise.reject(new Error('nobody listens'));
        NativeModules.HostTestModule.emit('TestEvent', {});
    )");
    run("this is not javascript");
    // The first listener throws, yet the second still runs: a failure in one callback does not
    // stop the others.
    EXPECT_TRUE(waitForOut("second listener ran"));
    EXPECT_TRUE(waitForErr("Uncaught Error: listener broke"));
    EXPECT_TRUE(waitForErr("Uncaught TypeError: timer broke"));
    EXPECT_TRUE(waitForErr("Unhandled promise rejection: Error: nobody listens"));
    // The unparsable script from run() is reported as a SyntaxError, not thrown into the test.
    EXPECT_TRUE(waitForErr("Uncaught SyntaxError"));
    // The runtime keeps running after them.
    run("console.log('still alive')");
    EXPECT_TRUE(waitForOut("still alive"));
}

TEST_F(RuntimeTest, ConsoleWritesOneLinePerCall) {
    run(R"(console.log('a', 1, 2.5, true, null, undefined, {k: [1]}, new Error('e'));
           console.warn('warned'); console.error('errored');)");
    // warn and error also go to the Out stream; Err carries only uncaught errors and unhandled
    // rejections.
    EXPECT_TRUE(waitForOut("errored"));
    // Arguments are joined by spaces; objects print as JSON and Error objects as name and message.
    EXPECT_EQ(out()[0], R"(a 1 2.5 true null undefined {"k":[1]} Error: e)");
    EXPECT_EQ(out()[1], "warned");
}

TEST_F(RuntimeTest, RootComponentStartsWithItsInitialProps) {
    run(R"(AppRegistry.registerComponent('quilm', () => (props) => console.log('root', JSON.stringify(props)));)");
    runtime_->runApplication("quilm", Value(Object{{"url", Value("http://127.0.0.1/a.mp4")}}));
    EXPECT_TRUE(waitForOut(R"(root {"url":"http://127.0.0.1/a.mp4"})"));
    runtime_->runApplication("missing", Value(Object{}));
    // An unregistered name is reported on Err, and the line includes the name.
    EXPECT_TRUE(waitForErr("missing"));
}

TEST_F(RuntimeTest, NativeHostExitPassesTheLowByteOfItsCode) {
    // Expected codes: no argument gives 0, 3 stays 3, 258 gives 258 & 255 = 2, -1 gives 255, a
    // string gives 1, and 2.9 gives 2.
    const std::pair<const char*, int> cases[] = {{"", 0}, {"3", 3}, {"258", 2}, {"-1", 255}, {"'x'", 1}, {"2.9", 2}};
    for (const auto& [arg, code] : cases) {
        SCOPED_TRACE(arg);
        // Reset before each case, so the wait sees only this case's exit.
        exitCode_ = -1;
        run(std::string("nativeHost.exit(") + arg + ")");
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return exitCode_ != -1; }, 5s));
        EXPECT_EQ(exitCode_, code);
    }
}

TEST_F(RuntimeTest, BackgroundAndForegroundFromJavaScriptPostNotifications) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::vector<std::string> seen;
    auto t1 = center.addObserver(foundation::kApplicationDidEnterBackgroundNotification, [&] { seen.push_back("bg"); });
    auto t2 = center.addObserver(foundation::kApplicationWillEnterForegroundNotification, [&] { seen.push_back("fg"); });
    run("nativeHost.enterBackground(); nativeHost.enterBackground(); nativeHost.enterForeground();");
    // Waits for two notices, then runs the loop another 20 ms so a third, duplicate one would have
    // time to show.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return seen.size() >= 2; }, 5s));
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"bg", "fg"}));  // no second notice for the same state
    // The center is process-wide and the observers capture the local seen, so they are removed
    // before it goes out of scope.
    center.removeObserver(t1);
    center.removeObserver(t2);
}

TEST_F(RuntimeTest, NativeViewsMountPropsEventsFunctionsAndUnmount) {
    run(R"((async () => {
        console.log('components', NativeViews.components().sort().join());
        try { NativeViews.create('Nope', {}, {}); } catch (e) { console.log('unknown', e instanceof TypeError); }
        const v = NativeViews.create('TestView', {label: 'first'}, {x: 0, y: 0, width: 100, height: 50});
        v.addListener('onPing', body => console.log('event', body.n, body.label));
        console.log('ping', await v.ping(1));
        v.setProps({label: 'second', unknownProp: 1});
        v.setFrame({x: 1, y: 2, width: 200, height: 80});
        console.log('ping', await v.ping(2));
        console.log('state', JSON.stringify(await v.state()));
        v.unmount();
        try { await v.ping(3); } catch (e) { console.log('after unmount', e.code); }
        const picker = NativeViews.create('TestPicker', {}, {width: 44, height: 44});
        picker.unmount();
        console.log('done');
    })();)");
    // Expected: components lists TestPicker from TestPickerManager, sorted; an unknown component
    // throws TypeError; unknownProp is ignored; width 200 comes from the second setFrame; and
    // moves stays 1 across setProps and setFrame.
    ASSERT_TRUE(waitForOut("done"));
    auto lines = out();
    std::vector<std::string> expected = {
        "components TestPicker,TestView",
        "unknown true",
        "event 1 first",
        "ping first",
        "event 2 second",
        "ping second",
        R"(state {"inWindow":true,"moves":1,"width":200})",
        "after unmount E_VIEW_UNMOUNTED",
        "done",
    };
    EXPECT_EQ(lines, expected);
    // Lets the main queue finish both unmounts before the window is checked for leftover subviews.
    dispatch::runMainLoopUntil([] { return false; }, 20ms);
    EXPECT_TRUE(window_->subviews().empty());
}

TEST_F(RuntimeTest, ShutdownUnmountsViewsAndDropsLateWork) {
    run(R"(
        NativeViews.create('TestView', {}, {width: 10, height: 10});
        NativeModules.HostTestModule.resolveLater(50).then(v => console.log('settled', v));
        setTimeout(() => console.log('timer ran'), 50);
        console.log('started');
    )");
    ASSERT_TRUE(waitForOut("started"));
    // Mounting goes through the main queue, so the test waits for the view to appear before
    // shutting down.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return window_->subviews().size() == 1; }, 5s));
    runtime_->shutdown();
    EXPECT_TRUE(window_->subviews().empty());  // unmounted at once on the main thread
    // Shutdown released the module instances, so even a registered class name finds nothing now.
    EXPECT_EQ(runtime_->moduleForName("HostTestModuleClass"), nullptr);
    // Settlements, events and scripts after the shutdown go nowhere and harm nothing.
    runtime_->emitEvent("TestEvent", Value(Object{}));
    run("console.log('after shutdown')");
    // 150 ms outlasts both the 50 ms timer and resolveLater(50), so any work that escaped the
    // shutdown would have printed.
    dispatch::runMainLoopUntil([] { return false; }, 150ms);
    EXPECT_EQ(out(), std::vector<std::string>{"started"});
    // Nothing on Err either: the late event and script were dropped, not reported as failures.
    EXPECT_TRUE(err().empty());
    runtime_->shutdown();  // again: nothing left to do
}

// A C++ caller mounts the same definition without any JavaScript.
TEST(ViewHostTest, DrivesADefinitionWithoutJavaScript) {
    auto window = std::make_shared<ui::Window>(ui::Rect{0, 0, 320, 240});
    // Copies the definition into a const shared_ptr, the form mount takes.
    auto def = std::make_shared<const ViewDefinition>(*testViewModule().view);
    std::vector<std::pair<std::string, Value>> events;
    auto host = ViewHost::mount(def, window.get(), Value(Object{{"width", Value(50)}, {"height", Value(20)}}),
                                Object{{"label", Value("c++")}},
                                [&](const std::string& name, const Value& body) { events.emplace_back(name, body); });
    ASSERT_TRUE(host);
    auto& view = static_cast<TestView&>(host->view());
    EXPECT_EQ(view.window(), window.get());
    // The frame gives no x or y, so both are 0.
    EXPECT_EQ(view.frame(), (ui::Rect{0, 0, 50, 20}));

    Value result;
    // call runs the function on this thread and returns after it, so the result and the event are
    // already set. The reject side is nullptr because ping only resolves.
    host->call("ping", Array{Value(9)}, Promise([&](Value v) { result = std::move(v); }, nullptr));
    EXPECT_EQ(result, Value("c++"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "onPing");
    EXPECT_EQ(events[0].second["n"], Value(9));

    std::string code;
    auto catchCode = [&](std::string c, std::string, std::optional<foundation::Error>) { code = std::move(c); };
    // Resolve side nullptr: an unknown function name only rejects.
    host->call("nope", {}, Promise(nullptr, catchCode));
    EXPECT_EQ(code, "E_NO_FUNCTION");

    // Holds the view, because unmount drops the host's reference; without this the view reference
    // above would dangle.
    auto keep = host->viewPtr();
    host->unmount();
    EXPECT_EQ(view.window(), nullptr);
    view.onPing(Value(Object{}));  // unbound once unmounted: goes nowhere
    EXPECT_EQ(events.size(), 1u);
    host->call("ping", Array{Value(1)}, Promise(nullptr, catchCode));
    // Every call after unmount rejects with this code, even for a function the definition has.
    EXPECT_EQ(code, "E_VIEW_UNMOUNTED");
}

}  // namespace
}  // namespace quilm::host
