#pragma once
// A libFuzzer mutator that keeps the PNG structure: it changes one chunk at a time (its data, the
// header fields, the inflated pixel rows of the image data, or which chunks there are) and fixes
// lengths and checksums afterwards, so inputs get past the checksum checks into the decoder.
// Bytes that are not a PNG are left to libFuzzer's own mutations.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace morvo::fuzz {

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

inline constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The chunks of a PNG, or nothing when the bytes are not laid out as one.
inline bool parse(const uint8_t* data, size_t size, std::vector<Chunk>& chunks) {
    if (size < 8 || std::memcmp(data, signature, 8) != 0)
        return false;
    size_t at = 8;
    while (at + 12 <= size) {
        const uint32_t length = be32(data + at);
        if (length > size - at - 12)
            return false;
        chunks.push_back({std::string(reinterpret_cast<const char*>(data + at + 4), 4),
                          std::vector<uint8_t>(data + at + 8, data + at + 8 + length)});
        at += 12 + length;
    }
    return !chunks.empty();
}

inline std::vector<uint8_t> write(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> out(signature, signature + 8);
    for (const auto& c : chunks) {
        put32(out, static_cast<uint32_t>(c.data.size()));
        const size_t typeAt = out.size();
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        put32(out,
              static_cast<uint32_t>(::crc32(0, out.data() + typeAt, static_cast<uInt>(c.data.size() + 4))));
    }
    return out;
}

// Lets libFuzzer mutate `bytes` in place, growing up to `room` extra bytes.
inline void mutateBytes(std::vector<uint8_t>& bytes, size_t room) {
    const size_t size = bytes.size();
    bytes.resize(size + room + 1);
    bytes.resize(LLVMFuzzerMutate(bytes.data(), size, bytes.size()));
}

inline bool inflateAll(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t cap) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    uint8_t buffer[16384];
    int ret = Z_OK;
    while (ret == Z_OK && out.size() < cap) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        ret = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    }
    inflateEnd(&z);
    return ret == Z_STREAM_END;
}

inline std::vector<uint8_t> deflateAll(const std::vector<uint8_t>& in) {
    uLongf length = compressBound(static_cast<uLong>(in.size()));
    std::vector<uint8_t> out(length);
    if (compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), 6) != Z_OK)
        return {};
    out.resize(length);
    return out;
}

// The image data: all IDAT chunks inflated, changed, deflated again into one IDAT.
inline void mutatePixels(std::vector<Chunk>& chunks, size_t room) {
    std::vector<uint8_t> joined;
    auto first = chunks.end();
    for (auto it = chunks.begin(); it != chunks.end(); ++it)
        if (it->type == "IDAT") {
            if (first == chunks.end())
                first = it;
            joined.insert(joined.end(), it->data.begin(), it->data.end());
        }
    std::vector<uint8_t> raw;
    if (first == chunks.end() || !inflateAll(joined, raw, 1 << 22) || raw.empty())
        return;
    mutateBytes(raw, std::min<size_t>(room, 4096));
    const size_t at = static_cast<size_t>(first - chunks.begin());
    chunks.erase(std::remove_if(chunks.begin() + static_cast<std::ptrdiff_t>(at) + 1, chunks.end(),
                                [](const Chunk& c) { return c.type == "IDAT"; }),
                 chunks.end());
    chunks[at].data = deflateAll(raw);
}

// Header fields set to values the decoder must tell apart: sizes near the limits, every colour
// type and bit depth, both interlace methods.
inline void mutateHeader(Chunk& ihdr, std::minstd_rand& random) {
    if (ihdr.data.size() != 13)
        ihdr.data.resize(13);
    static constexpr uint32_t sides[] = {0,   1,   2,   7,    8,    9,    31,        33,
                                         255, 512, 513, 2048, 4096, 6145, 0x7fffffff};
    static constexpr uint8_t depths[] = {1, 2, 4, 8, 16, 3, 0};
    static constexpr uint8_t colours[] = {0, 2, 3, 4, 6, 1, 7};
    auto side = [&](size_t at) {
        const uint32_t v = sides[random() % std::size(sides)];
        for (int i = 0; i < 4; ++i)
            ihdr.data[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    switch (random() % 5) {
    case 0:
        side(0);
        break;
    case 1:
        side(4);
        break;
    case 2:
        ihdr.data[8] = depths[random() % std::size(depths)];
        break;
    case 3:
        ihdr.data[9] = colours[random() % std::size(colours)];
        break;
    default:
        ihdr.data[12] ^= 1;
        break;
    }
}

// Chunks the decoders treat specially, to be added where they are not.
inline Chunk extraChunk(std::minstd_rand& random) {
    switch (random() % 6) {
    case 0:
        return {"PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}};
    case 1:
        return {"tRNS", {0, 128, 0, 64, 0, 32}};
    case 2:
        return {"gAMA", {0, 0, 177, 143}};
    case 3:
        return {"tEXt", {'k', 0, 'v'}};
    case 4:
        return {"sBIT", {8, 8, 8, 8}};
    default:
        return {"IEND", {}};
    }
}

// libFuzzer's custom mutator for a PNG that starts `prefix` bytes into the input.
inline size_t mutatePng(uint8_t* data, size_t size, size_t maxSize, unsigned seed, size_t prefix) {
    std::minstd_rand random(seed);
    std::vector<Chunk> chunks;
    if (size <= prefix || !parse(data + prefix, size - prefix, chunks) || random() % 16 == 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    const size_t room = maxSize > size ? maxSize - size : 0;
    Chunk& pick = chunks[random() % chunks.size()];
    switch (random() % 8) {
    case 0:
    case 1:
        mutatePixels(chunks, room);
        break;
    case 2:
        for (auto& c : chunks)
            if (c.type == "IHDR")
                mutateHeader(c, random);
        break;
    case 3:
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(1 + random() % chunks.size()),
                      extraChunk(random));
        break;
    case 4:
        if (chunks.size() > 1)
            chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(random() % chunks.size()));
        break;
    case 5:
        if (chunks.size() > 1)
            std::swap(pick, chunks[random() % chunks.size()]);
        break;
    case 6:
        if (prefix > 0) {
            data[random() % prefix] = static_cast<uint8_t>(random());
            return size;
        }
        [[fallthrough]];
    default:
        mutateBytes(pick.data, std::min<size_t>(room, 1024));
        break;
    }
    const std::vector<uint8_t> png = write(chunks);
    if (prefix + png.size() > maxSize)
        return size;
    std::memcpy(data + prefix, png.data(), png.size());
    return prefix + png.size();
}

} // namespace morvo::fuzz
