#pragma once
// A settings file that exists but cannot be read is moved aside rather than left in the way of
// the defaults, which the next write would put in its place: what it held may still be mended.
#include <filesystem>
#include <optional>
#include <string>

namespace morvo {

struct SetAside {
    std::filesystem::path file;                // the usual name
    std::optional<std::filesystem::path> kept; // where it is now; none when it could not be moved
    std::string why;                           // why not, when it could not be moved

    // Moves `file` to "<name>.bad-YYYYMMDD-HHMMSS" (local time) in the same folder, never over
    // another file; none when there is no file there at all.
    static std::optional<SetAside> move(const std::filesystem::path& file);
    // The notice the user gets once, in the current language: a headline and its details.
    std::string message() const;
    std::string informative() const;
};

} // namespace morvo
