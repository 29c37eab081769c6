/*
 * Byte-level text helpers built from a few per-character pieces. Case folding, the equality and
 * prefix tests, and the substring search through std::equal and std::search all rest on one pair
 * of fold functions. Trims return views into the caller's text, so the result lives only as long
 * as that text does. One UTF-8 decoder serves both the validator and callers that read a single
 * sequence.
 */
#include "platform/foundation/text.h"

#include <algorithm>
#include <cstdint>

namespace quilm::foundation {

namespace {

// Only 'A' through 'Z' change, shifted by a fixed offset. Every other byte, including each byte of
// a UTF-8 sequence, is returned as it is.
char foldLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char foldUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool sameNoCase(char a, char b) { return foldLower(a) == foldLower(b); }

}  // namespace

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = foldLower(c);
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = foldUpper(c);
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameNoCase);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// The empty needle is tested first because std::search returns the haystack's begin for it. For an
// empty haystack, begin is also the end, which would read as not found.
bool containsNoCase(std::string_view haystack, std::string_view needle) {
    return needle.empty() ||
           std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), sameNoCase) != haystack.end();
}

std::string_view trimLeft(std::string_view text, std::string_view chars) {
    const size_t b = text.find_first_not_of(chars);
    return b == std::string_view::npos ? std::string_view() : text.substr(b);
}

std::string_view trimRight(std::string_view text, std::string_view chars) {
    const size_t e = text.find_last_not_of(chars);
    return e == std::string_view::npos ? std::string_view() : text.substr(0, e + 1);
}

std::string_view trim(std::string_view text, std::string_view chars) { return trimRight(trimLeft(text, chars), chars); }

// The lead byte fixes the length and gives the first bits; each continuation byte adds six more.
// For E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC, and the length is 3. The value min rejects
// overlong forms: C0 AF builds 0x2F, which is below 0x80, so the result is 0.
size_t decodeUtf8At(std::string_view bytes, size_t i, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // This compares against the count that remains, so no byte past the end is read. The caller
    // guarantees i < size, so the subtraction cannot wrap.
    if (len > bytes.size() - i) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool isValidUtf8(std::string_view bytes) {
    uint32_t cp;
    for (size_t i = 0, n; i < bytes.size(); i += n) {
        n = 1;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) continue;  // ASCII, most of what is checked
        n = decodeUtf8At(bytes, i, cp);
        if (n == 0) return false;
    }
    return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace quilm::foundation
