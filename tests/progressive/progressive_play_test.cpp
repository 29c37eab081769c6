// Real clients through the proxy on port 17654 (in a network namespace of the test's own): curl,
// ffprobe and mpv read MP4 (index first and last), Matroska and WebM sources from nginx through
// the engine; every whole-file read must equal the source byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "stream_proxy/engine/video_stream_proxy_engine.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace sp = quilm::stream_proxy;
namespace ts = quilm::test_support;
using namespace std::chrono_literals;

namespace {

struct Media {
    std::string name;
    std::string path;
    double durationSec = 10;
};

class ProgressivePlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::string cache = ts::makeTempDir("progressive-play-cache");
        ::setenv("QUILM_CACHES_DIR", cache.c_str(), 1);
        ts::MediaOptions o;
        o.durationSec = 10;
        // Sizes that do not fall on chunk boundaries (512 KiB for MP4, 2 MiB for Matroska/WebM).
        o.videoKbps = ts::kbpsForSize(3 * 524288 + 200000, o.durationSec);
        // Larger than the 8 MiB first window: a reply without a range must still carry it all.
        ts::MediaOptions large = o;
        large.videoKbps = ts::kbpsForSize(9 * 1048576 + 300000, o.durationSec);
        // An index of fewer than 4096 bytes at the very end: the player's read of it must be
        // answered from the byte it asks for.
        ts::MediaOptions shortClip;
        shortClip.durationSec = 2;
        media_ = new std::vector<Media>{
            {"mp4-index-first", ts::mp4IndexFirst(large)},
            {"mp4-index-last", ts::mp4IndexLast(o)},
            {"mp4-index-last-short", ts::mp4IndexLast(shortClip), 2},
        };
        ts::MediaOptions big = o;
        big.videoKbps = ts::kbpsForSize(2 * 2097152 + 300000, o.durationSec);
        media_->push_back({"matroska", ts::matroska(big)});
        media_->push_back({"webm", ts::webm(big)});
        nginx_ = new ts::NginxFixture(ts::mediaDir());
        engine_ = new std::shared_ptr<sp::VideoStreamProxyEngine>(std::make_shared<sp::VideoStreamProxyEngine>());
    }
    static void TearDownTestSuite() {
        (*engine_)->stop();
        delete engine_;
        delete nginx_;
        delete media_;
    }

    static std::string proxyUrl(const Media& m) {
        std::string name = std::filesystem::path(m.path).filename().string();
        auto result = (*engine_)->createSession(nginx_->url("/" + name), {{"User-Agent", "progressive-test"}});
        EXPECT_TRUE(result.ok()) << (result ? "" : result.error().message);
        return result.valueOr("");
    }

    // An MP4 of about 36 MiB over 10 s (640x480, 25 frames per second). With its index last a
    // player reads it with open-ended ranges: the end first, then the media from its start.
    static std::string largeMp4(bool indexLast = false) {
        ts::MediaOptions o;
        o.durationSec = 10;
        o.width = 640;
        o.height = 480;
        o.videoKbps = ts::kbpsForSize(36u << 20, o.durationSec);
        return indexLast ? ts::mp4IndexLast(o) : ts::mp4IndexFirst(o);
    }

    static std::vector<Media>* media_;
    static ts::NginxFixture* nginx_;
    static std::shared_ptr<sp::VideoStreamProxyEngine>* engine_;
};

std::vector<Media>* ProgressivePlayTest::media_ = nullptr;
ts::NginxFixture* ProgressivePlayTest::nginx_ = nullptr;
std::shared_ptr<sp::VideoStreamProxyEngine>* ProgressivePlayTest::engine_ = nullptr;

