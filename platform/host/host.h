// The JavaScript application host: native modules registered by class name, promise methods run
// on module queues, event emitters, view managers, the native-module definition framework, the
// application-delegate base, the host factory and the runtime that loads a bundle and starts a
// root component. The JavaScript engine is JavaScriptCore; the JavaScript runs on one thread of
// its own, and every promise settlement or event from any native queue is posted to it.
//
// What the JavaScript sees:
//   NativeModules.<Name>.<method>(...args)  -> Promise (promise methods) / undefined (void ones)
//   new NativeEventEmitter(NativeModules.<Emitter>).addListener(event, fn) -> {remove()}
//   NativeViews.create(component, props, {x, y, width, height}) -> view handle:
//       setProps({...}), setFrame({...}), addListener(event, fn), unmount(),
//       and every async function of the view as a method returning a Promise
//   AppRegistry.registerComponent(name, () => (initialProps) => {...})
//   setTimeout / setInterval / clearTimeout / clearInterval, console.log (to stdout)
//   nativeHost.exit(code)  ends the application with that code
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/host/value.h"

namespace quilm::ui {
class View;
class Window;
}  // namespace quilm::ui

namespace quilm::host {

class Runtime;

// The two callbacks of a promise method. Copyable; the first settlement wins, later ones are
// ignored. Safe to call from any thread.
class Promise {
public:
    Promise(std::function<void(Value)> resolve,
            std::function<void(std::string code, std::string message, std::optional<foundation::Error>)> reject);
    void resolve(Value value = Value()) const;
    void reject(std::string code, std::string message, std::optional<foundation::Error> error = std::nullopt) const;
    bool isSettled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One exported method: its JavaScript name, and a body that takes the JavaScript arguments in
// order. Promise methods get a Promise; void methods get one that is never looked at.
struct MethodSpec {
    std::string name;
    std::function<void(const Array& args, Promise promise)> body;
    bool isPromise = true;
};

// A native module known to the host by its class name (which is also its JavaScript name unless
// moduleName() says otherwise). The host creates one instance per runtime and keeps it for the
// runtime's life.
class NativeModule : public std::enable_shared_from_this<NativeModule> {
public:
    virtual ~NativeModule() = default;
    virtual std::string moduleName() const = 0;
    virtual std::vector<MethodSpec> methods() = 0;
    // True: the host creates (and sets up) the module on the main thread.
    virtual bool requiresMainQueueSetup() const { return false; }
    // The queue the host calls this module's methods on; default: a serial queue of its own
    // made by the host for this module alone.
    virtual dispatch::QueuePtr methodQueue() const { return nullptr; }
    // Set by the host after creation: the runtime the module belongs to.
    std::weak_ptr<Runtime> host;
};

using ModuleFactory = std::function<std::shared_ptr<NativeModule>()>;

// Registration by class name, for the whole process. The application registers its modules from
// one list before it starts the host, tests register theirs in their own set-up; a runtime, when
// it starts, creates an instance of every class registered by then. Registering a name again
// replaces its factory. Safe from any thread.
void registerModuleClass(const std::string& className, ModuleFactory factory);
std::vector<std::string> registeredModuleClasses();

// Base of modules that send events to the JavaScript's NativeEventEmitter listeners.
class EventEmitter : public NativeModule {
public:
    virtual std::vector<std::string> supportedEvents() const = 0;
    std::vector<MethodSpec> methods() override { return {}; }
    // Posts the event to the JavaScript thread; dropped when the runtime is gone or the name is
    // not among supportedEvents().
    void sendEvent(const std::string& name, Value body);
};

// Base of view managers: a module that makes native views for a component. The component's
// name is the module name without a trailing "Manager".
class ViewManager : public NativeModule {
public:
    std::vector<MethodSpec> methods() override { return {}; }
    bool requiresMainQueueSetup() const override { return true; }
    // Called on the main thread for each mounted component.
    virtual std::shared_ptr<ui::View> view() = 0;
    // Props of the component: name -> setter, called on the main thread.
    virtual std::map<std::string, std::function<void(ui::View&, const Value&)>> props() { return {}; }
};

// ---- native-module definition framework ----------------------------------------------------
// A view's event: the framework binds it to the JavaScript listeners of the mounted view.
// Calling an unbound dispatcher does nothing. Safe from any thread (delivered on the JS thread).
// Copies of a dispatcher share one binding.
class EventDispatcher {
public:
    EventDispatcher();
    void operator()(const Value& body = Value(Object{})) const;
    void bind(std::function<void(const Value&)> sink);
    void unbind();
    bool isBound() const;

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

struct ViewDefinition {
    // Makes the view (main thread).
    std::function<std::shared_ptr<ui::View>()> factory;
    // name -> setter (main thread).
    std::map<std::string, std::function<void(ui::View&, const Value&)>> props;
    // event name -> the view's dispatcher for it.
    std::vector<std::pair<std::string, std::function<EventDispatcher&(ui::View&)>>> events;
    // name -> async function on the view, run on the main queue.
    std::map<std::string, std::function<void(ui::View&, const Array& args, Promise promise)>> asyncFunctions;
};

struct ModuleDefinition {
    std::string name;
    std::optional<ViewDefinition> view;
    std::map<std::string, std::function<void(const Array& args, Promise promise)>> asyncFunctions;
};

// ---- app dependency provider, application delegate, host factory ------------------------
// The application's build-time lists of definition-framework modules.
class AppDependencyProvider {
public:
    virtual ~AppDependencyProvider() = default;
    // The definition modules in their build-time order.
    virtual std::vector<std::function<ModuleDefinition()>> modules() const;
};

// Adds a definition module to the build-time list (the application does so from its module list,
// before it starts the host).
void registerDefinitionModule(std::function<ModuleDefinition()> definition);

class HostFactory;

// Asked by the host for the bundle to run.
class HostFactoryDelegate {
public:
    virtual ~HostFactoryDelegate() = default;
    // The path of the bundle of a given runtime instance (its own bundle, when it carries one).
    virtual std::optional<std::string> bundlePathForRuntime(const Runtime& runtime) const;
    // The path of the bundle without a runtime instance.
    virtual std::optional<std::string> bundlePath() const = 0;
    std::shared_ptr<AppDependencyProvider> dependencyProvider;
};

// The JavaScript runtime of one host start: its JS thread, module instances, views and root.
// Made by HostFactory::startHost or createRuntime, on the main thread; the module instances are
// created there when the runtime starts (so a module asking for main-queue set-up gets it).
class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    virtual ~Runtime() = default;
    // The bundle path this runtime instance was given (--bundle), or none.
    virtual std::optional<std::string> ownBundlePath() const = 0;
    // The module instance registered under the class name, creating it on first use; none
    // when no class of that name is registered.
    virtual std::shared_ptr<NativeModule> moduleForName(const std::string& className) = 0;
    // Runs the script on the JS thread (tests); resolves promises and timers as usual.
    virtual void evaluateScript(const std::string& source, const std::string& sourceUrl = "inline.js") = 0;
    // Posts work to the JS thread.
    virtual void postToJs(std::function<void()> work) = 0;
    virtual std::shared_ptr<ui::Window> window() const = 0;
    // Delivers an event to the JavaScript's NativeEventEmitter listeners of that name (posted to
    // the JS thread; EventEmitter::sendEvent comes here).
    virtual void emitEvent(const std::string& name, Value body) = 0;
    // Posts the start of the root component registered under moduleName (AppRegistry) with the
    // initial props; reports to stderr when nothing is registered under that name.
    virtual void runApplication(const std::string& moduleName, Value initialProps) = 0;
    // Stops the JS thread (running timers and pending work are dropped, unsettled promises stay
    // unsettled), unmounts the views the JavaScript mounted and releases the module instances.
    // Idempotent. Call it on the main thread; the views are unmounted on the main queue otherwise.
    virtual void shutdown() = 0;
};

// Where console.log/warn/error and the reports of uncaught exceptions go.
enum class ConsoleStream { Out, Err };
using ConsoleSink = std::function<void(ConsoleStream stream, const std::string& line)>;

struct RuntimeOptions {
    std::optional<std::string> ownBundlePath;
    // The root window: views the JavaScript mounts go into it (none: they are mounted without one).
    std::shared_ptr<ui::Window> window;
    // The definition modules; none: those registered with registerDefinitionModule.
    std::shared_ptr<AppDependencyProvider> dependencyProvider;
    // None: console.log/warn/error to stdout, reports of uncaught exceptions and unhandled
    // rejections to stderr, one line per call.
    ConsoleSink consoleSink;
    // What nativeHost.exit(code) does; none: exitApplication(code).
    std::function<void(int code)> onExit;
};

// Starts a runtime with its JS thread and module instances, without loading a bundle (tests and
// HostFactory). Call on the main thread.
std::shared_ptr<Runtime> createRuntime(RuntimeOptions options);

// ---- mounted views -------------------------------------------------------------------------
// One mounted native view of a component as the host drives it: props, frame, events and view
// functions. The JavaScript's NativeViews handles are built on it, and C++ code (tests) can mount
// the same definitions without JavaScript. Main thread only, except where noted.
class ViewHost {
public:
    using EventSink = std::function<void(const std::string& event, const Value& body)>;

