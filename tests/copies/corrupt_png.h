#pragma once
// Damaged PNG files in the manner of PngSuite's corrupt set (x*.png), made from a good file so
// the tests do not ship binaries: each keeps every other byte of the original.
#include "base/bytes.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvo::test {

struct CorruptPng {
    std::string name; // the PngSuite file it imitates
    Bytes bytes;
};

inline std::uint32_t readBig(const Bytes& b, size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           b[at + 3];
}

inline void writeBig(Bytes& b, size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Offset of the first chunk of `type`, or 0.
inline size_t findChunk(const Bytes& b, const char* type) {
    for (size_t at = 8; at + 12 <= b.size(); at += 12 + readBig(b, at))
        if (std::equal(type, type + 4, b.begin() + static_cast<std::ptrdiff_t>(at + 4)))
            return at;
    return 0;
}

// Recomputes the checksum of the chunk at `at`, so only the intended damage remains.
inline void fixCrc(Bytes& b, size_t at) {
    const std::uint32_t length = readBig(b, at);
    writeBig(b, at + 8 + length, static_cast<std::uint32_t>(::crc32(0, b.data() + at + 4, length + 4)));
}

// `good` must be a non-interlaced grey or colour PNG with IHDR, one or more IDAT and IEND.
inline std::vector<CorruptPng> corruptPngs(const Bytes& good) {
    std::vector<CorruptPng> out;
    auto variant = [&](std::string name, auto change) {
        Bytes b = good;
        change(b);
        out.push_back({std::move(name), std::move(b)});
    };
    const size_t ihdr = findChunk(good, "IHDR"), idat = findChunk(good, "IDAT");
    variant("xs1n0g01", [](Bytes& b) { b[0] = 0x89 ^ 0x80; });
    variant("xs2n0g01", [](Bytes& b) { b[1] = 'p'; });
    variant("xs4n0g01", [](Bytes& b) { b[4] = '\n'; });
    variant("xs7n0g01", [](Bytes& b) { b[7] = 0x0d; });
    variant("xcrn0g04", [](Bytes& b) { b.insert(b.begin() + 5, '\r'); }); // a CR added by a text transfer
    variant("xlfn0g04", [](Bytes& b) { b.insert(b.begin() + 6, '\n'); }); // an LF added likewise
    variant("xhdn0g08", [&](Bytes& b) { b[ihdr + 21] ^= 0x01; });         // IHDR checksum
    variant("xc1n0g08", [&](Bytes& b) { b[ihdr + 17] = 1, fixCrc(b, ihdr); });  // colour type 1
    variant("xc9n2c08", [&](Bytes& b) { b[ihdr + 17] = 9, fixCrc(b, ihdr); });  // colour type 9
    variant("xd0n2c08", [&](Bytes& b) { b[ihdr + 16] = 0, fixCrc(b, ihdr); });  // bit depth 0
    variant("xd3n2c08", [&](Bytes& b) { b[ihdr + 16] = 3, fixCrc(b, ihdr); });  // bit depth 3
    variant("xd9n2c08", [&](Bytes& b) { b[ihdr + 16] = 99, fixCrc(b, ihdr); }); // bit depth 99
    variant("xdtn0g01", [&](Bytes& b) {                                         // no IDAT at all
        const size_t end = idat + 12 + readBig(b, idat);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(idat), b.begin() + static_cast<std::ptrdiff_t>(end));
    });
    variant("xcsn0g01", [&](Bytes& b) { b[idat + 8 + readBig(b, idat) + 3] ^= 0x01; }); // IDAT checksum
    return out;
}

} // namespace morvo::test
