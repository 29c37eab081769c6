// The request headers of a player source, given by the JavaScript as one text (one header per
// line, name and value separated by a colon), and the text helpers the player's log lines use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::player {

struct ParsedHttpHeaders {
    std::optional<std::string> userAgent;
    std::optional<std::string> referrer;
    std::vector<std::string> fields;  // "Name: value", in the order of the text
    bool operator==(const ParsedHttpHeaders&) const = default;
};

// Lines are split at line feeds and at carriage returns (a lone CR is a line break too, so no
// value handed to libmpv can carry CR or LF); blanks and tabs around names and values are
// trimmed; lines without a colon or with an empty value are dropped. "User-Agent" goes to
// userAgent only; "Referer"/"Referrer" to referrer and to the fields.
ParsedHttpHeaders parseHttpHeaders(std::string_view text);

// True when the value could end a header line early: libmpv must never receive it.
bool containsLineBreak(std::string_view value);

// The name of a "Name: value" field (text before the first colon, trimmed).
std::string fieldName(std::string_view field);
// Length of the cookie value of the first "cookie:" field (trimmed), or 0.
size_t cookieLength(const std::vector<std::string>& fields);

// A URL or path for a log line: the system log's own redaction (no user-info, and everything from
// the first "?" or "#" on left out).
std::string urlForLog(std::string_view url);

// Shortest decimal text that reads back as the same double, with at least one fractional digit
// ("10.0", "-5.0", "0.25"); non-finite values as "nan", "inf", "-inf".
std::string formatDouble(double value);

}  // namespace quilm::player
