// The Range header of a client of the local server: the one parser both kinds of session read it
// with, and the span a range names within a resource. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quilm::stream_proxy {

// One byte range: "first-last", "first-" or "-suffix".
struct ClientByteRange {
    std::optional<int64_t> first;  // none: a suffix range ("bytes=-N")
    std::optional<int64_t> last;   // none: to the end
    // "bytes=" first "-" last, each side written only when present.
    std::string headerValue() const;
};

// How much of a Range value is read.
enum class RangeForm {
    // Exactly one range of bare digits (18 at most), nothing else: a value that may be passed
    // upstream as it is written. Lists, signs, blanks and control characters are not a range.
    SingleOnly,
    // The first range of a list (empty list elements are passed over); blanks (space, tab,
    // vertical tab, form feed) around each number and a sign before it are allowed, numbers up
    // to the largest 64-bit one.
    FirstOfList,
};

// Reads "bytes=" (any letter case) and one range in the given form; nothing is trimmed around
// the value. None when there is no such range, both sides are empty, the last byte comes before
// the first, a number is negative, or the range is "-0" (it names no byte).
std::optional<ClientByteRange> parseByteRange(std::string_view value, RangeForm form);

// The concrete span [start, end] of the range within a resource of the given size (the end
// clamped to the last byte, a suffix longer than the resource taking all of it), or none when it
// cannot be satisfied (empty resource, first byte at or past the end).
std::optional<std::pair<int64_t, int64_t>> resolveClientRange(const ClientByteRange& range, int64_t size);

}  // namespace quilm::stream_proxy
