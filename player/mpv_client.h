// The libmpv client calls the player view makes, behind one interface, so that the order,
// arguments, drains and waits of a view can be recorded in tests while behaviour is tested on
// the real library (LibMpvClient, the default).
//
// Thread-safety: whatever libmpv guarantees for the call; the view keeps every waitEvent on its
// own serial event queue.
#pragma once

#include <mpv/client.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace quilm::player {

class MpvClient {
public:
    virtual ~MpvClient() = default;

    virtual mpv_handle* create() = 0;
    virtual int initialize(mpv_handle* handle) = 0;
    virtual void destroy(mpv_handle* handle) = 0;
    virtual void terminateDestroy(mpv_handle* handle) = 0;
    virtual int requestLogMessages(mpv_handle* handle, const char* minLevel) = 0;
    virtual int setOption(mpv_handle* handle, const char* name, mpv_format format, void* data) = 0;
    virtual int setOptionString(mpv_handle* handle, const char* name, const char* value) = 0;
    virtual int setProperty(mpv_handle* handle, const char* name, mpv_format format, void* data) = 0;
    virtual int setPropertyString(mpv_handle* handle, const char* name, const char* value) = 0;
    virtual int getProperty(mpv_handle* handle, const char* name, mpv_format format, void* data) = 0;
    // Released with free().
    virtual char* getPropertyString(mpv_handle* handle, const char* name) = 0;
    virtual void free(void* data) = 0;
    virtual void freeNodeContents(mpv_node* node) = 0;
    virtual int observeProperty(mpv_handle* handle, uint64_t replyUserdata, const char* name, mpv_format format) = 0;
    virtual void setWakeupCallback(mpv_handle* handle, void (*callback)(void*), void* context) = 0;
    virtual void wakeup(mpv_handle* handle) = 0;
    virtual mpv_event* waitEvent(mpv_handle* handle, double timeout) = 0;
    virtual int command(mpv_handle* handle, const char** args) = 0;
    virtual const char* errorString(int code) = 0;
    virtual const char* eventName(mpv_event_id event) = 0;
    // The pauses between the drains of a teardown or a layout change.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Forwards to libmpv; sleep() really sleeps.
class LibMpvClient : public MpvClient {
public:
    mpv_handle* create() override;
    int initialize(mpv_handle* handle) override;
    void destroy(mpv_handle* handle) override;
    void terminateDestroy(mpv_handle* handle) override;
    int requestLogMessages(mpv_handle* handle, const char* minLevel) override;
    int setOption(mpv_handle* handle, const char* name, mpv_format format, void* data) override;
    int setOptionString(mpv_handle* handle, const char* name, const char* value) override;
    int setProperty(mpv_handle* handle, const char* name, mpv_format format, void* data) override;
    int setPropertyString(mpv_handle* handle, const char* name, const char* value) override;
    int getProperty(mpv_handle* handle, const char* name, mpv_format format, void* data) override;
    char* getPropertyString(mpv_handle* handle, const char* name) override;
    void free(void* data) override;
    void freeNodeContents(mpv_node* node) override;
    int observeProperty(mpv_handle* handle, uint64_t replyUserdata, const char* name, mpv_format format) override;
    void setWakeupCallback(mpv_handle* handle, void (*callback)(void*), void* context) override;
    void wakeup(mpv_handle* handle) override;
    mpv_event* waitEvent(mpv_handle* handle, double timeout) override;
    int command(mpv_handle* handle, const char** args) override;
    const char* errorString(int code) override;
    const char* eventName(mpv_event_id event) override;
    void sleep(std::chrono::milliseconds duration) override;
};

// The process-wide real client.
std::shared_ptr<MpvClient> defaultMpvClient();

}  // namespace quilm::player
