// The runtime on JavaScriptCore's C API. One thread of its own owns the context: every script,
// timer, promise settlement and event runs there, posted from whatever queue produced it.
#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "platform/foundation/log.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/host/host.h"
#include "platform/host/host_internal.h"
#include "platform/ui/ui.h"

// Exported by the library but declared only in its private headers: the function is called
// with (promise, reason) for every rejection left without a handler once microtasks have run.
extern "C" JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                                       JSValueRef* exception);

namespace quilm::host {

namespace {

// The prelude script must evaluate to a function. setUpContext calls it with the object of native
// bridge functions, and the object it returns supplies the hooks this runtime calls.
const char* const kPrelude =
#include "platform/host/js_prelude.inc"
    ;

using Clock = std::chrono::steady_clock;

// Deeper values than this are cut off to null: a self-referencing object must not recurse forever.
constexpr int kMaxConversionDepth = 64;
// setTimeout delays beyond a signed 32-bit count of milliseconds are clamped, as in browsers' range.
constexpr double kMaxTimerMs = 2147483647.0;
// The largest bundle the host reads into memory.
constexpr std::streamsize kMaxBundleBytes = 256 * 1024 * 1024;

// Owns one JSStringRef made from UTF-8 text and releases it when it goes out of scope. Copying is
// deleted so each string is released once. The implicit conversion lets an instance go straight
// into C API calls, but it must outlive those calls.
class JsString {
public:
    explicit JsString(const std::string& s) : s_(JSStringCreateWithUTF8CString(s.c_str())) {}
    ~JsString() { JSStringRelease(s_); }
    JsString(const JsString&) = delete;
    JsString& operator=(const JsString&) = delete;
    operator JSStringRef() const { return s_; }

private:
    JSStringRef s_;
};

// The buffer is sized to the largest UTF-8 form the string can take. The copy call returns the
// bytes written including the closing null, so that null is cut off. For "abc", n is 4 and the
// result has 3 bytes; an n of 0 gives an empty string.
std::string toStd(JSStringRef s) {
    size_t max = JSStringGetMaximumUTF8CStringSize(s);
    std::string out(max, '\0');
    size_t n = JSStringGetUTF8CString(s, out.data(), max);
    out.resize(n > 0 ? n - 1 : 0);
    return out;
}

// Uses the engine's ToString conversion, which may run a script's own toString. If that throws, no
// string copy is made and the placeholder text is returned instead.
std::string toStd(JSContextRef ctx, JSValueRef v) {
    JSValueRef exc = nullptr;
    JSStringRef s = JSValueToStringCopy(ctx, v, &exc);
    if (!s) return "<unprintable value>";
    std::string out = toStd(s);
    JSStringRelease(s);
    return out;
}

// Any exception from the lookup, such as one thrown by a getter, is dropped; a missing property
// comes back as undefined.
JSValueRef getProperty(JSContextRef ctx, JSObjectRef obj, const char* name) {
    JsString n(name);
    return JSObjectGetProperty(ctx, obj, n, nullptr);
}

// The property is set with no attributes, and any exception from a setter is dropped.
void setProperty(JSContextRef ctx, JSObjectRef obj, const std::string& name, JSValueRef value) {
    JsString n(name);
    JSObjectSetProperty(ctx, obj, n, value, kJSPropertyAttributeNone, nullptr);
}

// Builds a new JavaScript value from a native one, recursing into arrays and objects. Every call
// makes fresh objects, so the same native value converted twice gives two distinct JavaScript
// objects.
JSValueRef toJs(JSContextRef ctx, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return JSValueMakeNull(ctx);
        case Value::Kind::Bool:
            return JSValueMakeBoolean(ctx, v.asBool());
        case Value::Kind::Int:
            // JavaScript numbers are doubles, so an integer beyond 2^53 in magnitude arrives
            // rounded to the nearest representable double.
            return JSValueMakeNumber(ctx, static_cast<double>(v.asInt()));
        case Value::Kind::Double:
            return JSValueMakeNumber(ctx, v.asDouble());
        case Value::Kind::String: {
            JsString s(v.asString());
            return JSValueMakeString(ctx, s);
        }
        case Value::Kind::Array: {
            // Each element goes into the array as soon as it is made: the collector sees only what
            // the stack or a reachable object holds, and converting the next element may collect.
            // Values parked in heap memory (a vector of them) would be freed under our feet.
            const auto& arr = v.asArray();
            // The array starts empty and grows as each index is assigned, in element order.
            JSObjectRef array = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
            for (size_t i = 0; i < arr.size(); ++i)
                JSObjectSetPropertyAtIndex(ctx, array, static_cast<unsigned>(i), toJs(ctx, arr[i]), nullptr);
            return array;
        }
        case Value::Kind::Object: {
            // Likewise each property is set as soon as its value is made.
            JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
            // Properties are set in the iteration order of the native Object, and each key is
            // converted through a temporary JsString.
            for (const auto& [k, e] : v.asObject()) setProperty(ctx, obj, k, toJs(ctx, e));
            return obj;
        }
    }
    // Reached only for a kind the switch above does not list.
    return JSValueMakeUndefined(ctx);
}

// JavaScript numbers are doubles; a whole number within the exactly representable range comes
// across as an integer, anything else (fractions, NaN, infinities, huge values) as a double.
Value numberFromJs(double d) {
    // The bound is inclusive. 3.0 becomes Int 3, 3.5 stays a Double, and 2^53 + 2 stays a Double.
    // -0.0 passes the check and becomes Int 0.
    constexpr double kExact = 9007199254740992.0;  // 2^53
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kExact) return Value(static_cast<int64_t>(d));
    return Value(d);
}

