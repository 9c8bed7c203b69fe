// Folder management, catalog scans and the two file actions on an entry.
#include "app/app.h"
#include "app/setting_names.h"

#include "base/language.h"
#include "base/trace.h"
#include "base/utf8.h"
#include "catalog/inventory.h"
#include "catalog/rows.h"
#include "catalog/scan.h"
#include "library/library_server.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace morvo {
namespace fs = std::filesystem;

namespace {
constexpr const char* reloadScript = "reloadCatalog(true)";
constexpr const char* searchScript = "document.querySelector('input').select()";

// Keeps the order of the sources, so comparing two of these lists also notices a reordering.
std::vector<std::string> rootsOf(const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources)
        out.push_back(s.root.string());
    return out;
}

Json stringArray(const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const auto& s : list)
        out.push_back(s);
    return out;
}
} // namespace

void App::add() {
    onMain();
    if (!signedIn())
        return;
    OpenPanel panel;
    panel.title = L("Añadir proyecto o carpeta de modelos", "Add a Project or Model Folder");
    panel.confirm = L("Añadir", "Add");
    panel.chooseFiles = false;
    panel.chooseFolders = true;
    panel.multiple = true;
    // The panel answers later, when the controller may be gone or the user signed out; the
    // callback therefore checks both again before it touches the folder list.
    std::weak_ptr<App> weak = weak_from_this();
    platform_.windows->showOpenPanel(
        sheetParent(), std::move(panel), [weak](std::optional<std::vector<fs::path>> chosen) {
            auto self = weak.lock();
            if (!self || !chosen || !self->signedIn())
                return;
            std::vector<std::string> folders = self->extra();
            const std::vector<Source> current = self->sources();
            for (const auto& folder : *chosen) {
                // The root that Source::select settles on is compared and stored, not the folder
                // as picked; the two may differ.
                std::string path = Source::select(folder).root.string();
                bool covered = std::any_of(current.begin(), current.end(),
                                           [&](const Source& s) { return s.root.string() == path; });
                // folders grows inside the loop, so a root reached twice in one selection is added
                // once: with "/a" kept and "/a", "/b", "/b" chosen, the list becomes "/a", "/b".
                // Just equal roots count as covered; a folder inside a source is still added.
                if (covered || std::find(folders.begin(), folders.end(), path) != folders.end())
                    continue;
                folders.push_back(std::move(path));
            }
            self->keepFolders(stringArray(folders));
            if (self->signedIn() && self->view_)
                self->view_->run(reloadScript);
        });
}

// The index counts the sources of the installed catalog, not the current folder list, so it is
// translated to a root path and the folder is removed by that path. The installed catalog itself
// stays unchanged here. A missing or non-integer index gets the same answer as one out of range.
void App::remove(const Json& body, Reply reply) {
    const Json* raw = JsonText::member(body, "source");
    std::optional<std::int64_t> index = raw ? JsonText::integer(*raw) : std::nullopt;
    if (!index || !catalog_ || *index < 0 || *index >= static_cast<std::int64_t>(catalog_->sources.size()))
        return reply.error(
            L("Esa carpeta ya no está en el catálogo. Actualiza el catálogo y vuelve a intentarlo.",
              "That folder is no longer in the catalog. Refresh the catalog and try again."));
    const Source& source = catalog_->sources[static_cast<size_t>(*index)];
    if (source.pinned)
        return reply.error(L("Los proyectos incluidos y Descargas no se pueden quitar.",
                             "Built-in projects and Downloads cannot be removed."));
    const std::string root = source.root.string();
    std::vector<std::string> kept;
    for (auto& folder : extra())
        if (folder != root)
            kept.push_back(std::move(folder));
    keepFolders(stringArray(kept));
    // Success means the list was handed over to the settings; a write that fails later is told
    // through the alert of folderListNotKept.
    reply.value(true);
}

