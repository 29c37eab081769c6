// The MP4 box walks and sample-table parse. The input is taken as the bytes at the head of a file,
// as the bytes at its tail, and (when it is one) as a moov box; a parsed index is then asked for
// byte offsets at a few times.
#include <cmath>
#include <cstdint>
#include <memory>

#include "stream_proxy/mp4/mp4_parser.h"

using namespace quilm::stream_proxy;

namespace {

void exercise(const Mp4Parser& parser, int64_t contentLength) {
    for (double t : {0.0, 0.5, 3.0, 1e9, -1.0, std::nan("")}) {
        int64_t offset = byteOffsetForTime(parser, t, 10.0, contentLength);
        if (offset < 0 || offset > contentLength) __builtin_trap();
    }
    for (const auto& track : parser.tracks) (void)track->sampleCount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteSpan bytes(data, size);
    const int64_t contentLength = int64_t(size) + 1000000;

    (void)walkLayout(bytes);
    if (auto head = locateMoovAtStart(bytes)) {
        if (head->start > head->end || head->end > size) __builtin_trap();
        if (auto parser = Mp4Parser::fromMoovBox(bytes.subspan(head->start, head->end - head->start)))
            exercise(*parser, contentLength);
    }
    if (auto tail = locateMoovInTail(bytes)) {
        if (tail->start > tail->end || tail->end > size) __builtin_trap();
        if (auto parser = Mp4Parser::fromMoovBox(bytes.subspan(tail->start, tail->end - tail->start)))
            exercise(*parser, contentLength);
    }
    if (auto parser = Mp4Parser::fromMoovBox(bytes)) exercise(*parser, contentLength);

    // The walks below moov on their own, as if the input were a stbl payload.
    Track track;
    parseStblBoxes(bytes, 0, size, track);
    (void)track.sampleCount();
    return 0;
}
