/*
 * Turns a catalog entry into one self-contained JSON document and re-encodes the PNG image that
 * goes inside it. `pack` picks the route by entry type: sprites go to `packSprite`, single meshes
 * are copied or run through `TeskarGeometry`, and other models have their parts gathered by
 * `collect`, which `collectFigure` calls once for each element of a figure. Those calls share one
 * `Packing`, so the part list and the triangle budget run across the whole figure. Each route
 * compares the file's digest with the catalog's before building, and ends in `finish`, which
 * writes the text and applies the size limits.
 */
#include "copies/visual_copy.h"

#include "base/base64.h"
#include "base/config.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/language.h"
#include "catalog/image.h"
#include "copies/teskar_geometry.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace morvo {
namespace fs = std::filesystem;

namespace {

// The copy no longer matches what the catalog recorded, or its document has the wrong shape.
Unexpected<Error> refresh() {
    return fail(L("Actualiza el catálogo y comprueba las piezas del modelo.",
                  "Refresh the catalog and check the model’s parts."));
}

// Only these keys of a sprite document reach the copy; `packSprite` sets "name" and "image"
// itself.
constexpr const char* spriteKeys[] = {"format", "frame",  "height_m",       "feet",  "faces",
                                      "views",  "mirror", "swing_variants", "clips", "kind"};
// Keys a part may carry into the copy. "tint" is not among them because `collect` resolves it into
// "color" first.
constexpr const char* partKeys[] = {"position", "size",           "shape",       "rotation_deg",
                                    "color",    "night_emission", "reflectance", "material",
                                    "pattern",  "vertices",       "triangles",   "vertex_colors"};
// Already on the 0 to 255 scale, unlike a surface's "base_color", which `colorFrom` multiplies by
// 255.
const Json defaultColor = Json::array({172, 179, 188});

bool objectOfObjects(const Json* v) {
    if (!v || !v->is_object())
        return false;
    for (const auto& e : *v)
        if (!e.is_object())
            return false;
    return true;
}

// Halves away from zero: 0.5 gives 128.
Json colorFrom(const Json& base) {
    Json out = Json::array();
    for (const auto& c : base)
        out.push_back(static_cast<std::int64_t>(std::round(c.get<double>() * 255)));
    return out;
}

// Follows the part's material name to its entry, that entry's surface name to the surface, and the
// surface to its "base_color". If no usable array of finite numbers is found there, the part gets
// the default colour instead of failing the copy.
Json materialColor(const Json& materials, const Json& part) {
    const Json* m = JsonText::member(part, "material");
    std::string material = m && m->is_string() ? m->get<std::string>() : "";
    const Json* entry = JsonText::member(materials["materials"], material);
    const Json* s = entry ? JsonText::member(*entry, "surface") : nullptr;
    std::string surface = s && s->is_string() ? s->get<std::string>() : "";
    const Json* found = JsonText::member(materials["surfaces"], surface);
    const Json* base = found ? JsonText::member(*found, "base_color") : nullptr;
    if (base && base->is_array()) {
        bool numbers = true;
        for (const auto& c : *base)
            numbers = numbers && c.is_number() && std::isfinite(c.get<double>());
        if (numbers)
            return colorFrom(*base);
    }
    return defaultColor;
}

// Holds the state shared by all `collect` calls for one copy. `materials` is a reference, so the
// table must outlive this object, and `geometry` is charged only when `forTeskar` is set.
struct Packing {
    bool forTeskar;
    const Json& materials;
    TeskarGeometry geometry;
    Json parts = Json::array();
};

// Appends the parts of one model (a member of a figure, or the model itself) to the copy's list.
Result<void> collect(Packing& p, const Json& model, const Json& colors) {
    const Json* parts = JsonText::member(model, "parts");
    if (!parts || !parts->is_array())
        return refresh();
    // Every part is checked to be an object first, since the loop below looks up keys in it
    // directly.
    for (const auto& source : *parts)
        if (!source.is_object())
            return refresh();
    for (const auto& source : *parts) {
        Json copy = Json::object();
        for (const char* key : partKeys)
            if (source.contains(key))
                copy[key] = source[key];
        // Sets the order of precedence: a tint found in `colors` replaces the part's own colour,
        // the own colour comes next, and the material's colour is the last resort. A part with
        // "color" and the tint "trim" takes the value of "trim" if the table has it, and otherwise
        // keeps its "color".
        const Json* tint = JsonText::member(source, "tint");
        if (tint && tint->is_string()) {
            if (const Json* c = JsonText::member(colors, tint->get<std::string>()))
                copy["color"] = *c;
        }
        if (!copy.contains("color"))
            copy["color"] = materialColor(p.materials, source);
        if (p.forTeskar) {
            // Tested before the part is added, so 64 fit and the next is refused. For a figure the
            // count covers all its members together.
            if (p.parts.size() >= VisualCopy::engineParts)
                return fail(L("Teskar admite hasta 64 piezas por modelo.",
                              "Teskar supports up to 64 parts per model."));
            // The checked part replaces the copy, which drops keys the engine variant does not
            // take, such as "material" and "pattern".
            copy = MORVO_TRY(p.geometry.part(copy));
        }
        p.parts.push_back(std::move(copy));
    }
    return {};
}

// Puts a figure together from its base followed by its pieces. The preview's "members" maps each
// id to the member's JSON as text, and an id without an entry there fails the copy.
Result<void> collectFigure(Packing& p, const Json& model, const Json& preview) {
    const Json* base = JsonText::member(model, "base");
    if (!base || !base->is_string())
        return refresh();
    const Json* members = JsonText::member(preview, "members");
    if (!members || !members->is_object())
        return refresh();
    // Lets the member's text be taken by reference further down without another type check.
    for (const auto& m : *members)
        if (!m.is_string())
            return refresh();
    const Json* table = JsonText::member(model, "colors");
    const Json figureColors = table && table->is_object() ? *table : Json::object();

    std::vector<Json> elements{*base};
    if (const Json* pieces = JsonText::member(model, "pieces"); pieces && pieces->is_array())
        for (const auto& e : *pieces)
            elements.push_back(e);
    for (const auto& element : elements) {
        std::string id;
        // Starts from the figure's colours again for each element, so one element's overrides do
        // not leak into the next. If the figure has "a" red and "b" blue and an element sets "a"
        // green, that member sees green and blue, and the one after it sees red again.
        Json colors = figureColors;
        if (element.is_string()) {
            id = element.get<std::string>();
        } else if (const Json* piece = JsonText::member(element, "piece"); piece && piece->is_string()) {
            id = piece->get<std::string>();
            // The element's own colours win over the figure's for this member only.
            if (const Json* own = JsonText::member(element, "colors"); own && own->is_object())
                for (auto it = own->begin(); it != own->end(); ++it)
                    colors[it.key()] = it.value();
        } else {
            return refresh();
        }
        const Json* text = JsonText::member(*members, id);
        if (!text)
            return refresh();
        // A piece named twice is read and added twice, and counts both times towards the part and
        // triangle limits.
        const Json member = MORVO_TRY(JsonText::read(text->get_ref<const std::string&>()));
        if (!member.is_object())
            return refresh();
        MORVO_TRY_VOID(collect(p, member, colors));
    }
    return {};
}

// Measures the finished text, including any image in Base64. The engine limit is the smaller one
// and is tested first, so an engine copy gets the engine's message; a text of exactly the limit
// passes.
Result<Bytes> finish(const Json& copy, bool forTeskar, bool sprite) {
    std::string text = JsonText::write(copy, JsonForm::Sorted);
    if (forTeskar && text.size() > VisualCopy::engineLimit)
        return fail(L("La copia supera los 2 MiB de Teskar. Elige un modelo más ligero.",
                      "The copy exceeds Teskar’s 2 MiB limit. Choose a smaller model."));
    if (text.size() > VisualCopy::limit)
        return fail(sprite ? L("La hoja supera 24 MiB.", "The sprite sheet exceeds 24 MiB.")
                           : L("La copia visual supera 24 MiB.", "The visual copy exceeds 24 MiB."));
    return toBytes(text);
}

Result<Bytes> packSprite(const Catalog& catalog, const Entry& entry, std::string_view title) {
    // `entry.source` is signed, so a negative index is refused before the conversion to unsigned.
    if (entry.source < 0 || static_cast<std::uint64_t>(entry.source) >= catalog.sources.size())
        return refresh();
    const Source& source = catalog.sources[static_cast<size_t>(entry.source)];
    auto bytes = source.data(entry.path);
    if (!bytes || Digest::content(*bytes) != entry.hash)
        return refresh();
    const Json document = MORVO_TRY(JsonText::read(asText(*bytes)));
    if (!document.is_object())
        return refresh();
    const Json* image = JsonText::member(document, "image");
    if (!image || !image->is_string())
        return refresh();
    // The sheet is looked up in the same source as the document, by the path written there.
    auto sheet = source.data(image->get<std::string>());
    if (!sheet)
        return refresh();
    Json model = Json::object();
    for (const char* key : spriteKeys)
        if (document.contains(key))
            model[key] = document[key];
    model["name"] = title;
    // The image travels inside the copy under "png", so the original path is replaced with a fixed
    // name.
    model["image"] = "sheet.png";
    const Bytes png = MORVO_TRY(VisualCopy::png(*sheet, VisualCopy::sheetSide));
    Json copy = {
        {"name", title}, {"kind", "sprite"}, {"model", std::move(model)}, {"png", Base64::encode(png)}};
    return finish(copy, false, true);
}

} // namespace

