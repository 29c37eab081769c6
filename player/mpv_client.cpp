/*
 * Forwards each MpvClient method one-to-one to the libmpv C function of the same role, makes sleep
 * block the calling thread, and hands out a single shared LibMpvClient for the process.
 */
#include "player/mpv_client.h"

#include <chrono>
#include <thread>

namespace quilm::player {

mpv_handle* LibMpvClient::create() { return mpv_create(); }
int LibMpvClient::initialize(mpv_handle* h) { return mpv_initialize(h); }
void LibMpvClient::destroy(mpv_handle* h) { mpv_destroy(h); }
// In libmpv, mpv_destroy releases only this client handle, while mpv_terminate_destroy also shuts
// down the player core.
void LibMpvClient::terminateDestroy(mpv_handle* h) { mpv_terminate_destroy(h); }
int LibMpvClient::requestLogMessages(mpv_handle* h, const char* level) { return mpv_request_log_messages(h, level); }
int LibMpvClient::setOption(mpv_handle* h, const char* n, mpv_format f, void* d) { return mpv_set_option(h, n, f, d); }
int LibMpvClient::setOptionString(mpv_handle* h, const char* n, const char* v) { return mpv_set_option_string(h, n, v); }
int LibMpvClient::setProperty(mpv_handle* h, const char* n, mpv_format f, void* d) { return mpv_set_property(h, n, f, d); }
int LibMpvClient::setPropertyString(mpv_handle* h, const char* n, const char* v) { return mpv_set_property_string(h, n, v); }
int LibMpvClient::getProperty(mpv_handle* h, const char* n, mpv_format f, void* d) { return mpv_get_property(h, n, f, d); }
// The returned string belongs to libmpv and goes back through free(), never through delete or the
// C library's free.
char* LibMpvClient::getPropertyString(mpv_handle* h, const char* n) { return mpv_get_property_string(h, n); }
void LibMpvClient::free(void* d) { mpv_free(d); }
void LibMpvClient::freeNodeContents(mpv_node* n) { mpv_free_node_contents(n); }
int LibMpvClient::observeProperty(mpv_handle* h, uint64_t u, const char* n, mpv_format f) {
    return mpv_observe_property(h, u, n, f);
}
void LibMpvClient::setWakeupCallback(mpv_handle* h, void (*cb)(void*), void* ctx) { mpv_set_wakeup_callback(h, cb, ctx); }
void LibMpvClient::wakeup(mpv_handle* h) { mpv_wakeup(h); }
// The timeout is in seconds: 0 returns at once and a negative value waits without limit; the
// returned event belongs to libmpv and is replaced by the next call on the handle.
mpv_event* LibMpvClient::waitEvent(mpv_handle* h, double t) { return mpv_wait_event(h, t); }
// args is a NULL-terminated array whose first element is the command name.
int LibMpvClient::command(mpv_handle* h, const char** args) { return mpv_command(h, args); }
const char* LibMpvClient::errorString(int code) { return mpv_error_string(code); }
const char* LibMpvClient::eventName(mpv_event_id e) { return mpv_event_name(e); }
// Blocks the calling thread for the full duration, so the drains that call it stall their own
// thread.
void LibMpvClient::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::shared_ptr<MpvClient> defaultMpvClient() {
    // A function-local static is built once, with initialization that C++ guarantees to be
    // thread-safe, so every caller shares the same client until the program exits.
    static const std::shared_ptr<MpvClient> client = std::make_shared<LibMpvClient>();
    return client;
}

}  // namespace quilm::player
