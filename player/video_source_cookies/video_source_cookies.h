// The asset-preparation step of the host's stock video component: a network source's request
// headers and the process-wide cookies go with its asset, and for the cloud drives' hosts the
// source's "Cookie" header is turned into cookies, stored process-wide and handed on as well.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/av.h"
#include "platform/foundation/foundation.h"
#include "platform/host/value.h"

namespace quilm::video_source_cookies {

// The stock component's description of a source.
struct VideoSourceDescription {
    std::optional<std::string> uri;
    std::optional<std::string> type;  // used as the bundle resource's extension
    bool isNetwork = false;
    bool isAsset = false;
    std::optional<host::Object> requestHeaders;
};

struct PreparedAsset {
    std::shared_ptr<av::URLAsset> asset;
    av::URLAssetOptions options;
};

// Host texts of the two cloud drives, lower case: the first drive's domain, the second drive's
// domain, an older host-name fragment of the second drive, and the object-storage domain of the
// second drive's provider.
struct CloudDriveHosts {
    std::string firstDriveDomain = "quark-drive.example";
    std::string secondDriveDomain = "second-drive.example";
    std::string secondDriveLegacyFragment = "seconddrive";
    std::string objectStorageDomain = "drive-storage.example";
};
// Each function takes the hosts it matches against; the defaults above unless the caller has
// settings of its own.

// Nothing for a missing, empty or unparseable URI.
std::optional<PreparedAsset> prepareCloudDriveAsset(const VideoSourceDescription& source, const CloudDriveHosts& hosts = {});

bool isCloudDriveHost(const std::string& url, const CloudDriveHosts& hosts = {});
std::string cloudDriveCookieDomain(const std::string& url, const CloudDriveHosts& hosts = {});
// One cookie per "name=value" piece, in order, for the drive's cookie domain and path "/",
// secure on https. Pieces with an empty name, without "=", or with CR, LF or NUL are skipped.
std::vector<foundation::HTTPCookie> parseCookieHeader(const std::string& header, const std::string& url,
                                                      const CloudDriveHosts& hosts = {});

}  // namespace quilm::video_source_cookies
