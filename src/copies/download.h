#pragma once
// A downloaded or imported visual copy, checked against its expected digest and its shape.
#include "copies/visual_copy.h"

#include <filesystem>
#include <optional>
#include <string>

namespace morvo {

struct VisualCopy::Download {
    Bytes bytes;                  // the copy's "model", compact, sorted keys, "/" escaped
    std::optional<Bytes> texture; // normalised PNG: sprite sheet or mesh texture
    bool sdk = false;
    bool sprite = false;
    std::string name;

    // `digest` is the lower-case hexadecimal SHA-256 of `bytes` (compared exactly).
    static Result<Download> make(ByteView bytes, std::string_view digest);

    // {"sprite"} with the first frame, else {"model", "texture"?}. Never fails.
    Json preview() const;

    // Writes a new item folder into `downloads` all at once; returns "UUID/base.ext". An `origin`
    // object (where the copy came from) is kept beside it in `originFile`, hidden from the scan,
    // with the copy's "name" and the time it was "saved" (seconds since 1970).
    Result<std::string> save(const std::filesystem::path& downloads, const Json& origin = Json()) const;
    static constexpr const char* originFile = ".origin.json";
    static constexpr size_t largestOrigin = 16384;
    // The origins of the saved copies in `downloads`, by item folder; unreadable ones are left out.
    static Json origins(const std::filesystem::path& downloads);

    // Every run of characters outside [a-zA-Z0-9_-] becomes one "-".
    static std::string safeName(std::string_view name);
};

using Download = VisualCopy::Download;

} // namespace morvo
