#include "casting/dlna_module.h"

#include <algorithm>
#include <utility>

#include "casting/cast_url.h"
#include "casting/dlna_event_emitter.h"
#include "casting/soap_envelope.h"
#include "casting/soap_reply.h"
#include "casting/ssdp_message.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"

namespace quilm::casting {

namespace {

constexpr const char* kDefaultControlPath = ":49152/MediaRenderer/AVTransport/Control";
constexpr const char* kDescriptionPath = "/description.xml";
// A SOAP reply is not read; only its status counts. Its body is capped so that a renderer that
// answers with an endless body cannot hold memory.
constexpr uint64_t kMaxSoapReplyBytes = 64 * 1024;
// Description fetches of discovery wait as long as the HTTP client does by default (a time-out of
// zero); only a cast's fetch has a time-out of its own.
constexpr std::chrono::milliseconds kClientDefaultTimeout{0};

bool isHttpUrlWithHost(const std::string& url) {
    auto parts = http::parseUrl(url);
    if (!parts || parts->host.empty()) return false;
    const std::string scheme = foundation::asciiLower(parts->scheme);
    return scheme == "http" || scheme == "https";
}

bool sameHost(const std::string& a, const std::string& b) { return a == b || sameAddress(a, b); }

constexpr const char* kUrlNotReachableCode = "URL_NOT_REACHABLE";
constexpr const char* kUrlNotReachableMessage = "视频 URL 仅本机可访问，设备无法播放";
constexpr const char* kCastSupersededCode = "CAST_SUPERSEDED";
constexpr const char* kCastSupersededMessage = "已被之后的投屏取代";

// Description fetches have a client of their own, whose time-out for a whole transfer is the
// description deadline (the SOAP requests' client keeps the default one).
// Like the SOAP client, it is never torn down: completions may still run on other threads while
// the process exits.
std::shared_ptr<http::URLSession> descriptionURLSession() {
    static const auto* const session = [] {
        http::URLSessionConfiguration configuration;
        configuration.timeoutIntervalForResource = DLNAModule::kDescriptionDeadline;
        return new std::shared_ptr<http::URLSession>(http::URLSession::make(configuration));
    }();
    return *session;
}

std::optional<std::string> stringArg(const host::Array& args, size_t i) {
    if (i < args.size() && args[i].isString()) return args[i].asString();
    return std::nullopt;
}

}  // namespace

bool isHttpSuccess(const std::optional<http::HTTPURLResponse>& response) {
    return response && response->statusCode >= 200 && response->statusCode <= 299;
}

std::shared_ptr<http::URLSession> castingURLSession() {
    // Never torn down: a completion on another thread may still take it while the process exits.
    static const auto* const session = new std::shared_ptr<http::URLSession>(
        http::URLSession::make(http::URLSessionConfiguration{}));
    return *session;
}

DLNAModule::DLNAModule() : DLNAModule(Options{}) {}

DLNAModule::DLNAModule(Options options) : options_(std::move(options)) {}

DLNAModule::~DLNAModule() {
    // Sockets read on global queues; they must not outlive the module's wish to hear them.
    if (searchTimer_) searchTimer_->cancel();
    if (searchSocket_) searchSocket_->cancel();
    if (ssdpListener_) ssdpListener_->cancel();
}

std::weak_ptr<DLNAModule> DLNAModule::weakSelf() { return std::static_pointer_cast<DLNAModule>(weak_from_this().lock()); }

std::vector<host::MethodSpec> DLNAModule::methods() {
    auto weak = weakSelf();
    auto bind = [weak](auto body) {
        return [weak, body](const host::Array& args, host::Promise promise) {
            if (auto self = weak.lock()) body(*self, args, std::move(promise));
        };
    };
    return {
        {"startSearch",
         bind([](DLNAModule& module, const host::Array&, host::Promise promise) { module.startSearch(promise); })},
        {"stopSearch", bind([](DLNAModule& module, const host::Array&, host::Promise) { module.stopSearch(); }), false},
        {"getAvailableDevices",
         bind([](DLNAModule& module, const host::Array&, host::Promise promise) { module.getAvailableDevices(promise); })},
        {"connectToDevice", bind([](DLNAModule& module, const host::Array& args, host::Promise promise) {
             module.connectToDevice(stringArg(args, 0).value_or(""), stringArg(args, 1).value_or(""), promise);
         })},
        {"disconnect",
         bind([](DLNAModule& module, const host::Array&, host::Promise promise) { module.disconnect(promise); })},
        {"castVideo", bind([](DLNAModule& module, const host::Array& args, host::Promise promise) {
             module.castVideo(stringArg(args, 0).value_or(""), stringArg(args, 1).value_or(""),
                              stringArg(args, 2).value_or(""), stringArg(args, 3), promise);
         })},
    };
}

// ---- search ---------------------------------------------------------------------------------

void DLNAModule::startSearch(host::Promise promise) {
    const Timings& timings = options_.timings;
    {
        foundation::MutexLock lock(mutex_);
        if (isSearching_) {
            promise.resolve(true);
            return;
        }
        isSearching_ = true;
        devices_.clear();
        lastSeen_.clear();
        described_.clear();
        // A new search tells the JavaScript about every device it finds, as the first one did.
        lastEmitted_.clear();
    }
    sendSearch();
    startListener();

    auto weak = weakSelf();
    auto timer = dispatch::Timer::scheduled(timings.searchInterval, dispatch::globalQueue(dispatch::Qos::Default), [weak] {
        if (auto self = weak.lock()) self->sendSearch();
    });
    {
        foundation::MutexLock lock(mutex_);
        if (isSearching_) {
            searchTimer_ = timer;
            timer.reset();
        }
    }
    if (timer) timer->cancel();

    // The promise settles after the first replies had time to come in; nothing cancels this.
    dispatch::after(
        timings.searchResolveDelay, [promise] { promise.resolve(true); }, dispatch::mainQueue());
}

void DLNAModule::stopSearch() {
    std::shared_ptr<dispatch::Timer> timer;
    std::shared_ptr<net::UdpSocket> connection, listener;
    {
        foundation::MutexLock lock(mutex_);
        isSearching_ = false;
        timer = std::move(searchTimer_);
        connection = std::move(searchSocket_);
        listener = std::move(ssdpListener_);
    }
    if (timer) timer->cancel();
    if (connection) connection->cancel();
    if (listener) listener->cancel();
}

void DLNAModule::sendSearch() {
    const std::string& group = options_.ssdpMulticastAddress;
    const uint16_t port = options_.ssdpPort;
    if (!isSearching()) return;  // a tick that raced stopSearch
    const std::string text = makeMSearchRequest(group, port, ssdpSearchTarget);

    auto bound = net::UdpSocket::bind(0, net::UdpSocket::PortUse::Exclusive);
    if (!bound) {
        QUILM_LOG(Casting, Warning, "DLNA: 发送 M-SEARCH 失败: " + bound.error().localizedDescription());
        return;
    }
    std::shared_ptr<net::UdpSocket> socket = *std::move(bound);
    // Replies come by unicast from each renderer's own address to this socket, which is not
    // connected to the group so that every sender is heard.
    if (!adoptSsdpSocket(socket, SsdpSocketRole::Search)) return;

    if (auto sendError = socket->sendTo(text, group, port)) {
        QUILM_LOG(Casting, Warning, "DLNA: 发送 M-SEARCH 失败: " + sendError->localizedDescription());
    }
}

void DLNAModule::startListener() {
    const uint16_t port = options_.ssdpPort;
    const std::string& group = options_.ssdpMulticastAddress;
    auto bound = net::UdpSocket::bind(port, net::UdpSocket::PortUse::Shared);
    if (!bound) {
        QUILM_LOG(Casting, Warning, "DLNA: 启动 UDP 监听器失败: " + bound.error().localizedDescription());
        return;
    }
    std::shared_ptr<net::UdpSocket> listener = *std::move(bound);
    // Announcements go to the group, and the system hands group datagrams only to members. The
    // membership is on the interface the system routes the group through, the one the search
    // goes out of. Without it the listener still hears what is sent to the port directly.
    (void)listener->joinMulticastGroup(group);
    if (!adoptSsdpSocket(listener, SsdpSocketRole::Listener)) return;
    QUILM_LOG(Casting, Info, "DLNA: UDP 监听器已启动");
}

std::shared_ptr<net::UdpSocket>& DLNAModule::ssdpSocket(SsdpSocketRole role) {
    return role == SsdpSocketRole::Listener ? ssdpListener_ : searchSocket_;
}

bool DLNAModule::adoptSsdpSocket(const std::shared_ptr<net::UdpSocket>& socket, SsdpSocketRole role) {
    auto weak = weakSelf();
    // Every datagram is read and parsed on the discovery's own serial queue: a flood of them
    // waits there (and in the system's buffer) instead of taking a thread each.
    socket->startReceiving(ssdpQueue_, kMaxSsdpDatagramBytes, [weak](std::string data, std::string from, uint16_t) {
        auto self = weak.lock();
        if (!self || !foundation::isValidUtf8(data)) return;
        self->parseSsdpResponse(data, from);
    });
    std::shared_ptr<net::UdpSocket> previous;
    bool kept;
    {
        foundation::MutexLock lock(mutex_);
        kept = isSearching_;
        previous = kept ? std::exchange(ssdpSocket(role), socket) : socket;
    }
    if (previous) previous->cancel();
    return kept;
}

void DLNAModule::parseSsdpResponse(const std::string& text, const std::string& senderAddress) {
    auto announcement = parseSsdpDatagram(text, senderAddress);
    if (!announcement) return;
    if (announcement->byebye) {
        removeDeparted(announcement->id, senderAddress);
        return;
    }
    // A renderer repeats itself (several search replies, announcements); one fetch of a location
    // at a time is enough. What a sender announces past its share of turns is dropped.
    std::vector<DescriptionFetch> start;
    {
        foundation::MutexLock lock(mutex_);
        if (!fetches_.offer({announcement->location, announcement->id, announcement->address, senderAddress})) return;
        start = fetches_.startable();
    }
    startDescriptionFetches(std::move(start));
}

void DLNAModule::startDescriptionFetches(std::vector<DescriptionFetch> fetches) {
    auto weak = weakSelf();
    for (auto& f : fetches) {
        const std::string location = f.location;
        fetchDescription(location, kClientDefaultTimeout, [weak, f = std::move(f)](std::optional<std::string> body) {
            auto self = weak.lock();
            if (!self) return;
            const DeviceDescription description = parseDeviceDescription(body, f.location);
            std::vector<DescriptionFetch> next;
            {
                // The addition is queued under the lock, so that a byebye handled before it voids
                // it and one handled after it is queued behind it.
                foundation::MutexLock lock(self->mutex_);
                if (!self->fetches_.finish(f.location)) {
                    ++self->additionsQueued_[f.id];
                    self->addDiscoveredDevice(description, f.id, f.address, f.location);
                }
                next = self->fetches_.startable();
            }
            self->startDescriptionFetches(std::move(next));
        });
    }
}

void DLNAModule::removeDeparted(const std::string& id, const std::string& senderAddress) {
    auto weak = weakSelf();
    foundation::MutexLock lock(mutex_);
    fetches_.depart(id, senderAddress);
    // Goodbyes of devices neither listed nor about to be (a flood of them, say) leave nothing to do.
    auto listed = devices_.find(id);
    const bool isListed = listed != devices_.end() && sameAddress(listed->second.address, senderAddress);
    if (!isListed && !additionsQueued_.count(id)) return;
    dispatch::mainQueue()->async([weak, id, senderAddress] {
        auto self = weak.lock();
        if (!self) return;
        {
            foundation::MutexLock lock(self->mutex_);
            auto it = self->devices_.find(id);
            // Only the device itself says it leaves: another machine cannot remove it.
            if (it == self->devices_.end() || !sameAddress(it->second.address, senderAddress)) return;
            self->forgetDevice(id);
        }
        self->notifyDevicesChanged();
    });
}

void DLNAModule::fetchDescription(const std::string& location, std::chrono::milliseconds timeout,
                                  std::function<void(std::optional<std::string> body)> done) {
    fetchCastDescription(location, timeout,
                         [done = std::move(done)](DescriptionOutcome outcome) { done(std::move(outcome.body)); });
}

void DLNAModule::fetchCastDescription(const std::string& location, std::chrono::milliseconds timeout,
                                      std::function<void(DescriptionOutcome outcome)> done) {
    http::URLRequest request;
    request.url = location;
    request.timeoutInterval = timeout;
    request.maxBodyBytes = kMaxDescriptionBytes;
    // A description is read from the device that announced it, never from where it points.
    request.followRedirects = false;
    auto task = descriptionURLSession()->dataTask(
        std::move(request), [done = std::move(done)](std::string data, std::optional<http::HTTPURLResponse> response,
                                                     std::optional<net::Error> error) {
            DescriptionOutcome outcome;
            outcome.timedOut = error && error->code == foundation::kURLErrorTimedOut;
            // An error page is no description: a device whose server is still starting answers so.
            if (!error && isHttpSuccess(response)) outcome.body = std::move(data);
            done(std::move(outcome));
        });
    task->resume();
}

void DLNAModule::addDiscoveredDevice(const DeviceDescription& description, const std::string& id, const std::string& address,
                                     const std::string& location) {
    DLNADeviceInfo device;
    device.id = id;
    device.name = description.friendlyName.value_or(kDefaultDeviceName);
    device.address = address;
    device.location = location;
    device.controlURL = description.controlURL;
    device.serviceType = description.serviceType;
    auto weak = weakSelf();
    dispatch::mainQueue()->async([weak, device, described = description.read] {
        auto self = weak.lock();
        if (!self) return;
        bool changed;
        {
            foundation::MutexLock lock(self->mutex_);
            if (auto queued = self->additionsQueued_.find(device.id); queued != self->additionsQueued_.end()) {
                if (--queued->second == 0) self->additionsQueued_.erase(queued);
            }
            changed = self->storeDevice(device, described);
        }
        // A device that says again what it said before changes nothing the JavaScript shows.
        if (changed) self->notifyDevicesChanged();
    });
}

void DLNAModule::forgetDevice(const std::string& id) {
    devices_.erase(id);
    lastSeen_.erase(id);
    described_.erase(id);
}

bool DLNAModule::storeDevice(const DLNADeviceInfo& device, bool described) {
    lastSeen_[device.id] = ++seenCount_;
    auto [it, inserted] = devices_.try_emplace(device.id, device);
    // A fetch that failed (a device restarting, its server not yet listening) says nothing about
    // the device: what its description said stands.
    if (!inserted && !described && described_.count(device.id)) return false;
    if (described) described_.insert(device.id);
    if (!inserted) {
        if (it->second == device) return false;
        it->second = device;
    }
    // Past a cap, the device seen least recently among those it counts goes: first among the
    // devices of this one's address, so that one machine cannot push out the others, then in all.
    auto evictBeyond = [this](size_t cap, const auto& counted) {
        mutex_.assertHeld();  // called right here, under the caller's hold
        size_t n = 0;
        for (const auto& [id, d] : devices_) n += counted(d);
        while (n-- > cap) {
            auto oldest = lastSeen_.end();
            for (auto s = lastSeen_.begin(); s != lastSeen_.end(); ++s) {
                if (counted(devices_.at(s->first)) && (oldest == lastSeen_.end() || s->second < oldest->second)) oldest = s;
            }
            forgetDevice(std::string(oldest->first));
        }
    };
    evictBeyond(kMaxDevicesPerAddress, [&](const DLNADeviceInfo& d) { return sameAddress(d.address, device.address); });
    evictBeyond(kMaxDevices, [](const DLNADeviceInfo&) { return true; });
    return true;
}

void DLNAModule::notifyDevicesChanged() {
    // Every event carries the whole list, and a device picker redraws for each: changes that
    // come before the scheduled event has run share it, and events go at most once an interval.
    std::chrono::milliseconds delay{0};
    {
        foundation::MutexLock lock(mutex_);
        if (emitPending_) return;
        emitPending_ = true;
        const auto now = std::chrono::steady_clock::now();
        const auto interval = options_.timings.deviceEventInterval;
        if (lastEmit_ && *lastEmit_ + interval > now) {
            delay = std::chrono::ceil<std::chrono::milliseconds>(*lastEmit_ + interval - now);
        }
    }
    auto weak = weakSelf();
    auto emit = [weak] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<DLNADeviceInfo> list;
        {
            foundation::MutexLock lock(self->mutex_);
            self->emitPending_ = false;
            for (const auto& [id, device] : self->devices_) list.push_back(device);
            // Changes that undid one another leave nothing to tell.
            if (list == self->lastEmitted_) return;
            self->lastEmitted_ = list;
            self->lastEmit_ = std::chrono::steady_clock::now();
        }
        host::Array devices;
        for (const auto& device : list) devices.emplace_back(deviceDictionary(device));
        self->emitDevicesFound(std::move(devices));
    };
    if (delay.count() == 0) {
        dispatch::mainQueue()->async(std::move(emit));
    } else {
        dispatch::after(delay, std::move(emit), dispatch::mainQueue());
    }
}

