#include "player/mpv_log_redactor.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/text.h"
#include "platform/foundation/thread_annotations.h"
#include "player/http_headers.h"

namespace quilm::player {

namespace {

// Options and properties whose values are header material.
constexpr std::string_view kSensitiveNames[] = {
    "http-header-fields", "user-agent", "referrer", "cookies-file", "http-proxy", "stream-lavf-o", "demuxer-lavf-o",
};

// Exact, case-sensitive match against the list above.
bool isSensitiveName(std::string_view name) {
    return std::find(std::begin(kSensitiveNames), std::end(kSensitiveNames), name) != std::end(kSensitiveNames);
}

void replaceAll(std::string& text, const std::string& needle, const std::string& replacement) {
    // An empty needle would match at every position and never advance.
    if (needle.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), replacement);
        // Searching resumes after the inserted text, so a replacement is never searched again.
        pos += replacement.size();
    }
}

// "Set property: NAME=VALUE -> R" and "Setting option 'NAME' = 'VALUE' ..." for header names.
void redactAssignments(std::string& text) {
    const std::string setProperty = "Set property: ";
    if (text.rfind(setProperty, 0) == 0) {
        // The name ends at the first '=' or space; a space first means no assignment, so the
        // message is left as it is.
        size_t nameEnd = text.find_first_of("= ", setProperty.size());
        if (nameEnd != std::string::npos && text[nameEnd] == '=' &&
            isSensitiveName(std::string_view(text).substr(setProperty.size(), nameEnd - setProperty.size()))) {
            // The value runs up to the last " -> " (the result libmpv prints), or to the end when
            // there is none after the name; "user-agent=\"UA\" -> 1" becomes
            // "user-agent=<redacted> -> 1".
            size_t arrow = text.rfind(" -> ");
            if (arrow == std::string::npos || arrow < nameEnd) arrow = text.size();
            text.replace(nameEnd + 1, arrow - nameEnd - 1, kRedacted);
        }
    }
    const std::string settingOption = "Setting option '";
    // Unlike "Set property: ", this form is matched anywhere in the message.
    size_t at = text.find(settingOption);
    if (at != std::string::npos) {
        size_t nameStart = at + settingOption.size();
        size_t nameEnd = text.find('\'', nameStart);
        if (nameEnd != std::string::npos && isSensitiveName(std::string_view(text).substr(nameStart, nameEnd - nameStart))) {
            size_t valueStart = text.find('\'', nameEnd + 1);
            size_t valueEnd = valueStart == std::string::npos ? std::string::npos : text.rfind('\'');
            if (valueStart != std::string::npos && valueEnd > valueStart) {
                text.replace(valueStart + 1, valueEnd - valueStart - 1, kRedacted);
            }
        }
    }
}

// Header lines inside a message: the value after "Cookie:", "Authorization:" and the like runs
// to the next quote or the end of the text.
void redactHeaderLines(std::string& text) {
    // "cookie:" also matches inside "set-cookie:", and "authorization:" inside
    // "proxy-authorization:", so the longer names run first; the later pass then finds
    // "<redacted>" there and leaves it.
    static const std::string names[] = {"set-cookie:", "cookie:", "proxy-authorization:", "authorization:"};
    // The search runs on a lowercased copy, and its positions are used on text, so the copy has to
    // match text's length at every step.
    std::string low = foundation::asciiLower(text);
    for (const auto& name : names) {
        size_t pos = 0;
        while ((pos = low.find(name, pos)) != std::string::npos) {
            size_t start = pos + name.size();
            while (start < text.size() && text[start] == ' ') ++start;
            // A value stops at a quote, CR or LF, so a header inside a quoted list loses only its
            // own value.
            size_t end = text.find_first_of("\"'\r\n", start);
            if (end == std::string::npos) end = text.size();
            if (text.compare(start, end - start, kRedacted) != 0 && end > start) {
                text.replace(start, end - start, kRedacted);
                // The replacement changed text's length, so the lowercased copy is rebuilt to keep
                // the positions aligned.
                low = foundation::asciiLower(text);
            }
            // The search resumes after the name, past the value that was just replaced.
            pos = start;
        }
    }
}

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Every "scheme://..." token loses its user-info, query and fragment.
void redactUrls(std::string& text) {
    size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string::npos) {
        size_t start = pos;
        while (start > 0 && isSchemeChar(text[start - 1])) --start;
        if (start == pos) {
            pos += 3;
            continue;
        }
        size_t end = pos + 3;
        // A URL token ends at whitespace, a quote, a comma or ']', which keeps it from running
        // into the rest of a list.
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
               text[end] != '\'' && text[end] != ',' && text[end] != ']') {
            ++end;
        }
        std::string url = text.substr(start, end - start);
        std::string cleaned = urlForLog(url);
        // The offset just past "://" inside url, where the authority starts.
        size_t authorityStart = pos + 3 - start;
        size_t at = cleaned.find('@', authorityStart);
        size_t slash = cleaned.find('/', authorityStart);
        // An '@' before the first '/' marks user-info, which is erased from the cleaned token even
        // if urlForLog left any.
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
            cleaned.erase(authorityStart, at + 1 - authorityStart);
        }
        text.replace(start, end - start, cleaned);
        // The search resumes after the cleaned token, whose length may differ from the original.
        pos = start + cleaned.size();
    }
}

}  // namespace

void MpvLogRedactor::setHeaderSecrets(std::vector<std::string> values) {
    // Longest first, so a value that contains another is replaced whole.
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // Values under 3 characters are dropped so that numbers like the "1" in "select track 1" stay
    // intact.
    values.erase(std::remove_if(values.begin(), values.end(), [](const auto& v) { return v.size() < 3; }), values.end());
    foundation::MutexLock lock(mutex_);
    // Each call replaces the whole list and does not add to it.
    headerSecrets_ = std::move(values);
}

void MpvLogRedactor::addSource(const std::string& url) {
    // A URL without '?', '#' or '@' has nothing to remove, so it is not stored.
    if (url.find_first_of("?#@") == std::string::npos) return;
    foundation::MutexLock lock(mutex_);
    if (std::find(sources_.begin(), sources_.end(), url) == sources_.end()) {
        sources_.push_back(url);
        // Duplicates are ignored and at most 16 sources are kept; the oldest is dropped first.
        if (sources_.size() > 16) sources_.erase(sources_.begin());
    }
}

std::string MpvLogRedactor::redact(std::string_view input) const {
    std::string text(input);
    {
        foundation::MutexLock lock(mutex_);
        // Sources run before secrets, because a secret inside a source's query would otherwise be
        // replaced first and the source would no longer match.
        for (const auto& source : sources_) replaceAll(text, source, urlForLog(source));
        for (const auto& secret : headerSecrets_) replaceAll(text, secret, kRedacted);
    }
    // The pattern passes need no lock, since they only touch the local copy.
    redactAssignments(text);
    redactHeaderLines(text);
    redactUrls(text);
    return text;
}

}  // namespace quilm::player