// Converts a JavaScript value to a native one. Past a nesting depth of 64 it returns null, so a
// cycle ends there instead of recursing forever. Property reads go through JSObjectGetProperty, so
// getters run during the conversion; the collector test relies on this with its made getter.
Value fromJs(JSContextRef ctx, JSValueRef v, int depth = 0) {
    if (!v || depth > kMaxConversionDepth) return Value();
    switch (JSValueGetType(ctx, v)) {
        case kJSTypeUndefined:
        case kJSTypeNull:
        case kJSTypeSymbol:
            return Value();
        case kJSTypeBoolean:
            return Value(JSValueToBoolean(ctx, v));
        case kJSTypeNumber:
            return numberFromJs(JSValueToNumber(ctx, v, nullptr));
        case kJSTypeString:
            return Value(toStd(ctx, v));
        default:
            break;
    }
    JSObjectRef obj = JSValueToObject(ctx, v, nullptr);
    if (!obj || JSObjectIsFunction(ctx, obj)) return Value();
    // Arrays are tested before the generic object path, so they keep their order and their holes.
    // A length that is NaN, infinite, zero or negative gives an empty array. Otherwise each index
    // is read, so [1, , 3] arrives as [1, null, 3] because the undefined hole converts to null.
    if (JSValueIsArray(ctx, v)) {
        double len = JSValueToNumber(ctx, getProperty(ctx, obj, "length"), nullptr);
        Array arr;
        if (std::isfinite(len) && len > 0) {
            // At most 2^24 elements are read, whatever the array's length property claims.
            auto n = static_cast<unsigned>(std::min(len, 16777216.0));
            arr.reserve(n);
            for (unsigned i = 0; i < n; ++i)
                arr.push_back(fromJs(ctx, JSObjectGetPropertyAtIndex(ctx, obj, i, nullptr), depth + 1));
        }
        return Value(std::move(arr));
    }
    // Any other object becomes a keyed Object built from the names JSObjectCopyPropertyNames
    // reports. The name array is released after the loop.
    Object out;
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, obj);
    size_t count = JSPropertyNameArrayGetCount(names);
    for (size_t i = 0; i < count; ++i) {
        JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
        JSValueRef pv = JSObjectGetProperty(ctx, obj, name, nullptr);
        // A property set to null is kept as a native null; only undefined ones are left out.
        if (JSValueIsUndefined(ctx, pv)) continue;  // as JSON drops them
        out[toStd(name)] = fromJs(ctx, pv, depth + 1);
    }
    JSPropertyNameArrayRelease(names);
    return Value(std::move(out));
}

// A function-local static, built on first use and shared by every runtime in the process. Lines
// written by different runtimes and threads therefore do not interleave.
foundation::Mutex& outputMutex() {
    static foundation::Mutex m;
    return m;
}

