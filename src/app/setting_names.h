#pragma once

namespace morvo {

// The settings (settings.json) the application keeps: the folders added to the catalog.
inline constexpr const char* foldersKey = "folders";

} // namespace morvo
