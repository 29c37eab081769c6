/*
 * Checks the header parser against whole header texts and a table of edge cases, then checks
 * formatDouble, urlForLog and cookieLength against exact expected strings.
 */
#include "player/http_headers.h"

#include <gtest/gtest.h>

namespace quilm::player {
namespace {

TEST(ParseHttpHeaders, FiveLineTextKeepsRefererAndCookieDropsEmptyAndColonless) {
    // The X-Empty line trims to an empty value and the last line has no colon, so neither appears;
    // the user agent is kept out of fields.
    auto h = parseHttpHeaders("User-Agent: UA1\r\nReferer: r1\r\nCookie: a=1; b=2\r\nX-Empty:    \r\nno colon here");
    EXPECT_EQ(h.userAgent, "UA1");
    EXPECT_EQ(h.referrer, "r1");
    EXPECT_EQ(h.fields, (std::vector<std::string>{"Referer: r1", "Cookie: a=1; b=2"}));
    // 8 is the length of "a=1; b=2", the value after the colon with its blanks trimmed.
    EXPECT_EQ(cookieLength(h.fields), 8u);
    EXPECT_EQ(fieldName(h.fields[1]), "Cookie");
}

TEST(ParseHttpHeaders, Cases) {
    struct Case {
        const char* text;
        std::optional<std::string> ua, referrer;
        std::vector<std::string> fields;
    };
    // The cases show that the referrer keeps the spelling given, that empty text gives nothing,
    // that the last of two user agents wins, that tabs are trimmed, and that a lone CR splits
    // lines.
    const Case cases[] = {
        {"uSeR-aGeNt: x", "x", std::nullopt, {}},
        {"REFERRER: x", std::nullopt, "x", {"REFERRER: x"}},
        {"", std::nullopt, std::nullopt, {}},
        {"User-Agent: a\nUser-Agent: b", "b", std::nullopt, {}},
        {"\tX-A :  1 \t\n: anonymous", std::nullopt, std::nullopt, {"X-A: 1", ": anonymous"}},
        // A lone carriage return must not smuggle a second header line into a value.
        {"X-A: 1\rInjected: evil", std::nullopt, std::nullopt, {"X-A: 1", "Injected: evil"}},
        {"User-Agent: ua\rX-B: 2", "ua", std::nullopt, {"X-B: 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = parseHttpHeaders(c.text);
        EXPECT_EQ(h.userAgent, c.ua);
        EXPECT_EQ(h.referrer, c.referrer);
        EXPECT_EQ(h.fields, c.fields);
        // Whatever the input, no field that reaches libmpv may contain a CR or LF.
        for (const auto& f : h.fields) EXPECT_FALSE(containsLineBreak(f));
    }
}

TEST(TextHelpers, FormatDoubleAndUrlForLog) {
    const std::pair<double, const char*> numbers[] = {
        {10, "10.0"}, {-5, "-5.0"}, {0, "0.0"}, {0.25, "0.25"}, {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"}};
    for (auto [v, text] : numbers) EXPECT_EQ(formatDouble(v), text);
    EXPECT_EQ(urlForLog("http://h/p.mp4?token=s#frag"), "http://h/p.mp4");
    EXPECT_EQ(urlForLog("http://h/p#a?b"), "http://h/p");
    EXPECT_EQ(urlForLog("/local/file.mkv"), "/local/file.mkv");
    // The user-info "u:pw@" and the query are dropped, while the port 8443 stays.
    EXPECT_EQ(urlForLog("https://u:pw@h:8443/p.m3u8?k=v"), "https://h:8443/p.m3u8");
    EXPECT_EQ(cookieLength({"X: 1", "cookie:   abc  "}), 3u);
}

}  // namespace
}  // namespace quilm::player