TEST_F(ProgressivePlayTest, WholeFileReadsEqualTheSource) {
    for (const auto& m : *media_) {
        SCOPED_TRACE(m.name);
        const std::string url = proxyUrl(m);
        const std::string expected = ts::sha256HexOfFile(m.path);
        const size_t size = std::filesystem::file_size(m.path);

        // Without a range the reply is the whole file under its true length.
        std::string out = ts::makeTempDir("progressive-curl") + "/out.bin";
        auto curl = ts::runCommand({"curl", "-sS", "--fail", "-o", out, "-D", out + ".head", url}, 60s);
        ASSERT_EQ(0, curl.exitCode) << curl.err;
        EXPECT_EQ(expected, ts::sha256HexOfFile(out));
        EXPECT_NE(std::string::npos, ts::readFile(out + ".head").find("Content-Length: " + std::to_string(size)));

        // A client asking for open-ended ranges until it holds the file gets the same bytes.
        std::string joined;
        while (joined.size() < size) {
            ts::HttpRequestOptions o;
            o.headers = {{"Range", "bytes=" + std::to_string(joined.size()) + "-"}};
            o.timeout = 60s;
            auto reply = ts::httpRequest(url, o);
            ASSERT_EQ(206, reply.status);
            // Every reply starts at the byte asked for.
            ASSERT_EQ(0u,
                      reply.header("Content-Range").value_or("").rfind("bytes " + std::to_string(joined.size()) + "-", 0));
            ASSERT_FALSE(reply.body.empty());
            joined += reply.body;
        }
        EXPECT_EQ(expected, ts::sha256Hex(joined));
        (*engine_)->destroySession(url);
    }
}

// A file beyond 32 MiB: every reply to a Range carries exactly the bytes asked for, across the
// 7, 8 and 16 MiB windows the proxy plans its downloads by.
TEST_F(ProgressivePlayTest, RangeRepliesCarryTheWholeAskedRange) {
    const Media large{"mp4-large", largeMp4()};
    const std::string source = ts::readFile(large.path);
    const int64_t len = int64_t(source.size());
    ASSERT_GT(len, 32 << 20);
    const std::string url = proxyUrl(large);
    const std::string last = std::to_string(len - 1);
    struct Case {
        std::string range;
        int64_t first, end;  // the expected reply; first = -1: 200 with the whole file
        std::string ifRange = {};
    };
    const Case cases[] = {
        {"bytes=0-0", 0, 0},                                 // the first byte
        {"bytes=0-", 0, len - 1},                            // open-ended from the start
        {"bytes=40-", 40, len - 1},                          // open-ended
        {"bytes=-500", len - 500, len - 1},                  // suffix
        {"bytes=-" + std::to_string(len + 10), 0, len - 1},  // suffix longer than the file
        {"bytes=1000-999999999999", 1000, len - 1},          // end past the file's end
        {"bytes=" + last + "-", len - 1, len - 1},           // the last byte
        {"bytes=" + last + "-" + last, len - 1, len - 1},
        {"bytes=7340000-7340100", 7340000, 7340100},      // across the 7 MiB window
        {"bytes=7340032-8388607", 7340032, 8388607},      // inside the second window
        {"bytes=8388000-8389000", 8388000, 8389000},      // across 8 MiB
        {"bytes=16777000-16778000", 16777000, 16778000},  // across 16 MiB
        {"bytes=3000000-30000000", 3000000, 30000000},    // several windows
        {"bytes=20000000-", 20000000, len - 1},           // from mid-file into the tail zone
        {"items=0-5", -1, len - 1},                       // another unit: no range
        {"bytes=100-", -1, len - 1, "\"an-etag\""},       // If-Range never matches here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range + (c.ifRange.empty() ? "" : " If-Range"));
        ts::HttpRequestOptions o;
        o.headers = {{"Range", c.range}};
        if (!c.ifRange.empty()) o.headers.emplace_back("If-Range", c.ifRange);
        o.timeout = 60s;
        auto reply = ts::httpRequest(url, o);
        if (c.first < 0) {
            EXPECT_EQ(200, reply.status);
            EXPECT_FALSE(reply.header("Content-Range"));
            EXPECT_EQ(std::to_string(len), reply.header("Content-Length").value_or(""));
            EXPECT_TRUE(reply.body == source);
            continue;
        }
        EXPECT_EQ(206, reply.status);
        EXPECT_EQ("bytes " + std::to_string(c.first) + "-" + std::to_string(c.end) + "/" + std::to_string(len),
                  reply.header("Content-Range").value_or(""));
        EXPECT_FALSE(reply.closedEarly);
        ASSERT_EQ(size_t(c.end - c.first + 1), reply.body.size());
        EXPECT_TRUE(reply.body == source.substr(size_t(c.first), size_t(c.end - c.first + 1)));
    }
    // curl resuming a download asks for the rest with an open-ended range and must get all of it.
    const std::string out = ts::makeTempDir("progressive-resume") + "/out.bin";
    ts::writeFile(out, std::string_view(source).substr(0, 1000));
    auto curl = ts::runCommand({"curl", "-sS", "--fail", "-C", "-", "-o", out, url}, 60s);
    EXPECT_EQ(0, curl.exitCode) << curl.err;
    EXPECT_EQ(ts::sha256Hex(source), ts::sha256HexOfFile(out));
    (*engine_)->destroySession(url);
}

