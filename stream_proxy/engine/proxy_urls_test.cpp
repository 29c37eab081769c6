// Session ids, proxy URLs, the LAN host rule, ids read back from URLs and paths, and the two HLS
// URL tests.
#include "stream_proxy/engine/proxy_urls.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/http/request_head.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quilm::stream_proxy {
namespace {

// An id covers the URL and every header, name case included: with no headers it is the hash of the
// URL alone, with no trailing "\n"; otherwise each header adds "\nname:value", in the order of its
// lowercased name.
TEST(SessionId, HashesUrlAndHeadersSortedByLowercasedName) {
    // Pins the exact lowercase hex text, so a change of hash, case or digit count fails here
    // first.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string url = "https://cdn.example/v.mp4";
    EXPECT_EQ(sessionIdForUrl(url, {}), sha256Hex(url));
    // std::map keeps "B" before "a"; the id orders them by lowercased name.
    EXPECT_EQ(sessionIdForUrl(url, {{"B", "2"}, {"a", "1"}}), sha256Hex(url + "\na:1\nB:2"));
    // Here the map's own order and the lowercased order agree (C, R, u), and each name keeps its
    // own case in the hashed text.
    EXPECT_EQ(sessionIdForUrl(url, {{"Referer", "r"}, {"Cookie", "c"}, {"user-agent", "u"}}),
              sha256Hex(url + "\nCookie:c\nReferer:r\nuser-agent:u"));
    // A different value or a different case of a name is another session.
    EXPECT_NE(sessionIdForUrl(url, {{"a", "1"}}), sessionIdForUrl(url, {{"a", "2"}}));
    // The name goes into the text with its case, so "A" and "a" hash differently even though both
    // sort as "a".
    EXPECT_NE(sessionIdForUrl(url, {{"a", "1"}}), sessionIdForUrl(url, {{"A", "1"}}));
    // Any id is 64 characters, however long the URL and its headers.
    EXPECT_EQ(sessionIdForUrl(url, {}).size(), 64u);
}

// With lanAccessible false the host is loopback whatever addresses the machine has;
// proxyUrlForHost uses the given host as it is.
TEST(ProxyUrl, LocalHostAndResourcePath) {
    EXPECT_EQ(proxyUrlFor(17654, "abc", false), "http://127.0.0.1:17654/v/abc/media");
    EXPECT_EQ(proxyUrlForHost("192.0.2.7", 17654, "abc"), "http://192.0.2.7:17654/v/abc/media");
}

// Each case feeds lanIPv4AddressFrom an optional interface list and an optional default-route
// interface name; none comes back when there is no list or no usable IPv4 address.
TEST(LanAddress, DefaultRouteThenEnThenOtherInterfacesThenBridges) {
    using List = std::vector<net::InterfaceAddress>;
    // The two flags after the address mark the entry as up and as loopback; "lo" is both and is
    // never chosen.
    const net::InterfaceAddress lo{"lo", AF_INET, "127.0.0.1", true, true};
    struct Case {
        const char* name;
        std::optional<List> list;
        std::optional<std::string> expected;
        // Most cases have no default route, so the order among interfaces is decided by name and
        // flags alone.
        std::optional<std::string> defaultRoute = std::nullopt;
    } cases[] = {
        {"no list", std::nullopt, std::nullopt, "eth0"},
        {"loopback skipped", List{lo, {"en0", AF_INET, "192.0.2.5"}}, "192.0.2.5"},
        {"link-local only", List{{"en0", AF_INET, "169.254.3.4"}}, std::nullopt},
        {"loopback address on en", List{{"en0", AF_INET, "127.0.0.2"}}, std::nullopt},
        {"Linux en names", List{{"enp3s0", AF_INET, "198.51.100.2"}}, "198.51.100.2"},
        {"IPv6 skipped", List{{"en0", AF_INET6, "fe80::1"}, {"en1", AF_INET, "198.51.100.5"}}, "198.51.100.5"},
        {"empty entries skipped",
         List{{"en0", AF_INET, ""}, {"", AF_INET, "198.51.100.9"}, {"en1", AF_INET, "198.51.100.6"}}, "198.51.100.6"},
        {"system order", List{{"en1", AF_INET, "198.51.100.7"}, {"en0", AF_INET, "198.51.100.8"}}, "198.51.100.7"},
        // Linux names of a LAN without a default route: the first other interface that is up.
        {"eth0", List{lo, {"eth0", AF_INET, "198.51.100.3"}, {"wlan0", AF_INET, "198.51.100.4"}}, "198.51.100.3"},
        {"wlp2s0", List{lo, {"wlp2s0", AF_INET6, "2001:db8::1"}, {"wlp2s0", AF_INET, "198.51.100.10"}}, "198.51.100.10"},
        {"en before others", List{{"eth0", AF_INET, "198.51.100.3"}, {"enp0s3", AF_INET, "198.51.100.11"}}, "198.51.100.11"},
        {"down and loopback interfaces skipped",
         List{{"eth1", AF_INET, "198.51.100.12", false},
              {"lo1", AF_INET, "10.0.0.1", true, true},
              {"eth0", AF_INET, "198.51.100.13"}},
         "198.51.100.13"},
        // Bridges of containers and virtual machines only when nothing else exists.
        {"bridge br0 before container bridges",
         List{lo,
              {"docker0", AF_INET, "172.17.0.1"},
              {"virbr0", AF_INET, "192.168.122.1"},
              {"br-3f2a", AF_INET, "172.18.0.1"},
              {"veth12ab", AF_INET, "10.200.0.1"},
              {"br0", AF_INET, "192.168.1.20"}},
         "192.168.1.20"},
        {"container bridge alone", List{lo, {"docker0", AF_INET, "172.17.0.1"}}, "172.17.0.1"},
        // The default route's interface comes first, whatever its name.
        {"default route on wlan0", List{{"en0", AF_INET, "198.51.100.14"}, {"wlan0", AF_INET, "192.168.1.30"}},
         "192.168.1.30", "wlan0"},
        {"default route on br0 behind docker0",
         List{lo, {"docker0", AF_INET, "172.17.0.1"}, {"br0", AF_INET, "192.168.1.40"}}, "192.168.1.40", "br0"},
        {"default route through a container bridge",
         List{{"docker0", AF_INET, "172.17.0.1"}, {"eth0", AF_INET, "198.51.100.15"}}, "172.17.0.1", "docker0"},
        {"default route interface without a usable address",
         List{{"ppp0", AF_INET, "169.254.9.9"}, {"eth0", AF_INET, "198.51.100.16"}}, "198.51.100.16", "ppp0"},
        {"default route interface not listed", List{{"eth0", AF_INET, "198.51.100.17"}}, "198.51.100.17", "wlan9"},
        {"nothing but loopback", List{lo, {"eth0", AF_INET6, "2001:db8::2"}}, std::nullopt, "eth0"},
        // A VPN's tunnel comes after every other interface, even with the default route.
        {"default route on a VPN tunnel", List{lo, {"tun0", AF_INET, "10.8.0.2"}, {"wlan0", AF_INET, "192.168.1.50"}},
         "192.168.1.50", "tun0"},
        {"tunnels of every kind after the LAN",
         List{{"wg0", AF_INET, "10.9.0.2"},
              {"ppp0", AF_INET, "10.64.0.2"},
              {"tap1", AF_INET, "10.10.0.2"},
              {"vpn0", AF_INET, "10.11.0.2", true, false, true},
              {"enx0", AF_INET, "10.12.0.2", true, false, true},
              {"wlp2s0", AF_INET, "192.168.1.51"}},
         "192.168.1.51", "wg0"},
        {"a tunnel before a container bridge in the system's order",
         List{lo, {"tun0", AF_INET, "10.8.0.3"}, {"docker0", AF_INET, "172.17.0.1"}}, "10.8.0.3", "tun0"},

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE names the failing case, since every case runs through this one assertion.
        EXPECT_EQ(lanIPv4AddressFrom(c.list, c.defaultRoute), c.expected);
    }
}

// An id is read from a full URL, a request path or bare text: a path whose first piece is "v"
// gives the piece after it, a lone piece is the id itself, and any other first piece gives none.
TEST(SessionIdFromProxyUrl, ReadsIdFromUrlsPathsAndBareIds) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"", std::nullopt},
        {"http://127.0.0.1:17654/v/ID/media", "ID"},
        {"http://192.0.2.1:17654/v/ID/r/RES", "ID"},
        {"/v/ID/r/RES", "ID"},
        {"/v/ID/media?x=1", "ID"},
        {"/v/ID/media#top", "ID"},
        {"ID", "ID"},
        {"/ID/", "ID"},
        {"/x/ID", std::nullopt},
        {"/", std::nullopt},
        {"///", std::nullopt},
        {"/v", "v"},
        {"/v//ID/media", "ID"},
        {"/v/%61bc/media", "abc"},
        {"/v/%2561bc/media", "abc"},  // decoded twice
        // Not a well-formed URL: the whole text is split as it is.
        {"/v/%zz/media", "%zz"},
        {"/v/%FF/media", "%FF"},  // decodes to bytes that are not UTF-8
        {"http://h/v/a b/media", std::nullopt},
    };
    // The cases with "%" show the decoding rules: an id is percent-decoded twice, and text that
    // fails strict decoding is split undecoded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // "/v" alone yields "v": with a single piece there is no "v" prefix to skip.
        EXPECT_EQ(sessionIdFromProxyUrl(c.text), c.expected);
    }
}

