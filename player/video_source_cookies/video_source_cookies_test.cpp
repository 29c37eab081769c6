// The cookie step of the stock video component: which sources get which headers and cookies.
#include <gtest/gtest.h>
#include <unistd.h>

#include "player/video_source_cookies/video_source_cookies.h"

namespace quilm::video_source_cookies {
namespace {

using foundation::HTTPCookie;
using foundation::HTTPCookieStorage;

// The cookie fields the tests compare; the path is checked separately in summary.
struct Expected {
    std::string name, value, domain;
    bool secure;
};

// Reduces cookies to Expected in their order, and as a side check fails the test on any cookie
// whose path is not "/".
std::vector<Expected> summary(const std::vector<HTTPCookie>& cookies) {
    std::vector<Expected> out;
    for (const auto& c : cookies) {
        EXPECT_EQ(c.path, "/");
        out.push_back({c.name, c.value, c.domain, c.secure});
    }
    return out;
}

// Lets EXPECT_EQ compare vectors of Expected; the printer below shows them as "name=value domain
// secure" in failure messages.
bool operator==(const Expected& a, const Expected& b) {
    return a.name == b.name && a.value == b.value && a.domain == b.domain && a.secure == b.secure;
}
std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << e.name << "=" << e.value << " " << e.domain << (e.secure ? " secure" : "");
}

// The text holds a NUL, so the string is built with an explicit length; sizeof minus 1 drops only
// the array's terminator. Split at ";", it gives a value carrying CR and LF, the name "c\0d" and
// the value "f\ng", all refused, plus "b=2", the one cookie expected. Its 42 bytes are all ASCII,
// so the logged length is 42.
constexpr char kBrokenHeaderText[] = "a=1\r\nSet-Cookie: evil=1; b=2; c\0d=3; e=f\ng";
const std::string kBrokenHeader(kBrokenHeaderText, sizeof kBrokenHeaderText - 1);

class CookieStepTest : public ::testing::Test {
protected:
    // The cookie store is process-wide, so it is emptied around each test to keep cookies from
    // leaking between tests.
    void SetUp() override { HTTPCookieStorage::shared().removeAll(); }
    void TearDown() override { HTTPCookieStorage::shared().removeAll(); }

