// Opening editor windows from the catalog, and the links they keep back to the controller.
#include "app/app.h"

#include "base/blocking.h"
#include "base/language.h"
#include "editor/studio.h"
#include "library/library_server.h"

namespace morvo {
namespace fs = std::filesystem;

EditorFactory standardEditorFactory() {
    return Studio::factory();
}

// A request settles at the first check that applies: session, file path, open editor, editor on
// its way, factory. Each return has either answered the reply or parked it in opening_, so no
// caller is left waiting without an entry there.
void App::openStudio(std::shared_ptr<const Catalog> catalog, const Entry& entry, Reply reply) {
    onMain();
    if (!signedIn()) {
        reply.error(L("Sesión caducada.", "Session expired."));
        return;
    }
    // The index is tested against the catalog passed in, which may be older than catalog_. With 3
    // sources, index 3 or -1 leaves location empty and ends in the error below.
    std::optional<fs::path> location;
    if (catalog && entry.source >= 0 && entry.source < static_cast<std::int64_t>(catalog->sources.size()))
        location = catalog->sources[static_cast<size_t>(entry.source)].file(entry.path);
    if (!location) {
        reply.error(L("Archivo no disponible.", "File unavailable."));
        return;
    }
    // One editor per file, however the file was reached.
    const std::string key = location->string();
    if (auto it = studios_.find(key); it != studios_.end()) {
        if (it->second.window)
            it->second.window->show();
        reply.value(true);
        return;
    }
    // An editor already being opened for this file answers this request too, when it is ready.
    if (auto it = opening_.find(key); it != opening_.end()) {
        it->second.push_back(std::move(reply));
        return;
    }
    if (!editorFactory_) {
        reply.error(L("Actualiza el catálogo antes de editar este modelo.",
                      "Refresh the catalog before editing this model."));
        return;
    }

    // The links hold the controller weakly, so an editor that keeps them does not keep the
    // controller alive through studios_.
    std::weak_ptr<App> weak = weak_from_this();
    EditorLinks links;
    links.hasAccess = [weak] {
        auto self = weak.lock();
        return self && self->signedIn();
    };
    links.onClose = [weak, key] {
        if (auto self = weak.lock())
            self->editorClosed(key);
    };
    links.onSave = [weak] {
        if (auto self = weak.lock())
            self->refresh();
    };
    // Read at call time: after a rescan the editor gets the catalog now installed, not the one it
    // was opened from.
    links.currentCatalog = [weak]() -> std::shared_ptr<const Catalog> {
        auto self = weak.lock();
        return self ? self->catalog_ : nullptr;
    };
    links.openAsset = [weak](std::shared_ptr<const Catalog> c, const Entry& e, Reply r) {
        if (auto self = weak.lock())
            self->openStudio(std::move(c), e, std::move(r));
        else
            r.error(L("Sesión caducada.", "Session expired."));
    };
    links.spriteDestination = server_->downloads();

    // Parked before the factory is called, so that editorOpened finds the reply even if the
    // factory answers at once.
    opening_[key].push_back(std::move(reply));
    editorFactory_(platform_, catalog, entry, std::move(links),
                   [weak, key, name = entry.name](Result<OpenEditor> editor) {
                       auto self = weak.lock();
                       if (self)
                           self->editorOpened(key, name, std::move(editor));
                       else if (editor && editor->window)
                           editor->window->close(); // the controller is gone: nothing would own it
                   });
}

void App::editorOpened(const std::string& key, const std::string& name, Result<OpenEditor> editor) {
    onMain();
    // Taking the entry out first frees the key: after a failure the next request for this file
    // starts a new opening instead of joining a finished one.
    auto node = opening_.extract(key);
    std::vector<Reply> replies = node ? std::move(node.mapped()) : std::vector<Reply>{};
    if (!editor) {
        for (auto& r : replies)
            r.error(editor.error().text);
        return;
    }
    if (editor->name.empty())
        editor->name = name;
    // Stored before the replies go out, so a caller that asks for the same file again on success
    // finds the open window.
    studios_.emplace(key, std::move(*editor));
    editorOwner_ = server_->author();
    for (auto& r : replies)
        r.value(true);
}

} // namespace morvo
