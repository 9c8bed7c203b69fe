#include "base/file_url.h"

#include "base/percent.h"

namespace morvo {
namespace fs = std::filesystem;

namespace {

// No value for a broken escape (read as text, it would name the same file as its encoded form) or for
// an escaped NUL, which no path can hold.
std::optional<std::string> decode(std::string_view s) {
    if (s.find("%00") != std::string_view::npos)
        return std::nullopt;
    return Percent::decode(s);
}

void dropFinalSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

struct Parts {
    std::string scheme; // lower case
    std::string_view authority;
    std::string_view path; // still encoded
    std::string_view rest; // "?query" and/or "#fragment", as written
};

std::optional<Parts> split(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    Parts p;
    for (char c : url.substr(0, colon))
        p.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    std::string_view hier = url.substr(colon + 1);
    auto tail = hier.find_first_of("?#");
    if (tail != std::string_view::npos) {
        p.rest = hier.substr(tail);
        hier = hier.substr(0, tail);
    }
    if (hier.starts_with("//")) {
        hier.remove_prefix(2);
        auto slash = hier.find('/');
        p.authority = hier.substr(0, slash);
        hier = slash == std::string_view::npos ? std::string_view() : hier.substr(slash);
    }
    p.path = hier;
    return p;
}

// The decoded absolute path of a file URL on this machine.
std::optional<std::string> localPath(const std::optional<Parts>& p) {
    if (!p || p->scheme != "file" || (!p->authority.empty() && p->authority != "localhost"))
        return std::nullopt;
    auto path = decode(p->path);
    if (!path || !path->starts_with('/'))
        return std::nullopt;
    return path;
}

} // namespace

std::string FileUrl::from(const fs::path& path) {
    return "file://" + Percent::encode(path.string(), "-._~/");
}

std::optional<fs::path> FileUrl::path(std::string_view url) {
    auto p = split(url);
    auto path = localPath(p);
    if (!path || !p->rest.empty())
        return std::nullopt;
    dropFinalSlashes(*path);
    return fs::path(*path);
}

std::optional<std::string> FileUrl::standardized(std::string_view url) {
    auto p = split(url);
    auto path = localPath(p);
    if (!path)
        return std::nullopt;
    return "file://" + fs::path(*path).lexically_normal().string() + std::string(p->rest);
}

std::string FileUrl::lastComponent(std::string_view url) {
    auto p = split(url);
    if (!p)
        return {};
    std::string path = decode(p->path).value_or(std::string(p->path));
    dropFinalSlashes(path);
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace morvo
