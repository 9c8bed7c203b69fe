#pragma once
// PNG decoding and encoding with hard limits checked from the header before any pixel is
// allocated, so a tiny file cannot ask for gigabytes. Decoding refuses a file whose critical
// chunks (IHDR, PLTE, IDAT, IEND) do not match their checksums.
#include "base/bytes.h"
#include "base/result.h"

#include <cstdint>
#include <optional>

namespace morvo {

// 8-bit RGBA pixels, rows top to bottom.
struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

enum class PngFailure {
    Invalid, // not a PNG, corrupt, truncated, or a side outside the limit
    Encoder, // the encoder could not be created or finished
};

struct Png {
    Png() = delete;
    // Width and height from the header of a PNG; no value when the data is not a PNG.
    static std::optional<ImageSize> size(ByteView data);
    // The top-left `width` × `height` pixels (cut to the image) as RGBA. Only the rows needed are
    // kept; sheets up to `maxSide` on each side are accepted (interlaced ones up to 8192).
    static std::optional<Raster> decodeTopLeft(ByteView data, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t maxSide = 32768);
    static std::optional<Bytes> encode(const Raster& image);
    // A fresh single-image PNG with the same pixels (same bit depth, colour type, palette and
    // transparency), every other chunk dropped. Sides must be 1…maxSide.
    static Expected<Bytes, PngFailure> reencode(ByteView data, std::uint32_t maxSide);
};

} // namespace morvo