void DLNAModule::emitDevicesFound(host::Array devices) {
    auto runtime = host.lock();
    if (!runtime) return;
    auto emitter = std::dynamic_pointer_cast<DLNAEventEmitter>(runtime->moduleForName("DLNAEventEmitter"));
    if (!emitter) return;
    emitter->sendEvent(kDLNADeviceFoundEvent, host::Object{{"devices", std::move(devices)}});
}

// ---- devices ----------------------------------------------------------------------------------

void DLNAModule::getAvailableDevices(host::Promise promise) {
    host::Array list;
    for (const auto& device : devicesSnapshot()) list.emplace_back(deviceDictionary(device));
    promise.resolve(std::move(list));
}

void DLNAModule::connectToDevice(const std::string& deviceId, const std::string& address, host::Promise promise) {
    {
        foundation::MutexLock lock(mutex_);
        auto it = devices_.find(deviceId);
        if (it != devices_.end()) {
            currentDevice_ = it->second;
        } else {
            DLNADeviceInfo device;
            device.id = deviceId;
            device.name = kDefaultDeviceName;
            device.address = address;
            device.location = "http://" + address + kDescriptionPath;
            currentDevice_ = device;
        }
    }
    promise.resolve(true);
}

void DLNAModule::disconnect(host::Promise promise) {
    {
        foundation::MutexLock lock(mutex_);
        currentDevice_.reset();
    }
    promise.resolve(true);
}

