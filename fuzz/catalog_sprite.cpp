// The sprite-frame path: arbitrary sheet bytes and frame sizes through the PNG decoder and encoder.
#include "catalog/image.h"
#include "catalog/preview.h"

#include "png_mutator.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    // The first four bytes choose the frame; the rest is the sheet.
    std::int64_t width = (data[0] << 8 | data[1]) % 4100;
    std::int64_t height = (data[2] << 8 | data[3]) % 4100;
    morvo::ByteView sheet(data + 4, size - 4);
    if (auto png = morvo::SpriteSheet::firstFrame(sheet, width, height)) {
        auto cut = morvo::Png::decodeTopLeft(*png, 4096, 4096);
        if (!cut || cut->width > width || cut->height > height)
            __builtin_trap();
    }
    (void)morvo::Png::size(sheet);
    return 0;
}

// Mutations keep the PNG structure and its checksums (see png_mutator.h).
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    return morvo::fuzz::mutatePng(data, size, maxSize, seed, 4);
}
