// Checks that the shared peers behave as the other tests rely on: nginx answers ranges exactly,
// the fault upstream misbehaves as scripted, and every kind of generated media probes as media.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "tests/support/capability.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_upstream.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace ts = quilm::test_support;

namespace {

// Makes bytes that do not repeat every 256. The i/251 term shifts the sequence every 251 bytes:
// byte 0 is 0, but byte 256 is (1792 + 1) masked to 1. A slice taken from the wrong offset
// therefore compares unequal.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// Runs the capability check used by the test below in its own function. Each call should report
// exactly one result carrying this message.
void skipWithoutWidget() { QUILM_SKIP_WITHOUT_CAPABILITY("no widget here"); }

}  // namespace

// A test that lacks a capability skips on a developer's machine and fails where the run requires
// every capability (CI), whatever else the variable holds.
TEST(SupportCapability, SkipsLocallyAndFailsWhereRequired) {
    // The variable is saved here and restored after the loop, so the cases do not leak into other
    // tests.
    constexpr const char* kVariable = "QUILM_REQUIRE_CAPABILITIES";
    const char* before = std::getenv(kVariable);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    using Type = testing::TestPartResult::Type;
    // Unset, empty and "0" give a skip. Any other value, here "1" and "yes", turns the missing
    // capability into a fatal failure.
    const struct {
        const char* value;  // nullptr: unset
        Type expected;
    } cases[] = {
        {nullptr, Type::kSkip},       {"", Type::kSkip}, {"0", Type::kSkip}, {"1", Type::kFatalFailure},
        {"yes", Type::kFatalFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string("set to \"") + c.value + "\"" : "unset");
        if (c.value) {
            ::setenv(kVariable, c.value, 1);
        } else {
            ::unsetenv(kVariable);
        }
        testing::TestPartResultArray results;
        {
            // Captures the macro's result on this thread instead of reporting it to this test. The
            // reporter is scoped, so the assertions after it report normally.
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            skipWithoutWidget();
        }
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.expected);
        EXPECT_THAT(results.GetTestPartResult(0).message(), testing::HasSubstr("no widget here"));
    }
    if (saved) {
        ::setenv(kVariable, saved->c_str(), 1);
    } else {
        ::unsetenv(kVariable);
    }
}

