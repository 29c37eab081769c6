// DLNAModule: finds UPnP media renderers with SSDP and makes one play a URL through AVTransport.
//
// The host calls the JavaScript methods on the module's own serial queue. Socket reads, timer
// ticks and HTTP completions arrive on other queues; device additions and events run on the main
// queue. One lock guards the module's state (device map, current device, sockets, timer, search
// flag); it is never held while a socket or request is waited on. The settings it is built with
// (timings, SSDP group and port) do not change afterwards and need no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "casting/cast_order.h"
#include "casting/description_fetch_queue.h"
#include "casting/device_description.h"
#include "casting/dlna_device_info.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/host/host.h"
#include "platform/http/http.h"
#include "platform/net/net.h"

namespace quilm::casting {

class DLNAModulePeer;  // tests/support

class DLNAModule : public host::NativeModule {
public:
    // The search cycle: a new M-SEARCH this often while a search runs, and startSearch settles
    // this long after it began, when the first replies had time to come in.
    static constexpr std::chrono::milliseconds kSearchInterval{3000};
    static constexpr std::chrono::milliseconds kSearchResolveDelay{5000};
    // Each request's of a cast, on its own: the description fetch, SetAVTransportURI, Play and
    // the state query after a Play the renderer refused.
    static constexpr std::chrono::milliseconds kSoapTimeout{10000};
    // Longest a description takes in all, from the request to its last byte: descriptions are a
    // few KiB, and a host that sends them a byte at a time must not hold a fetch place for long.
    static constexpr std::chrono::milliseconds kDescriptionDeadline{5000};
    // Shortest time between two device-list events: a burst of changes goes out as one list.
    static constexpr std::chrono::milliseconds kDeviceEventInterval{500};

    // The SSDP group and port searched and listened on.
    static constexpr const char* kSsdpMulticastAddress = "239.255.255.250";
    static constexpr uint16_t kSsdpPort = 1900;

    // Waits the design fixes; tests shorten them.
    struct Timings {
        std::chrono::milliseconds searchInterval{kSearchInterval};
        std::chrono::milliseconds searchResolveDelay{kSearchResolveDelay};
        std::chrono::milliseconds soapTimeout{kSoapTimeout};
        std::chrono::milliseconds deviceEventInterval{kDeviceEventInterval};
    };
    // What the module is built with; the defaults are the application's.
    struct Options {
        Timings timings;
        std::string ssdpMulticastAddress = kSsdpMulticastAddress;
        uint16_t ssdpPort = kSsdpPort;
    };

    // Longest device description read; a longer one counts as not fetched.
    static constexpr uint64_t kMaxDescriptionBytes = 512 * 1024;
    // Most devices kept: a network rarely has more than a handful of renderers, and any machine
    // on it can announce as many identities as it likes. Past the cap, the device seen least
    // recently goes.
    static constexpr size_t kMaxDevices = 256;
    // Most devices one address holds: more than any real machine announces (a television with a
    // renderer and a server, a few virtual ones), so that one machine cannot crowd out the others.
    static constexpr size_t kMaxDevicesPerAddress = 8;
    // Description fetches under way at once, in all and for one address; of them, the last few
    // places are kept for addresses that have none under way, so that a few slow hosts cannot
    // take them all. Announcements past that wait their turn, the addresses that were served
    // least recently first; an address waits with at most as many as it can hold in the list, and
    // all of them together with at most as many as the list holds: the rest are dropped.
    static constexpr size_t kMaxDescriptionFetches = 8;
    static constexpr size_t kMaxDescriptionFetchesPerAddress = 2;
    static constexpr size_t kDescriptionFetchesKeptForNewAddresses = 4;
    static constexpr size_t kMaxWaitingDescriptionFetches = kMaxDevices;
    static constexpr size_t kMaxWaitingDescriptionFetchesPerAddress = kMaxDevicesPerAddress;
    // Longest SSDP datagram read; a longer one is cut there.
    static constexpr size_t kMaxSsdpDatagramBytes = 4096;

