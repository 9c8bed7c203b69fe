// Model header decoding and the catalog records' JSON readers, on arbitrary bytes.
#include "catalog/catalog.h"
#include "catalog/preview.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvo::ByteView bytes(data, size);
    // The tree decoder and the streaming decoder for large files agree on every input.
    auto streamed = morvo::Header::decodeStreaming(bytes);
    if (size < morvo::Header::streamingFrom && streamed != morvo::Header::decode(bytes))
        __builtin_trap();
    if (auto header = streamed) {
        std::string type = header->type();
        if (type.empty())
            __builtin_trap();
    }
    if (auto json = morvo::JsonText::parse(morvo::asText(bytes))) {
        if (auto snapshot = morvo::Catalog::Snapshot::fromJson(*json)) {
            // What was read writes back to the same record.
            if (morvo::Catalog::Snapshot::fromJson(snapshot->toJson()) != snapshot)
                __builtin_trap();
        }
        if (auto source = morvo::Source::fromJson(*json)) {
            auto again = morvo::Source::fromJson(source->toJson());
            if (!again || again->root != source->root)
                __builtin_trap();
        }
        if (auto frame = morvo::SpriteSheet::frame(*json)) {
            if (frame->width < 1 || frame->width > 4096 || frame->height < 1 || frame->height > 4096)
                __builtin_trap();
        }
    }
    return 0;
}
