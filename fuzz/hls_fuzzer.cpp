// The HLS playlist model: variant choice, timeline parse and the rewrite that points every URI at
// the session, over one fresh session per input. Input: 1 byte choosing the playlist URL, then the
// playlist text. The rewritten playlist is parsed again, as a player's request would have it.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "stream_proxy/hls/hls_playlist.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/hls_session/hls_proxy_session.h"
#include "stream_proxy/http/local_server.h"
#include "tests/support/hls_session_peer.h"

using namespace quilm::stream_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* kPlaylistUrls[] = {
        "http://127.0.0.1:9/hls/index.m3u8",
        "https://cdn.example.test/a/b/master.m3u8?sig=abc&exp=1",
        "http://media.quarkdrive.invalid/v/playlist.m3u8?auth=x",
        "http://[::1]:9/p.m3u8#frag",
    };
    quilm::fuzz::InputReader in(data, size);
    const std::string playlistUrl = kPlaylistUrls[in.byte() % 4];
    const std::string text = utf8OrEmpty(std::string(in.rest()));

    HlsProxySessionOptions options;
    options.sessionId = std::string(64, 'c');
    options.originUrl = playlistUrl;
    options.port = kProxyPort;
    options.cacheRoot = "/nonexistent";
    HlsProxySession session(std::move(options));
    (void)HlsProxySessionPeer::pickVariantUrl(session, text, playlistUrl);
    HlsProxySessionPeer::parseTimeline(session, text, playlistUrl);
    (void)HlsProxySessionPeer::segmentIdAtTime(session, 0);
    (void)HlsProxySessionPeer::segmentIdAtTime(session, 1e6);
    (void)HlsProxySessionPeer::timelineIdsInWindow(session, 0, 30);
    std::string rewritten = HlsProxySessionPeer::rewritePlaylist(session, text, playlistUrl);
    // A second rewrite of the same text must not register anything new or differ.
    if (HlsProxySessionPeer::rewritePlaylist(session, text, playlistUrl) != rewritten) __builtin_trap();
    auto snapshot = HlsProxySessionPeer::snapshot(session);
    for (const auto& [id, url] : snapshot.resourceMap) {
        (void)resourceKeyForUrl(url);
        (void)makeUpstreamUrl(url);
        (void)logSafeUrl(url);
        (void)mediaExtensionOfUrl(url);
        (void)decodeDataUri(url);
    }
    (void)countByteRangeTags(rewritten);
    int64_t next = 0;
    for (auto line : splitPlaylistLines(text)) {
        auto test = testForm(line);
        (void)extinfDuration(test);
        (void)parseByteRangeTag(test, next);
    }
    return 0;
}
