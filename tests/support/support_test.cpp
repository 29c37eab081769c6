// Checks that the shared peers behave as the other tests rely on: nginx answers ranges exactly,
// the fault upstream misbehaves as scripted, and every kind of generated media probes as media.
#include <gtest/gtest.h>

#include "tests/support/fault_upstream.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace ts = quilm::test_support;

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

}  // namespace

TEST(SupportPeers, NginxServesExactRanges) {
  std::string root = ts::makeTempDir("support-root");
  std::string body = pattern(300000);
  ts::writeFile(root + "/a.bin", body);
  ts::NginxFixture nginx(root);

  auto r = ts::httpGet(nginx.url("/a.bin"), {{"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 1000-1999/300000");
  EXPECT_EQ(r.body, body.substr(1000, 1000));
  EXPECT_EQ(ts::httpGet(nginx.url("/a.bin")).body, body);
  EXPECT_EQ(ts::httpGet(nginx.url("/missing")).status, 404);
  ts::removeTree(root);
}

TEST(SupportPeers, FaultUpstreamRangesAndFaults) {
  ts::FaultUpstream up;
  std::string body = pattern(100000);
  up.setBody("/ok", body);
  ts::Behaviour burst;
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
    if (c.status != 416) {
      EXPECT_EQ(r.body, body.substr(c.first, c.count));
    }
  }

  EXPECT_EQ(ts::httpGet(up.url("/burst")).status, 429);
  EXPECT_EQ(ts::httpGet(up.url("/burst")).status, 429);
  EXPECT_EQ(ts::httpGet(up.url("/burst")).body, body);
  EXPECT_EQ(up.attempts("/burst"), 3);

  auto s = ts::httpGet(up.url("/short"), {{"Range", "bytes=0-999"}});
  EXPECT_EQ(s.status, 206);
  EXPECT_TRUE(s.closedEarly);
  EXPECT_EQ(s.body, body.substr(0, 10));

  // curl decodes the gzip body: the stored-block encoder must be valid gzip.
  std::string out = ts::makeTempDir("support-gz") + "/gz.bin";
  auto c = ts::runCommand({"curl", "-s", "--compressed", "-o", out, up.url("/gz")}, std::chrono::seconds{20});
  EXPECT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(ts::sha256HexOfFile(out), ts::sha256Hex(body));

  auto reqs = up.requestsFor("/ok");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].range.value_or(""), "bytes=10-19");
  EXPECT_EQ(reqs[0].method, "GET");
}

TEST(SupportPeers, GeneratedMediaProbes) {
  ts::MediaOptions o;
  o.durationSec = 4;
  struct Case {
    std::string path;
    const char* format;  // substring of ffprobe's format_name
  };
  std::vector<Case> cases = {
      {ts::mp4IndexFirst(o), "mp4"},           {ts::mp4IndexLast(o), "mp4"},
      {ts::fragmentedMp4(o), "mp4"},           {ts::matroska(o, true), "matroska"},
      {ts::webm(o, ts::WebmCodecs::Vp8Vorbis), "webm"}, {ts::webm(o), "webm"},
  };
  auto sets = {ts::hlsVodTs(o), ts::hlsMaster(o), ts::hlsFmp4(o), ts::hlsSingleFile(o),
               ts::hlsSingleFile(o, true), ts::hlsAes128(o)};
  for (const auto& s : sets) cases.push_back({s.dir + "/" + s.playlist, "hls"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ts::runCommand({"ffprobe", "-v", "error", "-allowed_extensions", "ALL", "-show_entries", "format=format_name",
                             "-of", "csv=p=0", c.path},
                            std::chrono::seconds{30});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(c.format), std::string::npos) << r.out;
  }
  // Generation is deterministic and cached: a second call returns the same file untouched.
  EXPECT_EQ(ts::mp4IndexFirst(o), cases[0].path);
  auto idxFirst = ts::readFile(cases[0].path);
  auto idxLast = ts::readFile(cases[1].path);
  EXPECT_LT(idxFirst.find("moov"), idxFirst.find("mdat"));
  EXPECT_GT(idxLast.find("moov"), idxLast.find("mdat"));
}
