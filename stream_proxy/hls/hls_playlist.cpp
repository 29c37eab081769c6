/*
 * Cuts playlist text at line feeds and trims each piece into an echoed form and a test form, with
 * byte-level scanners for ASCII line-end and space characters and their multi-byte UTF-8
 * counterparts. Tag checks run on the test form with ASCII letters uppercased, and the #EXTINF and
 * #EXT-X-BYTERANGE readers build on them. parseByteRangeTag shares a running offset with its
 * caller, so a range without an offset continues from the end of the last valid one. The remaining
 * functions write tags and seconds back as text and empty a body that is not valid UTF-8.
 */
#include "stream_proxy/hls/hls_playlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/foundation/text.h"

namespace quilm::stream_proxy {

namespace {

// Length of a line-end character at the start / end of s (0 when there is none).
size_t lineEndPrefix(std::string_view s) {
    // Returns a byte count rather than a flag so callers can strip a multi-byte UTF-8 character
    // whole; a lead byte 0xC2 or 0xE2 without its continuation bytes counts as nothing.
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) return 1;
    if (s.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) == 0x85) return 2;  // NEL
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
        (static_cast<unsigned char>(s[2]) == 0xA8 || static_cast<unsigned char>(s[2]) == 0xA9))
        return 3;  // LINE / PARAGRAPH SEPARATOR
    return 0;
}

// Mirror of lineEndPrefix read from the end: the final byte is matched first, then the bytes
// before it are checked to confirm a whole two- or three-byte character.
size_t lineEndSuffix(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) return 1;
    if (s.size() >= 2 && c == 0x85 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2) return 2;
    if (s.size() >= 3 && (c == 0xA8 || c == 0xA9) && static_cast<unsigned char>(s[s.size() - 2]) == 0x80 &&
        static_cast<unsigned char>(s[s.size() - 3]) == 0xE2)
        return 3;
    return 0;
}

// Space, tab, the two-byte no-break space, and otherwise any line end, so trimming to the test
// form also removes everything echoedForm removes.
size_t spacePrefix(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || c == '\t') return 1;
    if (s.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) == 0xA0) return 2;  // NBSP
    return lineEndPrefix(s);
}

size_t spaceSuffix(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || c == '\t') return 1;
    if (s.size() >= 2 && c == 0xA0 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2) return 2;
    return lineEndSuffix(s);
}

// Reads the whole text as an optional sign and ASCII digits; any other character, a bare sign or
// empty text gives none. The magnitude is built in uint64 with an overflow check before each step,
// then held to 2^63 for a negative value and 2^63 - 1 for a positive one, so
// "-9223372036854775808" reads and "9223372036854775808" does not.
std::optional<int64_t> parseSignedDecimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    // 0 - magnitude wraps in unsigned arithmetic, and converting that back to int64 yields the
    // negative value, including -2^63, which has no positive int64 to negate.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

// Empty text gives one empty piece and "a\nb\n" gives "a", "b" and ""; a CR stays on its piece
// until a trimmed form removes it.
std::vector<std::string_view> splitPlaylistLines(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return pieces;
}

// Strips in a loop, so a run such as CR CR at either end goes whole; line ends inside the piece
// are kept.
std::string_view echoedForm(std::string_view piece) {
    while (size_t n = lineEndPrefix(piece)) piece.remove_prefix(n);
    while (size_t n = lineEndSuffix(piece)) piece.remove_suffix(n);
    return piece;
}

// Each pass removes one space or one line end, so a mixed run like " \t\r" at an end is stripped
// in any order.
std::string_view testForm(std::string_view piece) {
    while (size_t n = spacePrefix(piece)) piece.remove_prefix(n);
    while (size_t n = spaceSuffix(piece)) piece.remove_suffix(n);
    return piece;
}

// Only ASCII letters of test are uppercased and upperPrefix is compared as given, so a prefix
// holding a lowercase letter never matches; test is not trimmed here.
bool hasTagPrefix(std::string_view test, std::string_view upperPrefix) {
    if (test.size() < upperPrefix.size()) return false;
    for (size_t i = 0; i < upperPrefix.size(); ++i) {
        char c = test[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upperPrefix[i]) return false;
    }
    return true;
}