    // A network source with the given headers. Passing nullopt leaves the source with no header
    // object at all, which differs from an empty one.
    static VideoSourceDescription network(const std::string& uri, std::optional<host::Object> headers) {
        VideoSourceDescription s;
        s.uri = uri;
        s.isNetwork = true;
        s.requestHeaders = std::move(headers);
        return s;
    }
};

TEST_F(CookieStepTest, CloudDriveCookieHeadersBecomeCookies) {
    struct Case {
        const char* label;
        std::string uri;
        host::Object headers;
        std::vector<Expected> cookies;
        std::string logTail;  // after the step's name
    };
    // In each log tail, sharedTotal equals parsed because the store is emptied per case, and
    // cookieHeaderLen counts characters: "sid=abc; token=xyz" is 18. The "empty headers" case
    // still holds a header object, so it reaches the drive branch and logs the no-Cookie line.
    const std::vector<Case> cases = {
        {"two pairs on the first drive over https",
         "https://video.quark-drive.example/f/1.mp4",
         {{"Cookie", "sid=abc; token=xyz"}, {"Referer", "https://quark-drive.example/"}},
         {{"sid", "abc", ".quark-drive.example", true}, {"token", "xyz", ".quark-drive.example", true}},
         " cookie-inject host=video.quark-drive.example parsed=2 sharedTotal=2 cookieHeaderLen=18"},
        {"empty, blank and valueless pieces are skipped",
         "https://quark-drive.example/v",
         {{"Cookie", "a=1; ;  \t ; novalue"}},
         {{"a", "1", ".quark-drive.example", true}},
         " cookie-inject host=quark-drive.example parsed=1 sharedTotal=1 cookieHeaderLen=19"},
        {"empty name skipped, value keeps its later equals signs",
         "https://quark-drive.example/v",
         {{"Cookie", " =x;  k = v=w=  "}},
         {{"k", "v=w=", ".quark-drive.example", true}},
         " cookie-inject host=quark-drive.example parsed=1 sharedTotal=1 cookieHeaderLen=16"},
        {"old host fragment of the second drive, plain http",
         "http://dl3.seconddrive.net/x.mkv",
         {{"Cookie", "BDUSS=q"}},
         {{"BDUSS", "q", ".second-drive.example", false}},
         " cookie-inject host=dl3.seconddrive.net parsed=1 sharedTotal=1 cookieHeaderLen=7"},
        {"only the storage domain",
         "https://bucket.drive-storage.example/o",
         {{"Cookie", "k=v"}},
         {{"k", "v", ".drive-storage.example", true}},
         " cookie-inject host=bucket.drive-storage.example parsed=1 sharedTotal=1 cookieHeaderLen=3"},
        {"lower-case header, and a Cookie that is not text",
         "https://second-drive.example/v",
         {{"Cookie", 42}, {"cookie", "a=b"}},
         {{"a", "b", ".second-drive.example", true}},
         " cookie-inject host=second-drive.example parsed=1 sharedTotal=1 cookieHeaderLen=3"},
        {"CR, LF and NUL never make a cookie",
         "https://quark-drive.example/v",
         {{"Cookie", kBrokenHeader}},
         {{"b", "2", ".quark-drive.example", true}},
         " cookie-inject host=quark-drive.example parsed=1 sharedTotal=1 cookieHeaderLen=42"},
        {"a header without a cookie still reports",
         "https://quark-drive.example/v",
         {{"Cookie", ";;"}},
         {},
         " cookie-inject host=quark-drive.example parsed=0 sharedTotal=0 cookieHeaderLen=2"},
        {"empty headers", "https://quark-drive.example/v", {}, {}, " cloudDrive host=quark-drive.example no Cookie header"},
        {"empty cookie value",
         "https://quark-drive.example/v",
         {{"Cookie", ""}},
         {},
         " cloudDrive host=quark-drive.example no Cookie header"},
    };
    for (const auto& c : cases) {
        // Cleared per case so that, after the call, the store holds only this case's cookies,
        // which are compared below.
        HTTPCookieStorage::shared().removeAll();
        foundation::LogCapture log;
        // Uses the default host settings.
        auto prepared = prepareCloudDriveAsset(network(c.uri, c.headers));
        ASSERT_TRUE(prepared) << c.label;
        ASSERT_TRUE(prepared->asset) << c.label;
        EXPECT_EQ(prepared->asset->url(), c.uri) << c.label;
        ASSERT_TRUE(prepared->options.httpCookies) << c.label;
        EXPECT_EQ(summary(*prepared->options.httpCookies), c.cookies) << c.label;
        EXPECT_EQ(summary(HTTPCookieStorage::shared().cookies()), c.cookies) << c.label;
        // Header fields are set only for a non-empty header object.
        EXPECT_EQ(prepared->options.httpHeaderFields.has_value(), !c.headers.empty()) << c.label;
        if (prepared->options.httpHeaderFields) {
            EXPECT_EQ(*prepared->options.httpHeaderFields, c.headers) << c.label;
        }
        // Each drive source with a header object logs exactly one line, in either the
        // cookie-inject or the no-Cookie form.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"[VideoSourceCookies] prepareCloudDriveAsset" + c.logTail})
            << c.label;
        // The asset is made with the options returned beside it.
        EXPECT_EQ(prepared->asset->options().httpCookies.has_value(), true) << c.label;
        // "abc" and "xyz" are the first case's cookie values, and no log line may contain them.
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("abc"), std::string::npos) << "cookie value logged: " << line;
            EXPECT_EQ(line.find("xyz"), std::string::npos) << "cookie value logged: " << line;
        }
    }
}

