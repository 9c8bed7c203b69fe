// Writing an editor's document back into the asset's own file, after a backup.
#include "editor/studio_private.h"

#include "base/blocking.h"
#include "base/files.h"
#include "base/language.h"
#include "base/uuid.h"
#include "editor/model_rules.h"

#include <cerrno>
#include <chrono>
#include <cmath>

namespace morvo {
namespace fs = std::filesystem;

namespace {

Unexpected<Error> contentError() {
    return fail(L("El contenido del archivo no es válido o cambió.",
                  "The file's content is not valid or has changed."));
}

Json without(Json value, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        value.erase(std::string(key));
    return value;
}

bool numberArrays(const Json& vertices) {
    if (!vertices.is_array())
        return false;
    for (const Json& v : vertices) {
        if (!v.is_array())
            return false;
        for (const Json& c : v)
            if (!JsonText::number(c))
                return false;
    }
    return true;
}

// SDK meshes may only move their vertices.
bool meshChangeAllowed(const Json& old, const Json& edited) {
    const Json* a = JsonText::member(old, "vertices");
    const Json* b = JsonText::member(edited, "vertices");
    if (!a || !b || !numberArrays(*a) || !numberArrays(*b) || a->size() != b->size())
        return false;
    for (const Json& v : *b) {
        if (v.size() != 3)
            return false;
        // The engine takes coordinates up to 65536 either way.
        for (const Json& c : v)
            if (const double x = *JsonText::number(c); !std::isfinite(x) || std::fabs(x) > 65536)
                return false;
    }
    return JsonText::same(without(old, {"vertices"}), without(edited, {"vertices"}));
}

bool partObjects(const Json* parts) {
    return parts && parts->is_array() &&
           std::all_of(parts->begin(), parts->end(), [](const Json& p) { return p.is_object(); });
}

// Text models may change their name and the look of their parts, never their structure, and every
// changed value must be one the model format and the engine take.
bool modelChangeAllowed(const Json& old, const Json& edited) {
    const Json* a = JsonText::member(old, "parts");
    const Json* b = JsonText::member(edited, "parts");
    if (!partObjects(a) || !partObjects(b) || a->size() != b->size() || a->empty())
        return false;
    if (!JsonText::same(without(old, {"parts", "name"}), without(edited, {"parts", "name"})))
        return false;
    const Json* name = JsonText::member(edited, "name");
    if (name && !name->is_string())
        return false;
    for (size_t k = 0; k < a->size(); ++k) {
        if (model_rules::partProblem((*a)[k], (*b)[k]))
            return false;
        Json x = (*a)[k], y = (*b)[k];
        for (auto key : model_rules::editableKeys)
            x.erase(std::string(key)), y.erase(std::string(key));
        if (!JsonText::same(x, y))
            return false;
    }
    return true;
}

std::string backupName(const fs::path& file) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return std::to_string(seconds) + "-" + Uuid::random().substr(0, 8) + "-" + file.filename().string();
}

} // namespace

std::optional<fs::path> Studio::backupFolder() {
    fs::path data = Files::dataHome();
    if (data.empty())
        return std::nullopt;
    return data / "Morvo Library" / "Backups";
}

Result<void> Studio::update(const Source& source, const Entry& item, const std::string& expected,
                            ByteView bytes, const fs::path& dir) {
    return studio::update(source, item, expected, bytes, dir, nullptr);
}

