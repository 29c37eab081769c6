// The one reader of HLS playlist text: every walk over a playlist (the timeline, the rewrite, the
// variant choice, the local playlist, the diagnostics) takes its lines from here, each line read
// once into its kind and, for a reference, its role.
//
// What a reference is comes from where it stands, never from how its URL looks: the URI line
// after #EXT-X-STREAM-INF of a master playlist is a variant, any other URI line a segment, and the
// URI attributes of #EXT-X-KEY, #EXT-X-MAP and #EXT-X-MEDIA a key, a map and a rendition.
//
// The reader yields the lines one at a time rather than holding them: a playlist of half a
// million segments costs the text it reads and nothing per line. It keeps views into the text,
// which must outlive it. Not thread-safe; pure otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "stream_proxy/hls/hls_playlist.h"

namespace quilm::stream_proxy {

enum class HlsReferenceRole { Segment, Variant, Key, Map, Rendition };

// True for roles whose resource is a playlist of its own.
inline bool isPlaylistRole(HlsReferenceRole role) {
    return role == HlsReferenceRole::Variant || role == HlsReferenceRole::Rendition;
}

struct HlsPlaylistLine {
    enum class Kind {
        Blank,      // nothing but white space
        Extinf,     // an #EXTINF line whose duration reads (duration)
        ByteRange,  // a valid #EXT-X-BYTERANGE tag (byteRange)
        Tag,        // any other line beginning with "#"
        Uri,        // a URI line (reference: its test form)
    };
    Kind kind = Kind::Blank;
    std::string_view echoed;  // the line without line ends at either end
    std::string_view test;    // and without white space
    double duration = 0;
    HlsByteRangeSpec byteRange;
    // A URI line or the URI attribute of a key, map or rendition tag; the reference as written.
    std::optional<HlsReferenceRole> role;
    std::string_view reference;
    // The BYTERANGE attribute of a map tag, when it has a usable one.
    std::optional<HlsByteRangeSpec> mapByteRange;
    // Tags: #EXT-X-STREAM-INF (the next URI line is a variant), #EXT-X-KEY, #EXT-X-MAP:.
    bool streamInf = false;
    bool keyTag = false;
    bool mapTag = false;
};

class HlsPlaylistReader {
public:
    explicit HlsPlaylistReader(std::string_view text);

    // Whether the text is a master playlist (names #EXT-X-STREAM-INF anywhere, in any case).
    bool isMaster() const { return isMaster_; }
    // The next line, false at the end of the text. A trailing line feed gives a last, blank line.
    bool next(HlsPlaylistLine& line);

private:
    std::string_view text_;
    size_t position_ = 0;
    bool done_ = false;
    bool isMaster_ = false;
    bool pendingVariant_ = false;
    int64_t nextOffset_ = 0;
};

// The value of the first URI="..." attribute of a tag (any case), none without one.
std::optional<std::string_view> uriAttribute(std::string_view test);
// The tag's test form with every URI attribute's value replaced, written as URI="<url>".
std::string replaceUriAttribute(std::string_view test, std::string_view url);

}  // namespace quilm::stream_proxy
