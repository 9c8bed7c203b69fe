// The low-level OpenSSL context is the only one that resumes a hash from a saved state, which is
// how a message left running on its own in the wide kernel is handed over.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/sha256_lanes.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
// g++ 12 warns about the intrinsics' own deliberately undefined values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cpuid.h>
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <openssl/sha.h>
#endif

namespace morvo {

#if defined(__x86_64__)

namespace {

#define MORVO_WIDE __attribute__((target("avx512f,avx512bw,avx512vl")))
#define MORVO_WIDE_INLINE __attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::size_t kBlock = 64;
alignas(64) constexpr std::uint8_t kIdleBlock[kBlock] = {};

// Hash state of the lanes, word-major so that each row loads as one register.
template <std::size_t Lanes> struct alignas(64) LaneStates {
    std::uint32_t word[8][Lanes];

    std::array<std::uint32_t, 8> lane(std::size_t k) const {
        std::array<std::uint32_t, 8> h;
        for (std::size_t i = 0; i < 8; ++i)
            h[i] = word[i][k];
        return h;
    }
};

MORVO_WIDE_INLINE __m512i add(__m512i x, __m512i y) {
    return _mm512_add_epi32(x, y);
}
MORVO_WIDE_INLINE __m512i xor3(__m512i x, __m512i y, __m512i z) {
    return _mm512_ternarylogic_epi32(x, y, z, 0x96);
}

// Each row (one lane's block) becomes a column: afterwards r[t] holds word t of every lane.
MORVO_WIDE_INLINE void transpose(__m512i (&r)[16]) {
    __m512i a[16], b[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; i += 2) {
        a[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        a[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
#pragma GCC unroll 16
    for (int q = 0; q < 16; q += 4) {
        b[q] = _mm512_unpacklo_epi64(a[q], a[q + 2]);
        b[q + 1] = _mm512_unpackhi_epi64(a[q], a[q + 2]);
        b[q + 2] = _mm512_unpacklo_epi64(a[q + 1], a[q + 3]);
        b[q + 3] = _mm512_unpackhi_epi64(a[q + 1], a[q + 3]);
    }
    // b[4q + c] now holds, in its 128-bit lane L, word 4L + c of rows 4q..4q+3: what is left is a
    // 4x4 transpose of 128-bit lanes.
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
        __m512i t0 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0x44);
        __m512i t1 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0xEE);
        __m512i t2 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0x44);
        __m512i t3 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0xEE);
        r[c] = _mm512_shuffle_i32x4(t0, t2, 0x88);
        r[4 + c] = _mm512_shuffle_i32x4(t0, t2, 0xDD);
        r[8 + c] = _mm512_shuffle_i32x4(t1, t3, 0x88);
        r[12 + c] = _mm512_shuffle_i32x4(t1, t3, 0xDD);
    }
}

// Word t of the schedule, in place of word t - 16.
MORVO_WIDE_INLINE void expand(__m512i (&w)[16], int i) {
    __m512i x = w[(i + 1) & 15], y = w[(i + 14) & 15];
    __m512i s0 = xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3));
    __m512i s1 = xor3(_mm512_ror_epi32(y, 17), _mm512_ror_epi32(y, 19), _mm512_srli_epi32(y, 10));
    w[i] = add(add(w[i], s0), add(w[(i + 9) & 15], s1));
}

MORVO_WIDE_INLINE void shaRound(__m512i a, __m512i b, __m512i c, __m512i& d, __m512i e, __m512i f, __m512i g,
                                __m512i& h, __m512i (&w)[16], int t) {
    if (t >= 16)
        expand(w, t & 15);
    __m512i s1 = xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25));
    __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xCA);
    __m512i t1 = add(add(h, s1), add(ch, add(w[t & 15], _mm512_set1_epi32(static_cast<int>(kRound[t])))));
    __m512i s0 = xor3(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22));
    __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
    d = add(d, t1);
    h = add(t1, add(s0, maj));
}

