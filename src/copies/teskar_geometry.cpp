/*
 * Checks model geometry against the engine's limits and returns new objects that hold just the
 * accepted fields. `part` handles one piece of a model: it hands meshes to `mesh` and charges
 * primitive shapes the fixed price in `costs`, while `mesh` can also be called alone for a model
 * that is a single mesh. Both draw on the same `trianglesLeft`, and a charge is not given back if
 * a later check fails. The static `triangles` totals a parts list without checking it, so the
 * caller can set `modelTriangles` beforehand and have refusals quote the full count.
 */
#include "copies/teskar_geometry.h"

#include "base/language.h"

#include <cmath>

namespace morvo {

namespace {

Unexpected<Error> invalidMesh() {
    return fail(L("La malla tiene vértices o triángulos no válidos.",
                  "The mesh contains invalid vertices or triangles."));
}
// English groups thousands with a comma; Spanish leaves four digits together and groups longer
// numbers with a space.
std::string grouped(std::int64_t n, bool english) {
    std::string digits = std::to_string(n), out;
    const bool group = english ? digits.size() > 3 : digits.size() > 4;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A separator goes in wherever the digits left are a multiple of three, and `i > 0` keeps
        // 123456 from starting with one. So 6000 gives "6,000" in English and "6000" in Spanish,
        // and 12345 is split after the 12 in both.
        if (group && i > 0 && (digits.size() - i) % 3 == 0)
            out += english ? "," : "\u00a0";
        out += digits[i];
    }
    return out;
}

Unexpected<Error> overBudget(std::int64_t modelTriangles) {
    // The count is quoted only when it exceeds the budget by itself. With the default 0 the
    // general wording below is used.
    if (modelTriangles > TeskarGeometry::triangleBudget)
        return fail(L("Teskar admite hasta 6000 triángulos por modelo. Este tiene " +
                          grouped(modelTriangles, false) + ".",
                      "Teskar supports up to 6,000 triangles per model. This one has " +
                          grouped(modelTriangles, true) + "."));
    return fail(L("Teskar admite hasta 6000 triángulos por modelo.",
                  "Teskar supports up to 6,000 triangles per model."));
}
Unexpected<Error> invalidPart() {
    return fail(L("Una pieza del modelo no es compatible con Teskar.",
                  "A part of this model is incompatible with Teskar."));
}

// A null pointer, meaning a missing member, is refused. An empty array passes, so callers test the
// size themselves.
bool arrayOf(const Json* v, bool (*item)(const Json&)) {
    if (!v || !v->is_array())
        return false;
    for (const auto& e : *v)
        if (!item(e))
            return false;
    return true;
}

bool numberArray(const Json& v) {
    if (!v.is_array())
        return false;
    for (const auto& e : v)
        if (!e.is_number())
            return false;
    return true;
}

// Accepts only elements that JsonText::integer can convert, which is why `mesh` may dereference
// that result without testing it.
bool integerArray(const Json& v) {
    if (!v.is_array())
        return false;
    for (const auto& e : v)
        if (!JsonText::integer(e))
            return false;
    return true;
}

bool inRange(double c) {
    return std::isfinite(c) && std::fabs(c) <= TeskarGeometry::maxCoordinate;
}

// Three finite numbers within the engine's range; sizes must also be positive.
bool triple(const Json& v, bool positive) {
    if (!v.is_array() || v.size() != 3)
        return false;
    for (const auto& e : v) {
        auto c = JsonText::number(e);
        // Written as a negated comparison, so a size of 0 is refused as well as a negative one.
        // Positions and rotations may be either.
        if (!c || !inRange(*c) || (positive && !(*c > 0)))
            return false;
    }
    return true;
}

} // namespace

const std::map<std::string, std::int64_t, std::less<>>& TeskarGeometry::costs() {
    static const std::map<std::string, std::int64_t, std::less<>> table = {
        {"box", 12}, {"cone", 24}, {"cylinder", 48}, {"sphere", 120}, {"ellipsoid", 120}, {"wedge", 8},
    };
    return table;
}

// Missing or unknown shapes add nothing here; `part` is what refuses them. Two boxes and a mesh of
// 100 triangles give 12 + 12 + 100 = 124.
std::int64_t TeskarGeometry::triangles(const Json& parts) {
    std::int64_t total = 0;
    if (!parts.is_array())
        return 0;
    for (const auto& p : parts) {
        const Json* shape = JsonText::member(p, "shape");
        if (!shape || !shape->is_string())
            continue;
        if (*shape == "mesh") {
            const Json* t = JsonText::member(p, "triangles");
            total += t && t->is_array() ? static_cast<std::int64_t>(t->size()) : 0;
        } else if (auto it = costs().find(shape->get_ref<const std::string&>()); it != costs().end())
            total += it->second;
    }
    return total;
}