void App::keepFolders(Json folders) {
    std::weak_ptr<App> weak = weak_from_this();
    // Written off the main thread; a failure is told on it.
    settings_->keep(foldersKey, std::move(folders), [weak, main = platform_.main](Result<void> kept) {
        if (kept)
            return;
        main->post([weak, kept = std::move(kept)] {
            if (auto self = weak.lock())
                self->folderListNotKept(kept.error());
        });
    });
}

void App::folderListNotKept(const Error& error) {
    // The list holds for this run; the user must know it will be gone at the next start.
    notify(L("No se pudo guardar la lista de carpetas", "The folder list could not be saved"),
           L("Los cambios valen hasta que cierres Morvo Library. Comprueba el espacio libre y los "
             "permisos de la carpeta de ajustes (" +
                 error.text + ").",
             "The changes hold until you quit Morvo Library. Check the free space and permissions of "
             "the settings folder (" +
                 error.text + ")."));
}

void App::notify(std::string message, std::string informative, AlertStyle style) const {
    Alert alert;
    alert.message = std::move(message);
    alert.informative = std::move(informative);
    alert.buttons = {L("Aceptar", "OK")};
    alert.style = style;
    platform_.windows->showAlert(sheetParent(), std::move(alert), [](AlertResult) {});
}

void App::refresh() {
    if (signedIn() && view_)
        view_->run(reloadScript);
}

void App::search() {
    if (signedIn() && view_)
        view_->run(searchScript);
}

void App::scan(const Json& body, Reply reply) {
    const Json* raw = JsonText::member(body, "force");
    // Just a JSON true forces the scan; 1 or "true" counts as false here, whereas catalogRows
    // rejects such a value.
    const bool force = raw && raw->is_boolean() && raw->get<bool>();
    startScan(
        force,
        [](const Catalog& catalog, std::int64_t) {
            std::string text(asText(inventory(catalog)));
            // Names that are not UTF-8 never reach the catalog, so the copy is rarely needed.
            return Utf8::valid(text) ? text : Utf8::lossy(text);
        },
        std::move(reply));
}

// Starts on the main thread, scans and builds the reply text in the background, then returns to
// the main thread to install the catalog. The answer callback runs in the background: it must work
// from the catalog and version it is given and not read controller fields.
void App::startScan(bool force, ScanAnswer answer, Reply reply, bool outside) {
    onMain();
    std::vector<Source> list = sources();
    // Raising the version makes scans still running obsolete. If version_ is 7, this scan gets 8;
    // should another start before it ends, version_ is 9 and this one's reply becomes an error.
    const std::int64_t version = ++version_;
    Task watchSetup = watchSources(list, version);
    // The current catalog gives unchanged sources their entries, so no copy of them is kept
    // elsewhere in the process.
    ScanOptions options{
        .cacheFolder = Catalog::cacheRoot(), .force = force, .remember = false, .previous = catalog_};
    // Must come before list is moved into the background task below.
    if (outside && !force)
        options.unchanged = unchangedSources(list);
    // Snapshots are written once the reply is out.
    auto unwritten = std::make_shared<std::vector<UnwrittenSnapshot>>();
    // The scan gets a raw pointer; the shared pointer travels with the tasks and keeps the vector
    // alive until the snapshots have been written.
    options.unwritten = unwritten.get();
    std::weak_ptr<App> weak = weak_from_this();
    // The scan reads no field of the controller; its result is installed on the main thread only
    // when no newer scan or sign-out raised the version meanwhile.
    platform_.background->run(
        [list = std::move(list), options = std::move(options), answer = std::move(answer), version, weak,
         main = platform_.main, background = platform_.background, reply = std::move(reply),
         unwritten = std::move(unwritten), watchSetup = std::move(watchSetup)]() mutable {
            // The task may be empty. When there is one, it finishes before the scan starts.
            if (watchSetup)
                watchSetup();
            Trace::mark("program: scan started");
            std::shared_ptr<const Catalog> catalog = CatalogScan::run(std::move(list), options);
            Trace::mark("program: scan finished");
            // Lets go of this task's hold on the old catalog. Otherwise the release in the last
            // task might not be the final one, and memory would be trimmed while the old entries
            // still existed.
            options.previous.reset();
            // Built before the post, so the main thread just moves a finished string however many
            // entries there are.
            std::string text = answer(*catalog, version);
            Trace::mark("program: reply written");
            main->post([catalog = std::move(catalog), text = std::move(text), version, weak, background,
                        reply = std::move(reply), unwritten = std::move(unwritten)]() mutable {
                Trace::mark("program: scan on the main thread");
                auto self = weak.lock();
                // A second reference to the new catalog: after the swap, catalog holds the old
                // one, while the snapshots must be written from the new one. If the scan was
                // superseded, both point to the same dropped catalog, and its snapshots are
                // written all the same.
                std::shared_ptr<const Catalog> made = catalog;
                if (self && self->version_ == version) {
                    std::swap(self->catalog_, catalog);
                    self->installedVersion_ = version;
                    reply.value(std::move(text));
                    Trace::mark("program: reply sent");
                } else {
                    reply.error(L("Lectura reemplazada", "A newer scan has started"));
                }
                // The catalog replaced (or the one dropped) is let go on the background thread: with
                // many entries that takes long enough to delay the page's reply. The scan's threads
                // leave freed memory in their own heaps; give it back once it is gone, so each rescan
                // starts from the same low.
                background->run([catalog = std::move(catalog), made = std::move(made),
                                 unwritten = std::move(unwritten)]() mutable {
                    CatalogScan::writeSnapshots(*made, *unwritten);
                    Trace::mark("program: snapshots written");
                    made.reset();
                    catalog.reset();
                    malloc_trim(0);
                    Trace::mark("program: memory given back");
                });
            });
        });
}