Result<Json> VisualCopy::materials() {
    fs::path file = Resources::file("materials.json");
    std::error_code ec;
    if (!fs::exists(file, ec))
        return refresh();
    auto text = Files::readText(file, limit);
    // Falls back to EIO when errno is 0, as the message for 0 would not describe an error.
    if (!text)
        return fail(std::strerror(errno ? errno : EIO));
    Json table = MORVO_TRY(JsonText::read(*text));
    // `materialColor` indexes both tables without testing that they exist, so this check has to
    // stay ahead of it.
    if (!table.is_object() || !objectOfObjects(JsonText::member(table, "materials")) ||
        !objectOfObjects(JsonText::member(table, "surfaces")))
        return refresh();
    return table;
}

Result<Bytes> VisualCopy::pack(const Catalog& catalog, const Entry& entry, std::string_view titleGiven,
                               bool forTeskar) {
    std::string title(titleGiven);
    if (forTeskar) {
        if (entry.type == EntryType::sprite || entry.type == EntryType::review)
            return fail(L("Elige un modelo 3D de Mis modelos.", "Choose a 3D model from My models."));
        // Engine copies carry this fixed title, whatever title the caller gave.
        title = "Modelo";
    }
    if (entry.type == EntryType::sprite)
        return packSprite(catalog, entry, title);

    auto preview = catalog.preview(entry, !forTeskar);
    const Json* text = preview ? JsonText::member(*preview, "model") : nullptr;
    if (!text || !text->is_string())
        return refresh();
    const std::string& modelText = text->get_ref<const std::string&>();
    // The file changed since the scan.
    if (Digest::content(modelText) != entry.hash)
        return refresh();
    const Json model = MORVO_TRY(JsonText::read(modelText));
    if (!model.is_object())
        return refresh();

    const bool sdk = entry.type == EntryType::mesh;
    Json copy = {{"name", title}, {"kind", sdk ? "sdk" : "native"}};
    if (!sdk) {
        const Json table = MORVO_TRY(materials());
        Packing packing{forTeskar, table, TeskarGeometry{}};
        const Json* kind = JsonText::member(model, "kind");
        // Only a model with its own parts is counted up front; a figure's parts are spread over
        // members read later, so its count stays 0. For 60 spheres the total is 7200: the budget
        // runs out after 50 of them, and the refusal of the next one still quotes 7200.
        if (const Json* parts = JsonText::member(model, "parts"); parts && !(kind && *kind == "figure"))
            packing.geometry.modelTriangles = TeskarGeometry::triangles(*parts);
        MORVO_TRY_VOID(kind && *kind == "figure" ? collectFigure(packing, model, *preview)
                                                 : collect(packing, model, Json::object()));
        // An engine copy needs at least one part, while a native copy may have none.
        if (forTeskar && packing.parts.empty())
            return refresh();
        copy["model"] = {{"kind", "primitives"}, {"name", title}, {"parts", std::move(packing.parts)}};
    } else {
        Json mesh = Json::object();
        if (forTeskar) {
            TeskarGeometry geometry;
            if (const Json* t = JsonText::member(model, "triangles"); t && t->is_array())
                geometry.modelTriangles = static_cast<std::int64_t>(t->size());
            // Returns just the vertices and triangles, so "uvs" is kept only in the other variant.
            mesh = MORVO_TRY(geometry.mesh(model));
        } else {
            for (const char* key : {"vertices", "triangles", "uvs"})
                if (model.contains(key))
                    mesh[key] = model[key];
        }
        copy["model"] = std::move(mesh);
        const Json* texture = JsonText::member(*preview, "texture");
        // The first 22 characters are cut off before decoding. The length test matters because
        // `substr` throws when the start lies past the end.
        if (texture && texture->is_string() && texture->get_ref<const std::string&>().size() >= 22) {
            // A texture that is not Base64 is simply left out.
            if (auto decoded =
                    Base64::decode(std::string_view(texture->get_ref<const std::string&>()).substr(22))) {
                // Text that does decode but is refused as a PNG fails the whole copy.
                copy["png"] = Base64::encode(MORVO_TRY(VisualCopy::png(*decoded, textureSide)));
            }
        }
    }
    return finish(copy, forTeskar, false);
}

Result<Bytes> VisualCopy::png(ByteView bytes, std::int64_t maximum) {
    auto invalid = [&] {
        std::string n = std::to_string(maximum);
        return fail(L("Textura PNG no válida o mayor a " + n + " px.",
                      "The PNG texture is invalid or exceeds " + n + " px."));
    };
    if (maximum < 1)
        return invalid();
    // Caps the limit before narrowing it to 32 bits; without the cap 4294967296 would wrap round
    // to 0. The error message still shows the caller's own number.
    const auto side = static_cast<std::uint32_t>(std::min<std::int64_t>(maximum, 0x7fffffff));
    auto fresh = Png::reencode(bytes, side);
    if (!fresh) {
        // A failure of the encoder gets its own message, as the input's format and size are not
        // the cause; every other failure is reported as an invalid or oversized texture.
        if (fresh.error() == PngFailure::Encoder)
            return fail(L("No se pudo preparar el PNG.", "Could not prepare the PNG."));
        return invalid();
    }
    return std::move(*fresh);
}

} // namespace morvo
