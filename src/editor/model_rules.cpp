// Checks of the editable values of a text model's parts.
#include "editor/model_rules.h"

#include "base/language.h"

#include <cmath>

namespace morvo::model_rules {

namespace {

// Largest absolute coordinate the engine takes.
constexpr double coordinateLimit = 65536;

bool triple(const Json& value, bool positive) {
    if (!value.is_array() || value.size() != 3)
        return false;
    for (const Json& c : value) {
        auto x = JsonText::number(c);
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

bool scalar(const Json& value, double most) {
    auto x = JsonText::number(value);
    return x && std::isfinite(*x) && *x >= 0 && *x <= most;
}

} // namespace

std::optional<std::string> valueProblem(std::string_view key, const Json& value, const Json& part) {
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
    } else if (key == "material" || key == "pattern") {
        ok = value.is_string();
        es = key == "material" ? "el material debe ser un nombre" : "el patrón debe ser un nombre";
        en = key == "material" ? "the material must be a name" : "the pattern must be a name";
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

std::optional<std::string> partProblem(const Json& old, const Json& edited) {
    for (auto key : editableKeys) {
        const Json* before = JsonText::member(old, key);
        const Json* after = JsonText::member(edited, key);
        if (!after) {
            // The engine needs a position and a size on every part.
            if (before && (key == "position" || key == "size"))
                return L("falta " + std::string(key), std::string(key) + " is missing");
            continue;
        }
        if (before && JsonText::same(*before, *after))
            continue; // values the file already had are not the edit's
        if (auto problem = valueProblem(key, *after, edited))
            return problem;
    }
    return std::nullopt;
}

} // namespace morvo::model_rules
