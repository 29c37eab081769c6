// Typed reads of libmpv properties on a handle. A read that fails leaves the value given as it
// was and answers false, so a caller keeps its own default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "player/mpv_client.h"

namespace quilm::player {

class MpvReader {
public:
    explicit MpvReader(std::shared_ptr<MpvClient> client) : client_(std::move(client)) {}

    bool readFlag(mpv_handle* handle, const char* name, bool& out) const;
    bool readDouble(mpv_handle* handle, const char* name, double& out) const;
    bool readInt(mpv_handle* handle, const char* name, int64_t& out) const;
    std::optional<std::string> readString(mpv_handle* handle, const char* name) const;
    // The bytes the demuxer holds ahead of the position; 0 when libmpv does not say.
    double readDemuxerCacheBytes(mpv_handle* handle) const;
    // libmpv's text for an error code.
    std::string errorText(int code) const { return client_->errorString(code); }

private:
    std::shared_ptr<MpvClient> client_;
};

}  // namespace quilm::player
