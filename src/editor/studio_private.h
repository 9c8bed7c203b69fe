#pragma once
// Helpers that the editor's bridge, save, sprite and proposal files share.
#include "editor/studio.h"

#include <functional>

namespace morvo {

// Shared helpers.
namespace studio {
// The same folder, compared as normalised absolute paths.
bool sameRoot(const std::filesystem::path& a, const std::filesystem::path& b);
// The item at `index` of a JSON body's integer member, when it is inside the catalog.
std::optional<size_t> itemIndex(const Json& body, const Catalog& catalog);
// The source of an item, when its index is valid.
const Source* sourceOf(const Catalog& catalog, const Entry& item);
// A string member, or null.
const std::string* string(const Json& body, std::string_view key);
// Why Apply is refused after another program changed the file.
std::string changedOutside();
// Studio::update with a hook run right after the backup was written (tests change the file there).
Result<void> update(const Source& source, const Entry& item, const std::string& expected, ByteView bytes,
                    const std::filesystem::path& dir, const std::function<void()>& afterBackup);
} // namespace studio

} // namespace morvo
