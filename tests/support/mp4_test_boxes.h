// Builders of MP4 box bytes for the index tests: boxes with 32-bit and 64-bit sizes, corrupt
// headers, the sample tables, and a small movie whose mapping is worked out by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace quilm::stream_proxy::mp4_boxes {

using Bytes = std::vector<uint8_t>;

inline Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes u64(uint64_t v) {
    Bytes b = u32(uint32_t(v >> 32)), lo = u32(uint32_t(v));
    b.insert(b.end(), lo.begin(), lo.end());
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes fourcc(const char* t) { return Bytes(t, t + 4); }
inline Bytes box(const char* type, std::initializer_list<Bytes> parts) {
    Bytes payload = cat(parts);
    return cat({u32(uint32_t(8 + payload.size())), fourcc(type), payload});
}
// The 64-bit size form: size field 1, then the whole size in 8 bytes.
inline Bytes box64(const char* type, std::initializer_list<Bytes> parts) {
    Bytes payload = cat(parts);
    return cat({u32(1), fourcc(type), u64(16 + payload.size()), payload});
}
// A header with a given 32-bit size (0 or 2..7 for corrupt cases), or 64-bit size when big.
inline Bytes rawHeader(const char* type, uint32_t size32, std::optional<uint64_t> size64 = std::nullopt) {
    return size64 ? cat({u32(1), fourcc(type), u64(*size64)}) : cat({u32(size32), fourcc(type)});
}
inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// Full-box tables: version and flags, entry count, entries.
inline Bytes table(const char* type, const std::vector<std::vector<uint32_t>>& entries, std::optional<uint32_t> count = {}) {
    Bytes payload = cat({u32(0), u32(count ? *count : uint32_t(entries.size()))});
    for (const auto& e : entries)
        for (uint32_t v : e) {
            Bytes b = u32(v);
            payload.insert(payload.end(), b.begin(), b.end());
        }
    return box(type, {payload});
}
inline Bytes stszFixed(uint32_t size, uint32_t count) { return box("stsz", {u32(0), u32(size), u32(count)}); }
inline Bytes stszList(const std::vector<uint32_t>& sizes) {
    Bytes payload = cat({u32(0), u32(0), u32(uint32_t(sizes.size()))});
    for (uint32_t s : sizes) {
        Bytes b = u32(s);
        payload.insert(payload.end(), b.begin(), b.end());
    }
    return box("stsz", {payload});
}
inline Bytes mdhd(uint32_t timeScale) { return box("mdhd", {u32(0), u32(0), u32(0), u32(timeScale), u32(0)}); }
inline Bytes mvhd(uint32_t timeScale, uint8_t version = 0) {
    if (version == 0) return box("mvhd", {u32(0), u32(0), u32(0), u32(timeScale), zeros(80)});
    return box("mvhd", {u32(uint32_t(version) << 24), u64(0), u64(0), u32(timeScale), zeros(80)});
}
inline Bytes hdlr(const char* handler) { return box("hdlr", {u32(0), u32(0), fourcc(handler), zeros(12)}); }
inline Bytes trak(const Bytes& stbl, const char* handler = "vide", uint32_t timeScale = 90000) {
    return box("trak", {box("mdia", {mdhd(timeScale), hdlr(handler), box("minf", {box("stbl", {stbl})})})});
}
inline Bytes moov(std::initializer_list<Bytes> children) { return box("moov", children); }

// A small valid track: 3 samples of 100 bytes in one chunk at byte 1000.
inline Bytes goodStbl() {
    return cat({table("stts", {{3, 3000}}), table("stss", {{1}}), table("stsc", {{1, 3, 1}}), stszList({100, 100, 100}),
                table("stco", {{1000}})});
}

// One video track, 300 samples at 30 per second in 30 chunks of 10 samples of 1000 bytes.
inline Bytes mappingMoov(const std::vector<uint32_t>& stss, bool fixedSizes) {
    std::vector<std::vector<uint32_t>> stssEntries, chunks;
    for (uint32_t s : stss) stssEntries.push_back({s});
    for (uint32_t i = 0; i < 30; ++i) chunks.push_back({10000 + i * 500000});
    Bytes sizes = fixedSizes ? stszFixed(1000, 300) : stszList(std::vector<uint32_t>(300, 1000));
    return moov({mvhd(1000), trak(cat({table("stts", {{300, 3000}}), table("stss", stssEntries), table("stsc", {{1, 10, 1}}),
                                       sizes, table("stco", chunks)}))});
}

inline const std::vector<uint32_t> kEverySecond = {1, 31, 61, 91, 121, 151, 181, 211, 241, 271};

}  // namespace quilm::stream_proxy::mp4_boxes
