/*
 * Parses a client's Range header value and maps it onto a resource. parseByteRange checks for a
 * "bytes=" unit in any case, picks the range spec (the whole rest, or the first non-empty list
 * element), splits it at its first dash, and reads each side with readNumber. It then rejects
 * ranges with no usable side or with sides in the wrong order. The form decides whether blanks,
 * signs and 19-digit numbers are read. headerValue writes a parsed range back in one fixed
 * spelling, and resolveClientRange turns it into concrete byte offsets for a known size.
 */
#include "stream_proxy/http/byte_range.h"

#include <algorithm>
#include <limits>

namespace quilm::stream_proxy {

namespace {

// CR and LF are not blanks, so a value carrying "\r\n" fails on the digit check.
bool isRangeBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trimRangeBlanks(std::string_view s) {
    while (!s.empty() && isRangeBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isRangeBlank(s.back())) s.remove_suffix(1);
    return s;
}

// One side of a range; none for an empty side.
std::optional<int64_t> readNumber(std::string_view s, RangeForm form, bool& malformed) {
    // The flag tells an empty side (none, not malformed) from a bad one (none, malformed).
    malformed = false;
    if (form == RangeForm::FirstOfList) s = trimRangeBlanks(s);
    if (s.empty()) return std::nullopt;
    // Set before the checks, so every early return below reports a malformed side.
    malformed = true;
    bool negative = false;
    if (form == RangeForm::FirstOfList && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
        // A bare sign with no digits is malformed.
        if (s.empty()) return std::nullopt;
    }
    // 18 digits always fit in 63 bits.
    if (form == RangeForm::SingleOnly && s.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = unsigned(c - '0');
        // Overflow guard: with v = 922337203685477580, d = 7 passes ((INT64_MAX - 7) / 10 equals
        // v), giving INT64_MAX, while d = 8 fails.
        if (v > (uint64_t(std::numeric_limits<int64_t>::max()) - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // "-0" reads as 0, so "0--0" in FirstOfList gives 0-0.
    if (negative && v != 0) return std::nullopt;
    malformed = false;
    return int64_t(v);
}

// The range spec of the value after "bytes=": all of it, or the first non-empty list element.
std::string_view rangeSpec(std::string_view ranges, RangeForm form) {
    if (form == RangeForm::SingleOnly) return ranges;
    size_t pos = 0;
    // Empty pieces are skipped: ",,7-8" yields "", "", then "7-8"; all-empty input returns an
    // empty view, which then fails for lack of a dash.
    while (pos <= ranges.size()) {
        size_t comma = ranges.find(',', pos);
        std::string_view piece = ranges.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (!piece.empty()) return piece;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return {};
}

bool startsWithBytesUnit(std::string_view value) {
    constexpr std::string_view kUnit = "bytes=";
    if (value.size() < kUnit.size()) return false;
    for (size_t i = 0; i < kUnit.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kUnit[i]) return false;
    }
    return true;
}

}  // namespace

// Parsed ranges always have at least one side, so this never writes a bare "bytes=-"; blanks,
// signs and the unit's case are dropped, e.g. "BYTES= +1 - 2" becomes "bytes=1-2".
std::string ClientByteRange::headerValue() const {
    std::string out = "bytes=";
    if (first) out += std::to_string(*first);
    out += "-";
    if (last) out += std::to_string(*last);
    return out;
}

std::optional<ClientByteRange> parseByteRange(std::string_view value, RangeForm form) {
    if (!startsWithBytesUnit(value)) return std::nullopt;
    // The unit check above guarantees at least six characters.
    std::string_view spec = rangeSpec(value.substr(6), form);
    // Only the first dash splits, so in "1--2" the second side is "-2", which fails as negative.
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    bool malformed = false;
    ClientByteRange r;
    r.first = readNumber(spec.substr(0, dash), form, malformed);
    if (malformed) return std::nullopt;
    r.last = readNumber(spec.substr(dash + 1), form, malformed);
    if (malformed) return std::nullopt;
    if (!r.first && !r.last) return std::nullopt;
    if (r.first && r.last && *r.last < *r.first) return std::nullopt;
    if (!r.first && *r.last == 0) return std::nullopt;  // "bytes=-0" names no byte
    return r;
}

std::optional<std::pair<int64_t, int64_t>> resolveClientRange(const ClientByteRange& range, int64_t size) {
    if (size <= 0) return std::nullopt;
    if (!range.first) {
        // A range from parseByteRange always has a last side when it has no first side. Example:
        // "-300" with size 1000 gives n = 300 and span 700-999, and "-3000" gives 0-999.
        int64_t n = std::min(*range.last, size);
        return std::make_pair(size - n, size - 1);
    }
    if (*range.first >= size) return std::nullopt;
    // "100-5000" with size 1000 clamps to 100-999.
    int64_t end = range.last ? std::min(*range.last, size - 1) : size - 1;
    return std::make_pair(*range.first, end);
}

}  // namespace quilm::stream_proxy
