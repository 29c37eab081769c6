// The source's request headers as libmpv gets them: the user agent, the referrer and the header
// field list. The fields bound to the source's origin go with the list only while libmpv's file
// was checked to be at that origin (player/source_origin.h).
//
// Threads: the event queue, or the main thread while libmpv is being created (nothing runs on
// the event queue then).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "player/http_headers.h"
#include "player/mpv_client.h"

namespace quilm::player {

class MpvRequestHeaders {
public:
    explicit MpvRequestHeaders(std::shared_ptr<MpvClient> client) : client_(std::move(client)) {}

    const ParsedHttpHeaders& parsed() const { return parsed_; }
    void setParsed(ParsedHttpHeaders parsed) { parsed_ = std::move(parsed); }
    // Whether libmpv's current file is on its source's origin.
    void setFileAtSourceOrigin(bool atOrigin) { fileAtSourceOrigin_ = atOrigin; }
    // A new core starts without header fields.
    void newCore() { headerFieldsMayBeSet_ = false; }

    // Gives the headers to the handle: as options before its initialization, else as properties.
    enum class Core { BeforeInit, Initialized };
    void apply(mpv_handle* handle, Core core);

private:
    void setHttpOption(const std::string& name, const std::string& value, bool beforeInit, mpv_handle* handle);
    void applyHeaderFieldList(mpv_handle* handle, const std::vector<std::string>& fields, bool beforeInit);
    int setStringList(mpv_handle* handle, const std::string& name, const std::vector<std::string>& list, bool beforeInit);
    int setNodeOptionOrProperty(mpv_handle* handle, const std::string& name, mpv_node* node, bool beforeInit);

    std::shared_ptr<MpvClient> client_;
    ParsedHttpHeaders parsed_;
    bool fileAtSourceOrigin_ = false;
    // The current handle may hold header fields (a non-empty list was given to it and not
    // cleared since). Clearing a list that holds nothing is skipped: the property set waits for
    // a core that may still be busy starting up, right before the first "loadfile".
    std::atomic<bool> headerFieldsMayBeSet_{false};
};

}  // namespace quilm::player