// The line and its newline are written and flushed under the shared mutex, so each line appears
// whole and at once.
void writeLine(FILE* f, const std::string& line) {
    foundation::MutexLock g(outputMutex());
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

std::string stripFileScheme(const std::string& url) {
    const std::string scheme = "file://";
    return url.compare(0, scheme.size(), scheme) == 0 ? url.substr(scheme.size()) : url;
}

class JscRuntime;
// threadMain sets this on the JS thread, so the static bridge callbacks can find their runtime. On
// any other thread it is null, and those callbacks then just return undefined.
thread_local JscRuntime* tCurrent = nullptr;

// The views the JavaScript mounted, by handle id; touched only on the main queue.
struct MainViews {
    // Shared through a shared_ptr captured by main-queue work, so work posted before a shutdown
    // still has a map to act on.
    std::map<uint64_t, std::shared_ptr<ViewHost>> views;
};

// Created only through createRuntime, whose make_shared gives the shared ownership that
// weak_from_this needs. start() fills the module tables, then spawns the JS thread that owns ctx_.
class JscRuntime final : public Runtime {
public:
    explicit JscRuntime(RuntimeOptions options) : options_(std::move(options)) {}

    // Dropping the last reference on any other thread goes through shutdown, which joins the JS
    // thread.
    ~JscRuntime() override {
        if (std::this_thread::get_id() == thread_.get_id()) {
            // Released from a JS task: the thread cannot join itself; it ends on its own.
            {
                foundation::MutexLock g(mutex_);
                stopping_ = true;
            }
            thread_.detach();
            return;
        }
        shutdown();
    }

    void start();

    // ---- Runtime ----
    std::optional<std::string> ownBundlePath() const override { return options_.ownBundlePath; }
    std::shared_ptr<ui::Window> window() const override { return options_.window; }

    // Callable from any thread. One instance per class name is made lazily and cached under
    // modulesMutex_. The result is null after shutdown, for an unknown class, or when the factory
    // returns nothing. Each new instance gets a weak pointer back to this runtime.
    std::shared_ptr<NativeModule> moduleForName(const std::string& className) override {
        foundation::MutexLock g(modulesMutex_);
        if (shutDown_) return nullptr;
        auto it = instances_.find(className);
        if (it != instances_.end()) return it->second;
        auto factory = detail::moduleFactoryFor(className);
        if (!factory) return nullptr;
        auto instance = factory();
        if (!instance) return nullptr;
        instance->host = weak_from_this();
        instances_[className] = instance;
        return instance;
    }

    // The source is copied into the task and evaluated later on the JS thread, against the global
    // object, with line numbers starting at 1. A thrown exception is reported as uncaught rather
    // than returned to the caller.
    void evaluateScript(const std::string& source, const std::string& sourceUrl) override {
        postToJs([this, source, sourceUrl] {
            JsString src(source);
            JsString url(sourceUrl);
            JSValueRef exc = nullptr;
            JSEvaluateScript(ctx_, src, nullptr, url, 1, &exc);
            if (exc) reportUncaught(exc);
        });
    }

    // Tasks run in first-in, first-out order. Once stopping_ is set, new work is dropped without
    // running. The notify happens after the lock is released, so the woken thread does not block
    // on it at once.
    void postToJs(std::function<void()> work) override {
        {
            foundation::MutexLock g(mutex_);
            if (stopping_) return;
            tasks_.push_back(std::move(work));
        }
        cv_.notify_one();
    }

    // The body is converted on the JS thread, since JavaScript values may only be made there. The
    // device-event hook receives (name, body); if the prelude gave no such hook, the event does
    // nothing.
    void emitEvent(const std::string& name, Value body) override {
        postToJs([this, name, body = std::move(body)] {
            JSValueRef args[2] = {toJs(ctx_, Value(name)), toJs(ctx_, body)};
            callHook(hooks_.dispatchDeviceEvent, 2, args);
        });
    }

    // Posted like any other task, so it runs after every script already queued, such as the bundle
    // evaluated in startHost.
    void runApplication(const std::string& moduleName, Value initialProps) override {
        postToJs([this, moduleName, props = std::move(initialProps)] {
            JSValueRef args[2] = {toJs(ctx_, Value(moduleName)), toJs(ctx_, props)};
            callHook(hooks_.runApplication, 2, args);
        });
    }

    // First stops the JS thread, then unmounts the views on the main queue, then drops the module
    // instances. A second call finds the thread already joined and both maps empty.
    void shutdown() override {
        std::deque<std::function<void()>> dropped;
        {
            foundation::MutexLock g(mutex_);
            stopping_ = true;
            // Queued tasks are taken out under the lock and destroyed after the join. Whatever
            // their captures release then happens outside mutex_ and after the JS thread has gone.
            dropped.swap(tasks_);
        }
        cv_.notify_all();
        // Joining waits for the current task and for tearDownContext, which threadMain runs after
        // leaving its loop.
        if (thread_.joinable()) thread_.join();
        dropped.clear();

        // The lambda holds its own shared_ptr, so the map outlives this runtime if the unmount
        // runs later on the main queue.
        auto views = mainViews_;
        auto unmountAll = [views] {
            // The map is moved out first, so it is already empty while each host unmounts.
            auto all = std::move(views->views);
            views->views.clear();
            for (auto& [id, host] : all) host->unmount();
        };
        // Off the main thread the unmount is only queued; shutdown returns without waiting for it.
        if (dispatch::isMainThread())
            unmountAll();
        else
            dispatch::mainQueue()->async(unmountAll);

        // Instances are swapped out under the lock and released outside it. Setting shutDown_
        // makes later moduleForName calls return null.
        std::map<std::string, std::shared_ptr<NativeModule>> instances;
        {
            foundation::MutexLock g(modulesMutex_);
            shutDown_ = true;
            instances.swap(instances_);
        }
        // Safe to clear only now: the JS thread, their sole reader, has been joined.
        jsModules_.clear();
        components_.clear();
        instances.clear();
    }

private:
    // The prelude's functions. Each is protected from the collector while stored here, because
    // this struct lives in heap memory the collector does not scan. A hook the prelude did not
    // supply stays null, and calls to it do nothing.
    struct Hooks {
        JSObjectRef dispatchDeviceEvent = nullptr;
        JSObjectRef dispatchViewEvent = nullptr;
        JSObjectRef runApplication = nullptr;
        JSObjectRef formatError = nullptr;
        JSObjectRef onUnhandledRejection = nullptr;
    };

    // A module's position in jsModules_ is the module index that JavaScript passes to callModule.
    // A method's position in methods is the method index.
    struct JsModule {
        std::string name;
        std::vector<MethodSpec> methods;
        dispatch::QueuePtr queue;
    };

    // fn and args stay protected while the entry exists. due is an absolute time. interval is used
    // only when the timer repeats.
    struct TimerEntry {
        JSObjectRef fn = nullptr;
        JSObjectRef args = nullptr;
        Clock::time_point due;
        Clock::duration interval{};
        bool repeat = false;
    };

    void threadMain();
    void setUpContext();
    void tearDownContext();
    void fireDueTimers();

    // Calls a prelude hook; an exception from it is reported as uncaught.
    void callHook(JSObjectRef fn, size_t argc, const JSValueRef* argv) {
        if (!fn) return;
        JSValueRef exc = nullptr;
        JSObjectCallAsFunction(ctx_, fn, nullptr, argc, argv, &exc);
        if (exc) reportUncaught(exc);
    }

    void reportUncaught(JSValueRef exc) { report("Uncaught " + formatError(exc)); }

    // Prefers the prelude's formatter. If there is none, or it throws, or it returns nothing, the
    // error's plain ToString form is used.
    std::string formatError(JSValueRef e) {
        if (hooks_.formatError) {
            JSValueRef exc = nullptr;
            JSValueRef s = JSObjectCallAsFunction(ctx_, hooks_.formatError, nullptr, 1, &e, &exc);
            if (!exc && s) return toStd(ctx_, s);
        }
        return toStd(ctx_, e);
    }

    // With no sink configured, Out goes to stdout and Err to stderr, one flushed line each.
    void console(ConsoleStream stream, const std::string& line) {
        if (options_.consoleSink)
            options_.consoleSink(stream, line);
        else
            writeLine(stream == ConsoleStream::Out ? stdout : stderr, line);
    }
    void report(const std::string& line) { console(ConsoleStream::Err, line); }

    // A JS promise whose settlement may come from any thread: the native Promise posts back here.
    Promise makePromise(JSValueRef* jsPromise) {
        JSObjectRef resolve = nullptr, reject = nullptr;
        JSObjectRef promise = JSObjectMakeDeferredPromise(ctx_, &resolve, &reject, nullptr);
        // Ids only grow, so a settlement for a finished promise can never match a newer one.
        uint64_t id = nextPromiseId_++;
        JSValueProtect(ctx_, resolve);
        JSValueProtect(ctx_, reject);
        pending_[id] = {resolve, reject};
        *jsPromise = promise;
        // Held weakly, so outstanding native promises do not keep the runtime alive. Once the
        // runtime is gone, settling does nothing.
        std::weak_ptr<Runtime> weak = weak_from_this();
        return Promise(
            [weak, id](Value value) {
                if (auto rt = weak.lock()) {
                    // The cast holds because these promises are made only by this class.
                    auto* self = static_cast<JscRuntime*>(rt.get());
                    rt->postToJs([self, id, value = std::move(value)] {
                        self->settle(id, Settlement::Resolve, self->toJsValue(value));
                    });
                }
            },
            [weak, id](std::string code, std::string message, std::optional<foundation::Error> error) {
                if (auto rt = weak.lock()) {
                    auto* self = static_cast<JscRuntime*>(rt.get());
                    rt->postToJs([self, id, code = std::move(code), message = std::move(message), error = std::move(error)] {
                        self->settle(id, Settlement::Reject, self->makeError(code, message, error));
                    });
                }
            });
    }

    JSValueRef toJsValue(const Value& v) { return toJs(ctx_, v); }

    // For example, reject("E_X", "bad") gives an Error whose message is "bad" and whose code is
    // "E_X". A native error adds a nativeError object with domain, code and message.
    JSValueRef makeError(const std::string& code, const std::string& message,
                         const std::optional<foundation::Error>& error) {
        JSValueRef msg = toJs(ctx_, Value(message));
        JSObjectRef err = JSObjectMakeError(ctx_, 1, &msg, nullptr);
        setProperty(ctx_, err, "code", toJs(ctx_, Value(code)));
        if (error) {
            Object native{{"domain", Value(error->domain)},
                          {"code", Value(static_cast<int64_t>(error->code))},
                          {"message", Value(error->message)}};
            setProperty(ctx_, err, "nativeError", toJs(ctx_, Value(std::move(native))));
        }
        return err;
    }

    enum class Settlement { Resolve, Reject };
    // The entry is erased before the JavaScript function is called. A second resolve or reject for
    // the same id, or one arriving after teardown, therefore finds nothing and is ignored.
    void settle(uint64_t id, Settlement settlement, JSValueRef value) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        auto [resolve, reject] = it->second;
        pending_.erase(it);
        JSValueRef exc = nullptr;
        JSObjectCallAsFunction(ctx_, settlement == Settlement::Resolve ? resolve : reject, nullptr, 1, &value, &exc);
        // Unprotected only after the call, so both functions stay alive while the settlement runs.
        JSValueUnprotect(ctx_, resolve);
        JSValueUnprotect(ctx_, reject);
        if (exc) reportUncaught(exc);
    }

    // ---- native bridge functions (JS thread) ----
    static JSValueRef nLog(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*) {
        // Only the second argument is written, to the Out stream.
        if (tCurrent && argc >= 2) tCurrent->console(ConsoleStream::Out, toStd(ctx, argv[1]));
        return JSValueMakeUndefined(ctx);
    }
    static JSValueRef nReportError(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                   JSValueRef*) {
        // Written to the Err stream.
        if (tCurrent && argc >= 1) tCurrent->report(toStd(ctx, argv[0]));
        return JSValueMakeUndefined(ctx);
    }
    // Lists each module as {name, methods: [method names]}, in jsModules_ order, so list positions
    // match the indexes callModule takes.
    static JSValueRef nModuleSpecs(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
        Array specs;
        if (tCurrent) {
            for (const auto& m : tCurrent->jsModules_) {
                Array methods;
                for (const auto& spec : m.methods) methods.push_back(Value(spec.name));
                specs.push_back(Value(Object{{"name", Value(m.name)}, {"methods", Value(std::move(methods))}}));
            }
        }
        // Returned as a JSON string rather than an object.
        return toJs(ctx, Value(Value(std::move(specs)).toJson()));
    }
    // Maps each component name to the names of its async functions, also as a JSON string.
    static JSValueRef nViewSpecs(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
        Object specs;
        if (tCurrent) {
            for (const auto& [name, def] : tCurrent->components_) {
                Array fns;
                for (const auto& [fn, body] : def->asyncFunctions) fns.push_back(Value(fn));
                specs[name] = Value(std::move(fns));
            }
        }
        return toJs(ctx, Value(Value(std::move(specs)).toJson()));
    }
    static JSValueRef nCallModule(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                  JSValueRef* exception);
    static JSValueRef nSetTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                JSValueRef* exception);
    static JSValueRef nClearTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                  JSValueRef*);
    static JSValueRef nViewCreate(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                  JSValueRef*);
    static JSValueRef nViewSetProps(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                    JSValueRef*);
    static JSValueRef nViewSetFrame(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                    JSValueRef*);
    static JSValueRef nViewUnmount(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                   JSValueRef*);
    static JSValueRef nViewCall(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                JSValueRef*);
    static JSValueRef nExit(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*);
    // Only queued on the main queue; the call returns before the application changes state.
    static JSValueRef nEnterBackground(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
        dispatch::mainQueue()->async([] { ui::Application::shared().enterBackground(); });
        return JSValueMakeUndefined(ctx);
    }
    static JSValueRef nEnterForeground(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
        dispatch::mainQueue()->async([] { ui::Application::shared().enterForeground(); });
        return JSValueMakeUndefined(ctx);
    }

    // The work captures the shared map, not this runtime, so it can run on the main queue even
    // after the runtime is gone.
    void postViewWork(std::function<void(MainViews&)> work) {
        dispatch::mainQueue()->async([views = mainViews_, work = std::move(work)] { work(*views); });
    }

    RuntimeOptions options_;

    // JS thread loop.
    std::thread thread_;
    // Guards tasks_ and stopping_. cv_ wakes the JS loop for new work, for a stop, and for the
    // next due timer.
    foundation::Mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;

    // JS thread only.
    JSGlobalContextRef ctx_ = nullptr;
    Hooks hooks_;
    // Maps a promise id to its (resolve, reject) pair, both protected until settled.
    std::map<uint64_t, std::pair<JSObjectRef, JSObjectRef>> pending_;
    uint64_t nextPromiseId_ = 1;
    // Outside fireDueTimers, each timer in timers_ has exactly one (due, id) entry in timerOrder_.
    // timerOrder_ is sorted, so its first entry is the next due timer.
    std::map<uint64_t, TimerEntry> timers_;
    std::set<std::pair<Clock::time_point, uint64_t>> timerOrder_;
    // Timer and view ids start at 1, so 0 never names either one; viewIdFrom uses 0 for an invalid
    // id.
    uint64_t nextTimerId_ = 1;
    uint64_t nextViewId_ = 1;

    // Built by start() before the JS thread runs, read-only afterwards (until shutdown).
    std::vector<JsModule> jsModules_;
    std::map<std::string, std::shared_ptr<const ViewDefinition>> components_;

    // Separate from mutex_ because moduleForName is called from any thread, while the JS thread
    // holds mutex_ only briefly.
    foundation::Mutex modulesMutex_;
    std::map<std::string, std::shared_ptr<NativeModule>> instances_ GUARDED_BY(modulesMutex_);
    bool shutDown_ GUARDED_BY(modulesMutex_) = false;

    std::shared_ptr<MainViews> mainViews_ = std::make_shared<MainViews>();
};

