// Writing an editor's document back into the asset's own file, after a backup.
#include "editor/studio_private.h"

#include "base/blocking.h"
#include "base/config.h"
#include "base/files.h"
#include "base/language.h"
#include "editor/backups.h"
#include "editor/model_rules.h"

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
bool modelChangeAllowed(const Json& old, const Json& edited, const Json& palette) {
    const Json* a = JsonText::member(old, "parts");
    const Json* b = JsonText::member(edited, "parts");
    if (!partObjects(a) || !partObjects(b) || a->size() != b->size() || a->empty())
        return false;
    if (!JsonText::same(without(old, {"parts", "name"}), without(edited, {"parts", "name"})))
        return false;
    const Json* name = JsonText::member(edited, "name");
    const Json* oldName = JsonText::member(old, "name");
    if (name && !(oldName && JsonText::same(*oldName, *name)) && model_rules::textProblem("name", *name))
        return false;
    for (size_t k = 0; k < a->size(); ++k) {
        if (model_rules::partProblem((*a)[k], (*b)[k], palette))
            return false;
        Json x = (*a)[k], y = (*b)[k];
        for (auto key : model_rules::editableKeys)
            x.erase(std::string(key)), y.erase(std::string(key));
        if (!JsonText::same(x, y))
            return false;
    }
    return true;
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
    if (item.path.ends_with(".qmodel")) {
        // Materials are checked against the palette the editor offered.
        auto paletteText =
            Files::read(Resources::file("materials.json"), static_cast<size_t>(Source::largestFile));
        auto palette = paletteText ? JsonText::parse(asText(*paletteText)) : std::nullopt;
        if (!modelChangeAllowed(*old, *edited, palette ? *palette : Json::object()))
            return contentError();
    }

    if (auto kept = Backups::keep(dir, *url, *current); !kept)
        return fail(kept.error());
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
    if (!model || model->size() > documentLimit) {
        closeAfterSave_ = false;
        return reply.error(L("Modelo no válido.", "Invalid model."));
    }
    // The file holds what another program wrote: applying would replace it unseen.
    if (changedOnDisk_) {
        closeAfterSave_ = false;
        return reply.error(studio::changedOutside());
    }
    // The close prompt that asked for this save named the file and was answered with Apply.
    if (closeAfterSave_)
        return writeOriginal(toBytes(*model), std::move(reply));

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
            self->writeOriginal(std::move(bytes), std::move(reply));
        });
}

void Studio::writeOriginal(Bytes bytes, Reply reply) {
    // The backup and the digest-checked write still run here, between two reads of the editor's
    // state; until they move to the background they are allowed on the main thread.
    AllowBlocking saving;
    auto dir = backupFolder();
    auto updated = dir ? update(source_, item_, expected_, bytes, *dir) : Result<void>(fail(std::string()));
    // The original was replaced even so: the next Apply starts from what it now holds.
    if (!updated && Files::unconfirmed(updated.error())) {
        closeAfterSave_ = false;
        expected_ = digest(bytes);
        reply.error(L("Los cambios se aplicaron al original, pero el disco no confirmó que "
                      "quedaran guardados de forma segura. Comprueba el disco.",
                      "The changes were applied to the original, but the disk did not confirm "
                      "that they are stored safely. Check the disk."));
        if (links_.onSave)
            links_.onSave();
        return;
    }
    if (!updated) {
        closeAfterSave_ = false;
        // Another program wrote the file: said as such, and the page offers to load it again.
        auto now = source_.data(item_.path);
        if (!now || digest(*now) != expected_) {
            noticeChange();
            return reply.error(studio::changedOutside());
        }
        // A full or failing disk is said as such; the rest is most likely permissions or a refused change.
        return reply.error(Files::writeFailure(
            updated.error(), L("No se guardó el modelo. Comprueba si cambió en disco o si faltan permisos.",
                               "The model was not saved. Check whether the file changed on disk and whether "
                               "you have permission to edit it.")));
    }
    expected_ = digest(bytes);
    reply.value(true);
    if (links_.onSave)
        links_.onSave();
    savedBeforeClose();
}

} // namespace morvo
