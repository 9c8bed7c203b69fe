// Checks of the editable values of a text model's parts.
#include "editor/model_rules.h"

#include "base/language.h"
#include "base/utf8.h"

#include <algorithm>
#include <cmath>

namespace morvo::model_rules {

namespace {

// Largest absolute coordinate the engine takes.
constexpr double coordinateLimit = 65536;

// Accepts exactly three finite numbers within the limit, bounds included. With `positive`, zero
// and negatives fail too: [4, 1, 0] passes as a position but not as a size.
bool triple(const Json& value, bool positive) {
    if (!value.is_array() || value.size() != 3)
        return false;
    for (const Json& c : value) {
        auto x = JsonText::number(c);
        // The finiteness test has to be explicit for NaN: comparisons with it are false, so it
        // would pass the range tests that follow.
        if (!x || !std::isfinite(*x) || std::fabs(*x) > coordinateLimit || (positive && *x <= 0))
            return false;
    }
    return true;
}

bool color(const Json& value) {
    if (!value.is_array() || value.size() != 3)
        return false;
    for (const Json& c : value) {
        auto x = JsonText::integer(c);
        if (!x || *x < 0 || *x > 255)
            return false;
    }
    return true;
}

// The valid length depends on the part: one colour for each entry of its "vertices", so 8 vertices
// need 8 triples. A part with no vertices array fails even for an empty list. Unlike `color`,
// fractions such as 127.5 are accepted here.
bool vertexColors(const Json& value, const Json& part) {
    const Json* vertices = JsonText::member(part, "vertices");
    if (!value.is_array() || !vertices || !vertices->is_array() || value.size() != vertices->size())
        return false;
    for (const Json& c : value) {
        if (!c.is_array() || c.size() != 3)
            return false;
        for (const Json& x : c) {
            auto n = JsonText::number(x);
            if (!n || !std::isfinite(*n) || *n < 0 || *n > 255)
                return false;
        }
    }
    return true;
}

// Both ends are included: with `most` at 1, the values 0 and 1 pass and 1.01 fails.
bool scalar(const Json& value, double most) {
    auto x = JsonText::number(value);
    return x && std::isfinite(*x) && *x >= 0 && *x <= most;
}

// The code point at the front of valid UTF-8, which is then dropped.
char32_t next(std::string_view& text) {
    // `text` must not be empty, or front() has nothing to read; the loop in textProblem stops
    // before that.
    const auto b = static_cast<unsigned char>(text.front());
    // The lead byte alone gives the length in bytes: 0xE2 is below 0xF0 but not below 0xE0, so its
    // character takes 3.
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    // Each following byte adds its low six bits. For E2 80 AE, c goes from 2 to 0x80 to 0x202E, an
    // override that `hidden` reports.
    for (size_t i = 1; i < n && i < text.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    // At least one byte goes on each call, so a loop that runs until the text is empty ends.
    text.remove_prefix(std::min(n, text.size()));
    return c;
}

// Control characters (C0, DEL, C1, line and paragraph separators) and the bidirectional embeddings,
// overrides and isolates.
bool hidden(char32_t c) {
    // Tab and newline lie below 0x20 and are refused as well. The joiner U+200D is outside these
    // ranges, so joined emoji still pass.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

// `what` selects only the wording, "name" or otherwise the pattern's; the rules are the same for
// both. The type is checked first because the rest needs a string.
std::optional<std::string> textProblem(std::string_view what, const Json& text) {
    const bool name = what == "name";
    if (!text.is_string())
        return name ? L("el nombre debe ser un texto", "the name must be a text")
                    : L("el patrón debe ser un nombre", "the pattern must be a name");
    const std::string& value = text.get_ref<const std::string&>();
    // Validity comes first, as the later steps read the text as UTF-8. The byte cap stops a text
    // with few characters but very many combining marks. Trimming only detects a blank text: the
    // value itself is kept as given, so outer spaces count towards the 80.
    if (!Utf8::valid(value) || value.size() > textBytes || Utf8::trim(value).empty() ||
        Utf8::length(value) > textLimit)
        return name ? L("el nombre debe tener de 1 a 80 caracteres", "the name must have 1 to 80 characters")
                    : L("el patrón debe tener de 1 a 80 caracteres",
                        "the pattern must have 1 to 80 characters");
    for (std::string_view rest = value; !rest.empty();)
        if (hidden(next(rest)))
            return name ? L("el nombre no puede llevar caracteres de control ni de dirección del texto",
                            "the name cannot hold control or text-direction characters")
                        : L("el patrón no puede llevar caracteres de control ni de dirección del texto",
                            "the pattern cannot hold control or text-direction characters");
    return std::nullopt;
}

// Each branch sets `ok` and the message in both languages, and the shared end returns the message
// only on failure. `part` matters just for vertex colours and `palette` just for materials.
std::optional<std::string> valueProblem(std::string_view key, const Json& value, const Json& part,
                                        const Json& palette) {
    bool ok = true;
    std::string es, en;
    if (key == "color") {
        ok = color(value);
        es = "el color debe ser [r, g, b] con enteros de 0 a 255";
        en = "the color must be [r, g, b] with integers from 0 to 255";
    } else if (key == "position" || key == "rotation_deg") {
        ok = triple(value, false);
        es = key == "position" ? "la posición debe tener tres números de −65536 a 65536"
                               : "la rotación debe tener tres números de −65536 a 65536";
        en = key == "position" ? "the position must be three numbers from −65536 to 65536"
                               : "the rotation must be three numbers from −65536 to 65536";
    } else if (key == "size") {
        ok = triple(value, true);
        es = "el tamaño debe tener tres números mayores que 0 y de hasta 65536";
        en = "the size must be three numbers greater than 0 and at most 65536";
    } else if (key == "material") {
        const Json* materials = JsonText::member(palette, "materials");
        // The order matters: the string is extracted only once the value is known to be one. A
        // palette without a "materials" object refuses every material.
        ok = value.is_string() && materials && materials->is_object() &&
             materials->contains(value.get<std::string>());
        es = "el material debe ser uno de la paleta del proyecto";
        en = "the material must be one of the project's palette";
    } else if (key == "pattern") {
        // Returned directly, because the message depends on which text rule was broken.
        return textProblem(key, value);
    } else if (key == "reflectance") {
        ok = scalar(value, 1);
        es = "el reflejo debe ser un número de 0 a 1";
        en = "the reflectance must be a number from 0 to 1";
    } else if (key == "night_emission") {
        ok = scalar(value, coordinateLimit);
        es = "el brillo nocturno debe ser un número de 0 en adelante";
        en = "the night glow must be a number from 0 up";
    } else if (key == "vertex_colors") {
        ok = vertexColors(value, part);
        es = "los colores por vértice deben ser uno [r, g, b] de 0 a 255 por vértice";
        en = "the vertex colors must be one [r, g, b] from 0 to 255 per vertex";
    } else {
        return L("esta clave no se puede editar", "this key cannot be edited");
    }
    if (ok)
        return std::nullopt;
    return L(es, en);
}

// Goes through the editable keys in their declared order and returns the first problem, so a bad
// colour is reported before a bad size. Changes to other keys are not looked at here.
std::optional<std::string> partProblem(const Json& old, const Json& edited, const Json& palette) {
    for (auto key : editableKeys) {
        const Json* before = JsonText::member(old, key);
        const Json* after = JsonText::member(edited, key);
        // A key dropped by the edit is accepted, except for the two below. A position or size that
        // the old part lacked as well is no problem either.
        if (!after) {
            // The engine needs a position and a size on every part.
            if (before && (key == "position" || key == "size"))
                return L("falta " + std::string(key), std::string(key) + " is missing");
            continue;
        }
        // An invalid value already in the file may stay if untouched: an old size of [4, 0, 4]
        // passes unchanged, but editing it to [5, 0, 4] is refused.
        if (before && JsonText::same(*before, *after))
            continue; // values the file already had are not the edit's
        // The edited part is passed, not the old one, so vertex colours are counted against the
        // vertices they will be stored with.
        if (auto problem = valueProblem(key, *after, edited, palette))
            return problem;
    }
    return std::nullopt;
}

} // namespace morvo::model_rules
