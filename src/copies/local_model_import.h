#pragma once
// Importing a local 3D model: reading the chosen file, and checking the document the page made
// from it before it is stored as a native visual copy.
#include "base/json.h"
#include "base/result.h"
#include "copies/download.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace morvo {

struct LocalModelImport {
    LocalModelImport() = delete;

    static constexpr std::array<std::string_view, 7> extensions = {"glb", "gltf",   "obj", "stl",
                                                                   "qmb", "qmodel", "json"};
    static constexpr std::size_t limit = 2'097'152;
    static constexpr std::size_t materialLimit = 262'144;

    // {"filename", "data" (Base64)} of a regular file of 1…2 MiB with one of the extensions. An
    // OBJ's material libraries ("mtllib") that are plain files in its own folder come as
    // "materials": {name: text}; the others are left out (the model then keeps grey).
    static Result<Json> read(const std::filesystem::path& file);
    // The material libraries an OBJ's text names, read from `folder` (at most eight).
    static Json materialLibraries(const std::filesystem::path& folder, std::string_view obj);

    // Checks a "qmodel/1" primitives document and wraps it as a native copy.
    static Result<VisualCopy::Download> prepare(std::string_view text);
};

} // namespace morvo