// The child's environment, output and descriptors as the options say, its status as it ended;
// a child that ignores SIGTERM is still ended by stop(), and no child outlives its owner.
TEST(SupportChildProcess, RunsAsToldAndNeverOutlivesItsOwner) {
    using namespace std::chrono_literals;
    const std::string dir = ts::makeTempDir("child");
    // Set in this process, then given an empty value in options.env. The script's
    // ${QUILM_CHILD_GONE-unset} prints "unset" only for a variable absent from the environment, so
    // "[unset]" shows that an empty value removes it from the child.
    setenv("QUILM_CHILD_GONE", "set", 1);
    int fds[2];
    // Both ends are close-on-exec; the write end reaches the child only because inheritFds lists
    // it.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ts::ChildOptions options;
    options.env = {{"QUILM_CHILD_SET", "a b"}, {"QUILM_CHILD_GONE", ""}};
    options.outputFile = dir + "/out.log";
    options.inheritFds = {fds[1]};
    const std::string script = "echo \"[$QUILM_CHILD_SET][${QUILM_CHILD_GONE-unset}]\"; echo err >&2; echo fd >&" +
                               std::to_string(fds[1]) + "; exit 3";
    // The caller closes its write end right after the start, leaving the child's inherited copy as
    // the only writer.
    ts::ChildProcess child({"sh", "-c", script}, options);
    ::close(fds[1]);
    ASSERT_TRUE(child.started()) << child.startError();
    EXPECT_EQ(child.wait(10s), 3);
    // stdout and stderr both land in outputFile, in order. "fd" went to the inherited pipe, so it
    // is absent from the file.
    EXPECT_EQ(ts::readFile(dir + "/out.log"), "[a b][unset]\nerr\n");
    char got[8] = {};
    // Three bytes, "fd\n", arrive through the inherited descriptor.
    EXPECT_EQ(::read(fds[0], got, sizeof got - 1), 3);
    EXPECT_STREQ(got, "fd\n");
    ::close(fds[0]);
    unsetenv("QUILM_CHILD_GONE");

    ts::ChildProcess missing({"quilm-no-such-program"});
    EXPECT_FALSE(missing.started());
    EXPECT_THAT(missing.startError(), ::testing::HasSubstr("quilm-no-such-program"));

    ts::ChildOptions piped;
    piped.pipeOutput = true;
    // The child ignores SIGTERM. Reading its 6-byte "ready\n" first ensures the trap is in place
    // before stop sends the signal.
    ts::ChildProcess stubborn({"sh", "-c", "trap '' TERM; echo ready; exec sleep 60"}, piped);
    char ready[6] = {};
    ASSERT_EQ(::read(stubborn.outFd(), ready, 6), 6);
    // After the 200 ms grace the child is still alive, so stop escalates to SIGKILL. It reports
    // this as 128 + SIGKILL, the shell convention for a death by signal.
    EXPECT_EQ(stubborn.stop(SIGTERM, 200ms), 128 + SIGKILL);

    // Input on a pipe: the child reads what the caller writes and ends when the caller closes
    // it; its standard error stays the caller's.
    ts::ChildOptions fed;
    fed.pipeInput = true;
    fed.pipeOutput = true;
    fed.errorToCaller = true;
    ts::ChildProcess echo({"sh", "-c", "tr a-z A-Z; echo done"}, fed);
    ASSERT_TRUE(echo.started()) << echo.startError();
    // errorToCaller leaves no stderr pipe, so errFd is -1.
    EXPECT_EQ(echo.errFd(), -1);
    ASSERT_EQ(::write(echo.inFd(), "quilm\n", 6), 6);
    // tr ends only at end of input, so closing the pipe is what lets the child exit.
    echo.closeIn();
    EXPECT_EQ(echo.wait(10s), 0);
    char echoed[32] = {};
    // 11 bytes: "QUILM\n" (6) from tr plus "done\n" (5).
    EXPECT_EQ(::read(echo.outFd(), echoed, sizeof echoed - 1), 11);
    EXPECT_STREQ(echoed, "QUILM\ndone\n");

    pid_t pid = -1;
    {
        ts::ChildProcess left({"sleep", "60"});
        pid = left.pid();
        ASSERT_GT(pid, 0);
    }
    // kill with signal 0 only checks whether the process exists. A killed but unreaped child would
    // still exist as a zombie, so -1 shows the destructor both killed and reaped it.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child was killed and reaped with its owner";
    ts::removeTree(dir);
}

TEST(SupportPeers, NginxServesExactRanges) {
    std::string root = ts::makeTempDir("support-root");
    // 300000 pattern bytes, so a slice from the wrong offset shows up as a body mismatch.
    std::string body = pattern(300000);
    ts::writeFile(root + "/a.bin", body);
    ts::NginxFixture nginx(root);

    // The range is inclusive: 1000-1999 is 1000 bytes, and Content-Range names the full length,
    // 300000.
    auto r = ts::httpGet(nginx.url("/a.bin"), {{"Range", "bytes=1000-1999"}});
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 1000-1999/300000");
    EXPECT_EQ(r.body, body.substr(1000, 1000));
    EXPECT_EQ(ts::httpGet(nginx.url("/a.bin")).body, body);
    EXPECT_EQ(ts::httpGet(nginx.url("/missing")).status, 404);

    // The throttling options and extra directives make a configuration nginx accepts.
    ts::NginxOptions o;
    o.root = root;
    // limitRate and limitRateAfter only slow the transfer. The 100000-byte range must still arrive
    // whole, and the extra add_header directive must appear in the reply.
    o.limitRate = 400000;
    o.limitRateAfter = 1000;
    o.extraLocationConfig = "add_header X-Fixture yes;";
    ts::NginxFixture throttled(o);
    auto t = ts::httpGet(throttled.url("/a.bin"), {{"Range", "bytes=0-99999"}});
    EXPECT_EQ(t.status, 206);
    EXPECT_EQ(t.body, body.substr(0, 100000));
    EXPECT_EQ(t.header("X-Fixture").value_or(""), "yes");
    ts::removeTree(root);
}

