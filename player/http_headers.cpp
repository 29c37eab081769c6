/*
 * Turns the header text from the JavaScript into an optional user agent, an optional referrer and
 * an ordered list of "Name: value" fields, and supplies small text helpers for log lines: a
 * field's name, the cookie value's length, URL redaction through foundation, and round-trip double
 * formatting.
 */
#include "player/http_headers.h"

#include <charconv>
#include <cmath>

#include "platform/foundation/foundation.h"
#include "platform/foundation/text.h"

namespace quilm::player {

namespace {

// Header names and values lose blanks and tabs at both ends, never line breaks.
std::string_view trimBlanks(std::string_view s) { return foundation::trim(s, foundation::kBlanks); }

}  // namespace

// Any CR or LF anywhere in the value counts, not only one at the end.
bool containsLineBreak(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

ParsedHttpHeaders parseHttpHeaders(std::string_view text) {
    ParsedHttpHeaders result;
    size_t pos = 0;
    // The loop runs while pos <= size so that the piece after the last break is still read; empty
    // text gives one empty piece and no fields.
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trimBlanks(text.substr(pos, end - pos));
        // Moves one past the break, so a CRLF pair yields an extra empty piece, which the next
        // check skips; at the end of the text, pos becomes size + 1 and the loop stops.
        pos = end + 1;
        if (piece.empty()) continue;
        size_t colon = piece.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trimBlanks(piece.substr(0, colon));
        std::string_view value = trimBlanks(piece.substr(colon + 1));
        // A line with an empty value is dropped, but an empty name is kept: ": anonymous" becomes
        // the field ": anonymous".
        if (value.empty()) continue;
        std::string key = foundation::asciiLower(name);
        // The field is rebuilt with exactly one space after the colon and keeps the name's
        // original case, e.g. "\tX-A :  1 " gives "X-A: 1".
        std::string field = std::string(name) + ": " + std::string(value);
        // The user agent never enters fields; when it appears twice, the later value overwrites
        // the earlier.
        if (key == "user-agent") {
            result.userAgent = std::string(value);
        } else if (key == "referer" || key == "referrer") {
            result.referrer = std::string(value);
            result.fields.push_back(std::move(field));
        } else {
            result.fields.push_back(std::move(field));
        }
    }
    return result;
}

std::string fieldName(std::string_view field) {
    size_t colon = field.find(':');
    return std::string(trimBlanks(field.substr(0, colon)));
}

size_t cookieLength(const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
        // Case-insensitive prefix match; only the first cookie field counts, and the 7 skipped
        // characters are "cookie:", so "cookie:   abc  " gives 3.
        if (foundation::asciiLower(f).rfind("cookie:", 0) == 0) {
            return trimBlanks(std::string_view(f).substr(7)).size();
        }
    }
    return 0;
}

std::string urlForLog(std::string_view url) { return foundation::redactUrl(url); }

std::string formatDouble(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // to_chars without a precision writes the shortest text that reads back as the same double,
    // e.g. 1.0 / 3 gives "0.3333333333333333".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, end);
    // Appends ".0" only when there is neither a point nor an exponent: 10 becomes "10.0", while
    // 1e21 stays "1e+21".
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace quilm::player
