#include "casting/dlna_event_emitter.h"

namespace quilm::casting {
// The DLNA module looks its emitter up by class name each time it sends an event, and the
// JavaScript subscribes through NativeModules.DLNAEventEmitter: both need the host to know the
// class, and on this host only registered classes can be found by name.
QUILM_REGISTER_MODULE(DLNAEventEmitter)
}  // namespace quilm::casting
