#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvo {

// File URLs as the main view reports them, reduced to a comparable form.
struct FileUrl {
    FileUrl() = delete;
    // "file://" and the percent-encoded absolute path.
    static std::string from(const std::filesystem::path& path);
    // The standardized form of a file URL: the decoded path with "." and ".." resolved, plus any
    // query and fragment as they were. No value for other schemes or a remote host.
    static std::optional<std::string> standardized(std::string_view url);
    // The decoded last path component of any URL (query and fragment left out); empty when none.
    static std::string lastComponent(std::string_view url);
};

} // namespace morvo