Result<void> studio::update(const Source& source, const Entry& item, const std::string& expected,
                            ByteView bytes, const fs::path& dir, const std::function<void()>& afterBackup) {
    auto url = source.file(item.path);
    auto current = source.data(item.path);
    if (!url || !current || Studio::digest(*current) != expected)
        return contentError();

    auto old = JsonText::parse(asText(*current));
    auto edited = JsonText::parse(asText(bytes));
    if (!old || !edited || !old->is_object() || !edited->is_object())
        return contentError();
    if (item.type == EntryType::mesh && !meshChangeAllowed(*old, *edited))
        return contentError();
    if (item.path.ends_with(".qmodel") && !modelChangeAllowed(*old, *edited))
        return contentError();

    if (auto made = Files::makeFolders(dir); !made)
        return fail(made.error());
    // Through a temporary: a backup cut short never has a backup's name, and the next one clears it.
    // A backup the disk did not confirm is no backup to rely on; the original stays as it is.
    if (auto kept = Files::writeNew(dir / backupName(*url), *current, 0600); !kept)
        return fail(Files::unconfirmed(kept.error()) ? Error{*Files::writeCause(EIO)} : kept.error());
    if (afterBackup)
        afterBackup();

    // Someone may have written the file while the backup was made.
    auto again = source.file(item.path);
    auto now = source.data(item.path);
    if (!again || *again != *url || !now || Studio::digest(*now) != expected)
        return fail(
            L("El archivo cambió mientras se guardaba.", "The file changed while it was being saved."));
    return Files::writeAtomic(*url, bytes);
}

void Studio::apply(const Json& body, Reply reply) {
    const std::string* model = studio::string(body, "model");
    if (!model || model->size() > documentLimit)
        return reply.error(L("Modelo no válido.", "Invalid model."));

    const std::string& name = item_.name;
    const std::string refs = std::to_string(item_.refs.size());
    const std::string where = source_.downloads ? L("Descargas", "Downloads") : source_.name;
    Alert alert;
    alert.message = L("¿Aplicar los cambios a " + name + "?", "Apply changes to " + name + "?");
    alert.informative =
        L(where + " / " + item_.path + "\nEste archivo tiene " + refs +
              " referencias detectadas. Se guardará una copia en la carpeta de respaldos de Morvo Library.",
          where + " / " + item_.path + "\nReferences to this file: " + refs +
              ". A copy will be saved in the Morvo Library backups folder.");
    alert.buttons = {L("Aplicar al original", "Apply to original"), L("Cancelar", "Cancel")};
    alert.cancel = 1;
    alert.destructive = 0;
    // The sheet may be answered after its editor closed: then nothing is written.
    std::weak_ptr<Studio> weak = weak_from_this();
    platform_.windows->showAlert(
        window_.get(), std::move(alert),
        [weak, bytes = toBytes(*model), reply = std::move(reply)](AlertResult answer) mutable {
            auto self = weak.lock();
            if (!self || self->closed_ || answer.button != 0)
                return reply.value(false);
            auto dir = backupFolder();
            // The backup and the digest-checked write still run here, between two reads of the
            // editor's state; until they move to the background they are allowed on the main thread.
            auto updated = [&] {
                AllowBlocking saving;
                return dir ? update(self->source_, self->item_, self->expected_, bytes, *dir)
                           : Result<void>(fail(std::string()));
            }();
            // The original was replaced even so: the next Apply starts from what it now holds.
            if (!updated && Files::unconfirmed(updated.error())) {
                self->expected_ = digest(bytes);
                reply.error(L("Los cambios se aplicaron al original, pero el disco no confirmó que "
                              "quedaran guardados de forma segura. Comprueba el disco.",
                              "The changes were applied to the original, but the disk did not confirm "
                              "that they are stored safely. Check the disk."));
                if (self->links_.onSave)
                    self->links_.onSave();
                return;
            }
            // A full or failing disk is said as such; the rest is most likely a change or permissions.
            if (!updated)
                return reply.error(Files::writeFailure(
                    updated.error(),
                    L("No se guardó el modelo. Comprueba si cambió en disco o si faltan permisos.",
                      "The model was not saved. Check whether the file changed on disk and whether you "
                      "have permission to edit it.")));
            self->expected_ = digest(bytes);
            reply.value(true);
            if (self->links_.onSave)
                self->links_.onSave();
        });
}

} // namespace morvo