// Rounds t..t+15.
MORVO_WIDE_INLINE void sixteenRounds(__m512i (&s)[8], __m512i (&w)[16], int t) {
    auto& [a, b, c, d, e, f, g, h] = s;
    shaRound(a, b, c, d, e, f, g, h, w, t + 0);
    shaRound(h, a, b, c, d, e, f, g, w, t + 1);
    shaRound(g, h, a, b, c, d, e, f, w, t + 2);
    shaRound(f, g, h, a, b, c, d, e, w, t + 3);
    shaRound(e, f, g, h, a, b, c, d, w, t + 4);
    shaRound(d, e, f, g, h, a, b, c, w, t + 5);
    shaRound(c, d, e, f, g, h, a, b, w, t + 6);
    shaRound(b, c, d, e, f, g, h, a, w, t + 7);
    shaRound(a, b, c, d, e, f, g, h, w, t + 8);
    shaRound(h, a, b, c, d, e, f, g, w, t + 9);
    shaRound(g, h, a, b, c, d, e, f, w, t + 10);
    shaRound(f, g, h, a, b, c, d, e, w, t + 11);
    shaRound(e, f, g, h, a, b, c, d, w, t + 12);
    shaRound(d, e, f, g, h, a, b, c, w, t + 13);
    shaRound(c, d, e, f, g, h, a, b, w, t + 14);
    shaRound(b, c, d, e, f, g, h, a, w, t + 15);
}

// `passes` blocks for each lane, read one after another from blocks[k] on; a lane with step 0 reads
// the same block each time.
MORVO_WIDE void compress16(LaneStates<16>& states, const std::uint8_t* const (&blocks)[16],
                           const std::size_t (&step)[16], std::size_t passes) {
    constexpr std::size_t kLanes = 16;
    const __m512i swap =
        _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    __m512i s[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        s[i] = _mm512_load_si512(states.word[i]);
    for (std::size_t j = 0; j < passes; ++j) {
        __m512i w[16];
#pragma GCC unroll 16
        for (std::size_t i = 0; i < kLanes; ++i)
            w[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(blocks[i] + step[i] * j), swap);
        transpose(w);
        __m512i before[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            before[i] = s[i];
        sixteenRounds(s, w, 0);
        sixteenRounds(s, w, 16);
        sixteenRounds(s, w, 32);
        sixteenRounds(s, w, 48);
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            s[i] = add(s[i], before[i]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        _mm512_store_si512(states.word[i], s[i]);
}

// The same rounds in the 8 lanes of AVX2, for processors without AVX-512 or SHA instructions:
// rotations are two shifts, the three-input functions two or three operations.
#define MORVO_AVX2 __attribute__((target("avx2")))
#define MORVO_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

MORVO_AVX2_INLINE __m256i add8(__m256i x, __m256i y) {
    return _mm256_add_epi32(x, y);
}
template <int N> MORVO_AVX2_INLINE __m256i ror8(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}
MORVO_AVX2_INLINE __m256i xor8(__m256i x, __m256i y, __m256i z) {
    return _mm256_xor_si256(_mm256_xor_si256(x, y), z);
}

// Rows r[0..7] (one lane's eight words each) become columns: afterwards r[t] holds word t of every lane.
MORVO_AVX2_INLINE void transpose8(__m256i* r) {
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int q = 0; q < 8; q += 4) {
        u[q] = _mm256_unpacklo_epi64(t[q], t[q + 2]);
        u[q + 1] = _mm256_unpackhi_epi64(t[q], t[q + 2]);
        u[q + 2] = _mm256_unpacklo_epi64(t[q + 1], t[q + 3]);
        u[q + 3] = _mm256_unpackhi_epi64(t[q + 1], t[q + 3]);
    }
    for (int c = 0; c < 4; ++c) {
        r[c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x20);
        r[4 + c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x31);
    }
}

MORVO_AVX2_INLINE void expand8(__m256i (&w)[16], int i) {
    __m256i x = w[(i + 1) & 15], y = w[(i + 14) & 15];
    __m256i s0 = xor8(ror8<7>(x), ror8<18>(x), _mm256_srli_epi32(x, 3));
    __m256i s1 = xor8(ror8<17>(y), ror8<19>(y), _mm256_srli_epi32(y, 10));
    w[i] = add8(add8(w[i], s0), add8(w[(i + 9) & 15], s1));
}

MORVO_AVX2_INLINE void shaRound8(__m256i a, __m256i b, __m256i c, __m256i& d, __m256i e, __m256i f, __m256i g,
                                 __m256i& h, __m256i (&w)[16], int t) {
    if (t >= 16)
        expand8(w, t & 15);
    __m256i s1 = xor8(ror8<6>(e), ror8<11>(e), ror8<25>(e));
    __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
    __m256i t1 = add8(add8(h, s1), add8(ch, add8(w[t & 15], _mm256_set1_epi32(static_cast<int>(kRound[t])))));
    __m256i s0 = xor8(ror8<2>(a), ror8<13>(a), ror8<22>(a));
    __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
    d = add8(d, t1);
    h = add8(t1, add8(s0, maj));
}

MORVO_AVX2_INLINE void sixteenRounds8(__m256i (&s)[8], __m256i (&w)[16], int t) {
    auto& [a, b, c, d, e, f, g, h] = s;
    shaRound8(a, b, c, d, e, f, g, h, w, t + 0);
    shaRound8(h, a, b, c, d, e, f, g, w, t + 1);
    shaRound8(g, h, a, b, c, d, e, f, w, t + 2);
    shaRound8(f, g, h, a, b, c, d, e, w, t + 3);
    shaRound8(e, f, g, h, a, b, c, d, w, t + 4);
    shaRound8(d, e, f, g, h, a, b, c, w, t + 5);
    shaRound8(c, d, e, f, g, h, a, b, w, t + 6);
    shaRound8(b, c, d, e, f, g, h, a, w, t + 7);
    shaRound8(a, b, c, d, e, f, g, h, w, t + 8);
    shaRound8(h, a, b, c, d, e, f, g, w, t + 9);
    shaRound8(g, h, a, b, c, d, e, f, w, t + 10);
    shaRound8(f, g, h, a, b, c, d, e, w, t + 11);
    shaRound8(e, f, g, h, a, b, c, d, w, t + 12);
    shaRound8(d, e, f, g, h, a, b, c, w, t + 13);
    shaRound8(c, d, e, f, g, h, a, b, w, t + 14);
    shaRound8(b, c, d, e, f, g, h, a, w, t + 15);
}

MORVO_AVX2 void compress8(LaneStates<8>& states, const std::uint8_t* const (&blocks)[8],
                          const std::size_t (&step)[8], std::size_t passes) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                          6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i s[8];
    for (int i = 0; i < 8; ++i)
        s[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(states.word[i]));
    for (std::size_t j = 0; j < passes; ++j) {
        __m256i w[16];
        for (std::size_t i = 0; i < 8; ++i) {
            const std::uint8_t* block = blocks[i] + step[i] * j;
            w[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)), swap);
            w[8 + i] =
                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32)), swap);
        }
        transpose8(w);
        transpose8(w + 8);
        __m256i before[8];
        for (int i = 0; i < 8; ++i)
            before[i] = s[i];
        sixteenRounds8(s, w, 0);
        sixteenRounds8(s, w, 16);
        sixteenRounds8(s, w, 32);
        sixteenRounds8(s, w, 48);
        for (int i = 0; i < 8; ++i)
            s[i] = add8(s[i], before[i]);
    }
    for (int i = 0; i < 8; ++i)
        _mm256_store_si256(reinterpret_cast<__m256i*>(states.word[i]), s[i]);
}

