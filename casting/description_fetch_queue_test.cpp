// The turns of description fetches: one sender flooding with locations never takes the turns of
// another, what waits stays bounded, and a location is forgotten once its fetch ended.
#include "casting/description_fetch_queue.h"
#include "tests/support/casting/description_fetch_queue_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilm::casting {
namespace {

DescriptionFetch fetchFrom(const std::string& sender, int n) {
    const std::string location = "http://" + sender + ":49152/d" + std::to_string(n) + ".xml";
    return {location, "uuid:" + sender + "-" + std::to_string(n), sender, sender};
}

std::vector<std::string> locationsOf(const std::vector<DescriptionFetch>& fetches) {
    std::vector<std::string> out;
    for (const auto& f : fetches) out.push_back(f.location);
    return out;
}

TEST(DescriptionFetchQueue, AFloodingSenderKeepsToItsShareAndOthersGetTheirTurn) {
    DescriptionFetchQueue q({/*running=*/4, /*runningPerSender=*/2, /*waiting=*/6, /*waitingPerSender=*/3});
    const std::string flood = "10.0.0.9", renderer = "10.0.0.2";
    int taken = 0;
    for (int i = 0; i < 1000; ++i) taken += q.offer(fetchFrom(flood, i));
    // Two run, three wait, the rest is dropped.
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(locationsOf(q.startable()),
              (std::vector<std::string>{fetchFrom(flood, 0).location, fetchFrom(flood, 1).location}));
    for (int i = 1000; i < 2000; ++i) taken += q.offer(fetchFrom(flood, i));
    EXPECT_EQ(taken, 5);
    EXPECT_TRUE(q.startable().empty());

    // The renderer's announcement starts at once, behind the flood's waiting ones.
    ASSERT_TRUE(q.offer(fetchFrom(renderer, 0)));
    EXPECT_EQ(locationsOf(q.startable()), std::vector<std::string>{fetchFrom(renderer, 0).location});
    // The same location again, while it is fetched, is not fetched twice.
    EXPECT_FALSE(q.offer(fetchFrom(renderer, 0)));
    // A fetch ended (failed or not): its location is forgotten and may come again, and the
    // sender's next waiting one takes the freed turn.
    EXPECT_FALSE(q.finish(fetchFrom(flood, 0).location));
    EXPECT_EQ(locationsOf(q.startable()), std::vector<std::string>{fetchFrom(flood, 2).location});
    EXPECT_FALSE(q.finish(fetchFrom(renderer, 0).location));
    EXPECT_TRUE(q.offer(fetchFrom(renderer, 0)));
    EXPECT_EQ(DescriptionFetchQueuePeer::runningCount(q) + DescriptionFetchQueuePeer::waitingCount(q), 5u);
}

TEST(DescriptionFetchQueue, TheWaitingRoomIsBoundedInAll) {
    DescriptionFetchQueue q({/*running=*/1, /*runningPerSender=*/1, /*waiting=*/4, /*waitingPerSender=*/2});
    int taken = 0;
    for (int s = 1; s <= 5; ++s) {
        for (int i = 0; i < 3; ++i) taken += q.offer(fetchFrom("10.0.1." + std::to_string(s), i));
    }
    // Two senders fill the room; each later one takes a place from the sender that holds the most,
    // as long as that one holds more than it would: 2 + 2 + 1 + 1 taken, the room never past 4.
    EXPECT_EQ(taken, 6);
    EXPECT_EQ(DescriptionFetchQueuePeer::waitingCount(q), 4u);
    EXPECT_EQ(q.startable().size(), 1u);
    EXPECT_EQ(DescriptionFetchQueuePeer::waitingCount(q), 3u);
}

TEST(DescriptionFetchQueue, SlowSendersLeavePlacesForOthersAndTurnsGoToTheLeastServed) {
    DescriptionFetchQueue q({/*running=*/4, /*runningPerSender=*/2, /*waiting=*/64, /*waitingPerSender=*/8,
                             /*keptForNewSenders=*/2});
    const std::string slow1 = "10.0.0.11", slow2 = "10.0.0.12", renderer = "10.0.0.2", other = "10.0.0.3", late = "10.0.0.4";
    for (const auto& sender : {slow1, slow2}) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.offer(fetchFrom(sender, i)));
    }
    // One fetch each runs (of senders never served, the one that came last first); their second
    // ones would take the places kept for other senders.
    EXPECT_EQ(locationsOf(q.startable()),
              (std::vector<std::string>{fetchFrom(slow2, 0).location, fetchFrom(slow1, 0).location}));
    ASSERT_TRUE(q.offer(fetchFrom(renderer, 0)));
    ASSERT_TRUE(q.offer(fetchFrom(other, 0)));
    EXPECT_EQ(locationsOf(q.startable()),
              (std::vector<std::string>{fetchFrom(other, 0).location, fetchFrom(renderer, 0).location}));
    // A place freed goes to a sender never served before the slow ones get another turn.
    ASSERT_TRUE(q.offer(fetchFrom(late, 0)));
    EXPECT_FALSE(q.finish(fetchFrom(slow1, 0).location));
    EXPECT_EQ(locationsOf(q.startable()), std::vector<std::string>{fetchFrom(late, 0).location});
    // With two places free, slow1 (none running) gets one; slow2 (one running) only a kept one.
    q.finish(fetchFrom(late, 0).location);
    q.finish(fetchFrom(renderer, 0).location);
    EXPECT_EQ(locationsOf(q.startable()), std::vector<std::string>{fetchFrom(slow1, 1).location});
}

TEST(DescriptionFetchQueue, ADepartedDeviceAddsNothingAndStopsWaiting) {
    DescriptionFetchQueue q({1, 1, 4, 4});
    const std::string sender = "10.0.0.2";
    ASSERT_TRUE(q.offer(fetchFrom(sender, 0)));
    ASSERT_TRUE(q.offer(fetchFrom(sender, 1)));
    ASSERT_EQ(q.startable().size(), 1u);
    // A byebye from another machine changes nothing.
    q.depart(fetchFrom(sender, 0).id, "10.0.0.3");
    q.depart(fetchFrom(sender, 1).id, "10.0.0.3");
    EXPECT_EQ(DescriptionFetchQueuePeer::waitingCount(q), 1u);
    q.depart(fetchFrom(sender, 0).id, sender);
    q.depart(fetchFrom(sender, 1).id, sender);
    EXPECT_EQ(DescriptionFetchQueuePeer::waitingCount(q), 0u);
    EXPECT_TRUE(q.finish(fetchFrom(sender, 0).location));
    EXPECT_TRUE(q.startable().empty());
}

}  // namespace
}  // namespace quilm::casting