TEST(SupportPeers, FaultUpstreamRangesAndFaults) {
    ts::FaultUpstream up;
    std::string body = pattern(100000);
    up.setBody("/ok", body);
    ts::Behaviour burst;
    // The first two requests to /burst get 429 and the third gets the body; attempts counts all
    // three.
    burst.failFirst = 2;
    burst.failStatus = 429;
    up.setBody("/burst", body, burst);
    ts::Behaviour ignore;
    ignore.fault = ts::Fault::IgnoreRange;
    up.setBody("/ignore", body, ignore);
    ts::Behaviour shortPartial;
    shortPartial.fault = ts::Fault::Short206;
    shortPartial.bytes = 10;
    up.setBody("/short", body, shortPartial);
    ts::Behaviour gz;
    gz.fault = ts::Fault::Gzip;
    up.setBody("/gz", body, gz);

    struct Case {
        const char* path;
        const char* range;
        int status;
        const char* contentRange;  // nullptr: header absent
        size_t first, count;       // expected body slice
    } cases[] = {
        {"/ok", "bytes=10-19", 206, "bytes 10-19/100000", 10, 10},
        {"/ok", "bytes=99990-", 206, "bytes 99990-99999/100000", 99990, 10},
        {"/ok", "bytes=-5", 206, "bytes 99995-99999/100000", 99995, 5},
        {"/ok", "bytes=99990-200000", 206, "bytes 99990-99999/100000", 99990, 10},
        {"/ok", "bytes=100000-", 416, "bytes */100000", 0, 0},
        {"/ignore", "bytes=10-19", 200, nullptr, 0, 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.range);
        auto r = ts::httpGet(up.url(c.path), {{"Range", c.range}});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Range"), c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt);
        // A 416 body is not the media, so only its status and header are compared.
        if (c.status != 416) {
            EXPECT_EQ(r.body, body.substr(c.first, c.count));
        }
    }

    EXPECT_EQ(ts::httpGet(up.url("/burst")).status, 429);
    EXPECT_EQ(ts::httpGet(up.url("/burst")).status, 429);
    EXPECT_EQ(ts::httpGet(up.url("/burst")).body, body);
    EXPECT_EQ(up.attempts("/burst"), 3);

    // Short206 announces the 1000 requested bytes in its Content-Range but sends 10 and closes, so
    // closedEarly is set.
    auto s = ts::httpGet(up.url("/short"), {{"Range", "bytes=0-999"}});
    EXPECT_EQ(s.status, 206);
    EXPECT_TRUE(s.closedEarly);
    EXPECT_EQ(s.body, body.substr(0, 10));

    // curl decodes the gzip body: the stored-block encoder must be valid gzip.
    std::string out = ts::makeTempDir("support-gz") + "/gz.bin";
    // curl's --compressed decodes the gzip body into the file, whose hash must equal the plain
    // body's.
    auto c = ts::runCommand({"curl", "-s", "--compressed", "-o", out, up.url("/gz")}, std::chrono::seconds{20});
    EXPECT_EQ(c.exitCode, 0) << c.err;
    EXPECT_EQ(ts::sha256HexOfFile(out), ts::sha256Hex(body));

    auto reqs = up.requestsFor("/ok");
    // Five requests, one per /ok row in the table; requests to other paths are listed separately.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].range.value_or(""), "bytes=10-19");
    EXPECT_EQ(reqs[0].method, "GET");
}