// Runs on the caller's thread before the JS thread exists, so jsModules_ and components_ are
// filled without a lock. Registered classes come first and provider modules after them. Together
// these fix the indexes JavaScript uses.
void JscRuntime::start() {
    // Module instances: one per registered class, made here (the caller's main thread).
    for (const auto& className : registeredModuleClasses()) {
        auto instance = moduleForName(className);
        if (!instance) continue;
        std::string name = instance->moduleName();
        if (name.empty()) name = className;
        if (auto manager = std::dynamic_pointer_cast<ViewManager>(instance)) {
            std::string component = name;
            const std::string suffix = "Manager";
            // A view manager named "MapViewManager" gives the component "MapView". A name that is
            // exactly "Manager" is kept whole, because the name must be longer than the suffix.
            if (component.size() > suffix.size() &&
                component.compare(component.size() - suffix.size(), suffix.size(), suffix) == 0)
                component.resize(component.size() - suffix.size());
            components_[component] = ViewHost::definitionFor(manager);
        }
        auto queue = instance->methodQueue();
        // Without a queue of its own, each module gets a serial queue, so its methods run one at a
        // time in call order.
        if (!queue) queue = dispatch::makeSerialQueue("quilm.module." + name, dispatch::Qos::Default);
        bool duplicate = false;
        for (const auto& m : jsModules_) duplicate = duplicate || m.name == name;
        if (duplicate) {
            report("Two native modules are named " + name + "; the second (" + className + ") is not visible");
            continue;
        }
        jsModules_.push_back({name, instance->methods(), std::move(queue)});
    }
    // Definition-framework modules, in their build-time order.
    auto provider = options_.dependencyProvider ? options_.dependencyProvider : std::make_shared<AppDependencyProvider>();
    for (const auto& definitionOf : provider->modules()) {
        if (!definitionOf) continue;
        ModuleDefinition def = definitionOf();
        // View definitions from the definition framework are keyed by the module name as it
        // stands, with no suffix removed.
        if (def.view) components_[def.name] = std::make_shared<const ViewDefinition>(std::move(*def.view));
        JsModule module{def.name, {}, dispatch::makeSerialQueue("quilm.module." + def.name, dispatch::Qos::Default)};
        // Every async function of a definition becomes a method that returns a promise.
        for (auto& [fname, body] : def.asyncFunctions) module.methods.push_back(MethodSpec{fname, body, true});
        jsModules_.push_back(std::move(module));
    }
    // Started last, once the tables it reads are complete.
    thread_ = std::thread([this] { threadMain(); });
}

