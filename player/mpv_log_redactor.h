// libmpv's own log messages (requested at level "v") repeat what the view handed it: header
// fields with cookies, the user agent and referrer, and source URLs with their queries. The
// redactor removes these before a message reaches the system log.
//
// Thread-safe: the secrets are set on the main thread or the event queue and read on the event
// queue.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "platform/foundation/thread_annotations.h"

namespace quilm::player {

class MpvLogRedactor {
public:
    // Header values and cookies the view gave libmpv: every occurrence is replaced.
    void setHeaderSecrets(std::vector<std::string> values);
    // A source handed to libmpv: occurrences are replaced by its form without query and fragment.
    void addSource(const std::string& url);

    std::string redact(std::string_view text) const;

private:
    mutable foundation::Mutex mutex_;
    std::vector<std::string> headerSecrets_ GUARDED_BY(mutex_);
    std::vector<std::string> sources_ GUARDED_BY(mutex_);
};

inline constexpr const char* kRedacted = "<redacted>";

}  // namespace quilm::player
