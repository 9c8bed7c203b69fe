#pragma once
// Model headers (the few well-known members the catalog reads) and the sprite-frame cut used by
// previews. `Catalog::preview` itself is declared in catalog.h.
#include "base/bytes.h"
#include "catalog/catalog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvo {

struct Header {
    // Only the presence of "humanoid" counts, whatever its non-null value.
    struct Marker {
        bool operator==(const Marker&) const = default;
    };
    struct Piece {
        std::string id;
        bool operator==(const Piece&) const = default;
    };
    struct LOD {
        std::optional<std::string> medium;
        std::optional<std::string> far;
        bool operator==(const LOD&) const = default;
    };

    std::optional<std::string> name;
    std::optional<std::string> id;
    std::optional<std::string> kind;
    std::optional<Marker> humanoid;
    std::optional<std::string> base;
    std::vector<Piece> pieces;
    std::optional<LOD> lod;

    // No value when the bytes are not a JSON object or a listed member has the wrong type.
    static std::optional<Header> decode(ByteView bytes);
    // The same decoding in one streaming pass with memory bounded by the members kept; `decode`
    // uses it for large documents.
    static std::optional<Header> decodeStreaming(ByteView bytes);
    static constexpr size_t streamingFrom = 1 << 20;

    // The entry type this header gives ("Personaje", "Equipo", "Sprite" or "Objeto").
    std::string type() const;

    bool operator==(const Header&) const = default;
};

struct SpriteSheet {
    SpriteSheet() = delete;
    static constexpr std::int64_t largestFrame = 4096;
    struct Frame {
        std::int64_t width = 0;
        std::int64_t height = 0;
    };
    // The frame as [width, height], each a whole number 1…4096; no value otherwise.
    static std::optional<Frame> frame(const Json& value);
    // The top-left frame of a sheet, cut to the sheet's size, as a new PNG.
    static std::optional<Bytes> firstFrame(ByteView sheet, std::int64_t width, std::int64_t height);

    // The first animation of a sprite document with at least two frames, each frame cut from the
    // sheet (frames numbered left to right, then top to bottom): {"name", "frames": [PNG data
    // URLs], "fps", "loop"}. No value when there is none, or its frames lie outside the sheet.
    static constexpr size_t mostAnimationFrames = 64;
    static constexpr std::uint64_t largestAnimationArea = 4 << 20; // sheet pixels decoded for it
    static std::optional<Json> animation(const Json& document, ByteView sheet, Frame frame);
};

// "data:image/png;base64," + Base64 of the bytes.
std::string pngDataUrl(ByteView png);

} // namespace morvo
