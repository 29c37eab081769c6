// The ExpoMpv view on real libmpv, headless (vo=null): media made by the ffmpeg CLI, played from
// disk, from nginx on loopback and from a server that cuts its body short, driven through the
// module definition and the main queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/foundation/foundation.h"
#include "tests/player/player_fixture.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace quilm::player::e2e {

using namespace std::chrono_literals;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace ts = quilm::test_support;

// Each test gets a fresh 390 x 844 window; mountReady mounts a player on it, waits until libmpv
// has started and sends audio to the null output, so every test begins from the same ready state.
class PlayerE2ETest : public ::testing::Test {
protected:
    // Runs once before any test of the suite; at scale 1 the frames given in points are also pixel
    // sizes.
    static void SetUpTestSuite() {
        unsetenv("DISPLAY");  // headless: no X window, vo=null
        ui::Screen::main().bounds = {0, 0, 390, 844};
        ui::Screen::main().scale = 1;
    }
    // A new window per test, so a view left from an earlier test never shares a parent with the
    // next one.
    void SetUp() override { window = std::make_shared<ui::Window>(ui::Rect{0, 0, 390, 844}); }

    // Mounted on an embedded-portrait frame, libmpv initialized, audio to the null output.
    std::unique_ptr<MountedPlayer> mountReady() {
        auto p = std::make_unique<MountedPlayer>(window.get(), frameOf(0, 0, 390, 219.5));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void; a failed wait is recorded and the player is returned anyway.
        EXPECT_TRUE(MountedPlayer::runUntil([&] { return ExpoMpvViewPeer::isInitialized(p->view()); }, 10s));
        // Set before any source, so no test opens a real audio device; call() runs the main loop
        // until the promise settles.
        p->call("setPropertyString", {"ao", "null"});
        return p;
    }

    std::shared_ptr<ui::Window> window;
};

// Plays at speed 2, so the 3-second file reaches its end after about 1.5 seconds of wall time.
TEST_F(PlayerE2ETest, LocalMp4PlaysToItsEndWithLoadProgressStateAndOneEnd) {
    ts::MediaOptions media;
    media.durationSec = 3;
    const std::string file = ts::mp4IndexFirst(media);
    auto p = mountReady();
    p->setProps({{"speed", 2.0}, {"source", file}});
    ASSERT_TRUE(p->waitFor("onLoad"));
    // bodies() returns copies in the order sent, so [0] is the first onLoad.
    auto load = p->bodies("onLoad")[0];
    EXPECT_NEAR(load["duration"].asDouble(), 3.0, 0.1);
    // The size may not be known yet when the file has loaded; it is an integer either way.
    EXPECT_TRUE(load["width"].isInt());

    ASSERT_TRUE(p->waitFor("onEnd", 20s));
    // The extra second gives a duplicate onEnd time to arrive before the count below is checked.
    p->settle(1000ms);
    ASSERT_EQ(p->count("onEnd"), 1u) << "keep-open reports its natural end once";
    EXPECT_EQ(p->bodies("onEnd")[0]["reason"].asString(), "ended");
    EXPECT_EQ(p->count("onError"), 0u);
    auto progress = p->bodies("onProgress");
    ASSERT_GE(progress.size(), 2u);
    for (auto& b : progress) {
        EXPECT_GE(b["position"].asDouble(), 0);
        EXPECT_NEAR(b["duration"].asDouble(), 3.0, 0.1);
        EXPECT_GE(b["demuxerCacheBytes"].asDouble(), 0);
    }
    ASSERT_FALSE(p->bodies("onBuffer").empty());
    EXPECT_FALSE(p->bodies("onBuffer").back()["isBuffering"].asBool());
    ASSERT_FALSE(p->bodies("onVolumeChange").empty());
    EXPECT_EQ(p->bodies("onVolumeChange")[0]["volume"].asDouble(), 100.0);
    auto states = p->bodies("onPlaybackStateChange");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front()["state"].asString(), "playing");

    auto info = p->call("getPlaybackInfo");
    // With keep-open the position stays at the end after onEnd, so it is close to the 3-second
    // duration.
    EXPECT_NEAR(info["position"].asDouble(), 3.0, 0.2);
    EXPECT_EQ(info["speed"].asDouble(), 2.0);
    auto mediaInfo = p->call("getMediaInfo");
    EXPECT_THAT(mediaInfo["videoCodec"].asString(), HasSubstr("264"));
    EXPECT_EQ(mediaInfo["audioCodec"].asString(), "aac");
    EXPECT_EQ(mediaInfo["width"], host::Value(320));
    EXPECT_EQ(mediaInfo["hwdec"].asString(), "no");

    // Events are cleared, so anything recorded after prepareDestroy is new.
    p->clearEvents();
    p->call("prepareDestroy");
    EXPECT_TRUE(ExpoMpvViewPeer::didDestroy(p->view()));
    // The "?again" suffix makes the source differ from the one already set; after prepareDestroy
    // it must give no track list and, after the settle, no event at all.
    p->setProps({{"source", file + "?again"}});
    EXPECT_EQ(p->call("getTrackList"), host::Value(host::Array{}));
    p->settle(300ms);
    EXPECT_TRUE(p->names().empty());
}

