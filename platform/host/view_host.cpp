// Mounting one component's view: the single path for the JavaScript's NativeViews and C++ tests.
#include <cmath>
#include <cstdio>
#include <exception>

#include "platform/foundation/log.h"
#include "platform/host/host.h"
#include "platform/ui/ui.h"

namespace quilm::host {

namespace {

// Non-numeric members read as 0 through asDouble's fallback, and NaN or infinite ones are replaced
// by 0 here, so the view only ever gets finite coordinates.
double finiteOrZero(const Value& v) {
    double d = v.asDouble(0);
    return std::isfinite(d) ? d : 0;
}

// Absent members read as null, so {"x":5,"width":"a"} gives the rect 5, 0, 0, 0.
ui::Rect rectFrom(const Value& frame) {
    return ui::Rect{finiteOrZero(frame["x"]), finiteOrZero(frame["y"]), finiteOrZero(frame["width"]),
                    finiteOrZero(frame["height"])};
}

void reportNative(const std::string& what) { QUILM_LOG(Platform, Warning, "ViewHost: " + what); }

}  // namespace

// Returns null when the definition, its factory or the factory's view is missing. Events are bound
// before props are applied, so an event that a prop setter fires already reaches the sink. The
// view joins its parent only after its props and frame are set.
std::shared_ptr<ViewHost> ViewHost::mount(std::shared_ptr<const ViewDefinition> definition, ui::View* parent,
                                          const Value& frame, const Object& props, EventSink sink) {
    if (!definition || !definition->factory) return nullptr;
    auto view = definition->factory();
    if (!view) return nullptr;
    std::shared_ptr<ViewHost> host(new ViewHost);
    host->definition_ = std::move(definition);
    host->view_ = std::move(view);
    // Must be set before setProps, which does nothing on an unmounted host.
    host->mounted_ = true;
    for (const auto& [name, dispatcherOf] : host->definition_->events) {
        if (!dispatcherOf) continue;
        // Each binding gets its own copy of the sink; with an empty sink the events are dropped.
        dispatcherOf(*host->view_).bind([sink, name = name](const Value& body) {
            if (sink) sink(name, body);
        });
    }
    host->setProps(props);
    host->view_->setFrame(rectFrom(frame));
    if (parent) parent->addSubview(host->view_);
    return host;
}

std::shared_ptr<ViewDefinition> ViewHost::definitionFor(const std::shared_ptr<ViewManager>& manager) {
    auto def = std::make_shared<ViewDefinition>();
    if (!manager) return def;
    std::weak_ptr<ViewManager> weak = manager;
    // Holds the manager weakly, so the definition does not keep it alive. Once the manager is gone
    // the factory yields null and mount returns null.
    def->factory = [weak]() -> std::shared_ptr<ui::View> {
        auto m = weak.lock();
        return m ? m->view() : nullptr;
    };
    def->props = manager->props();
    return def;
}

ViewHost::~ViewHost() {
    // Dispatchers outlive nothing: a view kept alive elsewhere must not reach a gone sink.
    if (view_ && definition_) {
        for (const auto& [name, dispatcherOf] : definition_->events)
            if (dispatcherOf) dispatcherOf(*view_).unbind();
    }
}

void ViewHost::setProps(const Object& props) {
    if (!mounted_) return;
    for (const auto& [name, value] : props) {
        auto it = definition_->props.find(name);
        // Unknown prop names and empty setters are skipped. A setter that throws is logged, and
        // the remaining props still apply.
        if (it == definition_->props.end() || !it->second) continue;
        try {
            it->second(*view_, value);
        } catch (const std::exception& e) {
            reportNative("prop " + name + " failed: " + e.what());
        }
    }
}

void ViewHost::setFrame(const Value& frame) {
    if (!mounted_) return;
    view_->setFrame(rectFrom(frame));
}

// Each failure rejects the promise with its own code. On success the promise is handed to the
// function, and settling it is left to that function.
void ViewHost::call(const std::string& function, const Array& args, Promise promise) {
    if (!mounted_) {
        promise.reject("E_VIEW_UNMOUNTED", "the view of " + function + " is no longer mounted");
        return;
    }
    auto it = definition_->asyncFunctions.find(function);
    if (it == definition_->asyncFunctions.end() || !it->second) {
        promise.reject("E_NO_FUNCTION", "the view has no function " + function);
        return;
    }
    try {
        it->second(*view_, args, promise);
    } catch (const std::exception& e) {
        promise.reject("E_NATIVE_EXCEPTION", e.what());
    }
}

void ViewHost::unmount() {
    // Repeated calls do nothing. Moving view_ out also makes the destructor skip a second unbind.
    // After this, setProps and setFrame do nothing and call rejects.
    if (!mounted_) return;
    mounted_ = false;
    for (const auto& [name, dispatcherOf] : definition_->events)
        if (dispatcherOf) dispatcherOf(*view_).unbind();
    auto view = std::move(view_);
    view->removeFromSuperview();
    // The host's reference goes here; the view lives on only where others hold it.
}

}  // namespace quilm::host
