/*
 * Keeps, under one mutex, a record for each renderer: its newest ticket, whether the turn is held
 * and by which ticket, and at most one waiting handler. begin raises the newest ticket. whenTurn
 * and release decide under the lock who gets or loses the turn, then call the handlers after the
 * lock is released, so a handler never runs under it.
 */
#include "casting/cast_order.h"

#include <utility>

namespace quilm::casting {

CastOrder::Ticket CastOrder::begin(const std::string& renderer) {
    foundation::MutexLock lock(mutex_);
    // Tickets are counted across all renderers: tv, radio, tv get 1, 2, 3, so one renderer's
    // tickets rise but may skip numbers.
    const Ticket ticket = ++next_;
    renderers_[renderer].latest = ticket;
    return ticket;
}

bool CastOrder::isLatest(const std::string& renderer, Ticket ticket) const {
    foundation::MutexLock lock(mutex_);
    auto it = renderers_.find(renderer);
    return it != renderers_.end() && it->second.latest == ticket;
}

void CastOrder::whenTurn(const std::string& renderer, Ticket ticket, TurnHandler handler) {
    TurnHandler overtaken;
    bool now = false, superseded = false;
    {
        foundation::MutexLock lock(mutex_);
        Renderer& r = renderers_[renderer];
        if (r.latest != ticket) {
            superseded = true;
        } else if (!r.busy) {
            r.busy = true;
            r.holder = ticket;
            now = true;
        } else {
            // Only the latest cast asks while another waits: the waiting one is older.
            overtaken = std::exchange(r.waiting, std::move(handler));
            r.waitingTicket = ticket;
        }
    }
    if (overtaken) overtaken(Turn::Superseded);
    if (superseded) handler(Turn::Superseded);
    if (now) handler(Turn::Given);
}

void CastOrder::release(const std::string& renderer, Ticket ticket) {
    TurnHandler next;
    bool superseded = false;
    {
        foundation::MutexLock lock(mutex_);
        auto it = renderers_.find(renderer);
        if (it == renderers_.end() || !it->second.busy || it->second.holder != ticket) return;
        Renderer& r = it->second;
        r.busy = false;
        if (!r.waiting) return;
        next = std::exchange(r.waiting, nullptr);
        // The waiting cast may have been overtaken by a begin that has not yet reached whenTurn;
        // it is then told Superseded and the turn stays free for that newer cast.
        superseded = r.latest != r.waitingTicket;
        if (!superseded) {
            r.busy = true;
            r.holder = r.waitingTicket;
        }
    }
    next(superseded ? Turn::Superseded : Turn::Given);
}

}  // namespace quilm::casting
