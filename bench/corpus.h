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
    // A game as one repository folder ("game" under `folder`, returned): about `models` models,
    // an eighth as many meshes, game data documents in deep folders (some sorting before the
    // meshes they name), client scripts, and most bytes in files the scan walks but does not parse
    // (audio, layered art, documentation) or does not enter (engine code, build outputs).
    static std::filesystem::path repository(const std::filesystem::path& folder, int models,
                                            std::uint64_t seed = 20261218);
};

} // namespace morvo::bench