TEST_F(PlayerE2ETest, MatroskaOverHttpWithHeadersTracksSubtitlesSeekVolumeLayoutAndBackground) {
    ts::MediaOptions media;
    media.durationSec = 6;
    const std::string file = ts::matroska(media, true);
    // For "/tmp/x/a.mkv", dir is "/tmp/x" (the nginx root) and name is "/a.mkv", keeping its
    // leading slash, so server.url(name) needs no separator.
    const std::string dir = file.substr(0, file.rfind('/'));
    const std::string name = file.substr(file.rfind('/'));
    ts::NginxOptions nginx;
    nginx.root = dir;
    // Only the request headers the JavaScript gave get the file.
    nginx.extraLocationConfig = "if ($http_cookie != \"k=v; w=1\") { return 403; }";
    ts::NginxFixture server(nginx);
    // One cue from 0 to 5 seconds, loaded later as an external subtitle track.
    const std::string srt = ts::makeTempDir("player-srt") + "/extra.srt";
    ts::writeFile(srt, "1\n00:00:00,000 --> 00:00:05,000\nextra\n\n");

    // Captures log lines from before the mount, so every player log line is checked below for the
    // query value and the cookie.
    foundation::LogCapture logs;
    auto p = mountReady();
    // Fields are separated by CRLF and set before the source; the cookie must equal "k=v; w=1"
    // exactly or nginx answers 403.
    p->call("setPropertyString", {"http-header-fields", "User-Agent: quilm-test-agent\r\nCookie: k=v; w=1"});
    // Paused, so track changes, the seek and the volume changes happen before playback runs to the
    // end; the query value is the one the logs must never show.
    p->setProps({{"paused", true}, {"source", server.url(name) + "?sig=QUERYSECRET"}});
    ASSERT_TRUE(p->waitFor("onLoad"));
    EXPECT_THAT(server.accessLog(), HasSubstr("quilm-test-agent"));

    auto tracks = p->call("getTrackList").asArray();
    // Four tracks: two audio and one subtitle are counted below, and the other is checked as
    // video.
    ASSERT_EQ(tracks.size(), 4u);
    int audio = 0, subs = 0;
    for (auto& t : tracks) {
        const std::string type = t["type"].asString();
        if (type == "video") {
            EXPECT_EQ(t["width"], host::Value(320));
            EXPECT_NEAR(t["fps"].asDouble(), 25, 1);
        } else if (type == "audio") {
            ++audio;
            EXPECT_GT(t["sampleRate"].asInt(), 0);
            EXPECT_GT(t["channelCount"].asInt(), 0);
        } else if (type == "sub") {
            ++subs;
            EXPECT_FALSE(t.has("sampleRate"));
            // A subtitle track carries exactly eight keys and none of the audio fields.
            EXPECT_EQ(t.asObject().size(), 8u);
        }
    }
    EXPECT_EQ(audio, 2);
    EXPECT_EQ(subs, 1);

    p->call("setAudioTrack", {2});
    p->call("setSubtitleTrack", {1});
    auto ids = p->call("getCurrentTrackIds");
    EXPECT_EQ(ids["aid"], host::Value(2));
    EXPECT_EQ(ids["sid"], host::Value(1));
    // The null second argument is passed as it stands; the new track is appended last and is the
    // fifth.
    p->call("addSubtitle", {srt, host::Value(), "Extra", "eng"});
    auto withExternal = p->call("getTrackList").asArray();
    ASSERT_EQ(withExternal.size(), 5u);
    EXPECT_TRUE(withExternal.back()["isExternal"].asBool());
    EXPECT_EQ(withExternal.back()["lang"].asString(), "eng");
    EXPECT_EQ(withExternal.back()["title"].asString(), "Extra");

    // Seeks to 3 of 6 seconds; onSeek alone is not enough, so the position is also polled until it
    // is within 0.3 s of 3.
    p->call("seekTo", {3});
    ASSERT_TRUE(p->waitFor("onSeek"));
    ASSERT_TRUE(MountedPlayer::runUntil(
        [&] { return std::fabs(p->call("getPlaybackInfo")["position"].asDouble() - 3) < 0.3; }, 10s));

    p->setProps({{"volume", 50.0}});
    ASSERT_TRUE(MountedPlayer::runUntil(
        [&] {
            // Any onVolumeChange with 50 counts, not only the last, since more events may follow.
            for (auto& b : p->bodies("onVolumeChange"))
                if (b["volume"].asDouble() == 50.0) return true;
            return false;
        },
        10s));
    p->setProps({{"muted", true}});
    // Here only the last event counts: muting must be the latest reported state.
    ASSERT_TRUE(MountedPlayer::runUntil([&] { return p->bodies("onVolumeChange").back()["muted"].asBool(); }, 10s));

    // The height goes from 219.5 to 240; the view reports onViewportRestored once the layout
    // change is done.
    p->viewHost().setFrame(frameOf(0, 0, 390, 240));
    ASSERT_TRUE(p->waitFor("onViewportRestored", 10s));
    EXPECT_EQ(p->call("getCurrentTrackIds")["vid"], host::Value(1)) << "the video track is back after the layout change";

    // The video track id drops to 0 in the background and is 1 again in the foreground, checked
    // right after each switch.
    ui::Application::shared().enterBackground();
    EXPECT_EQ(p->call("getCurrentTrackIds")["vid"], host::Value(0));
    ui::Application::shared().enterForeground();
    EXPECT_EQ(p->call("getCurrentTrackIds")["vid"], host::Value(1));

    // Speed 4 and unpaused: the rest of the 6-second file plays out within the 20-second wait.
    p->setProps({{"speed", 4.0}, {"paused", false}});
    ASSERT_TRUE(p->waitFor("onEnd", 20s));
    EXPECT_EQ(p->bodies("onEnd")[0]["reason"].asString(), "ended");
    EXPECT_EQ(p->count("onError"), 0u);
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line, Not(HasSubstr("QUERYSECRET")));
        EXPECT_THAT(line, Not(HasSubstr("k=v; w=1")));
    }
    // Released while still holding its player: the release shuts libmpv down itself.
    std::weak_ptr<ui::View> released = p->viewHost().viewPtr();
    p.reset();
    ASSERT_TRUE(MountedPlayer::runUntil([&] { return released.expired(); }, 10s));
    EXPECT_TRUE(logs.contains("[ExpoMpv] destroy: stopping mpv..."));
}

