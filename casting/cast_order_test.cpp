// The order of casts to one renderer: whichever way their steps interleave, the cast called last
// is the one that gets to send its actions last, and every older one ends without its turn or
// gives it back before the newer one's actions go.
#include "casting/cast_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilm::casting {
namespace {

// Records what each cast was told, in order: "A turn", "B superseded", ...
struct Log {
    std::vector<std::string> lines;
    CastOrder::TurnHandler handler(const std::string& cast) {
        return [this, cast](CastOrder::Turn turn) {
            lines.push_back(cast + (turn == CastOrder::Turn::Superseded ? " superseded" : " turn"));
        };
    }
};

TEST(CastOrder, TheLatestCastEndsLastAndOlderOnesGiveWay) {
    const std::string tv = "192.168.1.30", radio = "192.168.1.31";
    {
        // The older cast's description came late: it gets no turn at all.
        CastOrder order;
        Log log;
        const auto a = order.begin(tv), b = order.begin(tv);
        order.whenTurn(tv, b, log.handler("B"));
        order.whenTurn(tv, a, log.handler("A"));
        EXPECT_EQ(log.lines, (std::vector<std::string>{"B turn", "A superseded"}));
    }
    {
        // The older cast holds the turn: the newer one waits for it, and of two waiting, the
        // newer one takes it.
        CastOrder order;
        Log log;
        const auto a = order.begin(tv);
        order.whenTurn(tv, a, log.handler("A"));
        const auto b = order.begin(tv);
        order.whenTurn(tv, b, log.handler("B"));
        EXPECT_FALSE(order.isLatest(tv, a));
        const auto c = order.begin(tv);
        order.whenTurn(tv, c, log.handler("C"));
        order.release(tv, b);  // not the holder: changes nothing
        EXPECT_EQ(log.lines, (std::vector<std::string>{"A turn", "B superseded"}));
        order.release(tv, a);
        EXPECT_EQ(log.lines, (std::vector<std::string>{"A turn", "B superseded", "C turn"}));
        EXPECT_TRUE(order.isLatest(tv, c));
    }
    {
        // A waiting cast overtaken by one still fetching its description gives way when its
        // turn comes; the newest then finds the renderer free. Another renderer is not held up.
        CastOrder order;
        Log log;
        const auto a = order.begin(tv);
        order.whenTurn(tv, a, log.handler("A"));
        const auto b = order.begin(tv);
        order.whenTurn(tv, b, log.handler("B"));
        const auto c = order.begin(tv);
        const auto r = order.begin(radio);
        order.whenTurn(radio, r, log.handler("R"));
        order.release(tv, a);
        order.whenTurn(tv, c, log.handler("C"));
        EXPECT_EQ(log.lines, (std::vector<std::string>{"A turn", "R turn", "B superseded", "C turn"}));
    }
}

}  // namespace
}  // namespace quilm::casting
