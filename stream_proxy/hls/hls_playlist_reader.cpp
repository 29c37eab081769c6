/*
 * Classifies each line of playlist text as it is read, yielding lines one at a time from a
 * position in the text. next carries two pieces of state between lines: the running byte-range
 * offset that an offsetless #EXT-X-BYTERANGE continues from, and a pending-variant flag set by
 * #EXT-X-STREAM-INF and cleared by the next URI line. readTag reads the URI attribute of map, key
 * and rendition tags through RE2 patterns compiled once, and replaceUriAttribute uses the same URI
 * pattern when a tag is rewritten.
 */
#include "stream_proxy/hls/hls_playlist_reader.h"

#include <re2/re2.h>

#include <limits>
#include <string>

#include "platform/foundation/text.h"

namespace quilm::stream_proxy {

namespace {

// Never destroyed, like every compiled pattern the server's threads share (hls_url_rules.cpp).
const RE2& uriAttributePattern() {
    // Case-insensitive, and the value needs at least one character, so URI="" is not an attribute.
    static const RE2& re = *new RE2("(?i)URI=\"([^\"]+)\"");
    return re;
}
const RE2& byteRangeAttributePattern() {
    static const RE2& re = *new RE2("(?i)BYTERANGE=\"(\\d+)(?:@(\\d+))?\"");
    return re;
}

std::optional<int64_t> readDigits(const std::string& digits) {
    // The pattern admits only ASCII digits; every 18-digit number fits in int64, so refusing
    // longer runs lets the loop skip an overflow check.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// The BYTERANGE attribute of an #EXT-X-MAP line: a length of at least one byte, offset 0 when
// it has none; none when absent or when the range's end does not fit in 64 bits.
std::optional<HlsByteRangeSpec> mapByteRangeOf(std::string_view line) {
    std::string length, offset;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), byteRangeAttributePattern(), &length, &offset))
        return std::nullopt;
    auto l = readDigits(length);
    if (!l || *l < 1) return std::nullopt;
    // An unmatched offset group leaves the string empty, which reads as none and becomes 0:
    // BYTERANGE="720" gives {0, 720}.
    int64_t o = readDigits(offset).value_or(0);
    if (o > std::numeric_limits<int64_t>::max() - *l) return std::nullopt;
    return HlsByteRangeSpec{o, *l};
}

// A tag's kind and the role of its URI attribute.
void readTag(HlsPlaylistLine& line) {
    const std::string_view test = line.test;
    line.streamInf = hasTagPrefix(test, "#EXT-X-STREAM-INF");
    line.mapTag = hasTagPrefix(test, "#EXT-X-MAP:");
    line.keyTag = !line.mapTag && hasTagPrefix(test, "#EXT-X-KEY");
    const bool rendition = !line.mapTag && !line.keyTag && hasTagPrefix(test, "#EXT-X-MEDIA:");
    // The checks are ordered so a map line is never also a key or rendition line, and only these
    // three kinds have their URI attribute read.
    if (!line.mapTag && !line.keyTag && !rendition) return;
    auto value = uriAttribute(test);
    if (!value) return;
    line.reference = *value;
    line.role = line.mapTag ? HlsReferenceRole::Map : line.keyTag ? HlsReferenceRole::Key : HlsReferenceRole::Rendition;
    if (line.mapTag) line.mapByteRange = mapByteRangeOf(test);
}

}  // namespace

HlsPlaylistReader::HlsPlaylistReader(std::string_view text)
    : text_(text), isMaster_(foundation::containsNoCase(text, "#EXT-X-STREAM-INF")) {}

bool HlsPlaylistReader::next(HlsPlaylistLine& line) {
    if (done_) return false;
    size_t lf = text_.find('\n', position_);
    std::string_view piece;
    if (lf == std::string_view::npos) {
        piece = text_.substr(position_);
        done_ = true;
    } else {
        piece = text_.substr(position_, lf - position_);
        position_ = lf + 1;
    }
    // Resetting the whole record keeps fields from the previous line, such as role or
    // mapByteRange, from carrying over.
    line = HlsPlaylistLine{};
    line.echoed = echoedForm(piece);
    line.test = testForm(piece);
    if (line.test.empty()) {
        line.kind = HlsPlaylistLine::Kind::Blank;
    } else if (auto d = extinfDuration(line.test)) {
        line.kind = HlsPlaylistLine::Kind::Extinf;
        line.duration = *d;
    } else if (auto r = parseByteRangeTag(line.test, nextOffset_)) {
        line.kind = HlsPlaylistLine::Kind::ByteRange;
        line.byteRange = *r;
    } else if (line.test.front() == '#') {
        line.kind = HlsPlaylistLine::Kind::Tag;
        readTag(line);
        if (line.streamInf) pendingVariant_ = true;
    } else {
        line.kind = HlsPlaylistLine::Kind::Uri;
        line.reference = line.test;
        line.role = isMaster_ && pendingVariant_ ? HlsReferenceRole::Variant : HlsReferenceRole::Segment;
        // Any URI line clears the flag, so only the first URI after the tag becomes a variant;
        // blank lines and other tags in between leave it set.
        pendingVariant_ = false;
    }
    return true;
}

std::optional<std::string_view> uriAttribute(std::string_view test) {
    re2::StringPiece value;
    if (!RE2::PartialMatch(re2::StringPiece(test.data(), test.size()), uriAttributePattern(), &value)) return std::nullopt;
    return std::string_view(value.data(), value.size());
}

std::string replaceUriAttribute(std::string_view test, std::string_view url) {
    std::string out(test);
    std::string replacement = "URI=\"";
    // RE2's rewrite string gives "\" a meaning: the URL goes in with its backslashes doubled.
    for (char c : url) {
        if (c == '\\') replacement.push_back('\\');
        replacement.push_back(c);
    }
    replacement += "\"";
    // Every match is replaced, and the attribute name is written back as URI= whatever case it
    // had.
    RE2::GlobalReplace(&out, uriAttributePattern(), replacement);
    return out;
}

}  // namespace quilm::stream_proxy
