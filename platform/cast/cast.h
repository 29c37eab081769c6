// The cast sender framework's configuration: discovery criteria, cast options, the shared cast
// context. Casting to such receivers is the host's package's own work; this side only records
// how it was configured.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quilm::cast {

struct DiscoveryCriteria {
    std::string applicationId;
};

struct CastOptions {
    explicit CastOptions(DiscoveryCriteria criteria) : discoveryCriteria(std::move(criteria)) {}
    DiscoveryCriteria discoveryCriteria;
    bool startDiscoveryAfterFirstTapOnCastButton = false;
};

// The shared cast context: holds the options installed at launch.
class CastContext {
public:
    static void setSharedInstanceWithOptions(const CastOptions& options);
    // The installed options, or none before launch.
    static std::optional<CastOptions> sharedOptions();
};

}  // namespace quilm::cast
