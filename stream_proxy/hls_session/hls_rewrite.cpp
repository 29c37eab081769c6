// The playlist rewrite (every URI through this session's resource URLs), its diagnostics, and the
// local playlist that plays cached segments straight from disk.
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

#include <re2/re2.h>

#include "platform/foundation/foundation.h"
#include "platform/foundation/log.h"
#include "platform/foundation/text.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/hls_session/hls_session_internal.h"

namespace quilm::stream_proxy {

using namespace hls_detail;

namespace {

// Never destroyed, like every compiled pattern the server's threads share (hls_url_rules.cpp).
const RE2& uriAttributePattern() {
    static const RE2& re = *new RE2("(?i)URI=\"([^\"]+)\"");
    return re;
}
const RE2& byteRangeAttributePattern() {
    static const RE2& re = *new RE2("(?i)BYTERANGE=\"(\\d+)(?:@(\\d+))?\"");
    return re;
}
const RE2& byteRangeAttributeAnyPattern() {
    static const RE2& re = *new RE2("(?i),?BYTERANGE=\"[^\"]*\"");
    return re;
}
const RE2& mapWithByteRangePattern() {
    static const RE2& re = *new RE2("(?i)#EXT-X-MAP:[^\\n]*BYTERANGE=\"");
    return re;
}
const RE2& methodNonePattern() {
    static const RE2& re = *new RE2("(?i)METHOD=NONE");
    return re;
}

std::optional<int64_t> readInt64(const std::string& digits) {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// The BYTERANGE attribute of an #EXT-X-MAP line: a length of at least one byte, offset 0 when
// it has none; none when absent or when the range's end does not fit in 64 bits.
std::optional<HlsByteRangeSpec> mapByteRange(std::string_view line) {
    std::string length, offset;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), byteRangeAttributePattern(), &length, &offset))
        return std::nullopt;
    auto l = readInt64(length);
    if (!l || *l < 1) return std::nullopt;
    int64_t o = readInt64(offset).value_or(0);
    if (o > std::numeric_limits<int64_t>::max() - *l) return std::nullopt;
    return HlsByteRangeSpec{o, *l};
}

std::string replaceUriAttribute(std::string_view line, const std::string& replacementUrl) {
    std::string out(line);
    RE2::GlobalReplace(&out, uriAttributePattern(), "URI=\"" + replacementUrl + "\"");
    return out;
}

std::string fileUrlFor(const std::string& path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (ok) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

// The extension a segment is offered under: its own, or the container its playlist implies. A
// segment named by a query on a playlist's path (list.m3u8?seg=0) is not offered as a playlist.
std::string segmentExtensionOf(const std::string& ext, bool afterMap) {
    if (!ext.empty() && ext != ".m3u8") return ext;
    return afterMap ? ".m4s" : ".ts";
}
std::string segmentExtension(const std::string& url, bool afterMap) {
    return segmentExtensionOf(mediaExtensionOfUrl(url), afterMap);
}

std::string mapExtension(const std::string& url) {
    std::string ext = mediaExtensionOfUrl(url);
    return ext.empty() || ext == ".m3u8" ? ".mp4" : ext;
}

// A key's own extension, none when its path is a playlist's.
std::string keyExtension(const std::string& url) {
    std::string ext = mediaExtensionOfUrl(url);
    return ext == ".m3u8" ? std::string() : ext;
}

}  // namespace

// ---- rewrite -----------------------------------------------------------------------------------

std::string HlsProxySession::rewritePlaylist(const std::string& text, const std::string& playlistUrl) {
    const std::string base = proxyBase();
    if (auto memoised = playlist_.memoisedRewrite(playlistUrl, base, text)) return *memoised;
    std::string out = rewriteScan(text, playlistUrl, base);
    playlist_.memoiseRewrite(playlistUrl, base, text, out);
    return out;
}

