// The Cookie header of a cloud drive source, turned into stored cookies. Input: 1 byte choosing
// the source URL, then the header. No cookie may carry CR, LF or NUL or have an empty name.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "player/video_source_cookies/video_source_cookies.h"

using namespace quilm::video_source_cookies;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* kUrls[] = {
        "https://video.quark-drive.example/v/1.mp4?sign=x",
        "http://pan.second-drive.example/file",
        "https://cdn.seconddrive.example.net/a",
        "https://bucket.drive-storage.example/o",
        "http://unrelated.example/",
        "not a url",
    };
    quilm::fuzz::InputReader in(data, size);
    const std::string url = kUrls[in.byte() % 6];
    const std::string header(in.rest());
    (void)isCloudDriveHost(url);
    (void)cloudDriveCookieDomain(url);
    for (const auto& cookie : parseCookieHeader(header, url)) {
        if (cookie.name.empty()) __builtin_trap();
        for (const std::string* s : {&cookie.name, &cookie.value})
            if (s->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) __builtin_trap();
    }
    return 0;
}