// ---- casting --------------------------------------------------------------------------------

void DLNAModule::castVideo(const std::string& deviceId, const std::string& address, const std::string& videoUrl,
                           const std::optional<std::string>& title, host::Promise promise) {
    std::optional<DLNADeviceInfo> device;
    {
        foundation::MutexLock lock(mutex_);
        auto it = devices_.find(deviceId);
        if (it != devices_.end()) {
            device = it->second;
        } else {
            device = currentDevice_;
        }
    }
    if (!device) {
        promise.reject("DEVICE_NOT_FOUND", "设备未找到");
        return;
    }
    const bool hasLocation = isHttpUrlWithHost(device->location);
    // The renderer fetches the video itself: it must get a URL it can reach from where it is.
    const auto rendererHost = urlHost(hasLocation ? device->location : "http://" + address);
    std::string castUrl = videoUrl;
    if (rendererHost) {
        const CastNetworkView view{net::interfaceAddresses().value_or(std::vector<net::InterfaceAddress>{}),
                                   net::facingAddress(*rendererHost)};
        auto reachable = castableVideoUrl(videoUrl, *rendererHost, view);
        if (!reachable) {
            promise.reject(kUrlNotReachableCode, kUrlNotReachableMessage);
            return;
        }
        castUrl = std::move(*reachable);
    }
    const std::string titleText = title.value_or("");
    CastTarget target;
    target.serviceType = kAVTransportServiceType;
    // One renderer is one HTTP endpoint: two renderers on one machine listen on ports of their own.
    target.renderer = http::originOf(hasLocation ? device->location : "http://" + address);
    if (target.renderer.empty()) target.renderer = address;
    target.ticket = castOrder_.begin(target.renderer);
    // The cast holds the module until its requests are done: each ends within its time-out.
    auto self = std::static_pointer_cast<DLNAModule>(shared_from_this());
    // However the cast ends, the renderer's turn goes to the next cast.
    host::Promise settled(
        [self, target, promise](host::Value value) {
            self->castOrder_.release(target.renderer, target.ticket);
            promise.resolve(std::move(value));
        },
        [self, target, promise](std::string code, std::string message, std::optional<foundation::Error> error) {
            self->castOrder_.release(target.renderer, target.ticket);
            promise.reject(std::move(code), std::move(message), std::move(error));
        });
    auto inTurn = [self, address, castUrl, titleText, settled](const CastTarget& t) {
        self->castOrder_.whenTurn(t.renderer, t.ticket,
                                  [self, t, address, castUrl, titleText, settled](CastOrder::Turn turn) {
                                      if (turn == CastOrder::Turn::Superseded) {
                                          settled.reject(kCastSupersededCode, kCastSupersededMessage);
                                          return;
                                      }
                                      self->sendSetURI(t, address, castUrl, titleText, settled);
                                  });
    };
    if (!hasLocation) {
        inTurn(target);
        return;
    }
    const std::string location = device->location;
    target.descriptionHost = urlHost(location);
    fetchCastDescription(location, soapTimeout(), [location, target, address, settled, inTurn](DescriptionOutcome outcome) {
        const DeviceDescription d = parseDeviceDescription(outcome.body, location);
        // A device that took the request and then said nothing for a whole time-out is not
        // answering; the default control URL on that same host would only wait as long again.
        const auto defaultHost = urlHost("http://" + address);
        if (outcome.timedOut && defaultHost && target.descriptionHost && sameHost(*defaultHost, *target.descriptionHost)) {
            settled.reject("SET_URI_FAILED", "设置视频 URL 失败");
            return;
        }
        CastTarget t = target;
        t.controlURL = d.controlURL;
        if (d.controlURL && d.serviceType) t.serviceType = *d.serviceType;
        inTurn(t);
    });
}

