#pragma once
// A deterministic generator of game projects shaped like a team's real ones: a registry, figures
// with bases and pieces, SDK meshes with textures, sprite sheets, game data in every section
// folder, client scripts, and the noise the scan must skip (packages, build outputs, hidden files,
// links).
#include <cstdint>
#include <filesystem>
#include <vector>

namespace morvo::bench {

struct Corpus {
    Corpus() = delete;
    // About `models` model documents in projects of at most 500 models each, under `folder`.
    // Returns the project folders (each one's "game" folder holds its registry). With `faults`,
    // some documents are broken, as in a real tree; such projects are never taken from a snapshot.
    static std::vector<std::filesystem::path> generate(const std::filesystem::path& folder, int models,
                                                       bool faults = false, std::uint64_t seed = 20261218);
};

} // namespace morvo::bench
