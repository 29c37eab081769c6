/*
 * Table-driven tests of the text helpers. Each row names what it checks, and that name is streamed
 * into every failing expectation, so a failure points at its row. The comparison rows run equality
 * in both argument orders and feed the same pair to the prefix and substring tests. The UTF-8 rows
 * sit on each boundary that the decoder's range and surrogate checks draw.
 */
#include "platform/foundation/text.h"

#include <gtest/gtest.h>

#include <string>

namespace f = quilm::foundation;

namespace {

// '[' and '{' follow 'Z' and 'z', and '@' and '`' precede 'A' and 'a'. The punctuation at the
// string's end therefore sits just outside each edge of the folded ranges.
TEST(TextCase, FoldsAsciiLettersOnly) {
    // "É" in UTF-8 and the Latin-1 byte for "À": bytes above 0x7F pass through unchanged.
    const std::string mixed = "Range: BYTES=0- \xC3\x89 \xC0 [@`{";
    EXPECT_EQ(f::asciiLower(mixed), "range: bytes=0- \xC3\x89 \xC0 [@`{");
    EXPECT_EQ(f::asciiUpper(mixed), "RANGE: BYTES=0- \xC3\x89 \xC0 [@`{");
    EXPECT_EQ(f::asciiLower(""), "");
}

TEST(TextCase, ComparesIgnoringAsciiCase) {
    struct Case {
        const char* what;
        std::string_view text, other;
        bool equals, startsWith, contains;
    };
    // '@' and '`' differ by the same 0x20 as a letter pair. Their row shows that the range check
    // in the fold, not the offset alone, decides what counts as a letter.
    const Case cases[] = {
        {"same letters, other case", "Accept-Encoding", "accept-ENCODING", true, true, true},
        {"prefix only", "bytes=0-99", "BYTES=", false, true, true},
        {"inside only", "#EXTM3U\n#ext-x-stream-inf:BANDWIDTH=1", "#EXT-X-STREAM-INF", false, false, true},
        {"longer than the text", "by", "bytes", false, false, false},
        {"a different letter", "identity", "identitz", false, false, false},
        {"'@' and '`' are not letters", "@", "`", false, false, false},
        {"non-ASCII bytes compare exactly", "\xC3\xA9", "\xC3\x89", false, false, false},
        {"empty other", "abc", "", false, true, true},
        {"both empty", "", "", true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f::equalsNoCase(c.text, c.other), c.equals) << c.what;
        EXPECT_EQ(f::equalsNoCase(c.other, c.text), c.equals) << c.what;
        EXPECT_EQ(f::startsWithNoCase(c.text, c.other), c.startsWith) << c.what;
        EXPECT_EQ(f::containsNoCase(c.text, c.other), c.contains) << c.what;
    }
}

TEST(TextTrim, RemovesOnlyTheNamedCharactersAtTheEnds) {
    struct Case {
        const char* what;
        std::string_view text, chars, left, right, both;
    };
    const Case cases[] = {
        {"blanks keep line ends", " \tv a\r\n", f::kBlanks, "v a\r\n", " \tv a\r\n", "v a\r\n"},
        {"blanks and line ends", "\r\n\t v a \r\n", f::kBlanksAndLineEnds, "v a \r\n", "\r\n\t v a", "v a"},
        {"line ends keep vertical tab", "\vv\f", f::kBlanksAndLineEnds, "\vv\f", "\vv\f", "\vv\f"},
        {"all ASCII white space", "\v\f v\t\n\r", f::kAsciiWhitespace, "v\t\n\r", "\v\f v", "v"},
        {"nothing but trimmed characters", " \t \t", f::kBlanks, "", "", ""},
        {"empty text", "", f::kBlanks, "", "", ""},
        {"other characters", "//a/b//", "/", "a/b//", "//a/b", "a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f::trimLeft(c.text, c.chars), c.left) << c.what;
        EXPECT_EQ(f::trimRight(c.text, c.chars), c.right) << c.what;
        EXPECT_EQ(f::trim(c.text, c.chars), c.both) << c.what;
    }
}

TEST(TextUtf8, AcceptsWellFormedAndRejectsEveryMalformedShape) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    };
    // Some rows are rejected by a later check than their name suggests. F5 80 80 80 passes the
    // four-byte lead test and fails only because it builds 0x140000, which is above 0x10FFFF.
    // Likewise F4 90 80 80 builds 0x110000.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two, three and four bytes", "\xC2\x80 \xE2\x82\xAC \xF0\x9F\x8E\xAC", true},
        {"highest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
        {"first after surrogates U+E000", "\xEE\x80\x80", true},
        {"lone continuation byte", "a\x80", false},
        {"overlong two-byte", "\xC0\xAF", false},
        {"overlong two-byte C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"lead bytes FE and FF", "\xFE\xFF", false},
        {"cut short at the end", "ok\xE2\x82", false},
        {"continuation replaced by ASCII", "\xE2\x82z", false},
    };
    for (const auto& c : cases) EXPECT_EQ(f::isValidUtf8(c.bytes), c.valid) << c.what;
}

TEST(TextUtf8, DecodesOneSequenceAtAnOffset) {
    struct Case {
        std::string text;
        size_t at, length;
        uint32_t scalar;
    };
    // F0 9F 8E AC builds 0x1F, then 0x7CE, then 0x1F3AC. The cut-short row fails because four
    // bytes are needed where only three remain after offset 1.
    const Case cases[] = {
        {"xA", 1, 1, 0x41},
        {"x\xC3\xA9", 1, 2, 0xE9},
        {"xx\xE2\x82\xAC", 2, 3, 0x20AC},
        {"x\xF0\x9F\x8E\xAC!", 1, 4, 0x1F3AC},
        {"x\xF0\x9F\x8E", 1, 0, 0},  // cut short by the end of the text
        {"\xE0\x80\xAF", 0, 0, 0},   // overlong
        {"\x80", 0, 0, 0},           // a continuation byte cannot start a sequence
    };
    for (const auto& c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(f::decodeUtf8At(c.text, c.at, cp), c.length) << c.text;
        // On failure the decoder may already have written part of a value into cp; the overlong
        // row, for instance, leaves 0x2F there. The scalar is therefore compared only when a
        // nonzero length came back.
        if (c.length) {
            EXPECT_EQ(cp, c.scalar) << c.text;
        }
    }
}

}  // namespace