// Meeting point between a scan started ahead of time and the page's first request, whichever comes
// first. An early result is kept in answer, an early request in waiting. The outer optional tells
// whether the scan has answered at all; the inner pair is its value or its error.
struct App::FirstRows {
    std::int64_t version = 0;
    std::vector<std::string> roots; // the sources scanned, which must still be the sources
    std::optional<std::pair<std::optional<Json>, std::optional<std::string>>> answer;
    Reply waiting;
};

void App::startFirstRows(bool renew) {
    // Without renew, an earlier preparation is reused as long as no scan has started since and the
    // sources are the same, in the same order.
    if (!renew && firstRows_ && firstRows_->version == version_ && firstRows_->roots == rootsOf(sources()))
        return;
    auto first = std::make_shared<FirstRows>();
    startScan(
        false,
        [](const Catalog& catalog, std::int64_t version) {
            return CatalogRows::encode(catalog, version, {});
        },
        Reply([first](std::optional<Json> value, std::optional<std::string> error) {
            if (first->waiting.pending())
                first->waiting.pass(std::move(value), std::move(error));
            else
                first->answer.emplace(std::move(value), std::move(error));
        }));
    // Read after startScan because that call raises version_: from 4, the preparation belongs to
    // 5. A later scan makes it 6, and catalogRows then passes this result over.
    first->version = version_;
    first->roots = rootsOf(sources());
    firstRows_ = std::move(first);
}

// A preparation still running counts as holding. Once answered, it holds if it produced a value,
// the watches are complete and no root has been touched since; an error does not hold. Version and
// roots are not compared here but in catalogRows.
bool App::firstRowsHold() const {
    if (!firstRows_ || !firstRows_->answer)
        return static_cast<bool>(firstRows_);
    return firstRows_->answer->first && watchComplete_ && touchedRoots_.empty();
}