std::string HlsProxySession::rewriteScan(const std::string& text, const std::string& playlistUrl, const std::string& base) {
    playlist_.parseTimeline(text, playlistUrl);
    const bool isMaster = foundation::containsNoCase(text, "#EXT-X-STREAM-INF");
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    int64_t nextOffset = 0;
    std::optional<HlsByteRangeSpec> pendingRange;
    bool extinfPending = false;
    double lastDuration = 0;
    std::optional<std::string> lastSegmentUrl;
    bool pendingVariant = false;
    bool afterMap = false;

    auto flushPendingRange = [&] {
        std::string id = playlist_.registerResource(*lastSegmentUrl, pendingRange);
        if (extinfPending) out += "#EXTINF:" + formatSeconds(lastDuration) + ",\n";
        out += byteRangeTag(pendingRange->offset, pendingRange->length);
        out += base + "/r/" + id + segmentExtension(*lastSegmentUrl, afterMap) + "\n";
        pendingRange.reset();
    };

    for (std::string_view piece : splitPlaylistLines(text)) {
        std::string_view echoed = echoedForm(piece);
        std::string_view test = testForm(piece);
        if (test.empty()) {
            out += "\n";
            continue;
        }
        if (auto d = extinfDuration(test)) {
            if (pendingRange && lastSegmentUrl) flushPendingRange();
            out.append(echoed);
            out += "\n";
            extinfPending = true;
            lastDuration = *d;
            continue;
        }
        if (auto r = parseByteRangeTag(test, nextOffset)) {
            out.append(echoed);
            out += "\n";
            pendingRange = *r;
            continue;
        }
        if (test.front() == '#') {
            bool isStreamInf = hasTagPrefix(test, "#EXT-X-STREAM-INF");
            std::string value;
            if (hasTagPrefix(test, "#EXT-X-MAP:")) {
                if (RE2::PartialMatch(re2::StringPiece(test.data(), test.size()), uriAttributePattern(), &value)) {
                    std::string url = resolveUrl(playlistUrl, value, mediaHost_);
                    auto range = mapByteRange(test);
                    std::string id = range ? byteRangeResourceId(url, range->offset, range->length) : resourceIdForUrl(url);
                    playlist_.registerId(id, url, range);
                    out += replaceUriAttribute(test, base + "/r/" + id + mapExtension(url));
                } else {
                    out.append(test);
                }
                afterMap = true;
            } else if (hasTagPrefix(test, "#EXT-X-KEY")) {
                if (RE2::PartialMatch(re2::StringPiece(test.data(), test.size()), uriAttributePattern(), &value)) {
                    std::string url = resolveUrl(playlistUrl, value, mediaHost_);
                    std::string id = resourceIdForUrl(url);
                    playlist_.registerId(id, url, std::nullopt);
                    out += replaceUriAttribute(test, base + "/r/" + id + keyExtension(url));
                } else {
                    out.append(test);
                }
            } else if (hasTagPrefix(test, "#EXT-X-MEDIA:") &&
                       RE2::PartialMatch(re2::StringPiece(test.data(), test.size()), uriAttributePattern(), &value)) {
                // A rendition (separate audio, subtitles) is a playlist of its own: left pointing
                // upstream it would resolve against the proxy's path.
                std::string url = resolveUrl(playlistUrl, value, mediaHost_);
                std::string id = playlist_.registerResource(url, std::nullopt);
                playlist_.markPlaylistId(id);
                out += replaceUriAttribute(test, base + "/r/" + id + ".m3u8");
            } else {
                out.append(echoed);
            }
            out += "\n";
            if (isStreamInf) pendingVariant = true;
            continue;
        }
        ResolvedReference ref = playlist_.resolveReference(playlistUrl, test);
        const std::string& url = ref.url;
        std::string id = playlist_.registerKeyed(url, ref.key, pendingRange, std::nullopt, nullptr, &ref.id);
        lastSegmentUrl = url;
        bool variant = isMaster && pendingVariant;
        if (variant) playlist_.markPlaylistId(id);
        pendingVariant = false;
        std::string ext = variant    ? std::string(".m3u8")
                          : isMaster ? ref.extension
                                     : segmentExtensionOf(ref.extension, afterMap);
        out += base + "/r/" + id + ext + "\n";
        pendingRange.reset();
        extinfPending = false;
        lastDuration = 0;
    }
    if (pendingRange && lastSegmentUrl) {
        std::string id = byteRangeResourceId(resourceKeyForUrl(*lastSegmentUrl, mediaHost_), pendingRange->offset,
                                             pendingRange->length);
        playlist_.registerId(id, *lastSegmentUrl, pendingRange);
        if (extinfPending) out += "#EXTINF:" + formatSeconds(lastDuration) + ",\n";
        out += byteRangeTag(pendingRange->offset, pendingRange->length);
        out += base + "/r/" + id + segmentExtension(*lastSegmentUrl, afterMap) + "\n";
    }
    return out;
}