    DLNAModule();
    explicit DLNAModule(Options options);
    ~DLNAModule() override;

    std::string moduleName() const override { return "DLNAModule"; }
    std::vector<host::MethodSpec> methods() override;
    bool requiresMainQueueSetup() const override { return true; }

    // ---- JavaScript methods ----
    void startSearch(host::Promise promise);
    void stopSearch();
    void getAvailableDevices(host::Promise promise);
    void connectToDevice(const std::string& deviceId, const std::string& address, host::Promise promise);
    void disconnect(host::Promise promise);
    // Casts to one renderer (one description origin, or cast address without one) take effect in
    // the order of the calls: a cast overtaken by a newer
    // one to the same renderer sends nothing more and rejects with "CAST_SUPERSEDED". A URL the
    // renderer cannot reach rejects with "URL_NOT_REACHABLE"; the proxy's own URL on an address
    // of this machine that does not face the renderer is cast on the one that does.
    void castVideo(const std::string& deviceId, const std::string& address, const std::string& videoUrl,
                   const std::optional<std::string>& title, host::Promise promise);

    // ---- inside the subsystem ----
    void sendSearch();
    void startListener();
    // What an SSDP socket of the module is for.
    enum class SsdpSocketRole {
        Search,    // the latest search's, read for its replies
        Listener,  // on the SSDP port, hears announcements
    };
    // Reads SSDP datagrams from the socket and keeps it in its role (cancelling the one it
    // replaces) while a search runs; when the search stopped meanwhile it cancels the socket
    // and returns false.
    bool adoptSsdpSocket(const std::shared_ptr<net::UdpSocket>& socket, SsdpSocketRole role);
    // One datagram from senderAddress; fetches the description of the device it names.
    void parseSsdpResponse(const std::string& text, const std::string& senderAddress);
    void addDiscoveredDevice(const DeviceDescription& description, const std::string& id, const std::string& address,
                             const std::string& location);
    // An ssdp:byebye from senderAddress: the device of that id at that address is gone, and a
    // description fetch of it under way adds nothing.
    void removeDeparted(const std::string& id, const std::string& senderAddress);
    // Schedules the device-list event: at once after a quiet spell, else one interval after
    // the last one; changes until then share it, and it carries the list as it is when it goes.
    void notifyDevicesChanged();
    void emitDevicesFound(host::Array devices);

    bool isSearching() const;
    std::optional<DLNADeviceInfo> currentDevice() const;
    std::vector<DLNADeviceInfo> devicesSnapshot() const;

    const std::string ssdpSearchTarget = "urn:schemas-upnp-org:device:MediaRenderer:1";

private:
    friend class DLNAModulePeer;

    // What a cast learnt from the device's description: where to send the actions, in the
    // version of the service the device declares, and the host they may go to (none when the
    // device had no description URL), and the cast's place in the order of casts to its renderer.
    struct CastTarget {
        std::optional<std::string> controlURL;
        std::string serviceType;
        std::optional<std::string> descriptionHost;
        std::string renderer;
        CastOrder::Ticket ticket = 0;
    };
    // How one SOAP request ended: success is a 2xx status; the body is the capped reply.
    struct SoapOutcome {
        bool success = false;
        int statusCode = 0;  // 0: no HTTP answer
        std::string body;
    };
    // How a cast's description fetch ended: its body, or none; timedOut when the device took the
    // connection or the request but did not answer in time.
    struct DescriptionOutcome {
        std::optional<std::string> body;
        bool timedOut = false;
    };
    void sendSetURI(const CastTarget& target, const std::string& address, const std::string& videoUrl,
                    const std::string& title, host::Promise promise);
    void postSetAVTransportURI(const std::string& url, const std::string& action, const std::string& body,
                               const CastTarget& target, host::Promise promise);
    void afterSetURI(bool success, const std::string& url, const std::string& serviceType, host::Promise promise);
    void sendPlay(const std::string& url, const std::string& action, const std::string& body, const std::string& serviceType,
                  host::Promise promise);
    // After a Play refused as a transition the renderer cannot make: asks for its transport
    // state, and counts the cast done when it plays or is on its way to.
    void confirmPlaying(const std::string& url, const std::string& serviceType, host::Promise promise);
    void postSoap(const std::string& url, const std::string& action, const std::string& body,
                  std::chrono::milliseconds timeout, std::function<void(SoapOutcome outcome)> done);
    std::chrono::milliseconds soapTimeout() const { return options_.timings.soapTimeout; }
    void fetchCastDescription(const std::string& location, std::chrono::milliseconds timeout,
                              std::function<void(DescriptionOutcome outcome)> done);
    // GET of a description: capped, no redirects, within kDescriptionDeadline in all; none when
    // it could not be had or the answer was not a success. A time-out of zero is the client's
    // default, for the time without progress.
    void fetchDescription(const std::string& location, std::chrono::milliseconds timeout,
                          std::function<void(std::optional<std::string> body)> done);

