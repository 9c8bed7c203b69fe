#pragma once
#include <span>
#include <string_view>

namespace morvo::team {

// The sign-in site's pages, built into the program from the folder "site".
struct SiteFile {
    std::string_view path; // "/index.html" is served as "/"
    std::string_view type;
    std::string_view body;
};

std::span<const SiteFile> siteFiles();

} // namespace morvo::team