// If the prelude fails, the error is reported and the context stays up with every hook null.
// Scripts can still run, but events, application starts and the custom error formatting do
// nothing.
void JscRuntime::setUpContext() {
    ctx_ = JSGlobalContextCreate(nullptr);
    JsString contextName("quilm");
    JSGlobalContextSetName(ctx_, contextName);

    JSObjectRef native = JSObjectMake(ctx_, nullptr, nullptr);
    auto add = [&](const char* name, JSObjectCallAsFunctionCallback cb) {
        JsString n(name);
        JSObjectSetProperty(ctx_, native, n, JSObjectMakeFunctionWithCallback(ctx_, n, cb), kJSPropertyAttributeNone,
                            nullptr);
    };
    add("log", nLog);
    add("reportError", nReportError);
    add("moduleSpecs", nModuleSpecs);
    add("viewSpecs", nViewSpecs);
    add("callModule", nCallModule);
    add("setTimer", nSetTimer);
    add("clearTimer", nClearTimer);
    add("viewCreate", nViewCreate);
    add("viewSetProps", nViewSetProps);
    add("viewSetFrame", nViewSetFrame);
    add("viewUnmount", nViewUnmount);
    add("viewCall", nViewCall);
    add("exit", nExit);
    add("enterBackground", nEnterBackground);
    add("enterForeground", nEnterForeground);

    JsString src(kPrelude);
    JsString url("quilm-host-prelude.js");
    JSValueRef exc = nullptr;
    JSValueRef factory = JSEvaluateScript(ctx_, src, nullptr, url, 1, &exc);
    JSObjectRef hooks = nullptr;
    if (!exc && factory && JSValueIsObject(ctx_, factory)) {
        JSValueRef arg = native;
        // The factory gets the native object as its only argument.
        JSValueRef result = JSObjectCallAsFunction(ctx_, JSValueToObject(ctx_, factory, nullptr), nullptr, 1, &arg, &exc);
        if (!exc && result && JSValueIsObject(ctx_, result)) hooks = JSValueToObject(ctx_, result, nullptr);
    }
    if (!hooks) {
        report("The host's JavaScript set-up failed: " + (exc ? toStd(ctx_, exc) : std::string("no hooks")));
        return;
    }
    // Each hook found is protected, since hooks_ lives in heap memory.
    auto hook = [&](const char* name) -> JSObjectRef {
        JSValueRef v = getProperty(ctx_, hooks, name);
        if (!v || !JSValueIsObject(ctx_, v)) return nullptr;
        JSObjectRef fn = JSValueToObject(ctx_, v, nullptr);
        JSValueProtect(ctx_, fn);
        return fn;
    };
    hooks_.dispatchDeviceEvent = hook("dispatchDeviceEvent");
    hooks_.dispatchViewEvent = hook("dispatchViewEvent");
    hooks_.runApplication = hook("runApplication");
    hooks_.formatError = hook("formatError");
    hooks_.onUnhandledRejection = hook("onUnhandledRejection");
    // Lets the prelude receive (promise, reason) for every rejection that has no handler.
    if (hooks_.onUnhandledRejection)
        JSGlobalContextSetUnhandledRejectionCallback(ctx_, hooks_.onUnhandledRejection, nullptr);
}

