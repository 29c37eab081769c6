/*
 * Runs one redactor with fixed secrets and one registered source over sample libmpv messages, and
 * expects exact output for each case.
 */
#include "player/mpv_log_redactor.h"

#include <gtest/gtest.h>

namespace quilm::player {
namespace {

TEST(MpvLogRedactor, RemovesHeaderValuesCookiesAndQueries) {
    MpvLogRedactor r;
    // "1" is under 3 characters, so it is dropped and "select track 1" stays unchanged.
    r.setHeaderSecrets({"sess=SECRET1", "TOKEN2", "1"});
    // A path with no scheme is caught only because it was registered as a source.
    r.addSource("/media/file.mp4?sig=SECRET5");
    const std::pair<const char*, const char*> cases[] = {
        {"Set property: http-header-fields=[\"Cookie: sess=SECRET1\",\"X-Tok: TOKEN2\"] -> 1",
         "Set property: http-header-fields=<redacted> -> 1"},
        {"Set property: user-agent=\"UA\" -> 1", "Set property: user-agent=<redacted> -> 1"},
        {"Set property: speed=\"4\" -> 1", "Set property: speed=\"4\" -> 1"},
        {"Setting option 'referrer' = 'http://r/?q=1' (flags = 0)", "Setting option 'referrer' = '<redacted>' (flags = 0)"},
        {"Opening http://user:pw@127.0.0.1:80/a.mp4?token=SECRET4#t", "Opening http://127.0.0.1:80/a.mp4"},
        {"request: Cookie: other=zzz", "request: Cookie: <redacted>"},
        {"header X-Tok carries TOKEN2 somewhere", "header X-Tok carries <redacted> somewhere"},
        {"Opening /media/file.mp4?sig=SECRET5", "Opening /media/file.mp4"},
        // Values too short to be secrets would mangle every number in the log.
        {"select track 1", "select track 1"},
    };
    // The input is streamed as the failure message, so a failing case names itself.
    for (auto [in, out] : cases) EXPECT_EQ(r.redact(in), out) << in;
}

}  // namespace
}  // namespace quilm::player
