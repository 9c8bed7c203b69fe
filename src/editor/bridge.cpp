// The editor bridge's own actions: the initial document, the asset chooser and file export.
#include "editor/studio_private.h"

#include "base/base64.h"
#include "base/files.h"
#include "base/language.h"

#include <utility>

namespace morvo {
namespace fs = std::filesystem;

namespace {

std::string invalidSelection() {
    return L("Selección inválida.", "Invalid selection.");
}

// The chooser item at the body's index: a non-sprite of the chooser catalog.
std::optional<size_t> chooserItem(const std::shared_ptr<const Catalog>& chooser, const Json& body) {
    if (!chooser)
        return std::nullopt;
    auto i = studio::itemIndex(body, *chooser);
    if (!i || chooser->items[*i].type == EntryType::sprite)
        return std::nullopt;
    return i;
}

std::optional<fs::path> resolved(const std::optional<fs::path>& path) {
    if (!path)
        return std::nullopt;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(*path, ec);
    if (ec)
        return std::nullopt;
    return real;
}

} // namespace

void Studio::sendInitial(Reply reply) {
    // Handed out once: a reloaded page reads its state from itself, not from the file again.
    if (!initial_)
        return reply.none();
    Json document = std::move(*initial_);
    initial_.reset();
    reply.value(std::move(document));
}

void Studio::browse(Reply reply) {
    auto catalog = links_.currentCatalog ? links_.currentCatalog() : nullptr;
    if (!catalog)
        return reply.error(L("Actualiza el catálogo.", "Refresh the catalog."));
    chooserCatalog_ = catalog;
    Json list = Json::array();
    for (size_t i = 0; i < catalog->items.size(); ++i) {
        const Entry& item = catalog->items[i];
        const Source* source = studio::sourceOf(*catalog, item);
        if (item.type == EntryType::sprite || !source)
            continue;
        Json row = Json::object();
        row["index"] = i;
        row["name"] = item.name;
        row["id"] = item.id;
        row["path"] = item.path;
        row["registered"] = item.registered;
        row["project"] = source->name;
        row["downloads"] = source->downloads;
        row["current"] = studio::sameRoot(source->root, source_.root) && item.path == item_.path;
        list.push_back(std::move(row));
    }
    reply.value(std::move(list));
}

void Studio::thumbnail(const Json& body, Reply reply) {
    auto i = chooserItem(chooserCatalog_, body);
    if (!i || !links_.openAsset)
        return reply.error(invalidSelection());
    auto catalog = chooserCatalog_;
    auto main = platform_.main;
    platform_.background->run([catalog, index = *i, main, reply = std::move(reply)]() mutable {
        const Entry& item = catalog->items[index];
        auto preview = catalog->preview(item, true);
        if (preview && preview->is_object()) {
            (*preview)["id"] = item.id;
            (*preview)["sdk"] = item.type == EntryType::mesh;
            preview->erase("texture");
            preview->erase("animation"); // a chooser tile shows the still frame
        } else {
            preview.reset();
        }
        main->post([reply = std::move(reply), preview = std::move(preview)]() mutable {
            if (preview)
                reply.value(std::move(*preview));
            else
                reply.none();
        });
    });
}

void Studio::choose(const Json& body, Reply reply) {
    auto i = chooserItem(chooserCatalog_, body);
    if (!i || !links_.openAsset)
        return reply.error(invalidSelection());
    const Entry& chosen = chooserCatalog_->items[*i];
    const Source* chosenSource = studio::sourceOf(*chooserCatalog_, chosen);
    auto current = links_.currentCatalog ? links_.currentCatalog() : nullptr;
    // The chooser's indexes belong to the catalog it was loaded with; the editor opens the same
    // file in the application's current catalog.
    if (current && chosenSource) {
        for (const Entry& item : current->items) {
            const Source* source = studio::sourceOf(*current, item);
            if (source && item.path == chosen.path && studio::sameRoot(source->root, chosenSource->root)) {
                auto open = links_.openAsset;
                open(current, item, std::move(reply));
                return;
            }
        }
    }
    reply.error(L("Este modelo ya no está en el catálogo.", "This model is no longer in the catalog."));
}

void Studio::exportFile(const Json& body, Reply reply) {
    const std::string* name = studio::string(body, "name");
    const std::string* data = studio::string(body, "data");
    std::optional<Bytes> bytes;
    // Decoding is skipped when the text alone is too long to fit the limit.
    if (name && data && data->size() / 4 * 3 <= documentLimit + 3)
        bytes = Base64::decode(*data);
    const std::string extension = name ? fs::path(*name).extension().string() : std::string();
    if (!bytes || bytes->size() > documentLimit ||
        (extension != ".qmodel" && extension != ".json" && extension != ".zip"))
        return reply.error(L("Exportación no válida.", "Invalid export."));

    SavePanel panel;
    panel.suggestedName = fs::path(*name).filename().string();
    // Opens in the user's folder, not the process's working folder.
    if (auto home = Files::home(); !home.empty())
        panel.folder = home;
    if (extension == ".json")
        panel.extensions = {"json"};
    if (extension == ".zip")
        panel.extensions = {"zip"};
    std::weak_ptr<Studio> weak = weak_from_this();
    platform_.windows->showSavePanel(
        window_.get(), std::move(panel),
        [weak, bytes = std::move(*bytes), reply = std::move(reply)](std::optional<fs::path> chosen) mutable {
            auto self = weak.lock();
            if (!self || self->closed_)
                return reply.value(false);
            // Only a written file lets the close prompt's export close the window.
            const bool closeAfter = std::exchange(self->closeAfterSave_, false);
            if (!chosen || chosen->empty())
                return reply.value(false);
            // Checked, written and flushed off the main thread; the answer comes back to it.
            self->platform_.background->run([weak, main = self->platform_.main, chosen = std::move(*chosen),
                                             original = self->source_.file(self->item_.path),
                                             bytes = std::move(bytes), closeAfter,
                                             reply = std::move(reply)]() mutable {
                // An export never replaces the edited file, also not through a link: that is "apply".
                auto target = resolved(chosen);
                auto source = resolved(original);
                std::optional<std::string> refused;
                if ((!target && !source) || (target && source && *target == *source))
                    refused = L("Elige otro nombre o usa Aplicar al original.",
                                "Choose another name or use Apply to original.");
                Result<void> written = refused ? Result<void>{} : Files::writeAtomic(chosen, bytes);
                main->post([weak, chosen = std::move(chosen), refused = std::move(refused),
                            written = std::move(written), closeAfter, reply = std::move(reply)]() mutable {
                    if (refused)
                        return reply.error(*refused);
                    if (!written)
                        return reply.error(
                            Files::writeFailure(written.error(), L("No se pudo guardar el archivo.",
                                                                   "Could not save the file.")));
                    // The page names the file as the user saved it, not as it was suggested.
                    reply.value(chosen.filename().string());
                    auto self = weak.lock();
                    if (!self)
                        return;
                    if (self->links_.onSave)
                        self->links_.onSave();
                    self->closeAfterSave_ = closeAfter;
                    self->savedBeforeClose();
                });
            });
        });
}

} // namespace morvo
