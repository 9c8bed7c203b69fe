// Downloaded copies from outside bytes: construction (with the right digest, so the checks behind
// it are reached) and the preview.
#include "base/digest.h"
#include "copies/download.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvo::ByteView bytes(data, size);
    auto download = morvo::Download::make(bytes, morvo::Digest::download(bytes));
    if (download) {
        if (download->sprite && !download->texture)
            __builtin_trap();
        morvo::Json preview = download->preview();
        if (!preview.contains("model") && !preview.contains("sprite"))
            __builtin_trap();
        (void)morvo::Download::safeName(download->name);
    }
    return 0;
}