// The font file's content is fake; the test checks the log lines and that the file is copied byte
// for byte into the private fonts folder.
TEST_F(PlayerE2ETest, BundledFontIsGivenToLibmpvThroughAPrivateConfigurationDirectory) {
    // The font sits in a framework bundle of the application's Frameworks folder.
    const std::string resources = ts::makeTempDir("player-resources");
    const std::string caches = ts::makeTempDir("player-caches");
    const std::string framework = resources + "/Frameworks/Fonts.framework";
    ts::runCommand({"mkdir", "-p", framework});
    ts::writeFile(framework + "/NotoSansCJKsc-Regular.otf", "not really a font, but a file libmpv is pointed at");
    // Set before the mount so the view sees them while it starts, and unset only after the view is
    // gone, so later tests get the default folders.
    setenv("QUILM_RESOURCES_DIR", resources.c_str(), 1);
    setenv("QUILM_CACHES_DIR", caches.c_str(), 1);
    foundation::LogCapture logs;
    {
        auto p = mountReady();
        EXPECT_TRUE(ExpoMpvViewPeer::isInitialized(p->view()));
    }
    MountedPlayer::settle(100ms);  // the released view goes with the next turn of the main loop
    unsetenv("QUILM_RESOURCES_DIR");
    unsetenv("QUILM_CACHES_DIR");
    EXPECT_TRUE(logs.contains("[ExpoMpv] Font: " + framework + "/NotoSansCJKsc-Regular.otf"));
    const std::string configDir = caches + "/expo_mpv/config";
    // Each option is looked for with the "[ExpoMpv] " prefix; the streamed message names the line
    // that is missing.
    for (const std::string& line : std::vector<std::string>{
             "Option: config = yes", "Option: config-dir = " + configDir, "Option: sub-font = Noto Sans CJK SC",
             "Option: sub-font-size = 40", "Option: sub-auto = no", "mpv initialized successfully"}) {
        EXPECT_TRUE(logs.contains("[ExpoMpv] " + line)) << line;
    }
    EXPECT_EQ(ts::readFile(configDir + "/fonts/NotoSansCJKsc-Regular.otf"),
              "not really a font, but a file libmpv is pointed at");
}