// Everything protected is unprotected while the context still exists, and the context is released
// last.
void JscRuntime::tearDownContext() {
    for (auto& [id, fns] : pending_) {
        JSValueUnprotect(ctx_, fns.first);
        JSValueUnprotect(ctx_, fns.second);
    }
    pending_.clear();
    for (auto& [id, t] : timers_) {
        JSValueUnprotect(ctx_, t.fn);
        JSValueUnprotect(ctx_, t.args);
    }
    timers_.clear();
    timerOrder_.clear();
    for (JSObjectRef fn : {hooks_.dispatchDeviceEvent, hooks_.dispatchViewEvent, hooks_.runApplication, hooks_.formatError,
                           hooks_.onUnhandledRejection})
        if (fn) JSValueUnprotect(ctx_, fn);
    hooks_ = Hooks{};
    JSGlobalContextRelease(ctx_);
    ctx_ = nullptr;
}

void JscRuntime::threadMain() {
    // Set before the context exists, so any native function called while the prelude is set up
    // finds this runtime.
    tCurrent = this;
    setUpContext();
    for (;;) {
        std::function<void()> task;
        {
            foundation::UniqueLock lock(mutex_);
            for (;;) {
                // stopping_ is checked before tasks, so work still queued at a stop never runs.
                if (stopping_) break;
                if (!tasks_.empty()) {
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                    break;
                }
                if (!timerOrder_.empty()) {
                    auto due = timerOrder_.begin()->first;
                    if (due <= Clock::now()) break;
                    // Wakes at the next due time or on a notify. A spurious wake-up just loops and
                    // checks again.
                    cv_.wait_until(lock.native(), due);
                } else {
                    cv_.wait(lock.native());
                }
            }
            if (stopping_) break;
        }
        if (task) {
            // Runs without the lock, so a task can post more tasks or set timers.
            task();
            task = nullptr;
        }
        // Each turn runs at most one task, then the timers that are due. Timers therefore keep
        // firing under a flood of posted work, and tasks keep running when timers are busy.
        fireDueTimers();
    }
    tearDownContext();
    tCurrent = nullptr;
}

void JscRuntime::fireDueTimers() {
    // Only the timers due now: one that re-arms itself at 0 ms waits for the next turn, so
    // posted work keeps flowing.
    const auto now = Clock::now();
    // The due ids are collected at one instant before any callback runs, so a timer armed or
    // re-armed during this pass waits for the next turn.
    std::vector<uint64_t> due;
    for (const auto& [when, id] : timerOrder_) {
        if (when > now) break;
        due.push_back(id);
    }
    for (uint64_t id : due) {
        {
            // A stop requested during a callback ends the pass before the next timer fires.
            foundation::MutexLock g(mutex_);
            if (stopping_) return;
        }
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;  // cleared by an earlier callback of this turn
        timerOrder_.erase({it->second.due, id});
        // The entry is copied before a one-shot timer is erased. A clearTimeout inside its own
        // callback then finds nothing, and the unprotect below happens exactly once.
        TimerEntry entry = it->second;
        if (!entry.repeat) timers_.erase(it);

        // fn.apply(undefined, args)
        JSValueRef exc = nullptr;
        // The arguments are read from the array-like by its length. A NaN or infinite length gives
        // no arguments.
        double n = JSValueToNumber(ctx_, getProperty(ctx_, entry.args, "length"), nullptr);
        std::vector<JSValueRef> argv;
        for (unsigned i = 0; std::isfinite(n) && i < static_cast<unsigned>(n); ++i)
            argv.push_back(JSObjectGetPropertyAtIndex(ctx_, entry.args, i, nullptr));
        JSObjectCallAsFunction(ctx_, entry.fn, nullptr, argv.size(), argv.data(), &exc);
        if (exc) reportUncaught(exc);

        if (!entry.repeat) {
            JSValueUnprotect(ctx_, entry.fn);
            JSValueUnprotect(ctx_, entry.args);
            continue;
        }
        auto again = timers_.find(id);
        if (again == timers_.end()) continue;  // cleared inside its own callback
        // The next due time counts from the previous one, keeping the cadence. With a 10 ms
        // interval due at 100, a firing at 103 reschedules to 110. A firing at 125 is behind, so
        // it reschedules to 135 instead of firing again at once.
        auto next = again->second.due + again->second.interval;
        if (next < Clock::now()) next = Clock::now() + again->second.interval;
        again->second.due = next;
        timerOrder_.insert({next, id});
    }
}

// Takes (module index, method index, argument array). An out-of-range index makes the call throw a
// string. A fractional index is truncated, so 1.7 selects 1. The native body runs asynchronously
// on the module's queue.
JSValueRef JscRuntime::nCallModule(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                   JSValueRef* exception) {
    auto* self = tCurrent;
    if (!self || argc < 3) return JSValueMakeUndefined(ctx);
    double mi = JSValueToNumber(ctx, argv[0], nullptr);
    double xi = JSValueToNumber(ctx, argv[1], nullptr);
    if (!(mi >= 0 && mi < static_cast<double>(self->jsModules_.size()))) {
        *exception = toJs(ctx, Value("unknown native module"));
        return JSValueMakeUndefined(ctx);
    }
    const auto& module = self->jsModules_[static_cast<size_t>(mi)];
    if (!(xi >= 0 && xi < static_cast<double>(module.methods.size()))) {
        *exception = toJs(ctx, Value("unknown native method"));
        return JSValueMakeUndefined(ctx);
    }
    const MethodSpec& spec = module.methods[static_cast<size_t>(xi)];
    // The arguments become native values here on the JS thread, before the work moves to another
    // queue.
    Array args = fromJs(ctx, argv[2]).asArray();
    JSValueRef result = JSValueMakeUndefined(ctx);
    // Promise methods return a JavaScript promise. Other methods return undefined and get a
    // Promise that ignores both settlements, so even their native exceptions go unseen.
    Promise promise = spec.isPromise
                          ? self->makePromise(&result)
                          : Promise([](Value) {}, [](std::string, std::string, std::optional<foundation::Error>) {});
    module.queue->async([body = spec.body, args = std::move(args), promise] {
        try {
            if (body) body(args, promise);
        } catch (const std::exception& e) {
            promise.reject("E_NATIVE_EXCEPTION", e.what());
        } catch (...) {
            promise.reject("E_NATIVE_EXCEPTION", "a native method failed");
        }
    });
    return result;
}

