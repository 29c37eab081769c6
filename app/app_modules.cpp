#include "app/app_modules.h"

#include <memory>
#include <mutex>

#include "casting/airplay_module.h"
#include "casting/dlna_event_emitter.h"
#include "casting/dlna_module.h"
#include "platform/host/host.h"
#include "player/expo_mpv_module.h"
#include "stream_proxy/video_stream_proxy_module.h"

namespace quilm::app {

namespace {

struct ModuleClass {
    const char* className;
    host::ModuleFactory factory;
};

template <class Module>
host::ModuleFactory make() {
    return [] { return std::make_shared<Module>(); };
}

}  // namespace

void registerAppModules() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The host finds a module only by the class name it was registered under. The DLNA
        // module looks its emitter up that way on every event, and the JavaScript subscribes
        // through NativeModules.DLNAEventEmitter, so the emitter is listed like any module.
        const ModuleClass moduleClasses[] = {
            {"VideoStreamProxy", make<stream_proxy::VideoStreamProxyModule>()},
            {"DLNAModule", make<casting::DLNAModule>()},
            {"DLNAEventEmitter", make<casting::DLNAEventEmitter>()},
            {"AirPlayModule", make<casting::AirPlayModule>()},
            {"AirPlayRoutePickerViewManager", make<casting::AirPlayRoutePickerViewManager>()},
        };
        for (const auto& m : moduleClasses) host::registerModuleClass(m.className, m.factory);

        // The module framework's build-time list.
        host::registerDefinitionModule(&player::ExpoMpvModule::definition);
    });
}

}  // namespace quilm::app