// What one nginx saw of the headers in question, a request per line.
struct SeenRequest {
    // One field per column of kSeenFormat, in the same order; nginx writes "-" for a header that
    // was not sent.
    std::string uri, authorization, cookie, custom, userAgent, referer;
};
// Columns are separated by '|', so seenSince can split them; any other count of columns on a line
// makes it skip that line.
constexpr const char* kSeenFormat =
    "log_format seen '$request_uri|$http_authorization|$http_cookie|$http_x_custom|$http_user_agent|$http_referer';";
// The log is written beside the fixture's files, where seenSince and seenLogSize read it from
// server.dir().
constexpr const char* kSeenLog = "access_log seen.log seen;";

// Reads the log from a byte offset, splits it into lines at '\n' and each line into fields at '|';
// lines without exactly six fields are dropped, and a log that cannot be read gives no requests.
std::vector<SeenRequest> seenSince(const ts::NginxFixture& server, size_t offset) {
    std::string log;
    try {
        log = ts::readFile(server.dir() + "/seen.log");
    } catch (...) {
    }
    std::vector<SeenRequest> out;
    // Clamping keeps an offset past the end from reading anything, so the result is empty.
    size_t pos = std::min(offset, log.size());
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        // The last line may lack its newline; it then ends at the end of the log.
        if (end == std::string::npos) end = log.size();
        std::vector<std::string> parts;
        for (size_t p = pos;;) {
            size_t bar = log.find('|', p);
            // A bar after the end of the line belongs to a later line: for "a|b\nc|d", the first
            // line ends at 3 and the next bar is at 5, so "b" closes it.
            if (bar == std::string::npos || bar > end) {
                parts.push_back(log.substr(p, end - p));
                break;
            }
            parts.push_back(log.substr(p, bar - p));
            p = bar + 1;
        }
        if (parts.size() == 6) out.push_back({parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]});
        pos = end + 1;
    }
    return out;
}

