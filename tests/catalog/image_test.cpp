/*
 * Builds PNGs in memory and checks how they are measured, cut at the top left and re-encoded. Most
 * tests make a source image, pass it through Png::reencode or Png::decodeTopLeft, and compare
 * headers or decoded RGBA values. Decoding serves as the yardstick for re-encoding, so the
 * DecodeTopLeft test ties it to patternRaster, which does not go through a PNG. Failures come back
 * as empty results, which is why results are asserted before most dereferences.
 */
#include "catalog/image.h"

#include "catalog/test_png.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {
using namespace test;

// Re-encoding keeps every pixel and drops metadata chunks.
TEST(Png, ReencodeKeepsPixelsAndDropsMetadata) {
    PngShape shape{.width = 37, .height = 11, .withText = true};
    Bytes original = makePng(shape);
    // Without this the later check for a missing tEXt chunk would pass even if the source never
    // had one.
    ASSERT_TRUE(hasChunk(original, "tEXt"));
    auto fresh = Png::reencode(original, 4096);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(hasChunk(*fresh, "tEXt"));
    // The requested cut equals the full 37 × 11 size, so the comparison covers every pixel.
    auto a = Png::decodeTopLeft(original, 37, 11), b = Png::decodeTopLeft(*fresh, 37, 11);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rgba, b->rgba);
}

// Bit depth, colour type and palette survive, so the samples are exactly the same.
TEST(Png, ReencodeKeepsFormat) {
    const PngShape cases[] = {
        {.width = 9, .height = 5, .bitDepth = 16, .colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
        {.width = 9, .height = 5, .bitDepth = 16, .colorType = SPNG_COLOR_TYPE_GRAYSCALE},
        {.width = 9, .height = 5, .bitDepth = 1, .colorType = SPNG_COLOR_TYPE_GRAYSCALE},
        {.width = 9, .height = 5, .bitDepth = 8, .colorType = SPNG_COLOR_TYPE_INDEXED, .withPalette = true},
        {.width = 9, .height = 5, .bitDepth = 2, .colorType = SPNG_COLOR_TYPE_INDEXED, .withPalette = true},
        {.width = 9, .height = 5, .bitDepth = 8, .colorType = SPNG_COLOR_TYPE_TRUECOLOR},
    };
    for (const auto& shape : cases) {
        SCOPED_TRACE(testing::Message() << int(shape.bitDepth) << "/" << int(shape.colorType));
        Bytes original = makePng(shape);
        auto fresh = Png::reencode(original, 4096);
        ASSERT_TRUE(fresh);
        // Equal RGBA alone would not show a palette image turned into true colour, so the stored
        // format is compared too.
        spng_ihdr in = headerOf(original), out = headerOf(*fresh);
        EXPECT_EQ(out.bit_depth, in.bit_depth);
        EXPECT_EQ(out.color_type, in.color_type);
        EXPECT_EQ(Png::decodeTopLeft(original, 9, 5)->rgba, Png::decodeTopLeft(*fresh, 9, 5)->rgba);
    }
}

// Sides must be 1…maximum; the header alone decides, before any pixel is allocated.
TEST(Png, SideLimits) {
    // One bit per pixel keeps the limit cases small: 4096 pixels take 512 bytes.
    EXPECT_TRUE(Png::reencode(makePng({.width = 4096, .height = 1, .bitDepth = 1, .colorType = 0}), 4096));
    EXPECT_FALSE(Png::reencode(makePng({.width = 4097, .height = 1, .bitDepth = 1, .colorType = 0}), 4096));
    EXPECT_FALSE(Png::reencode(makePng({.width = 1, .height = 4097, .bitDepth = 1, .colorType = 0}), 4096));
    // A 6144 × 6144 sheet passes the sheet limit.
    auto sheet = Png::reencode(makePng({.width = 6144, .height = 6144, .bitDepth = 1, .colorType = 0}), 6144);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(headerOf(*sheet).width, 6144u);
    // A tiny file claiming a huge image is refused by its header.
    Bytes bomb = withClaimedSize(patternPng(1, 1), 100000, 100000);
    // Reading the size applies no side limit; it reports what the header claims.
    EXPECT_EQ(Png::size(bomb)->width, 100000u);
    auto refused = Png::reencode(bomb, 6144);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PngFailure::Invalid);
    // Asking for a 10 × 10 cut does not help, as the claimed size still makes the decode fail.
    EXPECT_FALSE(Png::decodeTopLeft(bomb, 10, 10));
    // An interlaced sheet is decoded whole, so its sides are held to 8192.
    EXPECT_TRUE(Png::decodeTopLeft(
        makePng({.width = 8192, .height = 2, .bitDepth = 1, .colorType = 0, .interlaced = true}), 4, 1));
    EXPECT_FALSE(Png::decodeTopLeft(
        makePng({.width = 8193, .height = 2, .bitDepth = 1, .colorType = 0, .interlaced = true}), 4, 1));
    // The same width of 8193 passes without interlacing, so the bound of 8192 does not apply to
    // plain images.
    EXPECT_TRUE(
        Png::decodeTopLeft(makePng({.width = 8193, .height = 2, .bitDepth = 1, .colorType = 0}), 4, 1));
}

