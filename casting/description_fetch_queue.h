// The description fetches of discovery: which run, which wait their turn and which are dropped.
// Any machine on the network can announce as many locations as it likes; each address gets a few
// fetches at a time and a few waiting, so that one that never stops cannot take the turns of the
// others, and what waits stays as small as the device list it would fill.
#pragma once

#include <cstddef>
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
    };
    explicit DescriptionFetchQueue(Limits limits) : limits_(limits) {}

    // Takes the announcement to wait for its turn, unless its location is fetched or waits
    // already, or the waiting room is full (in all, or for its sender): then it is dropped and
    // false returned.
    bool offer(DescriptionFetch fetch);
    // The waiting fetches whose turn has come, in the order they came; they count as running
    // from now on.
    std::vector<DescriptionFetch> startable();
    // A running fetch ended, well or not, and its location is forgotten. True when its device
    // said goodbye meanwhile: the fetch then adds nothing.
    bool finish(const std::string& location);
    // The device of that id, as announced from that address, is gone: a running fetch of it adds
    // nothing, a waiting one is dropped.
    void depart(const std::string& id, const std::string& sender);

    size_t runningCount() const { return running_.size(); }
    size_t waitingCount() const { return waiting_.size(); }

private:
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
};

}  // namespace quilm::casting