void HlsProxySession::logRewriteDiagnostics(const std::string& upstreamText, const std::string& rewrittenText,
                                            const std::string& playlistUrl) {
    // Every line here is a diagnostic, and the counts and matches they report cost a scan each.
    if (!foundation::logEnabled(foundation::LogComponent::Hls, foundation::LogLevel::Debug)) return;
    int in = countByteRangeTags(upstreamText);
    int outCount = countByteRangeTags(rewrittenText);
    size_t uris = 0;
    for (size_t p = rewrittenText.find("/r/"); p != std::string::npos; p = rewrittenText.find("/r/", p + 3)) ++uris;
    bool mapIn = RE2::PartialMatch(upstreamText, mapWithByteRangePattern());
    bool mapOut = RE2::PartialMatch(rewrittenText, mapWithByteRangePattern());
    HlsPlaylistModel::RegistrySummary summary = playlist_.registrySummary();
    QUILM_LOG(Hls, Debug,
              std::string("[HlsProxyDiag]") + " rewrite session=" + sessionId_ +
                  " base=" + firstChars(logSafeUrl(playlistUrl), 100) + " inByteRangeTags=" + std::to_string(in) +
                  " outByteRangeTags=" + std::to_string(outCount) + " mapBrIn=" + boolText(mapIn) +
                  " mapBrOut=" + boolText(mapOut) + " segmentUris=" + std::to_string(uris) +
                  " registry=" + std::to_string(summary.registry) +
                  " withByteRange=" + std::to_string(summary.withByteRange) + " sample=[" + summary.sample + "]");
    if (in >= 1 && outCount < in)
        QUILM_LOG(Hls, Debug,
                  std::string("[HlsProxyDiag]") + " rewrite WARN session=" + sessionId_ +
                      " BYTERANGE tags dropped in=" + std::to_string(in) + " out=" + std::to_string(outCount));
    if (mapIn && !mapOut)
        QUILM_LOG(Hls, Debug,
                  std::string("[HlsProxyDiag]") + " rewrite WARN session=" + sessionId_ + " EXT-X-MAP BYTERANGE stripped");
    if (in == 0 && uris >= 1) {
        std::string firstUri;
        for (std::string_view piece : splitPlaylistLines(upstreamText)) {
            std::string_view t = testForm(piece);
            if (!t.empty() && t.front() != '#') {
                firstUri = std::string(t);
                break;
            }
        }
        bool tsLike = foundation::asciiLower(firstUri).find(".ts") != std::string::npos;
        QUILM_LOG(Hls, Debug,
                  std::string("[HlsProxyDiag]") + " rewrite hint session=" + sessionId_ +
                      " noByteRangeTags segments=" + std::to_string(uris) + " tsLike=" + boolText(tsLike) +
                      " sampleLine=" + firstChars(logSafeUrl(firstUri), 96));
    }
}

// ---- local playlist ----------------------------------------------------------------------------