    std::weak_ptr<DLNAModule> weakSelf();
    void startDescriptionFetches(std::vector<DescriptionFetch> fetches);
    // Stores the record under its id, evicting what the caps require; false when the list is as
    // it was. A record without a description read does not replace one that had it.
    bool storeDevice(const DLNADeviceInfo& device, bool described) REQUIRES(mutex_);
    void forgetDevice(const std::string& id) REQUIRES(mutex_);
    std::shared_ptr<net::UdpSocket>& ssdpSocket(SsdpSocketRole role) REQUIRES(mutex_);

    const Options options_;
    // Reads and parses the SSDP datagrams of every socket of the module, one at a time.
    const dispatch::QueuePtr ssdpQueue_ = dispatch::makeSerialQueue("DLNA SSDP");

    mutable foundation::Mutex mutex_;
    std::map<std::string, DLNADeviceInfo> devices_ GUARDED_BY(mutex_);
    std::shared_ptr<net::UdpSocket> ssdpListener_ GUARDED_BY(mutex_);  // SsdpSocketRole::Listener
    std::shared_ptr<net::UdpSocket> searchSocket_ GUARDED_BY(mutex_);  // SsdpSocketRole::Search
    bool isSearching_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<dispatch::Timer> searchTimer_ GUARDED_BY(mutex_);
    std::optional<DLNADeviceInfo> currentDevice_ GUARDED_BY(mutex_);
    // When each device was last stored (a rising count), for the cap.
    std::map<std::string, uint64_t> lastSeen_ GUARDED_BY(mutex_);
    // Additions of discovery on their way to the main queue, by id: a goodbye must follow them.
    std::map<std::string, size_t> additionsQueued_ GUARDED_BY(mutex_);
    // The devices whose record was read from their description.
    std::set<std::string> described_ GUARDED_BY(mutex_);
    uint64_t seenCount_ GUARDED_BY(mutex_) = 0;
    // An event is scheduled and will send the list as it is when it runs.
    bool emitPending_ GUARDED_BY(mutex_) = false;
    // When the last event went, and the list it carried.
    std::optional<std::chrono::steady_clock::time_point> lastEmit_ GUARDED_BY(mutex_);
    std::vector<DLNADeviceInfo> lastEmitted_ GUARDED_BY(mutex_);
    DescriptionFetchQueue fetches_ GUARDED_BY(mutex_) =
        DescriptionFetchQueue({kMaxDescriptionFetches, kMaxDescriptionFetchesPerAddress, kMaxWaitingDescriptionFetches,
                               kMaxWaitingDescriptionFetchesPerAddress, kDescriptionFetchesKeptForNewAddresses});
    CastOrder castOrder_;
};

// True only for an HTTP response whose status lies from 200 to 299.
bool isHttpSuccess(const std::optional<http::HTTPURLResponse>& response);

// The HTTP client of the casting modules' SOAP requests (descriptions have one of their own, with
// a deadline for the whole answer).
std::shared_ptr<http::URLSession> castingURLSession();

}  // namespace quilm::casting