void DLNAModule::sendSetURI(const CastTarget& target, const std::string& address, const std::string& videoUrl,
                            const std::string& title, host::Promise promise) {
    const std::string url = target.controlURL.value_or("http://" + address + kDefaultControlPath);
    postSetAVTransportURI(url, avTransportAction(target.serviceType, "SetAVTransportURI"),
                          makeSetAVTransportURIEnvelope(videoUrl, title, target.serviceType), target, promise);
}

void DLNAModule::postSetAVTransportURI(const std::string& url, const std::string& action, const std::string& body,
                                       const CastTarget& target, host::Promise promise) {
    // The actions go only to the device that served the description: a description names its
    // control URL, and it must not be able to point the requests at another machine.
    auto host = urlHost(url);
    const bool offDevice = target.controlURL &&
                           (!target.descriptionHost || !host || !sameHost(*host, *target.descriptionHost));
    if (!isHttpUrlWithHost(url) || offDevice) {
        promise.reject("SET_URI_FAILED", "设置视频 URL 失败");
        return;
    }
    auto self = std::static_pointer_cast<DLNAModule>(shared_from_this());
    postSoap(url, action, body, soapTimeout(), [self, url, target, promise](SoapOutcome outcome) {
        // A newer cast to the renderer waits for this one's request: it sends its own URI next,
        // and this one's Play would only start the older video for a moment.
        if (outcome.success && !self->castOrder_.isLatest(target.renderer, target.ticket)) {
            promise.reject(kCastSupersededCode, kCastSupersededMessage);
            return;
        }
        self->afterSetURI(outcome.success, url, target.serviceType, promise);
    });
}

