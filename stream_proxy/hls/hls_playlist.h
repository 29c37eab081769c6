// The line model every scan of HLS playlist text shares, and the records of the segment timeline.
//
// A playlist is cut at each LF; empty pieces stay (a trailing LF gives a last, empty piece). A
// piece has two trimmed forms: the echoed form (line-end characters removed at both ends) and the
// test form (white space removed as well). Tags are tested on the uppercased test form.
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::stream_proxy {

struct HlsByteRangeSpec {
    int64_t offset = 0;
    int64_t length = 0;
    bool operator==(const HlsByteRangeSpec&) const = default;
};

struct HlsSegmentTimeline {
    std::string resourceId;
    double startSec = 0;
    double endSec = 0;
    bool operator==(const HlsSegmentTimeline&) const = default;
};

// The pieces of the text between line feeds, in order, as views into text.
std::vector<std::string_view> splitPlaylistLines(std::string_view text);
// The piece without CR, LF and the Unicode line/paragraph separators at either end.
std::string_view echoedForm(std::string_view piece);
// The echoed form without white space at either end.
std::string_view testForm(std::string_view piece);
// True when the uppercased test form begins with the (uppercase) tag prefix.
bool hasTagPrefix(std::string_view test, std::string_view upperPrefix);

// The longest duration a segment is given. A longer #EXTINF value is a packager's garbage
// (100000000000000000000, say): read as it stands it would be the buffered end reported and
// swallow the spans of every later segment (1e20 + 10 is 1e20 in a double).
inline constexpr double kMaxSegmentDurationSec = 86400;

// The duration of an #EXTINF line: "#EXTINF:" in any case, directly followed by a run of digits
// and points that reads as a decimal number, at most kMaxSegmentDurationSec. None when the line
// is not an #EXTINF line.
std::optional<double> extinfDuration(std::string_view test);

// Reads an #EXT-X-BYTERANGE tag. Without an offset the range starts at nextOffset; a valid tag
// moves nextOffset to its end. Negative offsets, lengths below 1 and ranges whose end does not fit
// in 64 bits are not ranges (nextOffset stays).
std::optional<HlsByteRangeSpec> parseByteRangeTag(std::string_view line, int64_t& nextOffset);

// "#EXT-X-BYTERANGE:<length>[@<offset>]\n"; the offset is written only when it is 1 or more.
std::string byteRangeTag(int64_t offset, int64_t length);
// Lines whose uppercased test form begins with "#EXT-X-BYTERANGE:".
int countByteRangeTags(std::string_view text);

// Shortest decimal text that reads back to the same value, with ".0" for whole numbers.
std::string formatSeconds(double value);

// The body decoded as UTF-8: itself when it is valid UTF-8, else the empty text.
std::string utf8OrEmpty(std::string body);

}  // namespace quilm::stream_proxy
