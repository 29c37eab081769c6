// System services of the platform: the system log, directories, the application bundle,
// uncached file handles, atomic writes, hashing and Base64, the cookie store and the
// notification centre.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/log.h"

namespace quilm::foundation {

// ---- system log (log.h) -------------------------------------------------------------------
// A URL for a log line: scheme, host, port and path only (no user-info, query or fragment).
std::string redactUrl(std::string_view url);

// ---- directories and bundle --------------------------------------------------------------
// The application's caches directory: $XDG_CACHE_HOME or ~/.cache, with "quilm" appended;
// QUILM_CACHES_DIR overrides it (tests). Created when missing.
std::string cachesDirectory();
// The directory of the application's bundled resources: QUILM_RESOURCES_DIR when set, else
// "resources" next to the executable's directory's parent source tree as installed by the build.
std::string resourcesDirectory();
// Path of the bundled resource name.ext, or none when the bundle does not hold it.
std::optional<std::string> pathForResource(std::string_view name, std::string_view ext);
// The bundle identifier from resources/bundle_identifier (trimmed).
std::string bundleIdentifier();

// ---- files -------------------------------------------------------------------------------
// Opens a file for cache use with the page cache advised away (posix_fadvise), the Linux form of
// a handle "without file-system caching". Returns -1 with errno set on failure.
int openUncached(const std::string& path, int flags, int mode = 0644);
// Writes the bytes to path through a uniquely named temporary file in the same directory and a
// rename, so readers see the old file or the whole new one.
std::optional<Error> writeFileAtomically(const std::string& path, std::string_view bytes);

// ---- hashing and Base64 ------------------------------------------------------------------
std::array<uint8_t, 32> sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);  // 64 lowercase hex digits
std::string hexEncode(const uint8_t* bytes, size_t n);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

// ---- cookies -----------------------------------------------------------------------------
struct HTTPCookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    bool secure = false;
    bool httpOnly = false;
};

// The process-wide cookie store.
class HTTPCookieStorage {
public:
    static HTTPCookieStorage& shared();
    void setCookie(const HTTPCookie& cookie);  // replaces a cookie of the same name, domain, path
    // Cookies that apply to the URL (domain match, path prefix, secure only for https).
    std::vector<HTTPCookie> cookiesForURL(std::string_view url) const;
    std::vector<HTTPCookie> cookies() const;
    void removeAll();

private:
    HTTPCookieStorage() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// ---- notification centre -----------------------------------------------------------------
inline constexpr const char* kApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";

class NotificationCenter {
public:
    using Token = uint64_t;
    static NotificationCenter& defaultCenter();
    // The observer runs on the posting thread, synchronously.
    Token addObserver(std::string name, std::function<void()> observer);
    void removeObserver(Token token);
    void post(std::string_view name);

private:
    NotificationCenter() = default;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilm::foundation