// Each URL is checked against both tests: an HLS URL need not be a playlist ("media-0123abcd-1.ts"
// and "seg1.ts" are HLS resources), but every playlist here is HLS.
TEST(HlsUrlTests, SourcesAndResources) {
    struct Case {
        const char* url;
        bool hls;       // isHlsUrl
        bool playlist;  // isHlsPlaylistUrl
    } cases[] = {
        {"https://a.example/b/index.m3u8", true, true},
        {"https://A.EXAMPLE/B/INDEX.M3U8?token=x", true, true},
        {"https://a.example/play/m3u8?x=1", true, true},
        {"https://a.example/get?m3u8&x=1", true, true},
        {"https://a.example/get?type=m3u8", false, false},  // "=" does not open a segment
        {"https://a.example/m3u8/list", true, true},
        {"https://a.example/x__s", true, true},
        {"https://a.example/m3u8x.mp4", false, false},
        {"https://a.example/xm3u8", false, false},
        {"https://a.example/video.mp4", false, false},
        {"https://a.example/f__sha1/media", true, true},
        {"https://a.example/f__sha1/media?sig=1", true, true},
        {"https://a.example/f__sha1/media-0123abcd-1.ts", true, false},
        {"https://a.example/f__sha1/media-0123abc/media", true, true},  // seven digits: no media-id
        {"https://a.example/f__sha1/seg1.ts", true, false},
    };
    // Matching ignores case and a query, and "m3u8" counts only as a whole segment after "/" or
    // "?", never after "=" or inside a longer name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isHlsUrl(c.url), c.hls);
        EXPECT_EQ(isHlsPlaylistUrl(c.url), c.playlist);
    }
}

// isValidUtf8 rejects overlong forms, surrogates, code points above U+10FFFF and truncated
// sequences; percentDecodeStrict builds on it.
TEST(TextChecks, Utf8AndStrictPercentDecoding) {
    EXPECT_TRUE(isValidUtf8("plain"));
    EXPECT_TRUE(isValidUtf8("\xE4\xB8\xAD\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(isValidUtf8("\xE4\xB8"));          // cut short
    // Upper and lower hex digits both decode, "%2F" becomes a plain "/", and the three decoded
    // bytes form one valid UTF-8 character, so the result is kept.
    EXPECT_EQ(percentDecodeStrict("a%2Fb%e4%b8%ad"), "a/b\xE4\xB8\xAD");
    // An escape cut short at the end of the text fails the whole decode instead of passing the "%"
    // through.
    EXPECT_EQ(percentDecodeStrict("%4"), std::nullopt);
    // A non-hex digit after "%" also fails, unlike the lenient split that sessionIdFromProxyUrl
    // falls back to.
    EXPECT_EQ(percentDecodeStrict("%g0"), std::nullopt);
}

}  // namespace
}  // namespace quilm::stream_proxy
