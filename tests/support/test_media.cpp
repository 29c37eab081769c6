/*
 * Generates deterministic test media by building ffmpeg command lines, and caches each result
 * under mediaDir() with a name that carries every MediaOptions field. Each public builder puts
 * together argument vectors from the shared helpers: first inputs, then an encoder block, then
 * kBitexact, then muxer options and the output path. It hands that vector to runFfmpeg inside a
 * lambda. cachedFile and cachedDir own the caching: they return an existing result at once, and
 * otherwise let the lambda write to a temporary name unique to the process and call, then rename
 * it into place, deleting the temporary on any failure. HLS builders return an HlsSet that lists
 * every file of the finished directory.
 */
#include "tests/support/test_media.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tests/support/test_util.h"

namespace quilm::test_support {

namespace fs = std::filesystem;

namespace {

// The pid keeps concurrent test processes apart, and the atomic counter keeps threads and repeated
// calls in one process apart, giving for example '.tmp-4242-0' and then '.tmp-4242-1'.
std::string uniqueSuffix() {
    static std::atomic<int> counter{0};
    return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// %g keeps names short and repeatable, so 10.0 prints as '10' and 2.5 as '2.5'; the same text is
// used in cache names and in ffmpeg durations.
std::string fmt(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

// Cache-name fragment built from every option that shapes the output; the defaults give
// 'd10-320x240-v400-a64'.
std::string key(const MediaOptions& o) {
    return "d" + fmt(o.durationSec) + "-" + std::to_string(o.width) + "x" + std::to_string(o.height) + "-v" +
           std::to_string(o.videoKbps) + "-a" + std::to_string(o.audioKbps);
}

// Two lavfi inputs: input 0 is the testsrc picture at the given size and rate, and input 1 is a
// 440 Hz sine. Both end at durationSec, so audio and video have the same length, and builders that
// map streams refer to them as 0:v and 1:a.
std::vector<std::string> inputs(const MediaOptions& o, int rate = 25) {
    std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    return {
        "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + fmt(o.durationSec),
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + fmt(o.durationSec)};
}

// Noise with a fixed seed defeats compression, so the encoder really spends the bit rate while the
// output stays repeatable. Setting maxrate and bufsize to the target holds the rate near constant,
// and -g 25 puts a keyframe every second at the default 25 fps.
std::vector<std::string> h264(const MediaOptions& o) {
    std::string kb = std::to_string(o.videoKbps) + "k";
    return {"-vf",      "noise=alls=40:allf=t:all_seed=12345",
            "-c:v",     "libx264",
            "-preset",  "ultrafast",
            "-pix_fmt", "yuv420p",
            "-g",       "25",
            "-b:v",     kb,
            "-maxrate", kb,
            "-bufsize", kb,
            "-threads", "1"};
}

// Stereo AAC at audioKbps, shared by every H.264 builder so their audio tracks match.
std::vector<std::string> aac(const MediaOptions& o) {
    return {"-c:a", "aac", "-b:a", std::to_string(o.audioKbps) + "k", "-ac", "2"};
}

// One encoder thread: frame-threaded x264 can differ run to run in fragmented output.
const std::vector<std::string> kBitexact = {"-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact"};

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Quiet, non-interactive, overwrite flags go first, so only errors reach stderr, and that stderr
// becomes the exception text; each run gets at most 120 seconds.
void runFfmpeg(std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    append(argv, args);
    CommandResult r = runCommand(argv, std::chrono::seconds{120});
    if (r.exitCode != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

// Builds a single file once: `make` writes to the path it is given.
std::string cachedFile(const std::string& name, const std::function<void(const std::string&)>& make) {
    std::string final = mediaDir() + "/" + name;
    // Files reach the final name only by rename, so a file found there is complete and is reused
    // as is.
    if (fileExists(final)) return final;
    // Keep the extension last so ffmpeg picks the right muxer.
    std::string ext = fs::path(name).extension().string();
    // Example: name 'x.mp4' becomes '.../x.mp4.tmp-4242-0.mp4', which keeps the extension last as
    // ffmpeg needs.
    std::string tmp = final + uniqueSuffix() + ext;
    try {
        make(tmp);
    } catch (...) {
        // Removes any partial output so a failed run leaves no temporary file behind.
        std::remove(tmp.c_str());
        throw;
    }
    // If another process renamed its copy first, std::rename on POSIX replaces it with this one,
    // which the bitexact flags make identical.
    if (std::rename(tmp.c_str(), final.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw std::runtime_error("cannot rename into " + final);
    }
    return final;
}

// The walk is recursive, so files in variant subdirectories appear as 'v0/seg000.ts'. Sorting
// makes the list independent of directory iteration order.
HlsSet listSet(const std::string& dir, const std::string& playlist) {
    HlsSet s{dir, playlist, {}};
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) s.files.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(s.files.begin(), s.files.end());
    return s;
}

// Builds a directory once: `make` fills the (empty, existing) directory it is given.
HlsSet cachedDir(const std::string& name, const std::string& playlist, const std::function<void(const std::string&)>& make) {
    std::string final = mediaDir() + "/" + name;
    // The playlist, not the directory, marks completion, because the directory gets its final name
    // only after make has returned.
    if (fileExists(final + "/" + playlist)) return listSet(final, playlist);
    std::string tmp = final + uniqueSuffix();
    fs::create_directories(tmp);
    try {
        make(tmp);
    } catch (...) {
        removeTree(tmp);
        throw;
    }
    std::error_code ec;
    // Renaming a directory onto an existing non-empty directory fails rather than replacing it, so
    // a second concurrent builder ends up here.
    fs::rename(tmp, final, ec);
    if (ec) {
        removeTree(tmp);  // another process won the race
        // A failed rename is accepted only if the winner's playlist is present; otherwise the
        // rename failed for some other reason.
        if (!fileExists(final + "/" + playlist)) throw std::runtime_error("cannot rename into " + final);
    }
    return listSet(final, playlist);
}

// VOD playlist that keeps every segment, since list size 0 means no limit. Cuts fall on keyframes
// near segmentSec, and h264() places those every second.
std::vector<std::string> hlsCommon(int segmentSec) {
    return {"-f", "hls", "-hls_time", std::to_string(segmentSec), "-hls_playlist_type", "vod", "-hls_list_size", "0"};
}

}  // namespace

HlsSet cachedHlsSet(const std::string& name, const std::string& playlist,
                    const std::function<void(const std::string& dir)>& make) {
    // Test-specific HLS layouts share the same cache directory, temporary naming and race handling
    // as the built-in sets.
    return cachedDir(name, playlist, make);
}

int kbpsForSize(size_t totalBytes, double durationSec, int audioKbps) {
    // Removes the audio share from the total rate. Example: 1,000,000 bytes over 10 s is 800 kbps
    // in total, and minus 64 that gives 736. The floor of 50 applies when audio alone would take
    // up the target.
    double kbps = static_cast<double>(totalBytes) * 8.0 / 1000.0 / durationSec - audioKbps;
    return std::max(50, static_cast<int>(kbps));
}

std::string mediaDir() {
    std::string d = buildDir() + "/test-media";
    // Created on each call, so callers can write into the directory straight away.
    fs::create_directories(d);
    return d;
}

std::string mp4IndexFirst(const MediaOptions& o) {
    // +faststart rewrites the file after encoding so that the moov index comes before the media
    // data.
    return cachedFile("faststart-" + key(o) + ".mp4", [&](const std::string& out) {
        auto a = inputs(o);
        append(a, h264(o));
        append(a, aac(o));
        append(a, kBitexact);
        append(a, {"-movflags", "+faststart", out});
        runFfmpeg(a);
    });
}

// With no movflags, ffmpeg writes moov after mdat, so a reader must look at the end of the file to
// find the index.
std::string mp4IndexLast(const MediaOptions& o) {
    return cachedFile("indexlast-" + key(o) + ".mp4", [&](const std::string& out) {
        auto a = inputs(o);
        append(a, h264(o));
        append(a, aac(o));
        append(a, kBitexact);
        a.push_back(out);
        runFfmpeg(a);
    });
}

std::string fragmentedMp4(const MediaOptions& o) {
    return cachedFile("fragmented-" + key(o) + ".mp4", [&](const std::string& out) {
        auto a = inputs(o);
        append(a, h264(o));
        append(a, aac(o));
        append(a, kBitexact);
        // empty_moov writes an index with no samples up front, frag_keyframe starts fragments at
        // keyframes, and frag_duration (in microseconds) caps each at one second.
        // default_base_moof makes data offsets relative to each fragment.
        append(a, {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000", out});
        runFfmpeg(a);
    });
}

std::string matroska(const MediaOptions& o, bool extraTracks) {
    return cachedFile(std::string("mkv-") + (extraTracks ? "tracks-" : "") + key(o) + ".mkv", [&](const std::string& out) {
        std::string srt;
        if (extraTracks) {
            // The subtitle file sits beside the temporary output, so it shares that unique name
            // and cannot clash with another process.
            srt = out + ".srt";
            std::string text;
            int n = std::max(1, static_cast<int>(o.durationSec));
            for (int i = 0; i < n; ++i) {
                char line[128];
                std::snprintf(line, sizeof line, "%d\n00:00:%02d,000 --> 00:00:%02d,900\nLine %d\n\n", i + 1, i % 60, i % 60,
                              i + 1);
                text += line;
            }
            writeFile(srt, text);
        }
        auto a = inputs(o);
        if (extraTracks) {
            // A second sine at 880 Hz becomes input 2 and the SRT file input 3. Explicit -map
            // replaces ffmpeg's default pick of one stream per type, so both audio tracks and the
            // subtitles are kept, and the metadata specifiers count output streams per type.
            append(a, {"-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=880:sample_rate=48000:duration=" + fmt(o.durationSec),
                       "-i",
                       srt,
                       "-map",
                       "0:v",
                       "-map",
                       "1:a",
                       "-map",
                       "2:a",
                       "-map",
                       "3:s",
                       "-c:s",
                       "srt",
                       "-metadata:s:a:0",
                       "language=eng",
                       "-metadata:s:a:1",
                       "language=jpn",
                       "-metadata:s:s:0",
                       "language=eng"});
        }
        append(a, h264(o));
        append(a, aac(o));
        append(a, kBitexact);
        a.push_back(out);
        try {
            runFfmpeg(a);
        } catch (...) {
            // The SRT file is only an input, so it is deleted on failure as well as on success;
            // cachedFile removes the output itself.
            if (!srt.empty()) std::remove(srt.c_str());
            throw;
        }
        if (!srt.empty()) std::remove(srt.c_str());
    });
}

std::string webm(const MediaOptions& o, WebmCodecs codecs) {
    // Any value other than Vp9Opus selects VP8 with Vorbis.
    bool vp9 = codecs == WebmCodecs::Vp9Opus;
    return cachedFile(std::string(vp9 ? "vp9-" : "vp8-") + key(o) + ".webm", [&](const std::string& out) {
        // Setting -minrate and -maxrate to the target holds libvpx near a constant rate, so the
        // file size follows videoKbps as it does with H.264.
        std::string kb = std::to_string(o.videoKbps) + "k";
        auto a = inputs(o);
        // VP8's real-time mode adapts to the clock and so differs run to run; its "good" mode at the
        // highest speed is as fast here and deterministic. VP9's real-time mode is deterministic.
        append(a, {"-vf",       "noise=alls=40:allf=t:all_seed=12345",
                   "-c:v",      vp9 ? "libvpx-vp9" : "libvpx",
                   "-deadline", vp9 ? "realtime" : "good",
                   "-cpu-used", vp9 ? "8" : "16",
                   "-threads",  "1",
                   "-g",        "25",
                   "-b:v",      kb,
                   "-minrate",  kb,
                   "-maxrate",  kb,
                   "-c:a",      vp9 ? "libopus" : "libvorbis",
                   "-b:a",      std::to_string(o.audioKbps) + "k",
                   "-ac",       "2"});
        append(a, kBitexact);
        a.push_back(out);
        runFfmpeg(a);
    });
}

HlsSet hlsVodTs(const MediaOptions& o, int segmentSec) {
    // The segment length is part of the name, so different cuts are cached apart; segments are
    // numbered seg000.ts, seg001.ts and so on.
    return cachedDir("hls-ts-s" + std::to_string(segmentSec) + "-" + key(o), "index.m3u8", [&](const std::string& dir) {
        auto a = inputs(o);
        append(a, h264(o));
        append(a, aac(o));
        append(a, kBitexact);
        append(a, hlsCommon(segmentSec));
        append(a, {"-hls_segment_filename", dir + "/seg%03d.ts", dir + "/index.m3u8"});
        runFfmpeg(a);
    });
}

HlsSet hlsMaster(const MediaOptions& o) {
    return cachedDir("hls-master-" + key(o), "master.m3u8", [&](const std::string& dir) {
        std::string kb0 = std::to_string(o.videoKbps) + "k";
        // Variant 1 gets half the bit rate (at least 50k) and half the size rounded down to even
        // (at least 16 pixels), since yuv420p needs even sides. Example: 320x240 at 400k gives
        // 160x120 at 200k, and 50x30 gives 24x16.
        std::string kb1 = std::to_string(std::max(50, o.videoKbps / 2)) + "k";
        std::string small = std::to_string(std::max(16, o.width / 2 / 2 * 2)) + "x" +
                            std::to_string(std::max(16, o.height / 2 / 2 * 2));
        auto a = inputs(o);
        // Mapping video and audio twice yields the output streams v:0, a:0, v:1 and a:1, and the
        // :v:N suffixes below then set rate and size for each video stream.
        append(a, {"-map",         "0:v",
                   "-map",         "1:a",
                   "-map",         "0:v",
                   "-map",         "1:a",
                   "-vf",          "noise=alls=40:allf=t:all_seed=12345",
                   "-c:v",         "libx264",
                   "-preset",      "ultrafast",
                   "-pix_fmt",     "yuv420p",
                   "-g",           "25",
                   "-b:v:0",       kb0,
                   "-maxrate:v:0", kb0,
                   "-bufsize:v:0", kb0,
                   "-b:v:1",       kb1,
                   "-maxrate:v:1", kb1,
                   "-bufsize:v:1", kb1,
                   "-s:v:1",       small,
                   "-threads",     "1"});
        append(a, aac(o));
        append(a, kBitexact);
        append(a, hlsCommon(2));
        // var_stream_map pairs each video stream with an audio stream to form a variant; %v
        // expands to the variant index, which gives v0/ and v1/ beside master.m3u8.
        append(a, {"-var_stream_map", "v:0,a:0 v:1,a:1", "-master_pl_name", "master.m3u8", "-hls_segment_filename",
                   dir + "/v%v/seg%03d.ts", dir + "/v%v/index.m3u8"});
        runFfmpeg(a);
    });
}

HlsSet hlsFmp4(const MediaOptions& o) {
    return cachedDir("hls-fmp4-" + key(o), "index.m3u8", [&](const std::string& dir) {
        auto a = inputs(o);
        append(a, h264(o));
        append(a, aac(o));
        append(a, kBitexact);
        append(a, hlsCommon(2));
        // init.mp4 holds the header shared by all .m4s segments, and the playlist refers to it.
        append(a, {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                   dir + "/seg%03d.m4s", dir + "/index.m3u8"});
        runFfmpeg(a);
    });
}

HlsSet hlsSingleFile(const MediaOptions& o, bool fmp4) {
    return cachedDir(std::string("hls-single-") + (fmp4 ? "fmp4-" : "ts-") + key(o), "index.m3u8",
                     [&](const std::string& dir) {
                         auto a = inputs(o);
                         append(a, h264(o));
                         append(a, aac(o));
                         append(a, kBitexact);
                         append(a, hlsCommon(2));
                         // single_file writes all segments into one media file, and the playlist
                         // addresses them by byte range.
                         append(a, {"-hls_flags", "single_file"});
                         if (fmp4) {
                             append(a, {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                                        "-hls_segment_filename", dir + "/media.mp4"});
                         } else {
                             append(a, {"-hls_segment_filename", dir + "/media.ts"});
                         }
                         a.push_back(dir + "/index.m3u8");
                         runFfmpeg(a);
                     });
}

std::string hlsAesKey() {
    std::string k;
    // The key is built in code rather than read from disk, so tests need no file to know it.
    for (int i = 0; i < 16; ++i) k.push_back(static_cast<char>(i));
    return k;
}

HlsSet hlsAes128(const MediaOptions& o) {
    return cachedDir("hls-aes-" + key(o), "index.m3u8", [&](const std::string& dir) {
        // The key lives inside the served directory, so a player that fetches the relative URI
        // 'key.bin' from the playlist finds it.
        writeFile(dir + "/key.bin", hlsAesKey());
        // The key info file goes beside the directory, not in it, so it stays out of the renamed
        // and listed set; its name follows the unique temporary directory name.
        std::string info = dir + "/../" + fs::path(dir).filename().string() + ".keyinfo";
        // ffmpeg's key info format: the URI written into the playlist, then the local path ffmpeg
        // reads the key from, then the IV as hex.
        writeFile(info, "key.bin\n" + dir + "/key.bin\n0f0e0d0c0b0a09080706050403020100\n");
        auto a = inputs(o);
        append(a, h264(o));
        append(a, aac(o));
        append(a, kBitexact);
        append(a, hlsCommon(2));
        append(a, {"-hls_key_info_file", info, "-hls_segment_filename", dir + "/seg%03d.ts", dir + "/index.m3u8"});
        try {
            runFfmpeg(a);
        } catch (...) {
            // Removed on failure as well as on success, because cachedDir cleans up only the
            // directory.
            std::remove(info.c_str());
            throw;
        }
        std::remove(info.c_str());
    });
}

}  // namespace quilm::test_support
