// Sprite copies in the 2D editor: other sprites as material, and saving still or animated copies
// into the downloads folder. The edited sprite's own file is never written here.
#include "editor/studio_private.h"

#include "base/digest.h"
#include "base/language.h"
#include "base/utf8.h"
#include "copies/download.h"

namespace morvo {

namespace {

// Shared by the refusals at the start of saveSprite, so a missing name or model is also answered
// with this text.
std::string sheetSize() {
    return L("Revisa el tamaño de la hoja de sprites.", "Check the sprite sheet size.");
}

// The fields a sequence takes over from the page's model. Everything else is dropped, "views"
// among them, because saveSprite builds new views for the new frames.
constexpr std::string_view sequenceKeys[] = {"format", "kind", "frame", "height_m", "feet", "image", "faces"};

} // namespace

// Keeps the catalog it listed in chooserCatalog_, because the page sends back positions in it: a
// refresh may replace the current catalog before the user picks, and the same number could then
// mean another item.
void Studio::spriteList(Reply reply) {
    auto catalog = links_.currentCatalog ? links_.currentCatalog() : nullptr;
    if (!catalog)
        return reply.value(Json::array());
    chooserCatalog_ = catalog;
    Json list = Json::array();
    for (size_t i = 0; i < catalog->items.size(); ++i) {
        const Entry& item = catalog->items[i];
        const Source* source = studio::sourceOf(*catalog, item);
        if (item.type != EntryType::sprite || !source)
            continue;
        // Leaves out the sprite being edited. The root is compared too, since another source may
        // hold a different sprite under the same path.
        if (studio::sameRoot(source->root, source_.root) && item.path == item_.path)
            continue;
        // The index is the position in the whole catalog, not in this list: with a mesh at 0 and
        // sprites at 1 and 3, the page receives 1 and 3.
        list.push_back({{"index", i},
                        {"label", item.name + " · " +
                                      (source->downloads ? L("Descargas", "Downloads") : source->name)}});
    }
    reply.value(std::move(list));
}

// Packs the chosen sprite on the background queue and answers on the main thread. The work
// captures the catalog and copies of what it needs instead of the editor, so it can finish after
// the window has closed.
void Studio::spriteSource(const Json& body, Reply reply) {
    auto catalog = chooserCatalog_;
    auto i = catalog ? studio::itemIndex(body, *catalog) : std::nullopt;
    // The number comes from the page, so both its range and the item's type are checked: a valid
    // position may still be a mesh.
    if (!i || catalog->items[*i].type != EntryType::sprite)
        return reply.error(L("Sprite no disponible.", "Sprite unavailable."));
    auto main = platform_.main;
    auto hasAccess = links_.hasAccess;
    platform_.background->run([catalog, index = *i, main, hasAccess, reply = std::move(reply)]() mutable {
        const Entry& item = catalog->items[index];
        // This error stands if the packed copy turns out not to be a JSON object; a failed pack
        // replaces it with its own reason.
        Result<Json> document = fail(L("Sprite no disponible.", "Sprite unavailable."));
        auto packed = VisualCopy::pack(*catalog, item, Utf8::prefix(item.name, 80), false);
        if (!packed) {
            document = fail(packed.error());
        } else if (auto parsed = JsonText::parse(asText(*packed)); parsed && parsed->is_object()) {
            document = std::move(*parsed);
        }
        main->post([hasAccess, document = std::move(document), reply = std::move(reply)]() mutable {
            if (!document)
                return reply.error(document.error().text);
            // Asked after the work, on the main thread: a user who signed out while the sprite was
            // packed gets no document.
            if (!(hasAccess && hasAccess()))
                return reply.error(L("Vuelve a iniciar sesión.", "Sign in again."));
            reply.value(std::move(*document));
        });
    });
}

// Builds a new sprite document from the one prepare kept, with the page's picture and model, and
// saves it to spriteDestination in the background. With "sequence" set, the model is rebuilt as
// one animation.
void Studio::saveSprite(const Json& body, Reply reply) {
    const std::string* png = studio::string(body, "png");
    const std::string* name = studio::string(body, "name");
    const Json* model = JsonText::member(body, "model");
    if (links_.spriteDestination.empty() || !spriteDocument_ || !png || png->size() >= VisualCopy::limit ||
        !name || !model || !model->is_object())
        return reply.error(sheetSize());

    const Json* flag = JsonText::member(body, "sequence");
    const bool sequence = flag && flag->is_boolean() && flag->get<bool>();
    // The name is cut before the suffix is added, so a long name cannot push out the part that
    // marks the file as a copy or a sequence.
    const std::string title =
        Utf8::prefix(*name, 62) + (sequence ? L(" · secuencia", " · sequence") : L(" · copia", " · copy"));
    Json copy = *model;
    if (sequence) {
        const Json* countValue = JsonText::member(body, "count");
        const Json* fpsValue = JsonText::member(body, "fps");
        // Absent or not integral counts as 0, which is out of range.
        const std::int64_t count = countValue ? JsonText::integer(*countValue).value_or(0) : 0;
        const std::int64_t fps = fpsValue ? JsonText::integer(*fpsValue).value_or(0) : 0;
        // Checked before the loop below, which adds one number per frame: a count of 256 is the
        // most it will list.
        if (count < 1 || count > 256 || fps < 1 || fps > 60)
            return reply.error(L("Secuencia no válida.", "Invalid sequence."));
        copy = Json::object();
        for (auto key : sequenceKeys)
            if (const Json* kept = JsonText::member(*model, key))
                copy[std::string(key)] = *kept;
        // Frames are numbered from 0 in sheet order: a count of 3 at 8 fps gives "front" an "idle"
        // animation with frames [0, 1, 2] and fps 8.
        Json frames = Json::array();
        for (std::int64_t f = 0; f < count; ++f)
            frames.push_back(f);
        copy["views"] = {{"front", {{"idle", {{"frames", frames}, {"fps", fps}}}}}};
    }
    copy["name"] = title;
    // Works on a copy, so spriteDocument_ stays as it was opened and the next save starts from the
    // same base.
    Json document = *spriteDocument_;
    document["name"] = title;
    document["model"] = std::move(copy);
    document["png"] = *png;

    auto main = platform_.main;
    auto destination = links_.spriteDestination;
    auto onSave = links_.onSave;
    std::weak_ptr<Studio> weak = weak_from_this();
    platform_.background->run([weak, document = std::move(document), destination, main, onSave,
                               reply = std::move(reply)]() mutable {
        const std::string bytes = JsonText::write(document, JsonForm::Ordered);
        Result<std::string> saved = fail(std::string());
        if (auto copy = Download::make(asBytes(bytes), Digest::download(bytes)))
            saved = copy->save(destination);
        else
            saved = fail(copy.error());
        main->post([weak, saved = std::move(saved), onSave, reply = std::move(reply)]() mutable {
            auto self = weak.lock();
            if (!saved) {
                // A failed save calls off the pending close, so the window stays open with the
                // edits still in it.
                if (self)
                    self->closeAfterSave_ = false;
                return reply.error(saved.error().text);
            }
            // onSave was copied out of the links, so it is told of the new file even if the editor
            // closed during the save.
            if (onSave)
                onSave();
            // The page gets its answer before savedBeforeClose runs, the same order writeOriginal
            // keeps.
            reply.value(*saved);
            if (self)
                self->savedBeforeClose();
        });
    });
}

} // namespace morvo
