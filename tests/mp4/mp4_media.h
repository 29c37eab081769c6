// MP4 fixtures the shared generators do not make: B-frames, a long file whose index is over
// 1 MiB, audio only and PCM in a QuickTime file. Made by the ffmpeg CLI (bitexact) into the
// shared test-media directory, once; each call returns the absolute path.
#pragma once

#include <string>
#include <vector>

namespace quilm::mp4_test {

enum class Layout { IndexFirst, IndexLast };

// H.264 with B-frames (three between references) and AAC, 10 s.
std::string mp4WithBFrames(Layout layout);
// 120 s of tiny 1000-frame-per-second MPEG-4 video with B-frames: about 120000 samples, an
// index of about 1.3 MiB.
std::string mp4LargeIndex(Layout layout);
// AAC only, 10 s, index last.
std::string m4aAudioOnly();
// 16-bit stereo PCM at 48 kHz in a QuickTime file, 10 s.
std::string movPcm();

// ffprobe's packets of one stream: dts in the stream's time base, file position, size, key flag.
struct Packet {
    long long dts;
    long long pos;
    long long size;
    bool key;
};
struct StreamPackets {
    std::string timeBase;  // "1/12800"
    std::vector<Packet> packets;
};
StreamPackets probePackets(const std::string& path, int streamIndex);

// The file offset at which playback of target (in the stream's time base, counted from the first
// decode time) starts by ffprobe's packets: the last key packet at or before it; for a track of
// fixed-size samples without key-frame table (PCM), the byte of that sample inside its packet.
long long oracleOffset(const StreamPackets& s, long long target, int fixedSampleSize = 0, long long sampleDelta = 0);
// The media duration ffprobe reports for the file.
double probeDurationSec(const std::string& path);

}  // namespace quilm::mp4_test
