// Importing a local 3D model: the file is read here, converted by the page, checked and stored here.
#include "app/app.h"

#include "base/language.h"
#include "base/utf8.h"
#include "copies/download.h"
#include "copies/local_model_import.h"
#include "library/library_server.h"

namespace morvo {
namespace fs = std::filesystem;

// Runs in three steps: the panel opens on the main thread, the chosen file is read on the
// background runner, and the reply is posted back to main. The page gets false when nothing was
// chosen or the session changed, the content on success, and an error text only when the read
// itself failed. Nothing is stored here; that is left to saveModel.
void App::chooseModel(Reply reply) {
    onMain();
    OpenPanel panel;
    panel.title = L("Importar modelo 3D", "Import 3D model");
    panel.confirm = L("Previsualizar", "Preview");
    panel.message = L("GLB, glTF integrado, OBJ, STL, QMB, QMODEL o JSON de Morvo. Hasta 2 MiB.",
                      "GLB, embedded glTF, OBJ, STL, QMB, QMODEL or Morvo JSON. Up to 2 MiB.");
    panel.chooseFiles = true;
    panel.chooseFolders = false;
    panel.multiple = false;
    for (auto extension : LocalModelImport::extensions)
        panel.extensions.emplace_back(extension);
    // The file is read only for the account that asked for it.
    std::string author = server_->author();
    // Held weakly because the panel can stay open for long, and the callback must not keep the App
    // alive.
    std::weak_ptr<App> weak = weak_from_this();
    platform_.windows->showOpenPanel(
        sheetParent(), std::move(panel),
        [weak, author, reply = std::move(reply)](std::optional<std::vector<fs::path>> chosen) mutable {
            auto self = weak.lock();
            // The session may have ended or passed to another account while the panel was open.
            // That is answered like a cancelled panel, with false and no error.
            if (!self || !self->signedIn() || self->server_->author() != author || !chosen ||
                chosen->empty()) {
                reply.value(false);
                return;
            }
            // Read off the main thread (up to the import's limit), answered on it.
            self->platform_.background->run(
                [main = self->platform_.main, file = chosen->front(), reply = std::move(reply)]() mutable {
                    // The job holds the file path and the main queue but not the App, so the reply
                    // is still posted if the App goes away during the read.
                    auto read = LocalModelImport::read(file);
                    main->post([read = std::move(read), reply = std::move(reply)]() mutable {
                        if (read)
                            reply.value(std::move(*read));
                        else
                            reply.error(read.error().text);
                    });
                });
        });
}

// Alternates between threads: the text is prepared in the background, the session is checked again
// on main, the copy is saved in the background, and the result is answered on main.
void App::saveModel(const Json& body, Reply reply) {
    onMain();
    const Json* model = JsonText::member(body, "model");
    if (!model || !model->is_string()) {
        reply.error(L("Modelo no válido.", "Invalid model."));
        return;
    }
    // The imported file's name goes with the copy's origin: only a plain file name, as the
    // reader of the origin shows it.
    Json origin{{"imported", true}};
    // The name is optional. When it is missing, not a string or not plain, the import goes on and
    // the origin just says "imported".
    if (const Json* file = JsonText::member(body, "filename"); file && file->is_string()) {
        // Only the last path component is kept: "a/b/robot.glb" gives "robot.glb", while "models/"
        // gives an empty name, which the next check drops.
        const std::string name = fs::path(file->get<std::string>()).filename().string();
        // The size is counted in bytes. Taking each one as unsigned char matters: as a signed
        // char, the bytes of an accented letter would be negative and pass for control characters.
        const bool plain =
            !name.empty() && name.size() <= 255 && Utf8::valid(name) &&
            std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
        if (plain)
            origin["file"] = name;
    }
    std::string author = server_->author();
    std::weak_ptr<App> weak = weak_from_this();
    platform_.background->run([weak, main = platform_.main, text = model->get<std::string>(), author,
                               origin = std::move(origin), reply = std::move(reply)]() mutable {
        auto prepared = LocalModelImport::prepare(text);
        main->post([weak, author, prepared = std::move(prepared), origin = std::move(origin),
                    reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            // Checked before the result of the preparation, so a changed session is reported
            // first. The downloads folder is read from the server after this check, and so belongs
            // to the account that asked.
            if (!self || !self->signedIn() || self->server_->author() != author) {
                reply.error(L("Vuelve a iniciar sesión.", "Sign in again."));
                return;
            }
            if (!prepared) {
                reply.error(prepared.error().text);
                return;
            }
            // An imported copy says so, beside it, where a downloaded one names its sharer.
            self->platform_.background->run([main = self->platform_.main, prepared = std::move(*prepared),
                                             downloads = self->server_->downloads(),
                                             origin = std::move(origin), reply = std::move(reply)]() mutable {
                auto saved = prepared.save(downloads, origin);
                main->post([saved = std::move(saved), reply = std::move(reply)]() mutable {
                    if (saved)
                        reply.value(*saved);
                    else
                        reply.error(saved.error().text);
                });
            });
        });
    });
}

} // namespace morvo
