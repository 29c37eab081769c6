// Unicode-aware text helpers of the casting modules (the ASCII ones are in
// platform/foundation/text.h).
#pragma once

#include <string>
#include <string_view>

namespace quilm::casting {

// Trims white space and line ends at both ends: ASCII white space, NEL, NBSP and the Unicode
// space and line/paragraph separators.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// The text without what XML 1.0 does not allow in a document: control characters other than
// tab, line feed and carriage return, U+FFFE and U+FFFF, and bytes that are not UTF-8.
std::string stripNonXmlCharacters(std::string_view text);

// Number of Unicode scalar values of well-formed UTF-8 (bytes of malformed input count one each).
size_t characterCount(std::string_view text);

}  // namespace quilm::casting