std::optional<double> extinfDuration(std::string_view test) {
    static constexpr std::string_view kTag = "#EXTINF:";
    if (test.size() < kTag.size()) return std::nullopt;
    // The tag is searched at every position of the line, not only at its start, and the first
    // occurrence followed by a digit-and-point run decides the result.
    for (size_t pos = 0; pos + kTag.size() <= test.size(); ++pos) {
        if (!hasTagPrefix(test.substr(pos), kTag)) continue;
        size_t begin = pos + kTag.size();
        size_t end = begin;
        while (end < test.size() && ((test[end] >= '0' && test[end] <= '9') || test[end] == '.')) ++end;
        if (end == begin) continue;  // "#EXTINF:" without a run; a later occurrence may have one
        std::string_view run = test.substr(begin, end - begin);
        // Only the first run counts: it must read whole as a decimal number.
        size_t points = 0, digits = 0;
        // "1.2.3" has two points and "." has no digit, so both give none rather than a partial
        // number.
        for (char c : run) (c == '.' ? points : digits)++;
        if (points > 1 || digits == 0) return std::nullopt;
        // Reading by hand keeps it independent of the locale and accepts "4." and ".5".
        double value = 0;
        std::string normalized(run);
        // Padding turns ".5" into "0.5" and "4." into "4.0" before from_chars reads the text.
        if (normalized.front() == '.') normalized.insert(normalized.begin(), '0');
        if (normalized.back() == '.') normalized.push_back('0');
        // Six whole digits or more are beyond a day (and 400 of them beyond a double).
        std::string_view whole = std::string_view(normalized).substr(0, normalized.find('.'));
        // Leading zeros are dropped before counting, so "000012.5" has two whole digits, while
        // 100000000000000000000 has 21 and gets the cap without being read.
        whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
        if (whole.size() > 5) return kMaxSegmentDurationSec;
        auto res = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
        if (res.ec != std::errc() || res.ptr != normalized.data() + normalized.size()) return std::nullopt;
        return std::min(value, kMaxSegmentDurationSec);
    }
    return std::nullopt;
}

std::optional<HlsByteRangeSpec> parseByteRangeTag(std::string_view line, int64_t& nextOffset) {
    static constexpr std::string_view kTag = "#EXT-X-BYTERANGE:";
    // Trims again so raw lines work as well as test forms; the value after the tag is trimmed too,
    // so "#ext-x-byterange: 500" reads 500.
    std::string_view test = testForm(line);
    if (!hasTagPrefix(test, kTag)) return std::nullopt;
    std::string_view rest = test.substr(kTag.size());
    rest = foundation::trim(rest, foundation::kBlanks);
    std::optional<int64_t> length, offset;
    size_t at = rest.find('@');
    // Without "@" the whole rest is the length and the range starts at nextOffset; with "@" both
    // sides must be non-empty, so "@5" and "10@" are rejected.
    if (at == std::string_view::npos) {
        length = parseSignedDecimal(rest);
        offset = nextOffset;
    } else {
        std::string_view l = rest.substr(0, at), o = rest.substr(at + 1);
        if (l.empty() || o.empty()) return std::nullopt;
        length = parseSignedDecimal(l);
        offset = parseSignedDecimal(o);
    }
    if (!length || !offset) return std::nullopt;
    // A range must name at least one byte at a non-negative offset, and its end must be
    // representable: anything else cannot be fetched or stored.
    if (*offset < 0 || *length < 1) return std::nullopt;
    // Checks offset + length for overflow: "10@9223372036854775800" fails because the offset
    // exceeds INT64_MAX - 10.
    if (*offset > std::numeric_limits<int64_t>::max() - *length) return std::nullopt;
    // nextOffset moves only here, after every check, so a rejected tag leaves the caller's running
    // offset unchanged.
    nextOffset = *offset + *length;
    return HlsByteRangeSpec{*offset, *length};
}

std::string byteRangeTag(int64_t offset, int64_t length) {
    std::string out = "#EXT-X-BYTERANGE:" + std::to_string(length);
    // An offset of 0 is left out, so (0, 720) writes "#EXT-X-BYTERANGE:720".
    if (offset >= 1) out += "@" + std::to_string(offset);
    out += "\n";
    return out;
}

// Counts by prefix only, without reading values, so "#EXT-X-BYTERANGE:" with nothing after it
// still counts.
int countByteRangeTags(std::string_view text) {
    int n = 0;
    for (std::string_view piece : splitPlaylistLines(text))
        if (hasTagPrefix(testForm(piece), "#EXT-X-BYTERANGE:")) ++n;
    return n;
}

std::string formatSeconds(double value) {
    // NaN and infinities are written as "0.0".
    if (!std::isfinite(value)) return "0.0";
    // The largest finite double takes about 309 digits in fixed notation, so 400 bytes hold it;
    // the plain to_chars call is a second attempt if fixed notation reports an error.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (res.ec != std::errc()) {
        res = std::to_chars(buf, buf + sizeof buf, value);
    }
    std::string out(buf, res.ptr);
    // The shortest fixed text for 12 is "12", which gains ".0"; 9.5 already has a point and is
    // kept as it is.
    if (out.find('.') == std::string::npos && out.find('e') == std::string::npos) out += ".0";
    return out;
}

std::string utf8OrEmpty(std::string body) {
    // A single bad byte anywhere empties the whole result; nothing is repaired.
    if (!foundation::isValidUtf8(body)) return {};
    return body;
}

}  // namespace quilm::stream_proxy
