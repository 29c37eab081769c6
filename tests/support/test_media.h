// Test media made by the ffmpeg CLI from its testsrc/sine sources, byte-identical run after run
// (bitexact flags). Files land in $QUILM_BUILD_DIR/test-media under a name that encodes every
// parameter; a file already there is reused. Each is written under a temporary name and renamed
// into place, so tests running in parallel never see half a file. Every function returns absolute
// paths and throws std::runtime_error (with ffmpeg's message) when generation fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quilm::test_support {

struct MediaOptions {
    double durationSec = 10;
    int width = 320;
    int height = 240;
    // Video bit rate: the file size follows it (noise keeps the encoder at the rate), about
    // durationSec * (videoKbps + audioKbps) / 8 KB. Use kbpsForSize() to aim at a size.
    int videoKbps = 400;
    int audioKbps = 64;
};

// The video bit rate that makes a file of about totalBytes for the duration.
int kbpsForSize(size_t totalBytes, double durationSec, int audioKbps = 64);

std::string mediaDir();  // $QUILM_BUILD_DIR/test-media (created)

std::string mp4IndexFirst(const MediaOptions& o = {});  // H.264/AAC, moov before mdat (+faststart)
std::string mp4IndexLast(const MediaOptions& o = {});   // H.264/AAC, moov after mdat
std::string fragmentedMp4(const MediaOptions& o = {});  // moof/mdat fragments, one per second
// H.264/AAC; with extraTracks a second audio track (other pitch, language "jpn") and an SRT
// subtitle track.
std::string matroska(const MediaOptions& o = {}, bool extraTracks = false);
enum class WebmCodecs { Vp8Vorbis, Vp9Opus };
std::string webm(const MediaOptions& o = {}, WebmCodecs codecs = WebmCodecs::Vp9Opus);

struct HlsSet {
    std::string dir;                 // serve this directory
    std::string playlist;            // name of the entry playlist inside dir ("index.m3u8", "master.m3u8")
    std::vector<std::string> files;  // every file in dir, relative, sorted
};

HlsSet hlsVodTs(const MediaOptions& o = {}, int segmentSec = 2);      // MPEG-TS segments
HlsSet hlsMaster(const MediaOptions& o = {});                         // master.m3u8 with two variants (v0/, v1/), TS
HlsSet hlsFmp4(const MediaOptions& o = {});                           // init.mp4 + .m4s segments
HlsSet hlsSingleFile(const MediaOptions& o = {}, bool fmp4 = false);  // one file, EXT-X-BYTERANGE
// AES-128 segments; the key is "key.bin" beside the playlist (16 bytes 0x00..0x0f), IV given.
HlsSet hlsAes128(const MediaOptions& o = {});
std::string hlsAesKey();  // the 16 key bytes

// A set of a test's own, made once under mediaDir()/name: `make` fills the empty directory it is
// given (which is then renamed into place) and must write `playlist` there.
HlsSet cachedHlsSet(const std::string& name, const std::string& playlist,
                    const std::function<void(const std::string& dir)>& make);

}  // namespace quilm::test_support