TEST(SupportPeers, FaultUpstreamScriptedMisbehaviour) {
    ts::FaultUpstream up;
    const std::string body = pattern(50000);
    auto make = [](ts::Fault f, size_t bytes = 0) {
        ts::Behaviour b;
        b.fault = f;
        b.bytes = bytes;
        return b;
    };
    struct Case {
        const char* name;
        ts::Behaviour behaviour;
        std::optional<std::string> range;
        int status;  // 0: no reply head at all
        std::string body;
        std::optional<std::string> contentRange;
        bool closedEarly;
    };
    ts::Behaviour stall = make(ts::Fault::Stall);
    stall.stall = std::chrono::milliseconds(300);
    ts::Behaviour stallMid = make(ts::Fault::StallMidBody, 100);
    stallMid.stall = std::chrono::milliseconds(300);
    ts::Behaviour fixed = make(ts::Fault::FixedStatus);
    fixed.status = 503;
    ts::Behaviour drip;
    drip.dripBytesPerSec = 200000;
    ts::Behaviour noLength;
    noLength.omitContentLength = true;
    ts::Behaviour claims;
    // The claimed total, far past the real 50000 bytes, appears in Content-Range. A range past the
    // real end still gets 416 with the true length.
    claims.claimedLength = 10000000000000ULL;
    ts::Behaviour wrongLater = make(ts::Fault::WrongContentRange);
    wrongLater.normalFirst = 1;  // the first request of the path, below the case's, is served as it should
    // WrongContentRange sends bytes 11-20 for a request of 10-19 and says so in the header.
    // MissingContentRange with bytes 3 sends from byte 13 with no header. Oversized repeats the
    // body up to 120000 bytes and ignores the range.
    std::vector<Case> cases = {
        {"short 200", make(ts::Fault::ShortBody, 100), "bytes=0-9", 200, body.substr(0, 100), std::nullopt, false},
        {"long 200", make(ts::Fault::LongBody, 10), std::nullopt, 200, body + std::string(10, 'X'), std::nullopt, false},
        {"wrong content-range", make(ts::Fault::WrongContentRange), "bytes=10-19", 206, body.substr(11, 10),
         "bytes 11-20/50000", false},
        {"wrong content-range after a normal reply", wrongLater, "bytes=10-19", 206, body.substr(11, 10),
         "bytes 11-20/50000", false},
        {"missing content-range", make(ts::Fault::MissingContentRange), "bytes=10-19", 206, body.substr(10, 10),
         std::nullopt, false},
        {"shifted without content-range", make(ts::Fault::MissingContentRange, 3), "bytes=10-19", 206, body.substr(13, 10),
         std::nullopt, false},
        {"claimed length", claims, "bytes=10-19", 206, body.substr(10, 10), "bytes 10-19/10000000000000", false},
        {"claimed length past the body", claims, "bytes=60000-60009", 416, "range not satisfiable\n", "bytes */50000",
         false},
        {"short 206", make(ts::Fault::Short206, 7), "bytes=100-199", 206, body.substr(100, 7), "bytes 100-199/50000", true},
        {"stall", stall, std::nullopt, 0, "", std::nullopt, false},
        {"stall mid-body", stallMid, std::nullopt, 200, body.substr(0, 100), std::nullopt, true},
        {"oversized", make(ts::Fault::Oversized, 120000), "bytes=0-9", 200, (body + body + body).substr(0, 120000),
         std::nullopt, false},
        {"fixed status", fixed, std::nullopt, 503, "status 503\n", std::nullopt, false},
        {"slow drip", drip, "bytes=0-29999", 206, body.substr(0, 30000), "bytes 0-29999/50000", false},
        {"close-delimited", noLength, std::nullopt, 200, body, std::nullopt, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case gets its own path, so attempt counts and normalFirst start fresh per case.
        std::string path = "/f" + std::to_string(i);
        up.setBody(path, body, c.behaviour);
        ts::HeaderList headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        for (int k = 0; k < c.behaviour.normalFirst; ++k) {
            auto normal = ts::httpGet(up.url(path), headers);
            // The expected normal reply assumes bytes=10-19, the range of the only case that sets
            // normalFirst.
            EXPECT_EQ(normal.body, c.range ? body.substr(10, 10) : body);
        }
        auto r = ts::httpGet(up.url(path), headers);
        // A stall sends no reply head, so the request fails with nothing received.
        if (c.status == 0) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.raw, "");
            continue;
        }
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        EXPECT_EQ(r.closedEarly, c.closedEarly);
    }

    // A reset after some bytes: the client sees fewer bytes than declared.
    up.setBody("/reset", body, make(ts::Fault::ResetMidBody, 1000));
    auto reset = ts::httpGet(up.url("/reset"));
    // At most 1000 bytes: a reset can discard bytes already sent, so fewer may arrive.
    EXPECT_LE(reset.body.size(), 1000u);
    EXPECT_TRUE(reset.closedEarly);

    ts::Behaviour redirect = make(ts::Fault::Redirect);
    redirect.redirectTo = "/f0";
    redirect.extraHeaders = {{"X-Test", "yes"}};
    up.setBody("/moved", body, redirect);
    auto moved = ts::httpGet(up.url("/moved"));
    // The redirect comes back as the 302 itself, with the Location as given and the extra headers;
    // httpGet does not follow it.
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location").value_or(""), "/f0");
    EXPECT_EQ(moved.header("X-Test").value_or(""), "yes");

    ts::HttpRequestOptions head;
    head.method = "HEAD";
    up.setBody("/head", body);
    auto h = ts::httpRequest(up.url("/head"), head);
    EXPECT_EQ(h.status, 200);
    // HEAD reports the length of the 50000-byte body but sends no body.
    EXPECT_EQ(h.header("Content-Length").value_or(""), "50000");
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(ts::httpGet(up.url("/unregistered")).status, 404);
    // After clear, the attempt count and the request log are empty.
    up.clear();
    EXPECT_EQ(up.attempts("/head"), 0);
    EXPECT_TRUE(up.requests().empty());
}

