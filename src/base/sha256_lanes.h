#pragma once
#include "base/digest.h"

#include <span>

namespace morvo {

// SHA-256 of each input, computed together where the processor allows (16 at a time with
// AVX-512, 8 with AVX2 when it lacks SHA instructions), else one by one with OpenSSL. Same results as
// Digest::sha256 for every input. `out` holds at least as many values as there are inputs. Batches of 64
// inputs or more keep all lanes busy; smaller batches of mixed sizes leave lanes idle and gain less.
void sha256Many(std::span<const ByteView> inputs, std::span<Sha256Value> out);

// Whether messages are hashed in lanes on this machine, and in how many (16 with AVX-512, 8 with
// AVX2 where the processor has no SHA instructions, else 0), for benchmarks and tests.
bool sha256ManyIsWide();
unsigned sha256ManyLanes();
// sha256Many in exactly `lanes` lanes (0: one by one with OpenSSL); false, with nothing computed,
// when this processor has no such kernel. For tests and benchmarks.
bool sha256ManyIn(unsigned lanes, std::span<const ByteView> inputs, std::span<Sha256Value> out);

} // namespace morvo