// Broken data is refused, never half-decoded.
TEST(Png, BrokenData) {
    Bytes good = patternPng(20, 20);
    Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    Bytes corrupt = good;
    // Inverting all eight bits guarantees that the byte differs from the original.
    corrupt[corrupt.size() / 2] ^= 0xff;
    Bytes jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0};
    // The empty buffer covers input with no signature or header at all.
    for (const Bytes& b : {truncated, corrupt, jpeg, Bytes{}}) {
        EXPECT_FALSE(Png::reencode(b, 4096));
        EXPECT_FALSE(Png::decodeTopLeft(b, 20, 20));
    }
    EXPECT_FALSE(Png::size(jpeg));
}

// Interlaced images give the same pixels as plain ones, and come back without interlacing.
TEST(Png, Interlaced) {
    // The shape is copied because the loop body switches on interlacing. None of the sides is a
    // multiple of 8, so the 8 × 8 interlacing pattern is cut off at the edges.
    for (PngShape shape :
         {PngShape{.width = 37, .height = 23},
          PngShape{.width = 19, .height = 11, .bitDepth = 16, .colorType = 0},
          PngShape{.width = 13, .height = 9, .bitDepth = 2, .colorType = 3, .withPalette = true}}) {
        Bytes plain = makePng(shape);
        shape.interlaced = true;
        Bytes interlaced = makePng(shape);
        ASSERT_EQ(headerOf(interlaced).interlace_method, 1);
        auto fresh = Png::reencode(interlaced, 4096);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(headerOf(*fresh).interlace_method, 0);
        // A 4096 × 4096 request is larger than these images, so it returns them whole.
        EXPECT_EQ(Png::decodeTopLeft(*fresh, 4096, 4096)->rgba, Png::decodeTopLeft(plain, 4096, 4096)->rgba);
        EXPECT_EQ(Png::decodeTopLeft(interlaced, 10, 5)->rgba, Png::decodeTopLeft(plain, 10, 5)->rgba);
    }
}

// The top-left cut is limited to the image.
TEST(Png, DecodeTopLeft) {
    Bytes png = patternPng(50, 40);
    auto cut = Png::decodeTopLeft(png, 8, 3);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->width, 8u);
    EXPECT_EQ(cut->height, 3u);
    Raster expected = patternRaster(50, 40);
    // Rows of the cut are packed to its own width of 8, those of the source to 50. For x = 3, y =
    // 2 the pixel starts at (2 * 8 + 3) * 4 = 76 in the cut and at (2 * 50 + 3) * 4 = 412 in the
    // source.
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(cut->rgba[(y * 8 + x) * 4 + c], expected.rgba[(y * 50 + x) * 4 + c]);
    auto whole = Png::decodeTopLeft(png, 4096, 4096);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->rgba, expected.rgba);
}

} // namespace
} // namespace morvo
