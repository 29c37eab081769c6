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
#include "stream_proxy/hls/hls_playlist_reader.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/hls_session/hls_session_internal.h"

namespace quilm::stream_proxy {

using namespace hls_detail;

namespace {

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

namespace {

// The text with every URI line replaced by a resource URL (a little over): an output of tens of
// megabytes is then made in one piece, not grown and copied as it goes.
size_t rewrittenSizeEstimate(std::string_view text, std::string_view base) {
    size_t uriLines = 0;
    for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1))
        if (lf + 1 < text.size() && text[lf + 1] != '#') ++uriLines;
    return text.size() + (uriLines + 1) * (base.size() + 48);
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

// One rewrite of one playlist text: the output, and what carries from one line to the next.
struct HlsProxySession::RewriteScan {
    RewriteScan(HlsProxySession& s, const std::string& url, const std::string& b, bool master)
        : session(s), playlistUrl(url), base(b), isMaster(master) {}

    HlsProxySession& session;
    const std::string& playlistUrl;
    const std::string& base;
    const bool isMaster;
    std::string out;
    std::optional<HlsByteRangeSpec> pendingRange;
    bool extinfPending = false;
    double lastDuration = 0;
    std::optional<std::string> lastSegmentUrl;
    bool afterMap = false;

    std::string resourceUrl(const std::string& id, const std::string& extension) const {
        return base + "/r/" + id + extension;
    }
    void line(std::string_view text) {
        out.append(text);
        out += "\n";
    }
    // A byte range with no URI line of its own is a segment of the last URI seen.
    void flushPendingRange() {
        std::string id = session.playlist_.registerResource(*lastSegmentUrl, pendingRange);
        if (extinfPending) out += "#EXTINF:" + formatSeconds(lastDuration) + ",\n";
        out += byteRangeTag(pendingRange->offset, pendingRange->length);
        line(resourceUrl(id, segmentExtension(*lastSegmentUrl, afterMap)));
        pendingRange.reset();
    }
    void extinf(const HlsPlaylistLine& l) {
        if (pendingRange && lastSegmentUrl) flushPendingRange();
        line(l.echoed);
        extinfPending = true;
        lastDuration = l.duration;
    }
    void tag(const HlsPlaylistLine& l) {
        if (l.mapTag) afterMap = true;
        if (!l.role) {
            line(l.mapTag || l.keyTag ? l.test : l.echoed);
        } else {
            line(replaceUriAttribute(l.test, attributeResourceUrl(l)));
        }
    }
    // Keys and maps are registered by their whole URL; a rendition is a playlist of its own, which
    // left pointing upstream would resolve against the proxy's path.
    std::string attributeResourceUrl(const HlsPlaylistLine& l) {
        HlsPlaylistModel& playlist = session.playlist_;
        std::string url = resolveUrl(playlistUrl, l.reference, session.mediaHost_);
        if (*l.role == HlsReferenceRole::Rendition) {
            std::string id = playlist.registerResource(url, std::nullopt);
            playlist.markPlaylistId(id);
            return resourceUrl(id, ".m3u8");
        }
        const std::optional<HlsByteRangeSpec>& range = l.mapByteRange;
        std::string id = range ? byteRangeResourceId(url, range->offset, range->length) : resourceIdForUrl(url);
        playlist.registerId(id, url, range, *l.role);
        return resourceUrl(id, *l.role == HlsReferenceRole::Map ? mapExtension(url) : keyExtension(url));
    }
    void uri(const HlsPlaylistLine& l) {
        {
            ResolvedReference ref = session.playlist_.resolveReference(playlistUrl, l.reference);
            std::string id = session.playlist_.registerKeyed(ref.url, ref.key, pendingRange, std::nullopt, nullptr, &ref.id);
            lastSegmentUrl = std::move(ref.url);
            const bool variant = *l.role == HlsReferenceRole::Variant;
            if (variant) session.playlist_.markPlaylistId(id);
            line(resourceUrl(id, variant    ? std::string(".m3u8")
                                 : isMaster ? ref.extension
                                            : segmentExtensionOf(ref.extension, afterMap)));
        }
        pendingRange.reset();
        extinfPending = false;
        lastDuration = 0;
    }
};

std::string HlsProxySession::rewriteScan(const std::string& text, const std::string& playlistUrl, const std::string& base) {
    playlist_.parseTimeline(text, playlistUrl);
    HlsPlaylistReader reader(text);
    RewriteScan scan(*this, playlistUrl, base, reader.isMaster());
    scan.out.reserve(rewrittenSizeEstimate(text, base));
    HlsPlaylistLine l;
    while (reader.next(l)) {
        switch (l.kind) {
            case HlsPlaylistLine::Kind::Blank:
                scan.out += "\n";
                break;
            case HlsPlaylistLine::Kind::Extinf:
                scan.extinf(l);
                break;
            case HlsPlaylistLine::Kind::ByteRange:
                scan.line(l.echoed);
                scan.pendingRange = l.byteRange;
                break;
            case HlsPlaylistLine::Kind::Tag:
                scan.tag(l);
                break;
            case HlsPlaylistLine::Kind::Uri:
                scan.uri(l);
                break;
        }
    }
    // Written after every echoed line, after #EXT-X-ENDLIST too.
    if (scan.pendingRange && scan.lastSegmentUrl) scan.flushPendingRange();
    return std::move(scan.out);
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
        HlsPlaylistReader reader(upstreamText);
        for (HlsPlaylistLine l; reader.next(l);) {
            if (l.kind == HlsPlaylistLine::Kind::Uri) {
                firstUri = std::string(l.test);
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

namespace hls_detail {

struct LocalSegment {
    std::string url;  // empty for a segment held in a data: URI, which is never in the cache
    std::string id;
    std::optional<HlsByteRangeSpec> range;
    std::optional<double> duration;
    std::string extinfLine;         // the #EXTINF line as echoed, when there was one
    std::vector<std::string> tags;  // other tags since the previous segment, as echoed
    std::string keyLine;            // the #EXT-X-KEY in effect (test form), empty for none
    std::string mapLine;            // the #EXT-X-MAP in effect (test form), empty for none
};

// A media playlist read for its local copy: its segments (by the timeline's byte-range rules)
// and the header tags a player needs to play a part of it on its own.
struct LocalSource {
    std::vector<LocalSegment> segments;
    std::string versionLine, targetDurationLine, independentLine;
    int64_t mediaSequence = 0;
};

struct LocalBody {
    std::string text;
    size_t segments = 0;
    int64_t firstSequence = 0;
    double maxDuration = 0;
};

}  // namespace hls_detail

namespace {

// What the reading of a local source carries from one line to the next.
struct LocalSourceScan {
    LocalSource source;
    std::optional<HlsByteRangeSpec> pendingRange;
    std::optional<double> pendingDuration;
    std::string pendingExtinf;
    std::optional<std::string> lastUrl;
    std::vector<std::string> pendingTags;
    std::string keyLine, mapLine;

    void emit(const std::string& url) {
        LocalSegment s{url, {}, pendingRange, pendingDuration, pendingExtinf, std::move(pendingTags), keyLine, mapLine};
        pendingTags.clear();
        source.segments.push_back(std::move(s));
    }
    void tag(const HlsPlaylistLine& l) {
        const std::string_view test = l.test;
        if (l.keyTag) {
            keyLine = std::string(test);
        } else if (l.mapTag) {
            mapLine = std::string(test);
        } else if (hasTagPrefix(test, "#EXT-X-VERSION:")) {
            source.versionLine = std::string(test);
        } else if (hasTagPrefix(test, "#EXT-X-TARGETDURATION:")) {
            source.targetDurationLine = std::string(test);
        } else if (hasTagPrefix(test, "#EXT-X-INDEPENDENT-SEGMENTS")) {
            source.independentLine = std::string(test);
        } else if (hasTagPrefix(test, "#EXT-X-MEDIA-SEQUENCE:")) {
            std::string digits(test.substr(22));
            source.mediaSequence = readInt64(std::string(testForm(digits))).value_or(0);
        } else if (hasTagPrefix(test, "#EXTM3U") || hasTagPrefix(test, "#EXT-X-ENDLIST") ||
                   hasTagPrefix(test, "#EXT-X-PLAYLIST-TYPE") || hasTagPrefix(test, "#EXT-X-DISCONTINUITY-SEQUENCE")) {
            // Replaced by the local playlist's own header and end.
        } else {
            pendingTags.emplace_back(l.echoed);
        }
    }
};

// The local form of a key or map tag, read again from its line.
HlsPlaylistLine readTagLine(std::string_view line) {
    HlsPlaylistReader reader(line);
    HlsPlaylistLine l;
    reader.next(l);
    return l;
}

LocalSource readLocalSource(const std::string& text, const std::string& playlistUrl, const std::string& mediaHost) {
    LocalSourceScan scan;
    HlsPlaylistReader reader(text);
    for (HlsPlaylistLine l; reader.next(l);) {
        switch (l.kind) {
            case HlsPlaylistLine::Kind::Blank:
                break;
            case HlsPlaylistLine::Kind::Extinf:
                if (scan.pendingRange && scan.lastUrl) {
                    scan.emit(*scan.lastUrl);
                    scan.pendingRange.reset();
                }
                scan.pendingDuration = l.duration;
                scan.pendingExtinf = std::string(l.echoed);
                break;
            case HlsPlaylistLine::Kind::ByteRange:
                scan.pendingRange = l.byteRange;
                break;
            case HlsPlaylistLine::Kind::Tag:
                scan.tag(l);
                break;
            case HlsPlaylistLine::Kind::Uri: {
                std::string url = resolveUrl(playlistUrl, l.test, mediaHost);
                scan.emit(url);
                scan.lastUrl = url;
                scan.pendingRange.reset();
                scan.pendingDuration.reset();
                scan.pendingExtinf.clear();
                break;
            }
        }
    }
    if (scan.pendingRange && scan.lastUrl) scan.emit(*scan.lastUrl);
    for (LocalSegment& s : scan.source.segments) {
        if (s.url.empty()) continue;
        std::string key = resourceKeyForUrl(s.url, mediaHost);
        s.id = s.range ? byteRangeResourceId(key, s.range->offset, s.range->length) : resourceIdForUrl(key);
    }
    return std::move(scan.source);
}

}  // namespace

// The first run of cached segments: [first, end), empty when no segment is cached.
std::pair<size_t, size_t> HlsProxySession::cachedRun(const std::vector<LocalSegment>& segments) const {
    size_t first = 0;
    while (first < segments.size() && (segments[first].id.empty() || !isSegmentCached(segments[first].id))) ++first;
    size_t end = first;
    while (end < segments.size() && !segments[end].id.empty() && isSegmentCached(segments[end].id)) ++end;
    return {first, end};
}

std::optional<std::string> HlsProxySession::localTagFor(const std::string& line, const std::string& playlistUrl) {
    if (line.empty()) return std::string();
    HlsPlaylistLine l = readTagLine(line);
    // Tags without a URI (METHOD=NONE) stay as they are.
    if (!l.role || (l.keyTag && RE2::PartialMatch(line, methodNonePattern()))) return line;
    const bool isMap = l.mapTag;
    std::string url = resolveUrl(playlistUrl, l.reference, mediaHost_);
    const std::optional<HlsByteRangeSpec>& range = l.mapByteRange;
    std::string id = range ? byteRangeResourceId(url, range->offset, range->length) : resourceIdForUrl(url);
    bool cached = isSegmentCached(id);
    if (!cached && !shutdownFlag_.load()) {
        // Players fetch keys and maps with a Range, which is passed upstream without caching, so
        // a missing one is fetched into the cache here.
        playlist_.registerId(id, url, range, *l.role);
        cached = fetchSegment(url, id).ok();
    }
    // The demuxer opens local files only under media extensions, keys included.
    std::string ext = isMap ? mapExtension(url) : std::string(".key.ts");
    if (!cached || !cache_.ensureLink(id, ext)) return std::nullopt;
    std::string out = replaceUriAttribute(line, fileUrlFor(cache_.filePath(id) + ext));
    if (range) RE2::GlobalReplace(&out, byteRangeAttributeAnyPattern(), "");  // the file holds just those bytes
    return out;
}

// The local form of every key and map tag the cached run names, or none for those that cannot
// be had: fetched, where missing, before anything is written.
HlsProxySession::LocalTags HlsProxySession::localTagsOfRun(const std::vector<LocalSegment>& segments,
                                                           std::pair<size_t, size_t> run, const std::string& playlistUrl) {
    LocalTags tags;
    for (size_t k = run.first; k < run.second; ++k)
        for (const std::string* line : {&segments[k].keyLine, &segments[k].mapLine})
            if (!tags.count(*line)) tags[*line] = localTagFor(*line, playlistUrl);
    return tags;
}

// The run's lines (each played segment as its cache file's URL, with the key and map tags in
// effect where they change); empty when not one segment of it can be played.
LocalBody HlsProxySession::localBody(const LocalSource& source, std::pair<size_t, size_t> run, const LocalTags& tags) {
    LocalBody b;
    std::string writtenKey, writtenMap;
    bool inRun = false;
    auto tagOf = [&](const std::string& line) -> const std::optional<std::string>* {
        auto it = tags.find(line);
        return it == tags.end() || !it->second ? nullptr : &it->second;
    };
    for (size_t k = run.first; k < source.segments.size(); ++k) {
        const LocalSegment& s = source.segments[k];
        const std::optional<std::string>* keyTag = tagOf(s.keyLine);
        const std::optional<std::string>* mapTag = tagOf(s.mapLine);
        std::string ext = segmentExtension(s.url, !s.mapLine.empty());
        const bool playable = k < run.second && keyTag && mapTag && cache_.ensureLink(s.id, ext);
        if (!playable) {
            if (inRun) break;
            continue;
        }
        if (!inRun) {
            inRun = true;
            b.firstSequence = source.mediaSequence + static_cast<int64_t>(k);
        } else {
            for (const auto& t : s.tags) b.text += t + "\n";
        }
        if (**keyTag != writtenKey) {
            if (!(*keyTag)->empty()) b.text += **keyTag + "\n";
            writtenKey = **keyTag;
        }
        if (**mapTag != writtenMap) {
            if (!(*mapTag)->empty()) b.text += **mapTag + "\n";
            writtenMap = **mapTag;
        }
        double d = s.duration.value_or(0);
        b.maxDuration = std::max(b.maxDuration, d);
        b.text += b.segments++ && !s.extinfLine.empty() ? s.extinfLine + "\n" : "#EXTINF:" + formatSeconds(d) + ",\n";
        b.text += fileUrlFor(cache_.filePath(s.id) + ext) + "\n";
    }
    return b;
}

namespace {

std::string localPlaylistText(const LocalSource& source, const std::string& body, int64_t firstSequence,
                              double maxDuration) {
    std::string out = "#EXTM3U\n";
    if (!source.versionLine.empty()) out += source.versionLine + "\n";
    out += source.targetDurationLine.empty()
               ? "#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int64_t>(std::ceil(maxDuration))) + "\n"
               : source.targetDurationLine + "\n";
    out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(firstSequence) + "\n";
    if (!source.independentLine.empty()) out += source.independentLine + "\n";
    out += body;
    // The cached run is all there is to play: without an end the player would wait for more.
    out += "#EXT-X-ENDLIST\n";
    return out;
}

}  // namespace

bool HlsProxySession::writeLocalPlaylist(const std::string& text, const std::string& playlistUrl) {
    const LocalSource source = readLocalSource(text, playlistUrl, mediaHost_);
    const std::pair<size_t, size_t> run = cachedRun(source.segments);
    if (run.first == run.second) return false;
    const LocalTags tags = localTagsOfRun(source.segments, run, playlistUrl);
    const LocalBody body = localBody(source, run, tags);
    if (body.segments == 0) return false;
    std::error_code ec;
    std::filesystem::create_directories(cache_.directory(), ec);
    return !foundation::writeFileAtomically(cache_.localPlaylistFile(),
                                            localPlaylistText(source, body.text, body.firstSequence, body.maxDuration));
}

}  // namespace quilm::stream_proxy
