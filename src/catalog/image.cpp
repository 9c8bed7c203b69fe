#include "catalog/image.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace morvo {

namespace {

// Ancillary chunk data (text, profiles) is capped so compressed metadata cannot expand without bound.
constexpr size_t chunkLimit = 8 * 1024 * 1024;
constexpr size_t cacheLimit = 32 * 1024 * 1024;
constexpr std::uint32_t interlacedSide = 8192;

struct CtxFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

std::uint32_t bigEndian(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Whether every critical chunk (IHDR, PLTE, IDAT, IEND: an upper-case first letter) up to IEND
// carries its right checksum. The decoder checks the chunks it reads, but a decode that stops at
// the rows it needs never reaches the last IDAT's checksum; a damaged sheet must not pass as whole.
bool criticalChunksIntact(ByteView data) {
    size_t at = 8;
    while (at + 12 <= data.size()) {
        const std::uint32_t length = bigEndian(data.data() + at);
        if (length > data.size() - at - 12)
            return false;
        const std::uint8_t* type = data.data() + at + 4;
        if ((type[0] & 0x20) == 0) {
            const uLong crc = ::crc32_z(::crc32_z(0, nullptr, 0), type, length + 4);
            if (crc != bigEndian(type + 4 + length))
                return false;
            if (std::equal(type, type + 4, "IEND"))
                return true;
        }
        at += 12 + static_cast<size_t>(length);
    }
    return false;
}

// A decoder over `data` whose header has been read and whose sides are 1…maxSide.
std::optional<std::pair<Ctx, spng_ihdr>> openDecoder(ByteView data, std::uint32_t maxSide) {
    if (data.empty())
        return std::nullopt;
    Ctx ctx(spng_ctx_new(0));
    if (!ctx)
        return std::nullopt;
    // A damaged critical chunk refuses the file; a damaged ancillary one is only dropped.
    if (spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD) != 0)
        return std::nullopt;
    std::uint32_t limit = std::max<std::uint32_t>(1, std::min<std::uint32_t>(maxSide, 0x7fffffff));
    if (spng_set_image_limits(ctx.get(), limit, limit) != 0)
        return std::nullopt;
    if (spng_set_chunk_limits(ctx.get(), chunkLimit, cacheLimit) != 0)
        return std::nullopt;
    if (spng_set_png_buffer(ctx.get(), data.data(), data.size()) != 0)
        return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0)
        return std::nullopt;
    if (ihdr.width < 1 || ihdr.height < 1 || ihdr.width > maxSide || ihdr.height > maxSide)
        return std::nullopt;
    return std::pair{std::move(ctx), ihdr};
}

std::optional<Bytes> takeBuffer(spng_ctx* ctx) {
    size_t len = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(ctx, &len, &error);
    if (!buffer || error != 0) {
        std::free(buffer);
        return std::nullopt;
    }
    Bytes out(static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + len);
    std::free(buffer);
    return out;
}

Ctx newEncoder() {
    Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (ctx && spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0)
        ctx.reset();
    return ctx;
}

constexpr std::uint32_t adam7XStart[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t adam7XStep[7] = {8, 8, 4, 4, 2, 2, 1};

} // namespace

std::optional<ImageSize> Png::size(ByteView data) {
    auto opened = openDecoder(data, 0x7fffffff);
    if (!opened)
        return std::nullopt;
    return ImageSize{opened->second.width, opened->second.height};
}

