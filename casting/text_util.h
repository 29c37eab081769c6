// Small text helpers shared by the casting modules.
#pragma once

#include <string>
#include <string_view>

namespace quilm::casting {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Trims blanks and tabs at both ends (not line ends).
std::string_view trimBlanks(std::string_view text);
// Trims white space and line ends at both ends: ASCII white space, NEL, NBSP and the Unicode
// space and line/paragraph separators.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

std::string asciiLower(std::string_view text);

// The text without what XML 1.0 does not allow in a document: control characters other than
// tab, line feed and carriage return, U+FFFE and U+FFFF, and bytes that are not UTF-8.
std::string stripNonXmlCharacters(std::string_view text);

// Number of Unicode scalar values of well-formed UTF-8 (bytes of malformed input count one each).
size_t characterCount(std::string_view text);

}  // namespace quilm::casting
