// The order of casts to one renderer: the cast called last is the one the renderer ends on.
//
// Casts run their description fetches side by side, but their actions to one renderer go one cast
// at a time: a renderer that froze, or answered one request slowly, would otherwise take a later
// cast's SetAVTransportURI before an earlier one's and end on the older URL. A cast that a newer
// one to the same renderer has overtaken sends nothing more and ends as superseded. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/foundation/thread_annotations.h"

namespace quilm::casting {

class CastOrder {
public:
    using Ticket = uint64_t;
    // Called once: with the turn (the cast may send its actions, and releases the turn when they
    // end), or superseded, without it, because a newer cast to the renderer began.
    enum class Turn { Given, Superseded };
    using TurnHandler = std::function<void(Turn turn)>;

    // A cast to the renderer begins; every older one still under way is superseded from now on.
    Ticket begin(const std::string& renderer);
    // No newer cast to the renderer began since the ticket's.
    bool isLatest(const std::string& renderer, Ticket ticket) const;
    // Gives the cast the renderer's turn as soon as no other cast holds it (at once, on the
    // calling thread, when it is free); a waiting cast that a newer one overtakes gets no turn.
    void whenTurn(const std::string& renderer, Ticket ticket, TurnHandler handler);
    // The cast holding the renderer's turn is done with its actions.
    void release(const std::string& renderer, Ticket ticket);

private:
    struct Renderer {
        Ticket latest = 0;
        bool busy = false;
        Ticket holder = 0;
        Ticket waitingTicket = 0;
        TurnHandler waiting;  // the one cast waiting for the turn: the newest that asked
    };
    mutable foundation::Mutex mutex_;
    // One entry for each renderer cast to: a few small numbers, kept for the module's life.
    std::map<std::string, Renderer> renderers_ GUARDED_BY(mutex_);
    Ticket next_ GUARDED_BY(mutex_) = 0;
};

}  // namespace quilm::casting
