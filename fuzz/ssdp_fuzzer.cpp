// SSDP datagrams as the discovery socket receives them. Input: the sender address, NUL, the
// datagram. A datagram that is taken must name the sender itself as the host of its location,
// unless it is a byebye.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "casting/ssdp_message.h"
#include "fuzz/fuzz_input.h"

using namespace quilm::casting;

namespace {

// The address as 16 bytes (IPv4 mapped), without an IPv6 zone; false when it is no address.
bool numeric(std::string text, unsigned char out[16]) {
    std::memset(out, 0, 16);
    text = text.substr(0, text.find('%'));
    if (inet_pton(AF_INET, text.c_str(), out + 12) == 1) {
        out[10] = out[11] = 0xff;
        return true;
    }
    return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quilm::fuzz::InputReader in(data, size);
    std::string sender(in.field());
    std::string_view datagram = in.rest();
    if (sender.empty()) sender = "192.168.1.20";
    if (auto a = parseSsdpDatagram(datagram, sender)) {
        // A byebye names only the device that leaves; nothing is fetched for it.
        if (a->byebye) {
            if (a->id.empty() || !a->location.empty()) __builtin_trap();
            return 0;
        }
        if (a->location.empty()) __builtin_trap();
        unsigned char x[16], y[16];
        if (!numeric(a->address, x) || !numeric(sender, y) || std::memcmp(x, y, 16) != 0) __builtin_trap();
    }
    return 0;
}
