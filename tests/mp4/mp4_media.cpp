/*
 * Builds extra MP4 and QuickTime fixtures with the ffmpeg CLI and reads ffprobe's packets to find
 * where playback of a time starts. Each generator assembles its ffmpeg arguments, adds the
 * faststart flag for the index-first layout, and goes through cached. probePackets runs ffprobe
 * twice per stream, once for the time base and once for the packets. oracleOffset then picks from
 * those packets.
 */
#include "tests/mp4/mp4_media.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/test_media.h"
#include "tests/support/test_util.h"

namespace quilm::mp4_test {

using test_support::runCommand;

namespace {

// Returns the file if it already exists. Otherwise ffmpeg writes a temporary name unique per
// process and call, keeping the extension it picks the container from, e.g.
// "mov-pcm.mov.tmp-42-0.mov". The rename makes the file appear only once complete, so an existing
// file is never a partial one.
std::string cached(const std::string& name, const std::vector<std::string>& args) {
    std::string final = test_support::mediaDir() + "/" + name;
    if (test_support::fileExists(final)) return final;
    static std::atomic<int> counter{0};
    std::string ext = name.substr(name.rfind('.'));
    std::string tmp = final + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ext;
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact", tmp});
    auto r = runCommand(argv, std::chrono::seconds{180});
    if (r.exitCode != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error("ffmpeg failed: " + r.err);
    }
    if (std::rename(tmp.c_str(), final.c_str()) != 0) throw std::runtime_error("rename failed: " + final);
    return final;
}

// Index-first adds +faststart, which puts the moov box ahead of the media data; layoutName keeps
// the two layouts in separate cache files.
std::vector<std::string> layoutFlags(Layout layout) {
    return layout == Layout::IndexFirst ? std::vector<std::string>{"-movflags", "+faststart"} : std::vector<std::string>{};
}

const char* layoutName(Layout layout) { return layout == Layout::IndexFirst ? "first" : "last"; }

}  // namespace

std::string mp4WithBFrames(Layout layout) {
    // -g 50 caps the key-frame interval at 50 frames, which is 2 s at 25 fps.
    std::vector<std::string> a = {"-f",       "lavfi",   "-i",       "testsrc=size=320x240:rate=25:duration=10",
                                  "-f",       "lavfi",   "-i",       "sine=frequency=440:sample_rate=48000:duration=10",
                                  "-c:v",     "libx264", "-preset",  "veryfast",
                                  "-bf",      "3",       "-g",       "50",
                                  "-pix_fmt", "yuv420p", "-threads", "1",
                                  "-c:a",     "aac",     "-b:a",     "64k"};
    auto f = layoutFlags(layout);
    a.insert(a.end(), f.begin(), f.end());
    return cached(std::string("mp4-bframes-index-") + layoutName(layout) + ".mp4", a);
}

std::string mp4LargeIndex(Layout layout) {
    // 1000 frames per second for 120 s gives about 120000 samples, and -g 3 puts a key frame at
    // least every third one, so the index tables are large.
    std::vector<std::string> a = {
        "-f", "lavfi",    "-i", "color=c=gray:size=16x16:rate=1000", "-t", "120", "-c:v", "mpeg4", "-g", "3", "-bf",
        "2",  "-threads", "1"};
    auto f = layoutFlags(layout);
    a.insert(a.end(), f.begin(), f.end());
    return cached(std::string("mp4-large-index-") + layoutName(layout) + ".mp4", a);
}

std::string m4aAudioOnly() {
    return cached("m4a-audio-only.m4a",
                  {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-c:a", "aac", "-b:a", "96k"});
}

std::string movPcm() {
    return cached("mov-pcm.mov", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10", "-ac", "2",
                                  "-c:a", "pcm_s16le"});
}

StreamPackets probePackets(const std::string& path, int streamIndex) {
    StreamPackets out;
    auto tb = runCommand({"ffprobe", "-v", "error", "-select_streams", std::to_string(streamIndex), "-show_entries",
                          "stream=time_base", "-of", "csv=p=0", path},
                         std::chrono::seconds{60});
    if (tb.exitCode != 0) throw std::runtime_error("ffprobe failed: " + tb.err);
    // Keeps only the first output line, such as "1/12800".
    out.timeBase = tb.out.substr(0, tb.out.find_first_of("\r\n"));
    auto r = runCommand({"ffprobe", "-v", "error", "-select_streams", std::to_string(streamIndex), "-show_entries",
                         "packet=dts,pos,size,flags", "-of", "csv=p=0", path},
                        std::chrono::seconds{120});
    if (r.exitCode != 0) throw std::runtime_error("ffprobe failed: " + r.err);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // dts,size,pos,flags in ffprobe's own field order
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string item;
        while (std::getline(ls, item, ',')) f.push_back(item);
        // Skips lines with fewer than four fields or with no dts. A packet is key when its flags
        // contain K.
        if (f.size() < 4 || f[0] == "N/A") continue;
        out.packets.push_back(
            Packet{std::stoll(f[0]), std::stoll(f[2]), std::stoll(f[1]), f[3].find('K') != std::string::npos});
    }
    return out;
}

// Needs at least one packet. Keeps the last key packet whose dts, relative to the first packet's,
// is at or before target; if there is none, uses the first packet. With fixed-size samples it
// steps whole samples into that packet, clamped to the packet's last sample. With size 4 and delta
// 1, a 4096-byte packet at relative dts 0 and target 300 gives pos + 1200; target 5000 gives pos +
// 4092.
long long oracleOffset(const StreamPackets& s, long long target, int fixedSampleSize, long long sampleDelta) {
    long long firstDts = s.packets.front().dts;  // decode times start at 0 in the sample tables
    const Packet* best = nullptr;
    for (const auto& p : s.packets)
        if (p.key && p.dts - firstDts <= target) best = &p;
    if (!best) best = &s.packets.front();
    long long at = best->pos;
    // Both values must be at least 1, so the defaults of 0 return the key packet's start and never
    // divide by zero.
    if (fixedSampleSize >= 1 && sampleDelta >= 1)
        at += std::min((target - (best->dts - firstDts)) / sampleDelta, best->size / fixedSampleSize - 1) * fixedSampleSize;
    return at;
}

double probeDurationSec(const std::string& path) {
    auto r = runCommand({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
                        std::chrono::seconds{60});
    if (r.exitCode != 0) throw std::runtime_error("ffprobe failed: " + r.err);
    return std::stod(r.out);
}

}  // namespace quilm::mp4_test