Sha256Value bigEndian(std::span<const std::uint32_t, 8> h) {
    Sha256Value out;
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

// Message blocks including the padding and the 8-byte length.
std::size_t blocksOf(std::size_t bytes) {
    return (bytes + 9 + kBlock - 1) / kBlock;
}

// One message in a lane. Its whole blocks are read in place; the last partial block and the padding
// are copied into `tail` so that nothing is read past the end of the input.
struct Lane {
    std::size_t input = 0;
    const std::uint8_t* data = nullptr;
    std::size_t done = 0;  // blocks compressed
    std::size_t whole = 0; // blocks read from `data`
    std::size_t total = 0; // 0 while the lane is idle
    std::uint8_t tail[2 * kBlock];

    bool busy() const { return total != 0; }
    std::size_t left() const { return total - done; }
    // Blocks up to the end of the input or of the tail, whichever comes first.
    std::size_t run() const { return done < whole ? whole - done : total - done; }
    const std::uint8_t* next() const {
        return done < whole ? data + kBlock * done : tail + kBlock * (done - whole);
    }

    void start(std::size_t index, ByteView in) {
        input = index;
        data = in.data();
        done = 0;
        whole = in.size() / kBlock;
        const std::size_t rest = in.size() % kBlock;
        total = blocksOf(in.size());
        const std::size_t tailBlocks = total - whole;
        std::memset(tail, 0, sizeof tail);
        if (rest)
            std::memcpy(tail, data + kBlock * whole, rest);
        tail[rest] = 0x80;
        const std::uint64_t bits = static_cast<std::uint64_t>(in.size()) * 8;
        std::uint8_t* end = tail + kBlock * tailBlocks;
        for (int i = 1; i <= 8; ++i)
            end[-i] = static_cast<std::uint8_t>(bits >> (8 * (i - 1)));
    }
};

// The rest of a lane's message with OpenSSL, from the lane's state. Only whole blocks go in, so the
// context never holds back a partial block and its h[] is the digest once the padding is in.
template <std::size_t Lanes>
Sha256Value finishAlone(const Lane& lane, const LaneStates<Lanes>& states, std::size_t k) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    const auto h = states.lane(k);
    std::copy(h.begin(), h.end(), ctx.h);
    if (lane.done < lane.whole)
        SHA256_Update(&ctx, lane.data + kBlock * lane.done, kBlock * (lane.whole - lane.done));
    const std::size_t from = std::max(lane.done, lane.whole) - lane.whole;
    SHA256_Update(&ctx, lane.tail + kBlock * from, kBlock * (lane.total - lane.whole - from));
    return bigEndian(ctx.h);
}

