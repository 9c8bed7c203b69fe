#pragma once
// Visual copies: the self-contained JSON document {"kind", "model", "name", "png"} that is shared,
// downloaded and exported to the engine.
#include "base/bytes.h"
#include "base/json.h"
#include "base/result.h"
#include "catalog/catalog.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvo {

struct VisualCopy {
    VisualCopy() = delete;

    // The largest visual copy and the largest sprite copy.
    static constexpr std::size_t limit = 25'165'824;
    static constexpr std::size_t engineLimit = 2'097'152;
    static constexpr std::uint32_t sheetSide = 6144;
    static constexpr std::uint32_t textureSide = 4096;
    static constexpr std::size_t engineParts = 64;

    // The copy of a catalog entry as compact JSON with sorted keys and "/" unescaped. `forTeskar`
    // builds the engine variant (titled "Modelo", within the engine's budget and 2 MiB).
    static Result<Bytes> pack(const Catalog& catalog, const Entry& entry, std::string_view title,
                              bool forTeskar);

    // A fresh PNG of the same pixels; only PNG input with sides 1…maximum is accepted.
    static Result<Bytes> png(ByteView bytes, std::int64_t maximum = textureSide);

    // The material table ("materials.json" among the application's resources).
    static Result<Json> materials();

    struct Download; // download.h
};

} // namespace morvo
