// Small text helpers shared by every subsystem: ASCII case folding, case-insensitive
// comparison, trims over a named set of characters and UTF-8 validation.
//
// Case folding is ASCII only and independent of the C locale: bytes outside A-Z / a-z are kept
// as they are, so UTF-8 text passes through unchanged. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quilm::foundation {

// The sets of characters the trims below take. Each caller names the set it trims;
// the sets differ on purpose (a header value keeps a vertical tab, a log line does not).
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";
// What the C locale's isspace() accepts: blank, tab, line feed, carriage return, vertical tab,
// form feed.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\v\f";
// The same without the line ends: what stays inside one header line.
inline constexpr std::string_view kWhitespaceButLineEnds = " \t\v\f";

std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

// ASCII case-insensitive comparisons: both sides are folded.
bool equalsNoCase(std::string_view a, std::string_view b);
bool startsWithNoCase(std::string_view text, std::string_view prefix);
// True when needle occurs in haystack ignoring ASCII case; an empty needle occurs everywhere
// (as std::string_view::find says).
bool containsNoCase(std::string_view haystack, std::string_view needle);

// The text without the leading, trailing or both runs of characters from `chars`.
std::string_view trimLeft(std::string_view text, std::string_view chars);
std::string_view trimRight(std::string_view text, std::string_view chars);
std::string_view trim(std::string_view text, std::string_view chars);

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short at the end.
bool isValidUtf8(std::string_view bytes);
// Length of the well-formed UTF-8 sequence that starts at bytes[i] (i < size), with its scalar
// value in cp; 0 when the sequence there is malformed in any of the ways above.
size_t decodeUtf8At(std::string_view bytes, size_t i, uint32_t& cp);
// Appends the UTF-8 bytes of one code point (the caller passes a valid one: at most U+10FFFF).
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace quilm::foundation