// The store keeps its cookies across calls within a test, so the cookie from the first call goes
// with later network assets on any host.
TEST_F(CookieStepTest, StoredCookiesGoWithEveryLaterNetworkAsset) {
    ASSERT_TRUE(prepareCloudDriveAsset(network("https://quark-drive.example/a", host::Object{{"Cookie", "sid=1"}})));

    // Another host: its headers and the store's cookies, nothing parsed, nothing logged.
    foundation::LogCapture log;
    // Because this host matches no drive text, its Cookie header is not parsed, though all its
    // headers are still passed through.
    const host::Object headers{{"User-Agent", "quilm"}, {"Cookie", "other=2"}};
    auto prepared = prepareCloudDriveAsset(network("https://cdn.example.org/v.mp4", headers));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->options.httpHeaderFields, headers);
    // Holds only the cookie stored by the first call; "other=2" is absent.
    EXPECT_EQ(summary(*prepared->options.httpCookies), (std::vector<Expected>{{"sid", "1", ".quark-drive.example", true}}));
    EXPECT_TRUE(log.lines().empty());

    // A cloud-drive source without any request headers is neither parsed nor logged.
    auto bare = prepareCloudDriveAsset(network("https://quark-drive.example/b", std::nullopt));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->options.httpHeaderFields);
    // Even without headers, the stored cookie still goes with the asset.
    EXPECT_EQ(bare->options.httpCookies->size(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CookieStepTest, SourcesThatPrepareNothingOrNoOptions) {
    VideoSourceDescription none;
    EXPECT_FALSE(prepareCloudDriveAsset(none));
    none.uri = "";
    EXPECT_FALSE(prepareCloudDriveAsset(none));
    // The space in the host is expected to make the URL fail to parse, so no asset is made.
    EXPECT_FALSE(prepareCloudDriveAsset(network("http://bad host/x", std::nullopt)));

    // A local file that the bundle does not hold: the file URL of the empty path.
    VideoSourceDescription local;
    local.uri = "no-such-clip";
    local.type = "mp4";
    auto prepared = prepareCloudDriveAsset(local);
    ASSERT_TRUE(prepared);
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The bundle holds no such resource, so the empty path resolves to the current directory with
    // a trailing slash.
    EXPECT_EQ(prepared->asset->url(), "file://" + std::string(cwd) + "/");
    EXPECT_TRUE(prepared->options.empty());
    EXPECT_TRUE(prepared->asset->options().empty());
}

TEST_F(CookieStepTest, HostsAreSettingsAndMatchAsSubstringsOfTheLowerCasedHost) {
    EXPECT_TRUE(isCloudDriveHost("https://CDN.Quark-Drive.Example/x"));
    // Drive text in the path alone does not count, and a file URL has no host to match.
    EXPECT_FALSE(isCloudDriveHost("https://example.org/quark-drive.example"));
    EXPECT_FALSE(isCloudDriveHost("file:///quark-drive.example"));
    // An unmatched host's cookie domain is the host itself, lower-cased and without a leading dot.
    EXPECT_EQ(cloudDriveCookieDomain("https://Media.Example.ORG/x"), "media.example.org");

    // Custom settings replace the defaults entirely, so the default drive domain no longer
    // matches.
    const CloudDriveHosts others{"drive-a.test", "drive-b.test", "oldb", "store-b.test"};
    EXPECT_FALSE(isCloudDriveHost("https://quark-drive.example/x", others));
    // The legacy fragment maps to the second drive's domain.
    EXPECT_EQ(cloudDriveCookieDomain("https://x.oldb.net/v", others), ".drive-b.test");
    EXPECT_EQ(cloudDriveCookieDomain("https://a.drive-a.test/v", others), ".drive-a.test");
}

}  // namespace
}  // namespace quilm::video_source_cookies
