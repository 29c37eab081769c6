// Registration tables, promise callbacks, event dispatchers and the application-delegate base.
#include "platform/host/host.h"
#include "platform/host/host_internal.h"

#include <algorithm>

#include "platform/foundation/thread_annotations.h"

namespace quilm::host {

// ---- Promise --------------------------------------------------------------------------------
struct Promise::State {
    // Every copy of a Promise shares this one State through state_, so the settled flag and both
    // callbacks look the same to all copies, and this single mutex guards them.
    foundation::Mutex mutex;
    // The first resolve or reject sets this, and nothing clears it; every later call sees it and
    // returns without calling anything.
    bool settled GUARDED_BY(mutex) = false;
    std::function<void(Value)> resolve GUARDED_BY(mutex);
    std::function<void(std::string, std::string, std::optional<foundation::Error>)> reject GUARDED_BY(mutex);
};

// The new State is not visible to another thread yet, but its fields are GUARDED_BY(mutex), so the
// writes below are made under the lock for the analysis to accept them.
Promise::Promise(std::function<void(Value)> resolve,
                 std::function<void(std::string code, std::string message, std::optional<foundation::Error>)> reject)
    : state_(std::make_shared<State>()) {
    foundation::MutexLock g(state_->mutex);
    state_->resolve = std::move(resolve);
    state_->reject = std::move(reject);
}

// Moves the callback out under the lock and calls it only after the lock is released. A callback
// that settles or queries the same Promise therefore does not try to take the non-recursive mutex
// twice.
void Promise::resolve(Value value) const {
    std::function<void(Value)> fn;
    {
        foundation::MutexLock g(state_->mutex);
        // Second and later settlements stop here. For example, resolve(1), then resolve(2), then
        // reject delivers only the value 1.
        if (state_->settled) return;
        state_->settled = true;
        fn = std::move(state_->resolve);
        // Drops the other side's callback, so whatever it captured is released as soon as the
        // promise settles, not when the last copy of the Promise goes away.
        state_->reject = nullptr;
    }
    // An empty function, as when the Promise was built with nullptr for this side, is skipped; the
    // promise still counts as settled.
    if (fn) fn(std::move(value));
}

void Promise::reject(std::string code, std::string message, std::optional<foundation::Error> error) const {
    std::function<void(std::string, std::string, std::optional<foundation::Error>)> fn;
    {
        foundation::MutexLock g(state_->mutex);
        // Same rule as resolve: whichever side takes the lock first wins, and the other side's
        // callback is cleared.
        if (state_->settled) return;
        state_->settled = true;
        fn = std::move(state_->reject);
        state_->resolve = nullptr;
    }
    if (fn) fn(std::move(code), std::move(message), std::move(error));
}

// Only a snapshot: another thread may settle the promise as soon as the lock is released.
bool Promise::isSettled() const {
    foundation::MutexLock g(state_->mutex);
    return state_->settled;
}

// ---- registration ---------------------------------------------------------------------------
namespace {

// One process-wide table: class name to factory, filled by registerModuleClass, and the
// definition-module list in registration order.
struct Registry {
    foundation::Mutex mutex;
    std::map<std::string, ModuleFactory> moduleClasses GUARDED_BY(mutex);
    std::vector<std::function<ModuleDefinition()>> definitions GUARDED_BY(mutex);
};

// Built on first use and never destroyed: no order of static construction or destruction reaches
// it half made.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void registerModuleClass(const std::string& className, ModuleFactory factory) {
    auto& r = registry();
    foundation::MutexLock g(r.mutex);
    // operator[] overwrites an existing entry, so the later registration of a name replaces the
    // earlier one.
    r.moduleClasses[className] = std::move(factory);
}

std::vector<std::string> registeredModuleClasses() {
    auto& r = registry();
    foundation::MutexLock g(r.mutex);
    std::vector<std::string> names;
    // Names come out in std::map order, sorted by class name, not in the order they were
    // registered.
    for (const auto& [name, factory] : r.moduleClasses) names.push_back(name);
    return names;
}

}  // namespace quilm::host
namespace quilm::host::detail {
ModuleFactory moduleFactoryFor(const std::string& className) {
    auto& r = registry();
    foundation::MutexLock g(r.mutex);
    auto it = r.moduleClasses.find(className);
    // Returns a copy of the factory, so the caller runs it after the registry lock is released; an
    // unknown name gives an empty ModuleFactory, which tests false.
    return it == r.moduleClasses.end() ? ModuleFactory() : it->second;
}
}  // namespace quilm::host::detail
namespace quilm::host {

void registerDefinitionModule(std::function<ModuleDefinition()> definition) {
    auto& r = registry();
    foundation::MutexLock g(r.mutex);
    // No check for duplicates: registering the same definition twice lists it twice.
    r.definitions.push_back(std::move(definition));
}

std::vector<std::function<ModuleDefinition()>> AppDependencyProvider::modules() const {
    auto& r = registry();
    foundation::MutexLock g(r.mutex);
    // Returns a copy made under the lock, so later registrations do not change a list already
    // handed out.
    return r.definitions;
}

// ---- events ---------------------------------------------------------------------------------
void EventEmitter::sendEvent(const std::string& name, Value body) {
    // host is a weak_ptr; once the runtime is gone lock() yields null and the event is dropped
    // silently.
    auto runtime = host.lock();
    if (!runtime) return;
    auto events = supportedEvents();
    // supportedEvents() is asked on every send; a name outside it returns here, before anything
    // reaches the runtime.
    if (std::find(events.begin(), events.end(), name) == events.end()) return;
    runtime->emitEvent(name, std::move(body));
}

// Shared by all copies of a dispatcher through slot_, so binding one copy binds them all.
struct EventDispatcher::Slot {
    mutable foundation::Mutex mutex;
    // Held through a shared_ptr, so a caller can copy it out under the lock and run it without
    // holding the lock.
    std::shared_ptr<std::function<void(const Value&)>> sink GUARDED_BY(mutex);
};

EventDispatcher::EventDispatcher() : slot_(std::make_shared<Slot>()) {}

void EventDispatcher::operator()(const Value& body) const {
    // Copies the pointer under the lock and calls the sink after releasing it. A concurrent unbind
    // cannot destroy the function mid-call, and a sink that calls bind or unbind does not
    // deadlock.
    std::shared_ptr<std::function<void(const Value&)>> sink;
    {
        foundation::MutexLock g(slot_->mutex);
        sink = slot_->sink;
    }
    // Checks both that a sink was bound and that the bound function is not empty.
    if (sink && *sink) (*sink)(body);
}

void EventDispatcher::bind(std::function<void(const Value&)> sink) {
    foundation::MutexLock g(slot_->mutex);
    // Replaces any earlier binding; a call already running keeps its own reference to the old
    // sink.
    slot_->sink = std::make_shared<std::function<void(const Value&)>>(std::move(sink));
}

void EventDispatcher::unbind() {
    foundation::MutexLock g(slot_->mutex);
    slot_->sink.reset();
}

bool EventDispatcher::isBound() const {
    foundation::MutexLock g(slot_->mutex);
    // Tests only the pointer, so an empty function passed to bind still counts as bound.
    return slot_->sink != nullptr;
}

// ---- delegates ------------------------------------------------------------------------------
std::optional<std::string> HostFactoryDelegate::bundlePathForRuntime(const Runtime& runtime) const {
    // The runtime's own bundle path wins; only when it has none does this fall back to the
    // delegate's bundlePath().
    if (auto own = runtime.ownBundlePath()) return own;
    return bundlePath();
}

// The default ignores the launch options and reports success.
bool AppDelegateBase::didFinishLaunchingWithOptions(const std::optional<Value>& /*launchOptions*/) { return true; }

// The code is handed to dispatch::quitMainLoop; nothing else is torn down here.
void exitApplication(int code) { dispatch::quitMainLoop(code); }

}  // namespace quilm::host
