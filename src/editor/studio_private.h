#pragma once
// The pieces of Studio that its bridge, save, sprite and proposal files share.
#include "editor/studio.h"

#include <functional>

namespace morvo {

struct Studio::Private {
    // Editor bridge.
    static void initial(Studio& s, Reply reply);
    static void browse(Studio& s, Reply reply);
    static void thumbnail(Studio& s, const Json& body, Reply reply);
    static void choose(Studio& s, const Json& body, Reply reply);
    static void download(Studio& s, const Json& body, Reply reply);
    // Saving edits.
    static void apply(Studio& s, const Json& body, Reply reply);
    // Sprite copies.
    static void spriteList(Studio& s, Reply reply);
    static void spriteSource(Studio& s, const Json& body, Reply reply);
    static void saveSprite(Studio& s, const Json& body, Reply reply);
    // AI proposals.
    static void model(Studio& s, const Json& body, Reply reply);
    static void models(Studio& s, const Json& body, Reply reply);
    static void credentials(Studio& s, const Json& body, Reply reply);
    static void cancel(Studio& s, Reply reply);
    static void propose(Studio& s, const Json& body, Reply reply);

    // Window and page.
    static bool allowNavigation(const Studio& s, const std::optional<std::string>& url);
    static void pickFiles(Studio& s, FilePickRequest request);
    static bool shouldClose(Studio& s);
    static void closed(Studio& s);
};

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
// Studio::update with a hook run right after the backup was written (tests change the file there).
Result<void> update(const Source& source, const Entry& item, const std::string& expected, ByteView bytes,
                    const std::filesystem::path& dir, const std::function<void()>& afterBackup);
} // namespace studio

} // namespace morvo