std::optional<Raster> Png::decodeTopLeft(ByteView data, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t maxSide) {
    if (width < 1 || height < 1)
        return std::nullopt;
    auto opened = openDecoder(data, maxSide);
    if (!opened || !criticalChunksIntact(data))
        return std::nullopt;
    auto& [ctx, ihdr] = *opened;
    // Every pass of an interlaced image covers all rows, so the whole image is decoded; keep that
    // work within what a sheet the program shares may be.
    if (ihdr.interlace_method != SPNG_INTERLACE_NONE &&
        (ihdr.width > interlacedSide || ihdr.height > interlacedSide))
        return std::nullopt;
    const std::uint32_t cw = std::min(width, ihdr.width), ch = std::min(height, ihdr.height);
    if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                          SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0)
        return std::nullopt;
    // Rows are decoded one at a time into a scratch row; only the frame's pixels are kept, so the
    // memory used is one sheet row plus the frame.
    const size_t rowBytes = static_cast<size_t>(ihdr.width) * 4;
    Bytes row(rowBytes);
    Raster out{cw, ch, Bytes(static_cast<size_t>(cw) * ch * 4)};
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    while (true) {
        spng_row_info info{};
        int ret = spng_get_row_info(ctx.get(), &info);
        if (ret == SPNG_EOI)
            break;
        if (ret != 0)
            return std::nullopt;
        ret = spng_decode_row(ctx.get(), row.data(), row.size());
        if (ret != 0 && ret != SPNG_EOI)
            return std::nullopt;
        if (info.row_num < ch) {
            std::uint8_t* dst = out.rgba.data() + static_cast<size_t>(info.row_num) * cw * 4;
            if (!interlaced) {
                std::copy_n(row.data(), static_cast<size_t>(cw) * 4, dst);
            } else if (info.pass >= 0 && info.pass < 7) {
                for (std::uint32_t x = adam7XStart[info.pass]; x < cw; x += adam7XStep[info.pass])
                    std::copy_n(row.data() + static_cast<size_t>(x) * 4, 4, dst + static_cast<size_t>(x) * 4);
            }
        }
        if (ret == SPNG_EOI)
            break;
        // Without interlacing nothing below the frame is needed.
        if (!interlaced && info.row_num + 1 >= ch)
            break;
    }
    return out;
}

std::optional<Bytes> Png::encode(const Raster& image) {
    if (image.width < 1 || image.height < 1 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
        return std::nullopt;
    Ctx ctx = newEncoder();
    if (!ctx)
        return std::nullopt;
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_ihdr(ctx.get(), &ihdr) != 0)
        return std::nullopt;
    if (spng_encode_image(ctx.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0)
        return std::nullopt;
    return takeBuffer(ctx.get());
}

Expected<Bytes, PngFailure> Png::reencode(ByteView data, std::uint32_t maxSide) {
    const auto invalid = Unexpected<PngFailure>(PngFailure::Invalid);
    const auto encoder = Unexpected<PngFailure>(PngFailure::Encoder);
    auto opened = openDecoder(data, maxSide);
    if (!opened || !criticalChunksIntact(data))
        return invalid;
    auto& [in, ihdr] = *opened;
    size_t imageBytes = 0;
    if (spng_decoded_image_size(in.get(), SPNG_FMT_RAW, &imageBytes) != 0 || imageBytes % ihdr.height != 0)
        return invalid;
    const size_t rowBytes = imageBytes / ihdr.height;

    spng_plte plte{};
    const bool hasPlte = spng_get_plte(in.get(), &plte) == 0;
    if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && !hasPlte)
        return invalid;
    spng_trns trns{};
    const bool hasTrns = spng_get_trns(in.get(), &trns) == 0;

    Ctx out = newEncoder();
    if (!out)
        return encoder;
    spng_ihdr fresh = ihdr;
    fresh.interlace_method = SPNG_INTERLACE_NONE;
    if (spng_set_ihdr(out.get(), &fresh) != 0)
        return encoder;
    // The palette and transparency are part of the pixels; every other chunk is left behind.
    if (hasPlte && ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE &&
        ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE_ALPHA && spng_set_plte(out.get(), &plte) != 0)
        return encoder;
    if (hasTrns && spng_set_trns(out.get(), &trns) != 0)
        return encoder;

    if (ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        // Streamed row by row: one row in memory, whatever the image's size.
        if (spng_decode_image(in.get(), nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE) != 0)
            return invalid;
        if (spng_encode_image(out.get(), nullptr, 0, SPNG_FMT_RAW,
                              SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0)
            return encoder;
        Bytes row(rowBytes);
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            int ret = spng_decode_row(in.get(), row.data(), row.size());
            if (ret != 0 && !(ret == SPNG_EOI && y + 1 == ihdr.height))
                return invalid;
            ret = spng_encode_row(out.get(), row.data(), row.size());
            if (ret != 0 && !(ret == SPNG_EOI && y + 1 == ihdr.height))
                return encoder;
        }
    } else {
        Bytes image(imageBytes);
        if (spng_decode_image(in.get(), image.data(), image.size(), SPNG_FMT_RAW, 0) != 0)
            return invalid;
        if (spng_encode_image(out.get(), image.data(), image.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE) != 0)
            return encoder;
    }
    // Reading on to IEND lets the decoder check the checksums of the chunks after the image too.
    if (spng_decode_chunks(in.get()) != 0)
        return invalid;
    auto bytes = takeBuffer(out.get());
    if (!bytes)
        return encoder;
    return std::move(*bytes);
}

} // namespace morvo
