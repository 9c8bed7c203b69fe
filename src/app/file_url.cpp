/*
 * Turns paths into percent-encoded file URLs and brings URLs back to a decoded form that can be
 * compared or shown. Both reading functions first cut the URL into parts and decode just the path,
 * so an encoded "?" or "#" in a file name is not mistaken for the start of a query or fragment.
 * The work is on text alone: the disk is not consulted and symbolic links are not followed.
 */
#include "app/file_url.h"

#include <cctype>

namespace morvo {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A "%" without two hex digits after it is kept as written: "%41%zz" becomes "A%zz".
std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

struct Parts {
    std::string scheme;
    std::string authority;
    std::string path;
    std::string rest; // "?query" and/or "#fragment", as written
};

std::optional<Parts> split(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    Parts p;
    for (char c : url.substr(0, colon))
        p.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string_view after = url.substr(colon + 1);
    auto tail = after.find_first_of("?#");
    std::string_view hier = after.substr(0, tail);
    if (tail != std::string_view::npos)
        p.rest = std::string(after.substr(tail));
    if (hier.starts_with("//")) {
        hier.remove_prefix(2);
        auto slash = hier.find('/');
        p.authority = std::string(hier.substr(0, slash));
        hier = slash == std::string_view::npos ? std::string_view() : hier.substr(slash);
    }
    p.path = std::string(hier);
    return p;
}

} // namespace

std::string FileUrl::from(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Bytes are read unsigned so that those above 127 index the hex table correctly: the byte 0xC3
    // becomes "%C3".
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> FileUrl::standardized(std::string_view url) {
    auto p = split(url);
    if (!p || p->scheme != "file")
        return std::nullopt;
    if (!p->authority.empty() && p->authority != "localhost")
        return std::nullopt;
    std::string path = decode(p->path);
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    return "file://" + normal + p->rest;
}

std::string FileUrl::lastComponent(std::string_view url) {
    auto p = split(url);
    if (!p)
        return {};
    std::string path = decode(p->path);
    // Trailing slashes go first, so "/a/b/" gives "b". A lone "/" is kept by the size test and
    // then yields an empty name.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace morvo
