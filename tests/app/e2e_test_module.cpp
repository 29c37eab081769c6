// A native module linked only into the test build of the application: it shows, from inside the
// real executable, where the host creates modules and how promises and events come back. The test
// build's main registers it and its emitter, then runs the application as main.cpp does.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/application_main.h"
#include "platform/dispatch/dispatch.h"
#include "platform/host/host.h"

namespace quilm::app_test {

using host::Array;
using host::Promise;
using host::Value;

class E2ETestEmitter : public host::EventEmitter {
public:
    std::string moduleName() const override { return "E2ETestEmitter"; }
    std::vector<std::string> supportedEvents() const override { return {"Tick"}; }
};

class E2ETestModule : public host::NativeModule {
public:
    E2ETestModule() : createdOnMain_(dispatch::isMainThread()) {}
    std::string moduleName() const override { return "E2ETestModule"; }
    bool requiresMainQueueSetup() const override { return true; }
    std::vector<host::MethodSpec> methods() override {
        return {
            {"createdOnMainThread", [this](const Array&, Promise p) { p.resolve(Value(createdOnMain_)); }},
            {"calledOnMainThread", [](const Array&, Promise p) { p.resolve(Value(dispatch::isMainThread())); }},
            // Resolves later from a global queue.
            {"later",
             [](const Array& args, Promise p) {
                 auto ms = std::chrono::milliseconds(args[0].asInt(0));
                 Value v = args[1];
                 dispatch::after(
                     ms, [p, v] { p.resolve(v); }, dispatch::globalQueue(dispatch::Qos::Utility));
             }},
            // Sends `count` Tick events from a thread of its own.
            {"ticks",
             [this](const Array& args, Promise p) {
                 auto runtime = host.lock();
                 auto emitter = runtime
                                    ? std::dynamic_pointer_cast<host::EventEmitter>(runtime->moduleForName("E2ETestEmitter"))
                                    : nullptr;
                 int64_t count = args[0].asInt(0);
                 std::thread([emitter, count, p] {
                     for (int64_t i = 1; emitter && i <= count; ++i)
                         emitter->sendEvent("Tick", Value(host::Object{{"n", Value(i)}}));
                     p.resolve(Value(emitter != nullptr));
                 }).detach();
             }},
        };
    }

private:
    bool createdOnMain_;
};

}  // namespace quilm::app_test

int main(int argc, char** argv) {
    using namespace quilm;
    host::registerModuleClass("E2ETestEmitter", [] { return std::make_shared<app_test::E2ETestEmitter>(); });
    host::registerModuleClass("E2ETestModule", [] { return std::make_shared<app_test::E2ETestModule>(); });
    std::exit(app::applicationMain(argc, argv));
}
