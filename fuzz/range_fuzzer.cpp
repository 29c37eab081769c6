// The Range header as both kinds of session read it, and the Content-Range of upstream replies.
// Input: 8 bytes of resource length, 1 byte choosing the content type, then the header value.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "stream_proxy/hls/hls_url_rules.h"
#include "stream_proxy/progressive/proxy_session.h"
#include "tests/support/progressive_session_peer.h"

using namespace quilm::stream_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* session = new ProxySession(
        ProxySessionPeer::options(std::string(64, 'b'), "http://127.0.0.1:9/clip.mp4", 4, 524288));
    static const char* kTypes[] = {"video/mp4", "video/x-matroska", "video/webm", "application/octet-stream"};

    quilm::fuzz::InputReader in(data, size);
    // Lengths cover the small, the usual and the ones near the top of the 63-bit range.
    uint64_t raw = in.u64();
    int64_t length = (raw >> 63) ? int64_t(raw & 0x7fffffffffffffffull) : int64_t(raw % (1ull << 34));
    ProxySessionPeer::initialize(*session, length, kTypes[in.byte() % 4]);
    const std::string value(in.rest());

    auto parsed = session->ranges().parseRangeHeader(value);
    if (parsed.kind != RangeServer::RangeKind::Invalid) {
        if (parsed.start < 0 || parsed.end < parsed.start || parsed.end >= length) __builtin_trap();
    }
    auto plan = session->ranges().planReply(value);
    if (plan.status == 206 || plan.status == 200) {
        if (plan.start < 0 || plan.end < plan.start - 1 || plan.end >= length) __builtin_trap();
        // The first window lies inside the reply.
        if (length > 0 && (plan.windowEnd < plan.start || plan.windowEnd > plan.end)) __builtin_trap();
    }

    if (auto client = parseClientRange(value)) {
        (void)client->headerValue();
        if (auto span = resolveClientRange(*client, length)) {
            if (span->first < 0 || span->second < span->first || span->second >= length) __builtin_trap();
        }
    }
    if (auto cr = parseContentRange(value)) {
        (void)cr;
    }
    (void)isRangeFromZero(value);
    return 0;
}