// Longest stretch of the kernel between two looks at whether to hand messages over.
constexpr std::size_t kMaxPasses = 64;

// The kernels: their lanes, and how many blocks through OpenSSL one after another cost about as
// much as one pass (16 lanes: ~1.4 GB/s against ~200 MB/s; 8 lanes of AVX2: ~1.07 GB/s against
// OpenSSL's ~445 MB/s without SHA instructions).
struct Wide {
    static constexpr std::size_t lanes = 16;
    static constexpr double passInBlocks = 2.2;
    static void compress(LaneStates<16>& states, const std::uint8_t* const (&blocks)[16],
                         const std::size_t (&step)[16], std::size_t passes) {
        compress16(states, blocks, step, passes);
    }
};
struct Avx2 {
    static constexpr std::size_t lanes = 8;
    static constexpr double passInBlocks = 3.3;
    static void compress(LaneStates<8>& states, const std::uint8_t* const (&blocks)[8],
                         const std::size_t (&step)[8], std::size_t passes) {
        compress8(states, blocks, step, passes);
    }
};

template <class Kernel> class Batch {
    static constexpr std::size_t kLanes = Kernel::lanes;
    static constexpr double kPassInBlocks = Kernel::passInBlocks;

public:
    Batch(std::span<const ByteView> inputs, std::span<Sha256Value> out) : inputs_(inputs), out_(out) {
        // Longest first keeps the lanes evenly loaded: the short messages are what is left at the end.
        order_.resize(inputs.size());
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::size_t x, std::size_t y) { return inputs[x].size() > inputs[y].size(); });
        for (const auto& in : inputs)
            queuedBlocks_ += blocksOf(in.size());
    }

    void run() {
        for (;;) {
            refill();
            if (std::none_of(std::begin(lanes_), std::end(lanes_), [](const Lane& l) { return l.busy(); }))
                return;
            if (!handOver())
                advance();
        }
    }