void DLNAModule::afterSetURI(bool success, const std::string& url, const std::string& serviceType, host::Promise promise) {
    if (!success) {
        promise.reject("SET_URI_FAILED", "设置视频 URL 失败");
        return;
    }
    sendPlay(url, avTransportAction(serviceType, "Play"), makePlayEnvelope(serviceType), serviceType, promise);
}

void DLNAModule::sendPlay(const std::string& url, const std::string& action, const std::string& body,
                          const std::string& serviceType, host::Promise promise) {
    if (!isHttpUrlWithHost(url)) {
        promise.reject("PLAY_FAILED", "播放命令失败");
        return;
    }
    auto self = std::static_pointer_cast<DLNAModule>(shared_from_this());
    postSoap(url, action, body, soapTimeout(), [self, url, serviceType, promise](SoapOutcome outcome) {
        if (outcome.success) {
            promise.resolve(true);
            return;
        }
        // A renderer that is playing starts the new URI it accepted by itself and may then refuse
        // Play as a transition it cannot make; whether the cast worked is what it plays now.
        if (outcome.statusCode == 500 && soapFaultErrorCode(outcome.body) == kUpnpErrorTransitionNotAvailable) {
            self->confirmPlaying(url, serviceType, promise);
            return;
        }
        promise.reject("PLAY_FAILED", "播放命令失败");
    });
}

