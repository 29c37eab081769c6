#include "casting/description_fetch_queue.h"

#include <utility>

#include "casting/ssdp_message.h"

namespace quilm::casting {

namespace {

void decrement(std::map<std::string, size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

size_t countOf(const std::map<std::string, size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

bool DescriptionFetchQueue::offer(DescriptionFetch fetch) {
    if (running_.count(fetch.location) || waitingLocations_.count(fetch.location)) return false;
    if (waiting_.size() >= limits_.waiting || countOf(waitingBySender_, fetch.sender) >= limits_.waitingPerSender) {
        return false;
    }
    waitingLocations_.insert(fetch.location);
    ++waitingBySender_[fetch.sender];
    waiting_.push_back(std::move(fetch));
    return true;
}

std::vector<DescriptionFetch> DescriptionFetchQueue::startable() {
    std::vector<DescriptionFetch> out;
    for (auto it = waiting_.begin(); it != waiting_.end() && running_.size() < limits_.running;) {
        if (countOf(runningBySender_, it->sender) >= limits_.runningPerSender) {
            ++it;
            continue;
        }
        running_[it->location] = Running{it->id, it->sender};
        ++runningBySender_[it->sender];
        waitingLocations_.erase(it->location);
        decrement(waitingBySender_, it->sender);
        out.push_back(std::move(*it));
        it = waiting_.erase(it);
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
    for (auto& [location, r] : running_) {
        if (r.id == id && sameAddress(r.sender, sender)) r.departed = true;
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->id == id && sameAddress(it->sender, sender)) {
            waitingLocations_.erase(it->location);
            decrement(waitingBySender_, it->sender);
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace quilm::casting
