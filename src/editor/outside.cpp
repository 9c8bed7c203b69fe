// A file changed by another program while its editor is open, and the close prompt's save.
#include "editor/studio_private.h"

#include "base/language.h"

namespace morvo {

namespace studio {

std::string changedOutside() {
    return L("Otro programa cambió el archivo desde que se abrió en el editor. Vuelve a cargarlo, o "
             "exporta tus cambios a otro archivo para no perderlos.",
             "Another program changed the file since it was opened in the editor. Reload it, or export "
             "your edits to another file to keep them.");
}

} // namespace studio

// Compares the digest of the file on disk with `expected_`, reading in the background and acting
// on the result on the main thread. Once a change has been noticed, further calls do nothing until
// a reload clears the flag.
void Studio::checkFile() {
    if (closed_ || changedOnDisk_)
        return;
    auto main = platform_.main;
    std::weak_ptr<Studio> weak = weak_from_this();
    // The task works on copies, since the members can change on the main thread while it reads,
    // and the weak pointer lets the editor go away meanwhile.
    platform_.background->run([weak, main, source = source_, path = item_.path, expected = expected_,
                               sheet = sheet_, loads = loads_] {
        auto bytes = source.data(path);
        // A file that cannot be read, such as a deleted one, counts as changed.
        bool same = bytes && digest(*bytes) == expected;
        // A document with a sheet depends on a second file, so a change to either one counts.
        if (same && sheet) {
            auto pixels = source.data(sheet->path);
            same = pixels && digest(*pixels) == sheet->digest;
        }
        // Both the digest and the load number are compared, because a reload of unchanged content
        // leaves the digest equal. If the check began at load 2 and a reload has since made it 3,
        // the result is dropped.
        main->post([weak, same, expected, loads] {
            auto self = weak.lock();
            // A save or a reload of this editor since the check began knows better.
            if (!self || same || self->closed_ || self->expected_ != expected || self->loads_ != loads)
                return;
            self->noticeChange();
        });
    });
}

void Studio::noticeChange() {
    if (changedOnDisk_ || closed_)
        return;
    // Besides limiting the page to one notice, the flag makes saveAndClose export to another file
    // instead of applying over the changed one.
    changedOnDisk_ = true;
    view_->run("window.fileChanged?.()");
}

// Asks first only when the page sends `edits` as exactly true; a missing or different value
// reloads at once.
void Studio::reload(const Json& body, Reply reply) {
    const Json* edits = JsonText::member(body, "edits");
    if (!(edits && *edits == Json(true)))
        return loadAgain(std::move(reply));
    Alert alert;
    alert.message =
        L("¿Volver a cargar «" + item_.name + "» desde el disco?", "Reload “" + item_.name + "” from disk?");
    alert.informative = L("Se pierden los cambios hechos en esta ventana que no se aplicaron ni guardaron.",
                          "The edits made in this window that were not applied or saved are lost.");
    alert.buttons = {L("Volver a cargar", "Reload"), L("Cancelar", "Cancel")};
    // `cancel` and `destructive` are positions in `buttons`: 1 is Cancel and 0 is Reload, the
    // answer tested below.
    alert.cancel = 1;
    alert.destructive = 0;
    std::weak_ptr<Studio> weak = weak_from_this();
    // The reply moves into the callback, which answers false when the user cancels or the editor
    // closed while the alert was open.
    platform_.windows->showAlert(window_.get(), std::move(alert),
                                 [weak, reply = std::move(reply)](AlertResult answer) mutable {
                                     auto self = weak.lock();
                                     if (!self || self->closed_ || answer.button != 0)
                                         return reply.value(false);
                                     self->loadAgain(std::move(reply));
                                 });
}

// Finds the entry, reads and prepares it in the background, then swaps the editor's state on the
// main thread. Until that swap the editor keeps its old state, so a failure loses nothing.
void Studio::loadAgain(Reply reply) {
    // The same file in the application's current catalog, which knows what it refers to now.
    auto catalog = links_.currentCatalog ? links_.currentCatalog() : nullptr;
    const Entry* found = nullptr;
    for (size_t i = 0; catalog && !found && i < catalog->items.size(); ++i) {
        const Entry& e = catalog->items[i];
        const Source* s = studio::sourceOf(*catalog, e);
        // The root is compared too, because two projects can hold the same relative path.
        if (s && e.path == item_.path && studio::sameRoot(s->root, source_.root))
            found = &e;
    }
    if (!found)
        return reply.error(
            L("Este modelo ya no está en el catálogo.", "This model is no longer in the catalog."));
    // Numbers each load so that only the latest takes effect: if load 5 starts while 4 is still
    // running, 4 answers false. It also voids any file check already under way.
    const std::uint64_t loads = ++loads_;
    auto main = platform_.main;
    std::weak_ptr<Studio> weak = weak_from_this();
    platform_.background->run([weak, main, platform = platform_, catalog, entry = *found, loads,
                               reply = std::move(reply)]() mutable {
        const Source* source = studio::sourceOf(*catalog, entry);
        auto bytes = source ? source->data(entry.path) : std::nullopt;
        // Starts as a failure, which stands unless the file's bytes could be read.
        Result<Prepared> prepared = fail(L("Archivo no disponible.", "File unavailable."));
        if (bytes) {
            // The file as it is now, also before the catalog's rescan has caught up with it.
            entry.hash = digest(*bytes);
            prepared = prepare(platform, *catalog, entry);
        }
        main->post([weak, entry = std::move(entry), prepared = std::move(prepared), loads,
                    reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            if (!self || self->closed_ || self->loads_ != loads)
                return reply.value(false);
            if (!prepared)
                return reply.error(prepared.error().text);
            // These fields describe one version of the file and change together, after all the
            // early returns. A new digest beside an old document would hide an outside change from
            // checkFile.
            self->item_ = entry;
            self->source_ = std::move(prepared->source);
            self->expected_ = entry.hash;
            self->spriteDocument_ = std::move(prepared->spriteDocument);
            self->sheet_ = std::move(prepared->sheet);
            self->changedOnDisk_ = false;
            reply.value(std::move(prepared->document));
        });
    });
}

// Only starts the save. The window closes later, when the finished save reaches savedBeforeClose
// with the flag still set.
void Studio::saveAndClose() {
    closeAfterSave_ = true;
    // Which save: into the original, to another file when the original changed meanwhile, or
    // a sprite copy in Downloads.
    const char* how = sprite() ? "copy" : changedOnDisk_ ? "export" : "apply";
    std::weak_ptr<Studio> weak = weak_from_this();
    // A page without this function gives false rather than an error, which counts as a save that
    // did not start.
    view_->evaluate(std::string("window.saveBeforeClose?.('") + how + "') ?? false",
                    [weak](std::optional<Json> started) {
                        auto self = weak.lock();
                        // Anything but true, including no result, withdraws the request; otherwise
                        // a later ordinary save would close the window.
                        if (self && started != Json(true))
                            self->closeAfterSave_ = false;
                    });
}

// Does nothing after an ordinary save, when no close was requested.
void Studio::savedBeforeClose() {
    if (!closeAfterSave_ || closed_)
        return;
    // Both flags are set before close(), so code that runs during the close already sees them and
    // a repeated call returns early.
    closeAfterSave_ = false;
    closing_ = true;
    window_->close();
}

} // namespace morvo
