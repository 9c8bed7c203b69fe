#pragma once
#include "base/digest.h"

#include <span>

namespace morvo {

// SHA-256 of each input, computed together where the processor allows (16 at a time with
// AVX-512), else one by one with OpenSSL. Same results as Digest::sha256 for every input.
// `out` holds at least as many values as there are inputs. Batches of 64 inputs or more keep all
// lanes busy; smaller batches of mixed sizes leave lanes idle and gain less.
void sha256Many(std::span<const ByteView> inputs, std::span<Sha256Value> out);

// Whether the wide path is used on this machine (for benchmarks and tests).
bool sha256ManyIsWide();

} // namespace morvo