// GStreamer takes a 206 that ends early for the end of the file; through the proxy it must play
// a file beyond 32 MiB to its last frame. Its current playback bin, playbin3: the older playbin of
// this GStreamer stays paused for good in about one run of three on a loaded machine, its sinks
// prerolled and every byte it asked for waiting unread in its socket.
TEST_F(ProgressivePlayTest, GstreamerPlaysALargeFileToItsLastFrame) {
    const Media large{"mp4-large-index-last", largeMp4(true)};
    const std::string url = proxyUrl(large);
    auto gst = ts::runCommand({"gst-launch-1.0", "-v", "playbin3", "uri=" + url,
                               "video-sink=fakesink name=frames sync=false silent=false", "audio-sink=fakesink sync=false"},
                              120s);
    const std::string output = gst.out + gst.err;
    EXPECT_EQ(0, gst.exitCode) << gst.err;
    EXPECT_NE(std::string::npos, output.find("Got EOS from element \"playbin")) << gst.err;
    // 10 s at 25 frames per second.
    size_t frames = 0;
    for (size_t at = output.find("frames: last-message = chain"); at != std::string::npos;
         at = output.find("frames: last-message = chain", at + 1))
        ++frames;
    EXPECT_EQ(250u, frames);
    (*engine_)->destroySession(url);
}

TEST_F(ProgressivePlayTest, MisbehavingUpstreamNeverYieldsWrongBytes) {
    // The upstream answers chunk requests wrongly for a while, then recovers; the client never
    // gets a wrong byte. A transient fault (a reset) is waited out: the client gets the source's
    // bytes. A fault that repeats the same way (a shifted range, bodies cut at one size) ends the
    // source after a few attempts: the client's reply ends short, and once the upstream behaves
    // the next resolve serves every byte. The probe's two requests meet no fault (a probe that met
    // a shifted range would fail the creation).
    const Media& m = (*media_)[1];
    const std::string body = ts::readFile(m.path);
    ts::FaultUpstream upstream;
    struct Case {
        const char* name;
        ts::Fault fault;
        size_t bytes;
        bool endsSource;
    };
    for (const Case& c : {Case{"reset-mid-body", ts::Fault::ResetMidBody, 1000, false},
                          Case{"wrong-content-range", ts::Fault::WrongContentRange, 0, true},
                          Case{"short-206", ts::Fault::Short206, 1000, true}}) {
        // A repeating fault lasts past the few attempts that end the source.
        const auto lasts = c.endsSource ? 5000ms : 1500ms;
        SCOPED_TRACE(c.name);
        ts::Behaviour behaviour;
        behaviour.fault = c.fault;
        behaviour.bytes = c.bytes;
        behaviour.normalFirst = 2;
        const std::string path = std::string("/") + c.name + ".bin";
        upstream.setBody(path, body, behaviour);
        auto result = (*engine_)->createSession(upstream.url(path), {});
        ASSERT_TRUE(result.ok()) << (result ? "" : result.error().message);
        std::thread recover([&] {
            std::this_thread::sleep_for(lasts);
            upstream.setBehaviour(path, {});
        });
        const std::string dir = ts::makeTempDir("progressive-faulty");
        auto curl = ts::runCommand({"curl", "-sS", "--fail", "-o", dir + "/out.bin", *result}, 90s);
        recover.join();
        EXPECT_GT(upstream.attempts(path), 4);
        // With no byte of body (an error status) curl writes no file.
        const std::string got = ts::fileExists(dir + "/out.bin") ? ts::readFile(dir + "/out.bin") : std::string();
        EXPECT_TRUE(body.compare(0, got.size(), got) == 0) << "a byte that is not the source's";
        if (c.endsSource) {
            EXPECT_NE(0, curl.exitCode);
            EXPECT_LT(got.size(), body.size());
            auto again = (*engine_)->createSession(upstream.url(path), {});
            ASSERT_TRUE(again.ok()) << (again ? "" : again.error().message);
            curl = ts::runCommand({"curl", "-sS", "--fail", "-o", dir + "/again.bin", *again}, 90s);
            EXPECT_EQ(0, curl.exitCode) << curl.err;
            EXPECT_EQ(ts::sha256Hex(body), ts::sha256HexOfFile(dir + "/again.bin"));
        } else {
            EXPECT_EQ(0, curl.exitCode) << curl.err;
            EXPECT_EQ(ts::sha256Hex(body), ts::sha256HexOfFile(dir + "/out.bin"));
        }
        (*engine_)->destroySession(*result);
    }
}

