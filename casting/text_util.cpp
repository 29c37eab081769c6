/*
 * UTF-8 helpers that walk text one code point at a time through foundation::decodeUtf8At. Each of
 * them treats a returned length of 0 as bytes that do not decode.
 */
#include "casting/text_util.h"

#include <cstdint>

#include "platform/foundation/text.h"

namespace quilm::casting {

namespace {

// The white space and line ends that trimWhitespaceAndNewlines removes.
bool isSpaceOrNewline(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    size_t b = 0;
    while (b < text.size()) {
        uint32_t cp;
        size_t n = foundation::decodeUtf8At(text, b, cp);
        // Trimming stops at the first byte that does not decode, so malformed bytes are kept.
        if (n == 0 || !isSpaceOrNewline(cp)) break;
        b += n;
    }
    size_t e = text.size();
    while (e > b) {
        // Step back to the start of the last sequence.
        size_t s = e - 1;
        while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80 && e - s < 4) --s;
        uint32_t cp;
        size_t n = foundation::decodeUtf8At(text, s, cp);
        // The sequence found must end exactly at e, or the malformed tail is kept. The step back
        // crosses at most three continuation bytes; U+3000 (three bytes), for example, stops at
        // its lead byte.
        if (n == 0 || s + n != e || !isSpaceOrNewline(cp)) break;
        e = s;
    }
    return text.substr(b, e - b);
}

std::string stripNonXmlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp;
        size_t n = foundation::decodeUtf8At(text, i, cp);
        if (n == 0) {
            // An undecodable byte is dropped on its own, and the scan resumes at the next byte.
            ++i;
            continue;
        }
        const bool allowed = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (allowed) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

size_t characterCount(std::string_view text) {
    size_t count = 0, i = 0;
    while (i < text.size()) {
        uint32_t cp;
        size_t n = foundation::decodeUtf8At(text, i, cp);
        // For example, "a\xFFé" counts 3: the stray byte counts one, and é's two bytes count one.
        i += n == 0 ? 1 : n;
        ++count;
    }
    return count;
}

}  // namespace quilm::casting
