#pragma once
// The seam between the controller and the editor windows it opens.
#include "base/reply.h"
#include "base/result.h"
#include "catalog/catalog.h"
#include "platform/platform.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvo {

// What the controller hands a new editor. Every callback holds the controller weakly, so an editor
// never keeps it alive, and does nothing (or answers false / none) once it is gone.
struct EditorLinks {
    std::function<bool()> hasAccess;
    std::function<void()> onClose;
    std::function<void()> onSave;
    std::function<std::shared_ptr<const Catalog>()> currentCatalog;
    std::function<void(std::shared_ptr<const Catalog>, const Entry&, Reply)> openAsset;
    std::filesystem::path spriteDestination;
};

// What the controller keeps of an open editor: the editor itself and what it hides and shows.
struct OpenEditor {
    std::shared_ptr<void> studio;
    std::shared_ptr<Window> window;
    std::shared_ptr<WebView> view;
    // Asked when files changed on disk: the editor checks whether its own file is one of them.
    std::function<void()> checkFile;
    // The asset's name, as the quit prompt names the editors with unsaved changes.
    std::string name;
};

// Creates and shows an editor for an entry of a catalog, or says why the asset cannot be edited.
// The asset may be read and checked off the main thread; `done` runs once, on the main thread.
using EditorDone = std::move_only_function<void(Result<OpenEditor>)>;
using EditorFactory = std::function<void(const Platform&, std::shared_ptr<const Catalog>, const Entry&,
                                         EditorLinks, EditorDone)>;

} // namespace morvo