    // Makes the view with the definition's factory, binds its events to the sink (called on the
    // thread that dispatches the event), sets the frame, sets the props and adds the view to the
    // parent (when given). Unknown props are ignored.
    // Returns none when the factory makes no view.
    static std::shared_ptr<ViewHost> mount(std::shared_ptr<const ViewDefinition> definition, ui::View* parent,
                                           const Value& frame, const Object& props, EventSink sink);
    // A view manager's component: its view() and props(); no events or functions.
    static std::shared_ptr<ViewDefinition> definitionFor(const std::shared_ptr<ViewManager>& manager);
    ~ViewHost();

    ui::View& view() const { return *view_; }
    const std::shared_ptr<ui::View>& viewPtr() const { return view_; }
    const ViewDefinition& definition() const { return *definition_; }
    bool isMounted() const { return mounted_; }

    void setProps(const Object& props);
    void setFrame(const Value& frame);  // {x, y, width, height} in points; missing or non-finite members are 0
    // Runs the view function; an unknown name rejects with "E_NO_FUNCTION". After unmount every
    // call rejects with "E_VIEW_UNMOUNTED".
    void call(const std::string& function, const Array& args, Promise promise);
    // Unbinds the events, removes the view from its superview and drops the host's reference.
    void unmount();

private:
    ViewHost() = default;
    std::shared_ptr<const ViewDefinition> definition_;
    std::shared_ptr<ui::View> view_;
    bool mounted_ = false;
};

class HostFactory {
public:
    explicit HostFactory(std::shared_ptr<HostFactoryDelegate> delegate);
    // Loads the bundle the delegate names, runs it, and starts the root component registered
    // under moduleName in the window with the launch options as its initial props (an empty
    // object when there are none). Without a bundle, or one that cannot be read, it reports to
    // stderr and ends the application with code 1. Call on the main thread.
    std::shared_ptr<Runtime> startHost(const std::string& moduleName, std::shared_ptr<ui::Window> window,
                                       const std::optional<Value>& launchOptions,
                                       std::optional<std::string> runtimeBundlePath = std::nullopt);
    const std::shared_ptr<HostFactoryDelegate>& delegate() const { return delegate_; }
    // The runtime of the last startHost, or none.
    std::shared_ptr<Runtime> runtime() const { return runtime_; }
    // Where the runtimes this factory starts write their console (none: stdout/stderr).
    ConsoleSink consoleSink;

private:
    std::shared_ptr<HostFactoryDelegate> delegate_;
    std::shared_ptr<Runtime> runtime_;
};

// The host's application-delegate base.
class AppDelegateBase {
public:
    virtual ~AppDelegateBase() = default;
    virtual bool didFinishLaunchingWithOptions(const std::optional<Value>& launchOptions);
    std::shared_ptr<HostFactory> factory;
};

// Ends the application: quits the main loop with the code (what nativeHost.exit does).
void exitApplication(int code);

}  // namespace quilm::host
