// What a progressive session does differently by container, in one table (one row per
// container): the chunk size, the warm-up, and the windows of serving, seeking and reading
// ahead. Every part asks the table instead of testing the content type or the URL itself.
//
// Rows are looked up by the content type the session detected (the warm-up, the windows) or by
// the source URL (the chunk size, which is fixed before any type is known). Both lookups are pure
// and thread-safe; the rows are constants.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/error.h"

namespace quilm::stream_proxy {

class ProxySession;

struct ContainerProfile {
    // A warm-up of a session that is initialized: what it waits for and queues first, begun at
    // startedAt. Fails only when its source can never serve.
    using WarmUp = std::optional<foundation::Error> (ProxySession::*)(std::chrono::steady_clock::time_point startedAt);

    const char* name;
    int chunkSize;  // for a source whose URL names the container
    WarmUp warmUp;
    // Long reads: the byte for a playback position is linear from byte 0, a reply mid-file
    // queues a long window, serving byte 0 also queues the tail, and reads ahead go further.
    bool longReads;
    // The pumps and prepared seeks wait for the file's index before they map a time to a byte.
    bool waitsForIndex;
    int64_t aheadWindowBytes;          // queued ahead of the playback anchor
    int64_t fastSeekFirstWindowBytes;  // a seek waits for this much of its window
    int64_t prefetchAfterServeBytes;   // queued behind a reply's first window
};

// The row for a detected content type (an unset type is the empty string).
const ContainerProfile& containerForType(std::string_view contentType);
// The row whose chunk size a source of this URL gets.
const ContainerProfile& containerForUrl(std::string_view url);

}  // namespace quilm::stream_proxy