void App::catalogRows(const Json& body, Reply reply) {
    const Json* raw = JsonText::member(body, "force");
    const Json* held = JsonText::member(body, "known");
    std::vector<std::string> known;
    if (held && held->is_array())
        for (const auto& r : *held)
            if (r.is_string())
                known.push_back(r.get<std::string>());
    // Entries that are not strings were skipped above, so a shorter list reveals them: ["a", 3]
    // yields one known value against two held, and the request is refused.
    if ((raw && !raw->is_boolean()) || (held && (!held->is_array() || known.size() != held->size()))) {
        reply.error(L("Solicitud inválida", "Invalid request"));
        return;
    }
    const bool force = raw && raw->get<bool>();
    Trace::mark("program: catalogRows asked");
    // Cleared after validation, so a malformed request does not use up the flag. The scan started
    // below gets the old value and may then skip sources reported as unchanged.
    const bool outside = std::exchange(outsideRescan_, false);
    // Taken out whether or not it fits, so a preparation serves at most one request. It was
    // encoded with no known values, hence it suits just an unforced request that names none.
    std::shared_ptr<FirstRows> first = std::move(firstRows_);
    if (first && !force && known.empty() && first->version == version_ &&
        first->roots == rootsOf(sources())) {
        if (first->answer)
            reply.pass(std::move(first->answer->first), std::move(first->answer->second));
        else
            first->waiting = std::move(reply);
        return;
    }
    startScan(
        force,
        [known = std::move(known)](const Catalog& catalog, std::int64_t version) {
            return CatalogRows::encode(catalog, version, known);
        },
        std::move(reply), outside);
}

void App::catalogEntry(const Json& body, Reply reply) {
    const Json* rawVersion = JsonText::member(body, "version");
    const Json* rawIndex = JsonText::member(body, "index");
    std::optional<std::int64_t> version = rawVersion ? JsonText::integer(*rawVersion) : std::nullopt;
    std::optional<std::int64_t> index = rawIndex ? JsonText::integer(*rawIndex) : std::nullopt;
    if (!version || !index) {
        reply.error(L("Solicitud inválida", "Invalid request"));
        return;
    }
    // Rows of a catalog that a newer scan replaced name other entries now.
    if (*version != version_ || !catalog_) {
        reply.error(L("Lectura reemplazada", "A newer scan has started"));
        return;
    }
    if (*index < 0 || *index >= static_cast<std::int64_t>(catalog_->items.size())) {
        reply.error(L("Selección inválida", "Invalid selection"));
        return;
    }
    reply.value(CatalogRows::entry(catalog_->items[static_cast<size_t>(*index)], version_));
}

// Needs an installed catalog, since entry.source is looked up in it. Both actions share the path
// lookup: the entry's own file, or one of its references if the body names one.
void App::locate(const Entry& entry, const Json& body, Locate how, Reply reply) {
    std::string path = entry.path;
    if (const Json* raw = JsonText::member(body, "ref")) {
        // A reference that is not an integer or is out of range falls back to the entry's own file
        // without an error: with two refs, 1 picks the second and 2 picks the entry.
        if (auto r = JsonText::integer(*raw);
            r && *r >= 0 && *r < static_cast<std::int64_t>(entry.refs.size()))
            path = entry.refs[static_cast<size_t>(*r)].file;
    }
    std::optional<fs::path> location;
    if (entry.source >= 0 && entry.source < static_cast<std::int64_t>(catalog_->sources.size()))
        location = catalog_->sources[static_cast<size_t>(entry.source)].file(path);
    if (!location) {
        reply.error(L("Archivo no disponible", "File unavailable"));
        return;
    }
    if (how == Locate::copyPath) {
        platform_.windows->copyText(location->string());
        reply.value(true);
        return;
    }
    // With no file manager and no folder handler nothing shows up: say so, and leave the path
    // where the user can paste it.
    std::weak_ptr<App> weak = weak_from_this();
    platform_.windows->reveal(
        {*location}, [weak, path = location->string(), reply = std::move(reply)](bool shown) mutable {
            if (shown) {
                reply.value(true);
                return;
            }
            if (auto self = weak.lock())
                self->platform_.windows->copyText(path);
            reply.error(L("No hay ningún gestor de archivos que pueda mostrarlo. Su ruta está copiada.",
                          "No file manager could show it. Its path was copied."));
        });
}

} // namespace morvo