// The log's size before a case is the offset passed to seenSince after it, so only that case's
// requests are examined; before the first request it is 0.
size_t seenLogSize(const ts::NginxFixture& server) {
    try {
        return ts::readFile(server.dir() + "/seen.log").size();
    } catch (...) {
        return 0;
    }
}

// A source played directly with request headers that redirects: the credentials, the cookie
// and the custom header reach only the source's origin (which refuses any request without them),
// User-Agent and Referer go wherever the redirects lead, and the video plays in every case.
TEST_F(PlayerE2ETest, RequestHeadersOfADirectSourceStayWithItsOriginAcrossRedirects) {
    ts::MediaOptions media;
    media.durationSec = 2;
    const std::string file = ts::mp4IndexFirst(media);
    const std::string dir = file.substr(0, file.rfind('/'));
    const std::string name = file.substr(file.rfind('/'));

    ts::NginxOptions otherOptions;
    otherOptions.root = dir;
    otherOptions.extraHttpConfig = kSeenFormat;
    // Sends a request back to the port it names, on the source's server.
    otherOptions.extraServerConfig = std::string(kSeenLog) + " location = /back { return 302 http://127.0.0.1:$arg_to" +
                                     name + "; }";
    ts::NginxFixture other(otherOptions);  // another port: another origin

    ts::NginxOptions sourceOptions;
    sourceOptions.root = dir;
    sourceOptions.extraHttpConfig = kSeenFormat;
    // The three if-checks sit at server level, so every location, redirects included, answers 403
    // without all three headers.
    sourceOptions.extraServerConfig = std::string(kSeenLog) +
                                      " if ($http_authorization != 'Bearer SECRET-TOKEN') { return 403; }"
                                      " if ($http_cookie != 'k=v') { return 403; }"
                                      " if ($http_x_custom != 'custom-1') { return 403; }"
                                      " location = /away.mp4 { return 302 " +
                                      other.url(name) +
                                      "; }"
                                      " location = /within.mp4 { return 302 http://127.0.0.1:$server_port" +
                                      name +
                                      "; }"
                                      " location = /roundtrip.mp4 { return 302 " +
                                      other.baseUrl() + "/back?to=$server_port; }";
    ts::NginxFixture source(sourceOptions);

    const std::string agent = "quilm-redirect-agent";
    const std::string referer = "http://127.0.0.1/watch-page";
    auto p = mountReady();
    // One header set applies to all three cases, since the player is reused.
    p->call("setPropertyString", {"http-header-fields",
                                  "Authorization: Bearer SECRET-TOKEN\r\nCookie: k=v\r\n"
                                  "X-Custom: custom-1\r\nUser-Agent: " +
                                      agent + "\r\nReferer: " + referer});
    struct Case {
        const char* path;
        bool otherOriginAsked;  // some request of the chain goes to the other origin
    };
    const Case cases[] = {
        {"/away.mp4", true},       // the file is on the other origin
        {"/within.mp4", false},    // the file is on the source's origin
        {"/roundtrip.mp4", true},  // through the other origin back to the source's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Taken per case, so one case's requests on the other origin do not count for the next.
        const size_t otherOffset = seenLogSize(other);
        p->clearEvents();
        // Speed 4 keeps each case of the 2-second clip short.
        p->setProps({{"speed", 4.0}, {"source", source.url(c.path)}});
        ASSERT_TRUE(p->waitFor("onEnd", 30s));
        EXPECT_EQ(p->bodies("onEnd")[0]["reason"].asString(), "ended");
        EXPECT_EQ(p->count("onError"), 0u);
        EXPECT_EQ(p->count("onLoad"), 1u);

        const auto seen = seenSince(other, otherOffset);
        // On a mismatch the other server's whole log is printed.
        EXPECT_EQ(!seen.empty(), c.otherOriginAsked) << ts::readFile(other.dir() + "/seen.log");
        for (const auto& r : seen) {
            SCOPED_TRACE(r.uri);
            // "-" is the placeholder nginx writes for a header that was not sent.
            EXPECT_EQ(r.authorization, "-");
            EXPECT_EQ(r.cookie, "-");
            EXPECT_EQ(r.custom, "-");
            EXPECT_EQ(r.userAgent, agent);
            EXPECT_EQ(r.referer, referer);
        }
    }
}