// Takes (callback, delay in ms, repeat flag, argument array) and returns the new timer id.
JSValueRef JscRuntime::nSetTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                 JSValueRef* exception) {
    auto* self = tCurrent;
    if (!self) return JSValueMakeUndefined(ctx);
    if (argc < 1 || !JSValueIsObject(ctx, argv[0]) || !JSObjectIsFunction(ctx, JSValueToObject(ctx, argv[0], nullptr))) {
        JSValueRef msg = toJs(ctx, Value("the timer callback must be a function"));
        *exception = JSObjectMakeError(ctx, 1, &msg, nullptr);
        return JSValueMakeUndefined(ctx);
    }
    double ms = argc >= 2 ? JSValueToNumber(ctx, argv[1], nullptr) : 0;
    // A missing, negative or NaN delay becomes 0, so -5 fires on the next turn. A delay above
    // 2147483647 is cut to that value.
    if (!(ms > 0)) ms = 0;  // also NaN
    ms = std::min(ms, kMaxTimerMs);
    bool repeat = argc >= 3 && JSValueToBoolean(ctx, argv[2]);
    JSObjectRef args = argc >= 4 && JSValueIsObject(ctx, argv[3]) ? JSValueToObject(ctx, argv[3], nullptr)
                                                                  : JSObjectMakeArray(ctx, 0, nullptr, nullptr);
    TimerEntry t;
    t.fn = JSValueToObject(ctx, argv[0], nullptr);
    t.args = args;
    auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    t.due = Clock::now() + delay;
    t.repeat = repeat;
    // A zero interval would spin the thread: repeat at least every millisecond.
    t.interval = std::max<Clock::duration>(delay, std::chrono::milliseconds(1));
    JSValueProtect(ctx, t.fn);
    JSValueProtect(ctx, t.args);
    uint64_t id = self->nextTimerId_++;
    self->timers_[id] = t;
    self->timerOrder_.insert({t.due, id});
    return JSValueMakeNumber(ctx, static_cast<double>(id));
}

// Ignores anything that is not a whole id from 1 up to 2^53, and any id already gone. Clearing a
// finished timer, or clearing the same one twice, does nothing.
JSValueRef JscRuntime::nClearTimer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                   JSValueRef*) {
    auto* self = tCurrent;
    if (!self || argc < 1) return JSValueMakeUndefined(ctx);
    double d = JSValueToNumber(ctx, argv[0], nullptr);
    if (!(d >= 1 && d < 9007199254740992.0)) return JSValueMakeUndefined(ctx);
    auto it = self->timers_.find(static_cast<uint64_t>(d));
    if (it == self->timers_.end()) return JSValueMakeUndefined(ctx);
    // Both structures are updated together, using the due time stored with the timer.
    self->timerOrder_.erase({it->second.due, it->first});
    JSValueUnprotect(ctx, it->second.fn);
    JSValueUnprotect(ctx, it->second.args);
    self->timers_.erase(it);
    return JSValueMakeUndefined(ctx);
}

// Takes (component, props, frame). An unknown component gives undefined and uses up no id. The id
// is returned at once, while mounting happens later on the main queue. Calls for the id that reach
// the main queue before it is mounted, or after a failed mount, find no view.
JSValueRef JscRuntime::nViewCreate(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                   JSValueRef*) {
    auto* self = tCurrent;
    if (!self || argc < 3) return JSValueMakeUndefined(ctx);
    std::string component = toStd(ctx, argv[0]);
    auto it = self->components_.find(component);
    if (it == self->components_.end()) return JSValueMakeUndefined(ctx);
    uint64_t id = self->nextViewId_++;
    Object props = fromJs(ctx, argv[1]).asObject();
    Value frame = fromJs(ctx, argv[2]);
    std::weak_ptr<Runtime> weak = self->weak_from_this();
    auto window = self->options_.window;
    auto def = it->second;
    self->postViewWork(
        [weak, window, def, id, component, props = std::move(props), frame = std::move(frame)](MainViews& views) {
            // Events from the view go back to the JS thread as dispatchViewEvent(id, event, body).
            // After the runtime is gone they are dropped.
            auto sink = [weak, id](const std::string& event, const Value& body) {
                auto rt = weak.lock();
                if (!rt) return;
                auto* js = static_cast<JscRuntime*>(rt.get());
                rt->postToJs([js, id, event, body] {
                    JSValueRef args[3] = {JSValueMakeNumber(js->ctx_, static_cast<double>(id)), toJs(js->ctx_, Value(event)),
                                          toJs(js->ctx_, body)};
                    js->callHook(js->hooks_.dispatchViewEvent, 3, args);
                });
            };
            auto host = ViewHost::mount(def, window.get(), frame, props, sink);
            if (!host) {
                QUILM_LOG(Platform, Warning, "NativeViews: the component " + component + " made no view");
                return;
            }
            views.views[id] = std::move(host);
        });
    return JSValueMakeNumber(ctx, static_cast<double>(id));
}

namespace {
// Returns 0 for NaN, fractions below 1, or values of 2^53 and above, so the lookup misses; a
// larger fraction is truncated.
uint64_t viewIdFrom(JSContextRef ctx, JSValueRef v) {
    double d = JSValueToNumber(ctx, v, nullptr);
    return d >= 1 && d < 9007199254740992.0 ? static_cast<uint64_t>(d) : 0;
}
}  // namespace

JSValueRef JscRuntime::nViewSetProps(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                     JSValueRef*) {
    auto* self = tCurrent;
    if (!self || argc < 2) return JSValueMakeUndefined(ctx);
    uint64_t id = viewIdFrom(ctx, argv[0]);
    // The whole props object is converted here and applied on the main queue.
    Object props = fromJs(ctx, argv[1]).asObject();
    self->postViewWork([id, props = std::move(props)](MainViews& views) {
        auto it = views.views.find(id);
        if (it != views.views.end()) it->second->setProps(props);
    });
    return JSValueMakeUndefined(ctx);
}

