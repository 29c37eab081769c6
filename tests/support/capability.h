// Skipping a test because the machine lacks something it needs (a veth pair, a mount namespace of
// its own). On a developer's machine such a test shows as skipped; where QUILM_REQUIRE_CAPABILITIES
// is set (CI sets it), the same case fails instead, so a green run means every one of them ran.
// Every skip for a missing capability goes through QUILM_SKIP_WITHOUT_CAPABILITY; a bare GTEST_SKIP
// would pass CI without running (.ci/run refuses one).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace quilm::test_support {

// True when QUILM_REQUIRE_CAPABILITIES is set to anything but "" or "0".
inline bool capabilitiesRequired() {
    const char* v = std::getenv("QUILM_REQUIRE_CAPABILITIES");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace quilm::test_support

// Returns from the test (or its SetUp) as skipped, or as failed when capabilities are required.
// reason: what is missing, streamed into the message.
#define QUILM_SKIP_WITHOUT_CAPABILITY(reason)                                                       \
    do {                                                                                            \
        if (::quilm::test_support::capabilitiesRequired()) {                                        \
            GTEST_FAIL() << (reason) << " (QUILM_REQUIRE_CAPABILITIES is set: this test must run)"; \
        } else {                                                                                    \
            GTEST_SKIP() << (reason);                                                               \
        }                                                                                           \
    } while (false)
