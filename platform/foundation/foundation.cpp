#include "platform/foundation/foundation.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/foundation/text.h"
#include "platform/foundation/thread_annotations.h"

namespace quilm::foundation {
namespace fs = std::filesystem;

std::string redactUrl(std::string_view url) {
    auto cut = url.find_first_of("?#");
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || (cut != std::string_view::npos && cut < schemeEnd))
        return std::string(url.substr(0, cut));
    std::string_view scheme = url.substr(0, schemeEnd);
    std::string_view rest = url.substr(schemeEnd + 3);
    size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string out;
    out.append(scheme).append("://").append(authority);
    if (authEnd != std::string_view::npos && rest[authEnd] == '/') {
        std::string_view path = rest.substr(authEnd);
        out.append(path.substr(0, path.find_first_of("?#")));
    }
    return out;
}

// ---- directories and bundle --------------------------------------------------------------
namespace {

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

std::string executableDirectory() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

bool isDirectory(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

}  // namespace

std::string cachesDirectory() {
    std::string dir = envOr("QUILM_CACHES_DIR");
    if (dir.empty()) {
        std::string base = envOr("XDG_CACHE_HOME");
        if (base.empty()) {
            std::string home = envOr("HOME");
            base = (home.empty() ? std::string("/tmp") : home) + "/.cache";
        }
        dir = base + "/quilm";
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::string resourcesDirectory() {
    std::string dir = envOr("QUILM_RESOURCES_DIR");
    if (!dir.empty()) return dir;
    std::string exeDir = executableDirectory();
    std::string installed = exeDir.empty() ? std::string() : exeDir + "/../resources";
    if (isDirectory(installed)) return fs::path(installed).lexically_normal().string();
    std::string src = envOr("QUILM_SOURCE_DIR");
    if (!src.empty() && isDirectory(src + "/resources")) return src + "/resources";
#ifdef QUILM_BUILD_SOURCE_DIR
    // A binary run from the build tree finds the checkout it was built from.
    std::string built = std::string(QUILM_BUILD_SOURCE_DIR) + "/resources";
    if (isDirectory(built)) return built;
#endif
    return installed;
}

std::optional<std::string> pathForResource(std::string_view name, std::string_view ext) {
    // Resource names come from code, but they still must not walk out of the bundle.
    auto bad = [](std::string_view s) {
        return s.find('/') != std::string_view::npos || s.find('\0') != std::string_view::npos || s == ".." || s == ".";
    };
    if (name.empty() || bad(name) || bad(ext)) return std::nullopt;
    std::string path = resourcesDirectory() + "/" + std::string(name);
    if (!ext.empty()) path += "." + std::string(ext);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

std::string bundleIdentifier() {
    std::ifstream in(resourcesDirectory() + "/bundle_identifier");
    if (in) {
        std::string first;
        std::getline(in, first);
        first = std::string(trim(first, kBlanksAndLineEnds));
        if (!first.empty()) return first;
    }
    return "com.quilm.app";
}

// ---- files -------------------------------------------------------------------------------
int openUncached(const std::string& path, int flags, int mode) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    int saved = errno;
    // Cache files are read at scattered offsets and are much larger than what is worth keeping
    // in the page cache; advice failures are harmless.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    errno = saved;
    return fd;
}

std::optional<Error> writeFileAtomically(const std::string& path, std::string_view bytes) {
    auto fail = [](const std::string& what) {
        return Error{"NSPOSIXErrorDomain", errno, what + ": " + std::strerror(errno)};
    };
    fs::path target(path);
    std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
    std::string tmpl = dir + "/." + target.filename().string() + ".tmp.XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot create temporary file");
    ::fchmod(fd, 0644);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(name.data());
            errno = e;
            return fail("cannot write temporary file");
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(name.data());
        errno = e;
        return fail("cannot write temporary file");
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(name.data());
        errno = e;
        return fail("cannot replace " + path);
    }
    return std::nullopt;
}

// ---- hashing and Base64 ------------------------------------------------------------------
std::array<uint8_t, 32> sha256(std::string_view bytes) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string hexEncode(const uint8_t* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    auto d = sha256(bytes);
    return hexEncode(d.data(), d.size());
}

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    // EVP_DecodeBlock skips surrounding whitespace and does not check where padding sits.
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            if (i + 2 < text.size()) return std::nullopt;
            ++pad;
        } else if (!alnum || pad > 0) {
            return std::nullopt;
        }
    }
    std::string out(3 * (text.size() / 4), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// ---- cookies -----------------------------------------------------------------------------
struct HTTPCookieStorage::Impl {
    mutable Mutex mutex;
    std::vector<HTTPCookie> cookies GUARDED_BY(mutex);
};

namespace {

struct UrlBits {
    std::string scheme, host, path;
};

std::optional<UrlBits> splitUrl(std::string_view url) {
    size_t se = url.find("://");
    if (se == std::string_view::npos || se == 0) return std::nullopt;
    UrlBits b;
    b.scheme = asciiLower(url.substr(0, se));
    std::string_view rest = url.substr(se + 3);
    size_t ae = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, ae);
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) auth = auth.substr(at + 1);
    if (!auth.empty() && auth.front() == '[') {
        auto close = auth.find(']');
        b.host = asciiLower(auth.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
        b.host = asciiLower(auth.substr(0, auth.find(':')));
    }
    b.path = "/";
    if (ae != std::string_view::npos && rest[ae] == '/') {
        std::string_view p = rest.substr(ae);
        b.path = std::string(p.substr(0, p.find_first_of("?#")));
    }
    return b;
}

bool domainMatches(const std::string& host, std::string domain) {
    domain = asciiLower(domain);
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (domain.empty()) return false;
    if (host == domain) return true;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (cookiePath.empty() || cookiePath == "/") return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

}  // namespace

HTTPCookieStorage& HTTPCookieStorage::shared() {
    static HTTPCookieStorage* s = [] {
        auto* p = new HTTPCookieStorage();
        p->impl_ = std::make_shared<Impl>();
        return p;
    }();
    return *s;
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
    MutexLock g(impl_->mutex);
    for (auto& c : impl_->cookies) {
        if (c.name == cookie.name && asciiLower(c.domain) == asciiLower(cookie.domain) && c.path == cookie.path) {
            c = cookie;
            return;
        }
    }
    impl_->cookies.push_back(cookie);
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(std::string_view url) const {
    std::vector<HTTPCookie> out;
    auto bits = splitUrl(url);
    if (!bits) return out;
    MutexLock g(impl_->mutex);
    for (const auto& c : impl_->cookies) {
        if (!domainMatches(bits->host, c.domain)) continue;
        if (!pathMatches(bits->path, c.path)) continue;
        if (c.secure && bits->scheme != "https") continue;
        out.push_back(c);
    }
    return out;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
    MutexLock g(impl_->mutex);
    return impl_->cookies;
}

void HTTPCookieStorage::removeAll() {
    MutexLock g(impl_->mutex);
    impl_->cookies.clear();
}

// ---- notification centre -----------------------------------------------------------------
struct NotificationCenter::Impl {
    Mutex mutex;
    Token next GUARDED_BY(mutex) = 1;
    std::map<Token, std::pair<std::string, std::shared_ptr<std::function<void()>>>> observers GUARDED_BY(mutex);
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* c = [] {
        auto* p = new NotificationCenter();
        p->impl_ = std::make_shared<Impl>();
        return p;
    }();
    return *c;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, std::function<void()> observer) {
    MutexLock g(impl_->mutex);
    Token t = impl_->next++;
    impl_->observers.emplace(t,
                             std::make_pair(std::move(name), std::make_shared<std::function<void()>>(std::move(observer))));
    return t;
}

void NotificationCenter::removeObserver(Token token) {
    MutexLock g(impl_->mutex);
    impl_->observers.erase(token);
}

void NotificationCenter::post(std::string_view name) {
    std::vector<std::pair<Token, std::shared_ptr<std::function<void()>>>> targets;
    {
        MutexLock g(impl_->mutex);
        for (auto& [token, entry] : impl_->observers)
            if (entry.first == name) targets.emplace_back(token, entry.second);
    }
    // Observers run without the lock, so they may add or remove observers themselves; one
    // removed by an earlier observer of this post is skipped.
    for (auto& [token, fn] : targets) {
        {
            MutexLock g(impl_->mutex);
            if (!impl_->observers.count(token)) continue;
        }
        (*fn)();
    }
}

}  // namespace quilm::foundation