JSValueRef JscRuntime::nViewSetFrame(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                     JSValueRef*) {
    auto* self = tCurrent;
    if (!self || argc < 2) return JSValueMakeUndefined(ctx);
    uint64_t id = viewIdFrom(ctx, argv[0]);
    Value frame = fromJs(ctx, argv[1]);
    self->postViewWork([id, frame = std::move(frame)](MainViews& views) {
        auto it = views.views.find(id);
        if (it != views.views.end()) it->second->setFrame(frame);
    });
    return JSValueMakeUndefined(ctx);
}

JSValueRef JscRuntime::nViewUnmount(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                    JSValueRef*) {
    auto* self = tCurrent;
    if (!self || argc < 1) return JSValueMakeUndefined(ctx);
    uint64_t id = viewIdFrom(ctx, argv[0]);
    self->postViewWork([id](MainViews& views) {
        auto it = views.views.find(id);
        if (it == views.views.end()) return;
        // The host is taken out of the map before it unmounts, so the map no longer holds it
        // during the unmount.
        auto host = std::move(it->second);
        views.views.erase(it);
        host->unmount();
    });
    return JSValueMakeUndefined(ctx);
}

// Takes (view id, function name, argument array) and returns a promise. It is rejected with
// E_VIEW_UNMOUNTED if the id has no mounted view by the time the main queue runs the call.
JSValueRef JscRuntime::nViewCall(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                                 JSValueRef*) {
    auto* self = tCurrent;
    if (!self || argc < 3) return JSValueMakeUndefined(ctx);
    uint64_t id = viewIdFrom(ctx, argv[0]);
    std::string function = toStd(ctx, argv[1]);
    Array args = fromJs(ctx, argv[2]).asArray();
    JSValueRef result = JSValueMakeUndefined(ctx);
    Promise promise = self->makePromise(&result);
    self->postViewWork([id, function, args = std::move(args), promise](MainViews& views) {
        auto it = views.views.find(id);
        if (it == views.views.end()) {
            promise.reject("E_VIEW_UNMOUNTED", "the view of " + function + " is not mounted");
            return;
        }
        // The copied shared_ptr keeps the host alive even if the function erases its own map
        // entry.
        auto host = it->second;  // a function may unmount its own view
        host->call(function, args, promise);
    });
    return result;
}

JSValueRef JscRuntime::nExit(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*) {
    auto* self = tCurrent;
    if (!self) return JSValueMakeUndefined(ctx);
    // With no argument the status is 0. NaN or an infinity gives 1. An options onExit callback
    // takes the place of exitApplication.
    int code = 0;
    if (argc >= 1) {
        double d = JSValueToNumber(ctx, argv[0], nullptr);
        // Like a shell: the status is the low byte; a code that is no number is a failure.
        code = std::isfinite(d) ? static_cast<int>(Value(d).asInt() & 0xFF) : 1;
    }
    if (self->options_.onExit)
        self->options_.onExit(code);
    else
        exitApplication(code);
    return JSValueMakeUndefined(ctx);
}

}  // namespace

// make_shared is needed because the runtime hands out weak_from_this. The JS thread is already
// started when the runtime is returned.
std::shared_ptr<Runtime> createRuntime(RuntimeOptions options) {
    auto runtime = std::make_shared<JscRuntime>(std::move(options));
    runtime->start();
    return runtime;
}

// ---- host factory -----------------------------------------------------------------------------
HostFactory::HostFactory(std::shared_ptr<HostFactoryDelegate> delegate) : delegate_(std::move(delegate)) {}

// The runtime is made before the bundle is chosen, so the delegate can pick one for it. Every
// failure reports a line and calls exitApplication(1), yet still returns the runtime.
std::shared_ptr<Runtime> HostFactory::startHost(const std::string& moduleName, std::shared_ptr<ui::Window> window,
                                                const std::optional<Value>& launchOptions,
                                                std::optional<std::string> runtimeBundlePath) {
    // The host shows its root view: the window becomes the key window on screen.
    if (window) window->makeKeyAndVisible();
    RuntimeOptions options;
    options.ownBundlePath = std::move(runtimeBundlePath);
    options.window = std::move(window);
    options.dependencyProvider = delegate_ ? delegate_->dependencyProvider : nullptr;
    options.consoleSink = consoleSink;
    auto sink = consoleSink;
    auto fail = [sink](const std::string& line) {
        if (sink)
            sink(ConsoleStream::Err, line);
        else
            writeLine(stderr, line);
        exitApplication(1);
    };
    auto runtime = createRuntime(std::move(options));
    // Kept on the factory as well as returned to the caller.
    runtime_ = runtime;

    auto bundle = delegate_ ? delegate_->bundlePathForRuntime(*runtime) : std::nullopt;
    if (!bundle) {
        fail("No JavaScript bundle to run");
        return runtime;
    }
    // A file URL names the same file as its path.
    std::string path = stripFileScheme(*bundle);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("Cannot read the JavaScript bundle " + path);
        return runtime;
    }
    std::string source;
    char buf[65536];
    // A short final read sets the fail state but still has a nonzero gcount, so its bytes are
    // kept. The loop ends once a read yields nothing.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        source.append(buf, static_cast<size_t>(in.gcount()));
        // The 256 MiB limit is checked after each 64 KiB chunk, so at most one chunk beyond it is
        // read.
        if (static_cast<std::streamsize>(source.size()) > kMaxBundleBytes) {
            fail("The JavaScript bundle " + path + " is too large");
            return runtime;
        }
    }
    // The bundle is evaluated before the application starts, since both go through the JS thread's
    // queue in posting order. Missing launch options become an empty object.
    runtime->evaluateScript(source, path);
    runtime->runApplication(moduleName, launchOptions ? *launchOptions : Value(Object{}));
    return runtime;
}

}  // namespace quilm::host
