/*
 * Typed reads of libmpv properties through the MpvClient. Each typed read returns false on a
 * negative libmpv result and leaves out unchanged, so callers preset their defaults. Strings are
 * copied and then released through the client, and readDemuxerCacheBytes extracts one entry from a
 * node map and frees the node afterwards.
 */
#include "player/mpv_reader.h"

#include <cstring>

namespace quilm::player {

bool MpvReader::readFlag(mpv_handle* h, const char* name, bool& out) const {
    int v = 0;
    // MPV_FORMAT_FLAG writes an int, which is why v is an int and not a bool.
    if (client_->getProperty(h, name, MPV_FORMAT_FLAG, &v) < 0) return false;
    out = v != 0;
    return true;
}

bool MpvReader::readDouble(mpv_handle* h, const char* name, double& out) const {
    double v = 0;
    if (client_->getProperty(h, name, MPV_FORMAT_DOUBLE, &v) < 0) return false;
    out = v;
    return true;
}

bool MpvReader::readInt(mpv_handle* h, const char* name, int64_t& out) const {
    int64_t v = 0;
    if (client_->getProperty(h, name, MPV_FORMAT_INT64, &v) < 0) return false;
    out = v;
    return true;
}

std::optional<std::string> MpvReader::readString(mpv_handle* h, const char* name) const {
    char* s = client_->getPropertyString(h, name);
    if (!s) return std::nullopt;
    // The text is copied before free(), which releases libmpv's buffer.
    std::string out(s);
    client_->free(s);
    return out;
}

double MpvReader::readDemuxerCacheBytes(mpv_handle* h) const {
    // This libmpv reports the bytes ahead of the position as "fw-bytes" of the cache state.
    mpv_node node{};
    // On failure nothing was filled, so 0 is returned without freeing the node.
    if (client_->getProperty(h, "demuxer-cache-state", MPV_FORMAT_NODE, &node) < 0) return 0;
    double bytes = 0;
    // Only a map is searched; any other node shape gives 0.
    if (node.format == MPV_FORMAT_NODE_MAP && node.u.list) {
        for (int i = 0; i < node.u.list->num; ++i) {
            if (node.u.list->keys && std::strcmp(node.u.list->keys[i], "fw-bytes") == 0) {
                const mpv_node& v = node.u.list->values[i];
                // fw-bytes is accepted either as an int64 or as a double.
                if (v.format == MPV_FORMAT_INT64) bytes = static_cast<double>(v.u.int64);
                if (v.format == MPV_FORMAT_DOUBLE) bytes = v.u.double_;
            }
        }
    }
    // The node's contents belong to libmpv and are released on every path that read it.
    client_->freeNodeContents(&node);
    return bytes;
}

}  // namespace quilm::player
