#pragma once
// Small PNG fixtures made with libspng, for image, preview and copy tests.
#include "base/bytes.h"
#include "catalog/image.h"

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace morvo::test {

// Pixel (x, y) of the pattern: red x, green y, blue x + y, opaque.
inline Raster patternRaster(std::uint32_t w, std::uint32_t h) {
    Raster r{w, h, Bytes(static_cast<size_t>(w) * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = r.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 255;
        }
    return r;
}

struct PngShape {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint8_t bitDepth = 8;
    std::uint8_t colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    bool withText = false; // adds a tEXt chunk
    bool withPalette = false;
    bool interlaced = false;
};

// Raw samples: every byte (x * 7 + y * 13) so that rows differ.
inline Bytes makePng(const PngShape& s) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = s.width;
    ihdr.height = s.height;
    ihdr.bit_depth = s.bitDepth;
    ihdr.color_type = s.colorType;
    ihdr.interlace_method = s.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    spng_set_ihdr(ctx, &ihdr);
    if (s.withPalette) {
        spng_plte plte{};
        plte.n_entries = 4;
        for (std::uint32_t i = 0; i < 4; ++i)
            plte.entries[i] = {static_cast<std::uint8_t>(i * 60), 10, 200, 0};
        spng_set_plte(ctx, &plte);
    }
    // spng keeps pointers to the text until the image is encoded.
    std::string t = "made by a camera";
    if (s.withText) {
        spng_text text{};
        std::strcpy(text.keyword, "Comment");
        text.type = SPNG_TEXT;
        text.length = t.size();
        text.text = t.data();
        spng_set_text(ctx, &text, 1);
    }
    size_t channels = s.colorType == 6 ? 4 : s.colorType == 2 ? 3 : s.colorType == 4 ? 2 : 1;
    size_t rowBits = static_cast<size_t>(s.width) * channels * s.bitDepth;
    size_t row = (rowBits + 7) / 8;
    Bytes raw(row * s.height);
    for (std::uint32_t y = 0; y < s.height; ++y)
        for (size_t x = 0; x < row; ++x) {
            std::uint8_t v = static_cast<std::uint8_t>(x * 7 + y * 13);
            if (s.colorType == 3 && s.bitDepth == 8)
                v &= 3; // stay inside the palette
            if (s.colorType == 3 && s.bitDepth == 2)
                v = 0x1b;
            raw[y * row + x] = v;
        }
    spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
    size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    std::free(buf);
    spng_ctx_free(ctx);
    return out;
}

inline Bytes patternPng(std::uint32_t w, std::uint32_t h) {
    return *Png::encode(patternRaster(w, h));
}

inline std::uint32_t crc32(const std::uint8_t* data, size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
}

// A small PNG whose header claims other sides (its CRC fixed), as a decompression bomb does.
inline Bytes withClaimedSize(Bytes png, std::uint32_t w, std::uint32_t h) {
    auto put = [&](size_t at, std::uint32_t v) {
        png[at] = static_cast<std::uint8_t>(v >> 24);
        png[at + 1] = static_cast<std::uint8_t>(v >> 16);
        png[at + 2] = static_cast<std::uint8_t>(v >> 8);
        png[at + 3] = static_cast<std::uint8_t>(v);
    };
    put(16, w);
    put(20, h);
    put(29, crc32(png.data() + 12, 17));
    return png;
}

// The IHDR fields of a PNG.
inline spng_ihdr headerOf(const Bytes& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    spng_get_ihdr(ctx, &ihdr);
    spng_ctx_free(ctx);
    return ihdr;
}

// Whether a chunk type appears in the PNG.
inline bool hasChunk(const Bytes& png, std::string_view type) {
    size_t at = 8;
    while (at + 8 <= png.size()) {
        std::uint32_t len = (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) |
                            (std::uint32_t(png[at + 2]) << 8) | png[at + 3];
        if (std::string_view(reinterpret_cast<const char*>(png.data() + at + 4), 4) == type)
            return true;
        at += 12 + static_cast<size_t>(len);
    }
    return false;
}

} // namespace morvo::test