void DLNAModule::confirmPlaying(const std::string& url, const std::string& serviceType, host::Promise promise) {
    postSoap(url, avTransportAction(serviceType, "GetTransportInfo"), makeGetTransportInfoEnvelope(serviceType),
             soapTimeout(), [promise](SoapOutcome outcome) {
                 const auto state = outcome.success ? transportStateOf(outcome.body) : std::nullopt;
                 if (state == "PLAYING" || state == "TRANSITIONING") {
                     promise.resolve(true);
                 } else {
                     promise.reject("PLAY_FAILED", "播放命令失败");
                 }
             });
}

void DLNAModule::postSoap(const std::string& url, const std::string& action, const std::string& body,
                          std::chrono::milliseconds timeout, std::function<void(SoapOutcome outcome)> done) {
    http::URLRequest request;
    request.url = url;
    request.method = "POST";
    request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"SOAPAction", "\"" + action + "\""}};
    request.body = body;
    request.timeoutInterval = timeout;
    request.maxBodyBytes = kMaxSoapReplyBytes;
    // A redirected action did not reach the renderer it was meant for: its 3xx is a failure.
    request.followRedirects = false;
    auto task = castingURLSession()->dataTask(
        std::move(request), [done = std::move(done)](std::string data, std::optional<http::HTTPURLResponse> response,
                                                     std::optional<net::Error> error) {
            SoapOutcome outcome;
            // The status counts; a reply body past the cap does not undo a success, and is not read.
            const bool overCap = error && error->code == foundation::kURLErrorDataLengthExceedsMaximum;
            const bool transportOk = !error || overCap;
            if (transportOk && response) outcome.statusCode = response->statusCode;
            outcome.success = transportOk && isHttpSuccess(response);
            if (!error) outcome.body = std::move(data);
            done(std::move(outcome));
        });
    task->resume();
}

// ---- state ------------------------------------------------------------------------------------

bool DLNAModule::isSearching() const {
    foundation::MutexLock lock(mutex_);
    return isSearching_;
}

std::optional<DLNADeviceInfo> DLNAModule::currentDevice() const {
    foundation::MutexLock lock(mutex_);
    return currentDevice_;
}

std::vector<DLNADeviceInfo> DLNAModule::devicesSnapshot() const {
    foundation::MutexLock lock(mutex_);
    std::vector<DLNADeviceInfo> out;
    out.reserve(devices_.size());
    for (const auto& [id, device] : devices_) out.push_back(device);
    return out;
}

}  // namespace quilm::casting