TEST_F(ProgressivePlayTest, FfprobeReadsEveryContainer) {
    for (const auto& m : *media_) {
        SCOPED_TRACE(m.name);
        const std::string url = proxyUrl(m);
        auto probe = ts::runCommand(
            {"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "default=nw=1", url},
            60s);
        EXPECT_EQ(0, probe.exitCode) << probe.err;
        EXPECT_NE(std::string::npos, probe.out.find("codec_type=video"));
        auto at = probe.out.find("duration=");
        ASSERT_NE(std::string::npos, at);
        EXPECT_NEAR(m.durationSec, std::atof(probe.out.c_str() + at + 9), 0.5);
        EXPECT_EQ("", probe.err);
        (*engine_)->destroySession(url);
    }
}

TEST_F(ProgressivePlayTest, MpvPlaysToTheEndAndSeeks) {
    // Seeks while playing: forward to 70 %, back to 20 %, then on to the end.
    const std::string script = ts::makeTempDir("progressive-mpv") + "/seeks.lua";
    ts::writeFile(script, R"(
local step = 0
mp.register_event("playback-restart", function()
  step = step + 1
  if step == 1 then mp.command("seek 70 absolute-percent")
  elseif step == 2 then mp.command("seek 20 absolute-percent")
  elseif step == 3 then mp.msg.info("progressive-seeks-done") end
end)
)");
    for (const auto& m : *media_) {
        for (const char* start : {"0", "35%", "80%"}) {
            SCOPED_TRACE(m.name + " from " + start);
            const std::string url = proxyUrl(m);
            std::vector<std::string> args = {"mpv",
                                             "--no-config",
                                             "--vo=null",
                                             "--ao=null",
                                             "--ytdl=no",
                                             "--speed=8",
                                             "--msg-level=all=info",
                                             "--start=" + std::string(start),
                                             url};
            const bool seeking = std::string(start) == "0";
            if (seeking) args.insert(args.begin() + 1, "--script=" + script);
            auto mpv = ts::runCommand(args, 120s);
            const std::string output = mpv.out + mpv.err;
            EXPECT_EQ(0, mpv.exitCode) << output;
            EXPECT_NE(std::string::npos, output.find("(End of file)")) << output;
            if (seeking) {
                EXPECT_NE(std::string::npos, output.find("progressive-seeks-done")) << output;
            }
            (*engine_)->destroySession(url);
        }
    }
}

}  // namespace