namespace {

struct LocalSegment {
    std::string url;
    std::optional<HlsByteRangeSpec> range;
    std::optional<double> duration;
    std::string extinfLine;         // the #EXTINF line as echoed, when there was one
    std::vector<std::string> tags;  // other tags since the previous segment, as echoed
    std::string keyLine;            // the #EXT-X-KEY in effect (test form), empty for none
    std::string mapLine;            // the #EXT-X-MAP in effect (test form), empty for none
};

}  // namespace

bool HlsProxySession::writeLocalPlaylist(const std::string& text, const std::string& playlistUrl) {
    // One pass collects the segments (with the same byte-range rules as the timeline) and the
    // header tags that a player needs to play a part of the list on its own.
    std::vector<LocalSegment> segments;
    std::string versionLine, targetDurationLine, independentLine;
    int64_t mediaSequence = 0;
    int64_t nextOffset = 0;
    std::optional<HlsByteRangeSpec> pendingRange;
    std::optional<double> pendingDuration;
    std::string pendingExtinf;
    std::optional<std::string> lastUrl;
    std::vector<std::string> pendingTags;
    std::string keyLine, mapLine;
    auto emit = [&](const std::string& url) {
        LocalSegment s;
        s.url = url;
        s.range = pendingRange;
        s.duration = pendingDuration;
        s.extinfLine = pendingExtinf;
        s.tags = std::move(pendingTags);
        pendingTags.clear();
        s.keyLine = keyLine;
        s.mapLine = mapLine;
        segments.push_back(std::move(s));
    };
    for (std::string_view piece : splitPlaylistLines(text)) {
        std::string_view test = testForm(piece);
        if (test.empty()) continue;
        if (auto d = extinfDuration(test)) {
            if (pendingRange && lastUrl) {
                emit(*lastUrl);
                pendingRange.reset();
            }
            pendingDuration = *d;
            pendingExtinf = std::string(echoedForm(piece));
            continue;
        }
        if (auto r = parseByteRangeTag(test, nextOffset)) {
            pendingRange = *r;
            continue;
        }
        if (test.front() == '#') {
            if (hasTagPrefix(test, "#EXT-X-KEY"))
                keyLine = std::string(test);
            else if (hasTagPrefix(test, "#EXT-X-MAP:"))
                mapLine = std::string(test);
            else if (hasTagPrefix(test, "#EXT-X-VERSION:"))
                versionLine = std::string(test);
            else if (hasTagPrefix(test, "#EXT-X-TARGETDURATION:"))
                targetDurationLine = std::string(test);
            else if (hasTagPrefix(test, "#EXT-X-INDEPENDENT-SEGMENTS"))
                independentLine = std::string(test);
            else if (hasTagPrefix(test, "#EXT-X-MEDIA-SEQUENCE:")) {
                std::string digits(test.substr(22));
                mediaSequence = readInt64(std::string(testForm(digits))).value_or(0);
            } else if (hasTagPrefix(test, "#EXTM3U") || hasTagPrefix(test, "#EXT-X-ENDLIST") ||
                       hasTagPrefix(test, "#EXT-X-PLAYLIST-TYPE") || hasTagPrefix(test, "#EXT-X-DISCONTINUITY-SEQUENCE")) {
                // Replaced by the local playlist's own header and end.
            } else {
                pendingTags.emplace_back(echoedForm(piece));
            }
            continue;
        }
        std::string url = resolveUrl(playlistUrl, test, mediaHost_);
        emit(url);
        lastUrl = url;
        pendingRange.reset();
        pendingDuration.reset();
        pendingExtinf.clear();
    }
    if (pendingRange && lastUrl) emit(*lastUrl);

    // The local form of a key or map tag (its URI pointing at the cached file), or none when what
    // it names cannot be had. Players fetch keys and maps with a Range, which is passed upstream
    // without caching, so a missing one is fetched into the cache here. Tags without a URI
    // (METHOD=NONE) stay as they are.
    std::map<std::string, std::optional<std::string>> localTags;
    auto localTag = [&](const std::string& line, bool isMap) -> std::optional<std::string> {
        if (line.empty()) return std::string();
        if (auto it = localTags.find(line); it != localTags.end()) return it->second;
        std::optional<std::string> result;
        std::string value;
        if (!RE2::PartialMatch(line, uriAttributePattern(), &value) ||
            (!isMap && RE2::PartialMatch(line, methodNonePattern()))) {
            result = line;
        } else {
            std::string url = resolveUrl(playlistUrl, value, mediaHost_);
            std::optional<HlsByteRangeSpec> range = isMap ? mapByteRange(line) : std::nullopt;
            std::string id = range ? byteRangeResourceId(url, range->offset, range->length) : resourceIdForUrl(url);
            bool cached = isSegmentCached(id);
            if (!cached && !shutdownFlag_.load()) {
                playlist_.registerId(id, url, range);
                foundation::Error error;
                cached = fetchSegment(url, id, error).has_value();
            }
            // The demuxer opens local files only under media extensions, keys included.
            std::string ext = isMap ? mapExtension(url) : std::string(".key.ts");
            if (cached && cache_.ensureLink(id, ext)) {
                std::string out = replaceUriAttribute(line, fileUrlFor(cache_.filePath(id) + ext));
                if (range) RE2::GlobalReplace(&out, byteRangeAttributeAnyPattern(), "");  // the file holds just those bytes
                result = out;
            }
        }
        localTags[line] = result;
        return result;
    };

    std::string body;
    std::string writtenKey, writtenMap;
    bool inRun = false;
    int64_t firstSequence = 0;
    double maxDuration = 0;
    for (size_t k = 0; k < segments.size(); ++k) {
        const LocalSegment& s = segments[k];
        std::string key = resourceKeyForUrl(s.url, mediaHost_);
        std::string id = s.range ? byteRangeResourceId(key, s.range->offset, s.range->length) : resourceIdForUrl(key);
        bool afterMap = !s.mapLine.empty();
        std::string ext = segmentExtension(s.url, afterMap);
        bool playable = isSegmentCached(id);
        std::optional<std::string> keyTag, mapTag;
        if (playable) {
            keyTag = localTag(s.keyLine, false);
            mapTag = localTag(s.mapLine, true);
            playable = keyTag && mapTag && cache_.ensureLink(id, ext);
        }
        if (!playable) {
            if (inRun) break;
            continue;
        }
        bool firstInRun = !inRun;
        if (firstInRun) {
            inRun = true;
            firstSequence = mediaSequence + static_cast<int64_t>(k);
        } else {
            for (const auto& t : s.tags) body += t + "\n";
        }
        if (*keyTag != writtenKey) {
            if (!keyTag->empty()) body += *keyTag + "\n";
            writtenKey = *keyTag;
        }
        if (*mapTag != writtenMap) {
            if (!mapTag->empty()) body += *mapTag + "\n";
            writtenMap = *mapTag;
        }
        double d = s.duration.value_or(0);
        maxDuration = std::max(maxDuration, d);
        if (!firstInRun && !s.extinfLine.empty())
            body += s.extinfLine + "\n";
        else
            body += "#EXTINF:" + formatSeconds(d) + ",\n";
        body += fileUrlFor(cache_.filePath(id) + ext) + "\n";
    }
    if (!inRun) return false;

    std::string out = "#EXTM3U\n";
    if (!versionLine.empty()) out += versionLine + "\n";
    out += targetDurationLine.empty()
               ? "#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int64_t>(std::ceil(maxDuration))) + "\n"
               : targetDurationLine + "\n";
    out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(firstSequence) + "\n";
    if (!independentLine.empty()) out += independentLine + "\n";
    out += body;
    // The cached run is all there is to play: without an end the player would wait for more.
    out += "#EXT-X-ENDLIST\n";

    std::error_code ec;
    std::filesystem::create_directories(cache_.directory(), ec);
    return foundation::writeFileAtomically(cache_.localPlaylistFile(), out, nullptr);
}

}  // namespace quilm::stream_proxy