// Answers the first request of each connection with a 206 for the whole file that stops at the
// cut; a retry from the cut gets 404, so the body stays short.
class CuttingServer {
public:
    // Listens on a loopback port and serves from a thread of its own until destruction.
    CuttingServer(std::string body, size_t cut) : body_(std::move(body)), cut_(cut) {
        fd_ = ts::listenLoopback(16, &port_);
        thread_ = std::thread([this] { loop(); });
    }
    // Setting stop_ first and then shutting down and closing the socket makes a blocked accept
    // fail, so loop returns and join does not hang.
    ~CuttingServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cut.mp4"; }

private:
    void loop() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            // accept fails once the destructor has closed the socket, which ends the thread.
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                // If the peer closes before the header ends, the request is answered from what was
                // read.
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            size_t start = 0;
            size_t r = head.find("Range: bytes=");
            // 13 is the length of "Range: bytes="; strtoull stops at the '-', so "Range:
            // bytes=500-" gives start 500, and with no Range header start stays 0.
            if (r != std::string::npos) start = std::strtoull(head.c_str() + r + 13, nullptr, 10);
            std::string reply;
            // Content-Length promises the rest of the body but only up to the cut is sent: for a
            // body of 3000 bytes cut at 1000, a request from 0 announces 3000 bytes and gets 1000,
            // and a retry from 1000 gets the 404.
            if (start < cut_) {
                reply =
                    "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body_.size() - start) + "\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                    std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\n\r\n" +
                    body_.substr(start, cut_ - start);
            } else {
                reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test
            // process.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    std::string body_;
    size_t cut_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test thread while loop reads it on the server
    // thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(PlayerE2ETest, FailuresBecomeErrorEvents) {
    ts::MediaOptions media;
    media.durationSec = 6;
    const std::string body = ts::readFile(ts::mp4IndexFirst(media));
    // The cut at a third of the file leaves playback short of its natural end.
    CuttingServer cutting(body, body.size() / 3);
    auto p = mountReady();

    // A command libmpv refuses: nothing is loaded to seek in.
    p->call("seekTo", {2});
    // A seek with nothing loaded is refused by libmpv and reported as onError, not as a rejected
    // promise.
    ASSERT_TRUE(p->waitFor("onError", 10s));
    EXPECT_THAT(p->bodies("onError")[0]["error"].asString(), HasSubstr("Command 'seek' failed: "));

    struct Case {
        std::string source;
        const char* error;
    };
    const Case cases[] = {
        {ts::makeTempDir("player-missing") + "/missing.mp4", "Playback error: loading failed (code -13)"},
        // The body ends a third of the way in: not a natural end.
        {cutting.url(), "Playback error: loading failed (code -13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        p->clearEvents();
        p->setProps({{"speed", 4.0}, {"source", c.source}});
        ASSERT_TRUE(p->waitFor("onEnd", 30s));
        // The settle gives a second onError time to arrive before the count is checked.
        p->settle(300ms);
        EXPECT_EQ(p->bodies("onEnd")[0]["reason"].asString(), "error");
        ASSERT_EQ(p->count("onError"), 1u);
        EXPECT_EQ(p->bodies("onError")[0]["error"].asString(), c.error);
        auto names = p->names();
        // onError must come before onEnd in the recorded order.
        EXPECT_LT(std::find(names.begin(), names.end(), "onError"), std::find(names.begin(), names.end(), "onEnd"));
    }
}

}  // namespace
}  // namespace quilm::player::e2e
