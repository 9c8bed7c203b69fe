#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvo {

// File URLs: the folders the catalog stores and the pages the web views report.
struct FileUrl {
    FileUrl() = delete;
    // "file://" and the absolute path, every byte but ASCII letters, digits and "-._~/" percent-encoded.
    static std::string from(const std::filesystem::path& path);
    // The absolute path a file URL names, without a final "/". No value for other schemes, a remote
    // host, a query or fragment, a broken or NUL escape, or a relative path.
    static std::optional<std::filesystem::path> path(std::string_view url);
    // The comparable form of a file URL: the decoded path with "." and ".." resolved, plus any query
    // and fragment as they were. No value when `path` would refuse it for other than a query or fragment.
    static std::optional<std::string> standardized(std::string_view url);
    // The decoded last path component of any URL (query and fragment left out); empty when none.
    static std::string lastComponent(std::string_view url);
};

} // namespace morvo