Result<Json> TeskarGeometry::mesh(const Json& mesh) {
    const Json* vertices = JsonText::member(mesh, "vertices");
    if (!arrayOf(vertices, numberArray) || vertices->size() < 3)
        return invalidMesh();
    const Json* triangles = JsonText::member(mesh, "triangles");
    if (!arrayOf(triangles, integerArray) || triangles->empty())
        return invalidMesh();
    if (vertices->size() > static_cast<size_t>(maxVertices))
        return fail(L("Teskar admite hasta 8192 vértices por malla.",
                      "Teskar supports up to 8,192 vertices per mesh."));
    const auto count = static_cast<std::int64_t>(triangles->size());
    // Compared before subtracting, so the budget never goes negative: a mesh of 6000 fits an
    // untouched budget and leaves 0.
    if (trianglesLeft < count)
        return overBudget(modelTriangles);
    trianglesLeft -= count;

    std::vector<std::array<double, 3>> points;
    points.reserve(vertices->size());
    for (const auto& v : *vertices) {
        // The earlier pass looked only at element types, so the length of each point is tested
        // here, before indexing.
        if (v.size() != 3)
            return invalidMesh();
        std::array<double, 3> p{};
        for (size_t i = 0; i < 3; ++i) {
            p[i] = v[i].get<double>();
            if (!inRange(p[i]))
                return invalidMesh();
        }
        points.push_back(p);
    }
    const auto n = static_cast<std::int64_t>(points.size());
    for (const auto& t : *triangles) {
        if (t.size() != 3)
            return invalidMesh();
        std::array<std::int64_t, 3> k{};
        for (size_t i = 0; i < 3; ++i) {
            k[i] = *JsonText::integer(t[i]);
            // Indices count from zero: with three vertices, 0 to 2 are valid and 3 is refused.
            // This must come before the lookups in `points`.
            if (k[i] < 0 || k[i] >= n)
                return invalidMesh();
        }
        const auto &a = points[static_cast<size_t>(k[0])], &b = points[static_cast<size_t>(k[1])],
                   &c = points[static_cast<size_t>(k[2])];
        // The cross product of two edges has zero length when corners repeat or lie on one line.
        // For (0,0,0), (1,0,0), (2,0,0) the edges are (1,0,0) and (2,0,0), the product is (0,0,0)
        // and the mesh is refused.
        const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
        const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
        const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
        if (!(cx * cx + cy * cy + cz * cz > 0))
            return invalidMesh();
    }
    Json out = Json::object();
    out["vertices"] = *vertices;
    out["triangles"] = *triangles;
    return out;
}

Result<Json> TeskarGeometry::part(const Json& part) {
    const Json* shape = JsonText::member(part, "shape");
    if (!shape || !shape->is_string())
        return invalidPart();
    const Json* color = JsonText::member(part, "color");
    if (!color || !color->is_array() || color->size() != 3)
        return invalidPart();
    for (const auto& c : *color) {
        auto v = JsonText::integer(c);
        if (!v || *v < 0 || *v > 255)
            return invalidPart();
    }
    Json out = Json::object();
    const std::string& name = shape->get_ref<const std::string&>();
    if (name == "mesh") {
        // The mesh result replaces the whole object, so shape, colour and placement have to be
        // added after this point.
        out = MORVO_TRY(mesh(part));
    } else {
        auto it = costs().find(name);
        if (it == costs().end())
            return invalidPart();
        if (trianglesLeft < it->second)
            return overBudget(modelTriangles);
        trianglesLeft -= it->second;
    }
    out["shape"] = *shape;
    out["color"] = *color;
    // Meshes need a position and a size too. The rotation may be absent, but one that is present
    // must pass the same check as the others.
    for (const char* key : {"position", "size", "rotation_deg"}) {
        const Json* v = JsonText::member(part, key);
        const bool optional = std::string_view(key) == "rotation_deg";
        if (!v) {
            if (optional)
                continue;
            return invalidPart();
        }
        if (!triple(*v, std::string_view(key) == "size"))
            return invalidPart();
        out[key] = *v;
    }
    return out;
}

} // namespace morvo
