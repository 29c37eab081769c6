// The description fetches of discovery: which run, which wait their turn and which are dropped.
// Any machine on the network can announce as many locations as it likes, and answer as slowly as
// it likes; each address gets a few fetches at a time and a few waiting, the last places are kept
// for addresses that have none running, and turns go to the address served least recently, so
// that hosts that never stop, or never finish, cannot take the turns of the others; what waits
// stays as small as the device list it would fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quilm::casting {

struct DescriptionFetch {
    std::string location;  // what is fetched
    std::string id;        // the device it will add
    std::string address;   // the device's address (the host of the location)
    std::string sender;    // the address the announcement came from: whose turn it takes
};

class DescriptionFetchQueue {
public:
    struct Limits {
        size_t running;
        size_t runningPerSender;
        size_t waiting;
        size_t waitingPerSender;
        // Of the running places, this many are only for senders that have none running.
        size_t keptForNewSenders = 0;
    };
    explicit DescriptionFetchQueue(Limits limits) : limits_(limits) {}

    // Takes the announcement to wait for its turn, unless its location is fetched or waits
    // already, or its sender's waiting places are full: then it is dropped and false returned.
    // When the waiting room is full in all, the newest waiting fetch of the sender with the most
    // waiting makes room, if that sender has more than this one; else this one is dropped.
    bool offer(DescriptionFetch fetch);
    // The waiting fetches whose turn has come; they count as running from now on. A turn goes to
    // a sender with the fewest running, of those the one served least recently (of senders never
    // served, the one that came last: a device that has just come on line goes before hosts that
    // have been announcing all along), and to its waiting fetches in the order they came.
    std::vector<DescriptionFetch> startable();
    // A running fetch ended, well or not, and its location is forgotten. True when its device
    // said goodbye meanwhile: the fetch then adds nothing.
    bool finish(const std::string& location);
    // The device of that id, as announced from that address, is gone: a running fetch of it adds
    // nothing, a waiting one is dropped.
    void depart(const std::string& id, const std::string& sender);

private:
    friend class DescriptionFetchQueuePeer;  // tests/support

    struct Running {
        std::string id;
        std::string sender;
        bool departed = false;
    };
    Limits limits_;
    std::map<std::string, Running> running_;  // by location
    std::deque<DescriptionFetch> waiting_;
    std::set<std::string> waitingLocations_;
    std::map<std::string, size_t> runningBySender_, waitingBySender_;
    // When each sender first offered a fetch and last had one started, on one rising count (0:
    // never). Kept past a sender's fetches, so that hosts that announce again and again stay
    // known; senders with nothing running or waiting are forgotten, those inactive longest
    // first, past kRememberedSenders.
    struct Sender {
        uint64_t arrived = 0;
        uint64_t lastServed = 0;
    };
    static constexpr size_t kRememberedSenders = 1024;
    std::map<std::string, Sender> senders_;
    uint64_t clock_ = 0;

    void forgetIdleSenders();
    void dropWaiting(std::deque<DescriptionFetch>::iterator it);
};

}  // namespace quilm::casting
