// PNG normalisation of outside bytes: never a crash, and whatever comes out is a PNG within the limit
// that normalises to itself.
#include "catalog/image.h"
#include "copies/visual_copy.h"

#include "png_mutator.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvo::ByteView bytes(data, size);
    auto fresh = morvo::VisualCopy::png(bytes, 512);
    if (fresh) {
        auto side = morvo::Png::size(*fresh);
        if (!side || side->width < 1 || side->width > 512 || side->height < 1 || side->height > 512)
            __builtin_trap();
        auto again = morvo::VisualCopy::png(*fresh, 512);
        if (!again || *again != *fresh)
            __builtin_trap();
    }
    return 0;
}

// Mutations keep the PNG structure and its checksums (see png_mutator.h).
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return morvo::fuzz::mutatePng(data, size, maxSize, seed, 0);
}