TEST(SupportPeers, GeneratedMediaProbes) {
    ts::MediaOptions o;
    o.durationSec = 4;
    struct Case {
        std::string path;
        const char* format;  // substring of ffprobe's format_name
    };
    std::vector<Case> cases = {
        {ts::mp4IndexFirst(o), "mp4"},
        {ts::mp4IndexLast(o), "mp4"},
        {ts::fragmentedMp4(o), "mp4"},
        {ts::matroska(o, true), "matroska"},
        {ts::webm(o, ts::WebmCodecs::Vp8Vorbis), "webm"},
        {ts::webm(o), "webm"},
    };
    // Each HLS set is probed through its playlist, the set's dir plus its playlist name.
    auto sets = {ts::hlsVodTs(o),      ts::hlsMaster(o),           ts::hlsFmp4(o),
                 ts::hlsSingleFile(o), ts::hlsSingleFile(o, true), ts::hlsAes128(o)};
    for (const auto& s : sets) cases.push_back({s.dir + "/" + s.playlist, "hls"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // "-allowed_extensions ALL" lets ffmpeg's HLS demuxer open segments whatever their file
        // extension. csv=p=0 prints just the format name, which is matched by substring because
        // the mp4 family prints a list such as mov,mp4,m4a.
        auto r = ts::runCommand({"ffprobe", "-v", "error", "-allowed_extensions", "ALL", "-show_entries",
                                 "format=format_name", "-of", "csv=p=0", c.path},
                                std::chrono::seconds{30});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.format), std::string::npos) << r.out;
    }
    // Generation is deterministic and cached: a second call returns the same file untouched.
    EXPECT_EQ(ts::mp4IndexFirst(o), cases[0].path);
    auto idxFirst = ts::readFile(cases[0].path);
    auto idxLast = ts::readFile(cases[1].path);
    // mp4IndexFirst puts the moov box before mdat and mp4IndexLast puts it after; find on the raw
    // bytes locates the box names.
    EXPECT_LT(idxFirst.find("moov"), idxFirst.find("mdat"));
    EXPECT_GT(idxLast.find("moov"), idxLast.find("mdat"));
}
