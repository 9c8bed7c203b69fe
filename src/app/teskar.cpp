// Engine copies of catalog models, as text for the page or saved to a file the user picks.
#include "app/app.h"

#include "base/files.h"
#include "base/language.h"
#include "base/utf8.h"
#include "copies/visual_copy.h"
#include "library/library_server.h"

namespace morvo {
namespace fs = std::filesystem;

namespace {
std::string catalogChanged() {
    return L("El catálogo cambió. Vuelve a elegir el modelo.",
             "The catalog has changed. Select the model again.");
}
} // namespace

// Packing runs on the background queue, the checks and the answer on the main thread, and a saved
// copy's write on the background queue again. The one reply is moved along from step to step, so
// each branch that ends the work must answer it exactly once.
void App::prepareTeskar(std::shared_ptr<const Catalog> catalog, const Entry& entry, TeskarCopy copyTo,
                        Reply reply) {
    const bool save = copyTo == TeskarCopy::saved;
    onMain();
    // A copy that outlives a rescan or a sign-out is dropped: it may describe a file that changed.
    const std::int64_t version = version_;
    // Held weakly, so queued work does not keep the App alive; an App that is gone is answered
    // like a changed catalog.
    std::weak_ptr<App> weak = weak_from_this();
    platform_.background->run([weak, main = platform_.main, catalog = std::move(catalog), entry, save,
                               version, reply = std::move(reply)]() mutable {
        // The task owns a share of the catalog and its own copy of the entry, so neither can
        // vanish while packing if a rescan installs another catalog.
        Result<Bytes> copy = VisualCopy::pack(*catalog, entry, "Modelo", true);
        main->post([weak, copy = std::move(copy), save, version, reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            // Tested before the packing result: a failure against an outdated catalog is told as a
            // changed catalog, not with the packer's own text.
            if (!self || !self->signedIn() || self->version_ != version) {
                reply.error(catalogChanged());
                return;
            }
            if (!copy) {
                reply.error(copy.error().text);
                return;
            }
            if (!save) {
                // Only the page's text goes through Utf8::lossy; a saved file gets the packed
                // bytes as they are.
                reply.value(Utf8::lossy(asText(*copy)));
                return;
            }
            SavePanel panel;
            // Named, so the panel's window says what is being saved.
            panel.title = L("Guardar la copia de Teskar", "Save the Teskar copy");
            panel.suggestedName = L("modelo-teskar.json", "teskar-model.json");
            panel.extensions = {"json"};
            self->platform_.windows->showSavePanel(
                self->sheetParent(), std::move(panel),
                [weak, bytes = std::move(*copy), version,
                 reply = std::move(reply)](std::optional<fs::path> chosen) mutable {
                    auto self = weak.lock();
                    // Checked again because a rescan or sign-out can happen while the panel is
                    // open. Cancelling and an outdated copy both answer false, which is not an
                    // error; true means the file was written.
                    if (!chosen || !self || !self->signedIn() || self->version_ != version) {
                        reply.value(false);
                        return;
                    }
                    // Written and flushed off the main thread; the answer comes back to it.
                    self->platform_.background->run([main = self->platform_.main, file = std::move(*chosen),
                                                     bytes = std::move(bytes),
                                                     reply = std::move(reply)]() mutable {
                        // The version is not compared after this point: a write that has begun is
                        // finished and its outcome reported, whatever happens to the catalog
                        // meanwhile.
                        auto written = Files::writeAtomic(file, ByteView(bytes));
                        main->post([written = std::move(written), reply = std::move(reply)]() mutable {
                            if (written)
                                reply.value(true);
                            else
                                reply.error(Files::writeFailure(written.error(),
                                                                L("No se pudo guardar la copia de Teskar.",
                                                                  "Could not save the Teskar copy.")));
                        });
                    });
                });
        });
    });
}

} // namespace morvo
