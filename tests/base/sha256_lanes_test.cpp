#include "base/sha256_lanes.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvo {
namespace {

// Deterministic content that differs between inputs of the same length.
Bytes pseudoRandom(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Every input in its own allocation, so that a read past any end shows up under AddressSanitizer.
void expectSameAsOneByOne(const std::vector<std::size_t>& sizes) {
    std::vector<Bytes> data;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        data.push_back(pseudoRandom(sizes[i], static_cast<std::uint32_t>(i)));
    std::vector<ByteView> inputs(data.begin(), data.end());
    std::vector<Sha256Value> out(inputs.size());
    sha256Many(inputs, out);
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(Digest::hex(out[i]), Digest::hex(Digest::sha256(inputs[i])))
            << "input " << i << ", " << sizes[i] << " bytes";
    // Every kernel this processor has, whichever the automatic choice is.
    for (unsigned lanes : {8u, 16u}) {
        std::vector<Sha256Value> in(inputs.size());
        if (!sha256ManyIn(lanes, inputs, in))
            continue;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            EXPECT_EQ(in[i], out[i]) << lanes << " lanes, input " << i << ", " << sizes[i] << " bytes";
    }
}

constexpr std::size_t kLong = (1 << 20) + 3;

// Published vectors, alone and side by side.
TEST(Sha256Many, KnownVectors) {
    const std::vector<ByteView> inputs{asBytes("abc"), asBytes(""), ByteView{}};
    std::vector<Sha256Value> out(inputs.size());
    sha256Many(inputs, out);
    EXPECT_EQ(Digest::hex(out[0]), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Digest::hex(out[1]), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(out[2], out[1]);
    sha256Many({}, {});
    for (unsigned lanes : {0u, 8u, 16u}) {
        std::vector<Sha256Value> in(inputs.size());
        if (sha256ManyIn(lanes, inputs, in)) {
            EXPECT_EQ(in, out) << lanes << " lanes";
        }
    }
    EXPECT_FALSE(sha256ManyIn(4, inputs, out));
}

// Lengths around the block and padding boundaries, in batches that refill lanes, fill them exactly,
// or use one; long inputs are spread among short ones so lanes finish at different times.
TEST(Sha256Many, MatchesOneByOne) {
    const std::vector<std::size_t> edges{0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, kLong};
    std::vector<std::size_t> mixed;
    for (int round = 0; round < 4; ++round)
        for (std::size_t i = 0; i < edges.size(); ++i)
            mixed.push_back(edges[(i * 5 + round) % edges.size()]);
    const std::vector<std::vector<std::size_t>> batches{
        mixed,
        {kLong, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, kLong + 64},
        {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000, 4096, 5000, 70000},
        std::vector<std::size_t>(40, 56),
        {kLong},
        {0},
        {kLong, kLong - 1, kLong + 1},
    };
    for (const auto& sizes : batches)
        expectSameAsOneByOne(sizes);
}

// A long message beside a few hundred short ones is handed to OpenSSL part-way once the queue
// runs dry, and the last short ones follow from wherever they are: untouched, inside the input, at
// its end, or inside a second padding block.
TEST(Sha256Many, HandOverFromAnyPoint) {
    for (std::size_t count : {150, 250}) {
        std::vector<std::size_t> sizes{65536 + 3};
        std::uint32_t x = 1;
        for (std::size_t i = 0; i < count; ++i) {
            x = x * 1103515245 + 12345;
            sizes.push_back((x >> 8) % 6300);
        }
        expectSameAsOneByOne(sizes);
    }
}

} // namespace
} // namespace morvo
