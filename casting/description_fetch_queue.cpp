/*
 * Bounds the description fetches that run and wait, per sender and in all, and chooses which start
 * next. offer admits a fetch into waiting_ and its two indexes; startable moves fetches into
 * running_; finish releases a location; depart flags running fetches and drops waiting ones.
 * Per-sender stamps from one rising counter, clock_, rank the turns. waitingLocations_ and
 * waitingBySender_ must change together with waiting_, as dropWaiting and startable do.
 */
#include "casting/description_fetch_queue.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <tuple>
#include <utility>

#include "casting/ssdp_message.h"

namespace quilm::casting {

namespace {

// A zero count is never kept, so the key being present means one or more; forgetIdleSenders relies
// on that.
void decrement(std::map<std::string, size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

// A missing key gives a value-initialised result: 0 for counts, and a Sender with both stamps 0,
// that is, never seen.
template <typename Value>
Value valueOf(const std::map<std::string, Value>& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? Value{} : it->second;
}

}  // namespace

void DescriptionFetchQueue::forgetIdleSenders() {
    // Only past 2048 senders does it prune, then erases idle ones, least recently active first,
    // until 1024 remain or none idle is left.
    if (senders_.size() <= 2 * kRememberedSenders) return;
    std::vector<std::pair<uint64_t, std::string>> idle;  // last active, sender
    for (const auto& [address, s] : senders_) {
        if (!runningBySender_.count(address) && !waitingBySender_.count(address)) {
            idle.emplace_back(std::max(s.arrived, s.lastServed), address);
        }
    }
    std::sort(idle.begin(), idle.end());
    for (size_t i = 0; i < idle.size() && senders_.size() > kRememberedSenders; ++i) senders_.erase(idle[i].second);
}

void DescriptionFetchQueue::dropWaiting(std::deque<DescriptionFetch>::iterator it) {
    waitingLocations_.erase(it->location);
    decrement(waitingBySender_, it->sender);
    waiting_.erase(it);
}

bool DescriptionFetchQueue::offer(DescriptionFetch fetch) {
    if (running_.count(fetch.location) || waitingLocations_.count(fetch.location)) return false;
    const size_t ownWaiting = valueOf(waitingBySender_, fetch.sender);
    if (ownWaiting >= limits_.waitingPerSender) return false;
    if (waiting_.size() >= limits_.waiting) {
        // Many senders together fill the room: the one that holds the most of it gives way.
        auto heaviest = waitingBySender_.end();
        for (auto it = waitingBySender_.begin(); it != waitingBySender_.end(); ++it) {
            if (heaviest == waitingBySender_.end() || it->second > heaviest->second) heaviest = it;
        }
        // Room full, four places: A and B hold 2 each and C offers with none. A holds 2 > 0 + 1,
        // so A gives one up. With A 1, B 2, C 1, D then takes from B. With everyone at 1, E is
        // refused since 1 <= 0 + 1.
        if (heaviest == waitingBySender_.end() || heaviest->second <= ownWaiting + 1) return false;
        const std::string giving = heaviest->first;
        // Walking back from the end drops the giving sender's newest fetch and keeps its oldest.
        for (auto it = waiting_.end(); it != waiting_.begin();) {
            if ((--it)->sender == giving) {
                dropWaiting(it);
                break;
            }
        }
    }
    Sender& sender = senders_[fetch.sender];
    // A sender forgotten by forgetIdleSenders and offering again gets a fresh arrival stamp.
    if (sender.arrived == 0) sender.arrived = ++clock_;
    waitingLocations_.insert(fetch.location);
    ++waitingBySender_[fetch.sender];
    waiting_.push_back(std::move(fetch));
    forgetIdleSenders();
    return true;
}

std::vector<DescriptionFetch> DescriptionFetchQueue::startable() {
    std::vector<DescriptionFetch> out;
    while (running_.size() < limits_.running) {
        // The first waiting fetch of each sender competes: fewest running, then served least
        // recently, then (never served) come last.
        auto best = waiting_.end();
        std::tuple<size_t, uint64_t, uint64_t> bestRank{};
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            const size_t running = valueOf(runningBySender_, it->sender);
            if (running >= limits_.runningPerSender) continue;
            // With running 4 and keptForNewSenders 2, a sender that already runs one may start
            // another only while fewer than 2 run in all.
            if (running > 0 && running_.size() + limits_.keptForNewSenders >= limits_.running) continue;
            const Sender s = valueOf(senders_, it->sender);
            // Never-served senders have lastServed 0 and so rank before any served one. Among them
            // the later arrival ranks lower: arrivals 1 and 2 give third keys MAX-1 and MAX-2, so
            // the second goes first.
            const std::tuple<size_t, uint64_t, uint64_t> rank{running, s.lastServed, UINT64_MAX - s.arrived};
            // Strict less-than keeps the earliest of equal ranks, so a sender's own fetches start
            // in the order they came.
            if (best == waiting_.end() || rank < bestRank) {
                best = it;
                bestRank = rank;
            }
        }
        if (best == waiting_.end()) break;
        running_[best->location] = Running{best->id, best->sender};
        ++runningBySender_[best->sender];
        senders_[best->sender].lastServed = ++clock_;
        waitingLocations_.erase(best->location);
        decrement(waitingBySender_, best->sender);
        out.push_back(std::move(*best));
        waiting_.erase(best);
    }
    return out;
}

bool DescriptionFetchQueue::finish(const std::string& location) {
    auto it = running_.find(location);
    if (it == running_.end()) return false;
    const bool departed = it->second.departed;
    decrement(runningBySender_, it->second.sender);
    running_.erase(it);
    return departed;
}

void DescriptionFetchQueue::depart(const std::string& id, const std::string& sender) {
    // Running entries are only flagged, so their location stays blocked and their turn counted
    // until finish.
    for (auto& [location, r] : running_) {
        if (r.id == id && sameAddress(r.sender, sender)) r.departed = true;
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->id == id && sameAddress(it->sender, sender)) {
            // Erasing from a deque invalidates its iterators, so the position is kept as an index
            // and the iterator rebuilt from it.
            const auto at = it - waiting_.begin();
            dropWaiting(it);
            it = waiting_.begin() + at;
        } else {
            ++it;
        }
    }
}

}  // namespace quilm::casting
