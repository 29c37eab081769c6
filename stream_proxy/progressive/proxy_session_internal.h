// Helpers shared by the progressive session's source files only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/text.h"
#include "platform/http/http.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "stream_proxy/source/proxy_error.h"

namespace quilm::stream_proxy {

namespace detail {

inline constexpr int64_t kMiB = 1048576;
// An anchor from this far into the file to this far before its end is mid-file.
inline constexpr int64_t kMidFileFromStartBytes = 8 * kMiB;
inline constexpr int64_t kMidFileBeforeEndBytes = 64 * kMiB;
inline bool isMidFile(int64_t anchor, int64_t length) {
    return anchor > kMidFileFromStartBytes && anchor < length - kMidFileBeforeEndBytes;
}

// A status by which the upstream refuses the file itself (expired or missing credentials, a file
// taken down): asking again gets the same answer.
inline bool isRefusal(long status) { return status == 401 || status == 403 || status == 404 || status == 410; }
foundation::Error posixError(const char* what);
// Optional sign and decimal digits only, within 64 bits.
std::optional<int64_t> parseInt64(std::string_view text);
// Sets the session's headers on a request, a later value replacing one of the same name; never
// Range or Accept-Encoding, and never a header that is not a token with a clean value.
void applySessionHeaders(http::URLRequest& request, const ProxySession::Headers& headers);
// Waits for a request's completion; on time-out cancels the task and waits briefly for its
// cancelled completion. Whether it completed within the time-out.
bool waitCompletion(dispatch::Semaphore& done, const std::shared_ptr<http::URLSessionDataTask>& task,
                    std::chrono::milliseconds timeout);
// A number for log lines: six decimals at most, trailing zeros dropped ("1.5", "30").
std::string plainDecimal(double v);
// Clamps a byte window s...e into the file of length len (e not before s, both within the file).
void clampWindow(int64_t len, int64_t& s, int64_t& e);

}  // namespace detail
}  // namespace quilm::stream_proxy