private:
    void refill() {
        for (std::size_t k = 0; k < kLanes && queued_ < order_.size(); ++k) {
            if (lanes_[k].busy())
                continue;
            const std::size_t index = order_[queued_++];
            lanes_[k].start(index, inputs_[index]);
            queuedBlocks_ -= lanes_[k].total;
            for (std::size_t i = 0; i < 8; ++i)
                states_.word[i][k] = kInitial[i];
        }
    }

    // Hands the k longest messages to OpenSSL when that and the wide kernel on the rest finish
    // sooner than the wide kernel on everything, which runs as long as its longest lane.
    bool handOver() {
        std::size_t busy[kLanes], n = 0, rest = queuedBlocks_, longest = 0;
        for (std::size_t k = 0; k < kLanes; ++k)
            if (lanes_[k].busy()) {
                busy[n++] = k;
                rest += lanes_[k].left();
                longest = std::max(longest, lanes_[k].left());
            }
        // With more work than 16 times the longest lane, the kernel is never idle.
        if (rest >= kLanes * longest)
            return false;
        // Longest first; by hand, as std::sort on so few lanes draws a false bounds warning.
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = i; j > 0 && lanes_[busy[j]].left() > lanes_[busy[j - 1]].left(); --j)
                std::swap(busy[j], busy[j - 1]);
        auto wideCost = [&](std::size_t from, std::size_t blocks) {
            const double slowest = from < n ? static_cast<double>(lanes_[busy[from]].left()) : 0.0;
            return std::max(slowest, static_cast<double>(blocks) / kLanes);
        };
        double best = wideCost(0, rest), alone = 0;
        std::size_t take = 0;
        for (std::size_t k = 1; k <= n; ++k) {
            alone += static_cast<double>(lanes_[busy[k - 1]].left());
            rest -= lanes_[busy[k - 1]].left();
            const double cost = alone / kPassInBlocks + wideCost(k, rest);
            if (cost < best) {
                best = cost;
                take = k;
            }
        }
        for (std::size_t k = 0; k < take; ++k) {
            Lane& lane = lanes_[busy[k]];
            out_[lane.input] = finishAlone(lane, states_, busy[k]);
            lane.total = 0;
        }
        return take > 0;
    }

    // Runs the kernel up to the next point where a lane finishes or moves from its input to its tail.
    void advance() {
        const std::uint8_t* blocks[kLanes];
        std::size_t step[kLanes], passes = kMaxPasses;
        for (std::size_t k = 0; k < kLanes; ++k) {
            const Lane& lane = lanes_[k];
            blocks[k] = lane.busy() ? lane.next() : kIdleBlock;
            step[k] = lane.busy() ? kBlock : 0;
            if (lane.busy())
                passes = std::min(passes, lane.run());
        }
        Kernel::compress(states_, blocks, step, passes);
        for (std::size_t k = 0; k < kLanes; ++k) {
            Lane& lane = lanes_[k];
            if (!lane.busy() || (lane.done += passes) < lane.total)
                continue;
            out_[lane.input] = bigEndian(states_.lane(k));
            lane.total = 0;
        }
    }

    std::span<const ByteView> inputs_;
    std::span<Sha256Value> out_;
    std::vector<std::size_t> order_;
    std::size_t queued_ = 0;       // inputs already given a lane
    std::size_t queuedBlocks_ = 0; // blocks of the inputs still waiting
    LaneStates<kLanes> states_;
    Lane lanes_[kLanes];
};

} // namespace

#endif

namespace {

// Lanes used: 16 with AVX-512; 8 with AVX2 on processors without SHA instructions, where OpenSSL
// hashes one message at a time in software (with them it is faster than 8 lanes); else none.
// MORVO_SHA256_LANES (0, 8 or 16) picks the lanes where the processor has them, so that a
// benchmark can measure here how another kind of machine would choose.
#if defined(__x86_64__)
// Leaf 7, EBX bit 29; asked directly, since not every compiler's __builtin_cpu_supports knows "sha".
bool hasShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) != 0;
}
#endif

unsigned automaticLanes() {
#if defined(__x86_64__)
    static const unsigned lanes = [] {
        const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl");
        const bool avx2 = __builtin_cpu_supports("avx2");
        const char* asked = std::getenv("MORVO_SHA256_LANES");
        const std::string_view want = asked ? asked : "";
        if (want == "0")
            return 0u;
        if (want == "8" && avx2)
            return 8u;
        if (want == "16" && wide)
            return 16u;
        return wide ? 16u : avx2 && !hasShaInstructions() ? 8u : 0u;
    }();
    return lanes;
#else
    return 0;
#endif
}

} // namespace

bool sha256ManyIsWide() {
    return automaticLanes() != 0;
}

unsigned sha256ManyLanes() {
    return automaticLanes();
}

bool sha256ManyIn(unsigned lanes, std::span<const ByteView> inputs, std::span<Sha256Value> out) {
    assert(out.size() >= inputs.size());
#if defined(__x86_64__)
    if (lanes == 16 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
        Batch<Wide>(inputs, out).run();
        return true;
    }
    if (lanes == 8 && __builtin_cpu_supports("avx2")) {
        Batch<Avx2>(inputs, out).run();
        return true;
    }
#endif
    if (lanes != 0)
        return false;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        out[i] = Digest::sha256(inputs[i]);
    return true;
}

void sha256Many(std::span<const ByteView> inputs, std::span<Sha256Value> out) {
    (void)sha256ManyIn(automaticLanes(), inputs, out);
}

} // namespace morvo
