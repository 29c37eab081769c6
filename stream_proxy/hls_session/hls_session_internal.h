// Helpers shared by the HLS session's source files (not part of any interface).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "stream_proxy/source/proxy_error.h"

namespace quilm::stream_proxy::hls_detail {

inline std::string firstChars(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }
inline std::string lastChars(std::string_view s, size_t n) { return std::string(s.size() > n ? s.substr(s.size() - n) : s); }
inline const char* boolText(bool b) { return b ? "true" : "false"; }

// position01 as seconds: clamped to 0..1 (not a number counts as 1), times the duration.
inline double positionSeconds(double position01, double durationSec) {
    double p = std::isnan(position01) ? 1.0 : position01;
    if (p < 0) p = 0;
    if (p > 1) p = 1;
    return p * durationSec;
}

}  // namespace quilm::stream_proxy::hls_detail
