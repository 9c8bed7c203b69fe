/*
 * Checks the engine's limits on model geometry: which parts and meshes pass, which of their keys
 * are kept, and the text of the refusals. A TeskarGeometry object carries a triangle budget that
 * accepted part() calls draw down, so the budget tests send several parts through one object,
 * while tests about other rules use a fresh temporary per call. mesh() checks bare vertex and
 * triangle lists, part() a whole part with its shape, colour and placement, and triangles() only
 * counts. Refusal texts follow the saved interface language.
 */
#include "copies/teskar_geometry.h"

#include "copies_fixture.h"

#include <cmath>

namespace morvo {
namespace {
using test::CopiesTest;

const char* const meshText = "The mesh contains invalid vertices or triangles.";
// The text when the caller has not set modelTriangles; once it is set, the refusal also states the
// model's own count.
const char* const budgetText = "Teskar supports up to 6,000 triangles per model.";
const char* const partText = "A part of this model is incompatible with Teskar.";

Json sphere() {
    return Json::parse(R"({"shape":"sphere","color":[1,2,3],"position":[0,0,0],"size":[1,1,1]})");
}

// A fan of `triangles` non-degenerate triangles around vertex 0.
Json fan(size_t triangles, size_t extraVertices = 0) {
    Json vertices = Json::array({Json::array({0, 0, 0})});
    // The loop adds triangles + 1 rim points, as many as the last triangle needs. A non-zero
    // extraVertices adds extraVertices - 1 spare points: fan(10) has 12 vertices and fan(10, 8181)
    // has 8,192.
    for (size_t i = 0; i <= triangles + extraVertices - (extraVertices ? 1 : 0); ++i) {
        // Neighbouring rim points lie about 0.1 apart on a radius of 100, so no triangle collapses
        // to a line.
        double a = static_cast<double>(i) * 0.001;
        vertices.push_back(Json::array({std::cos(a) * 100, std::sin(a) * 100, 0}));
    }
    Json tris = Json::array();
    for (size_t i = 1; i <= triangles; ++i)
        tris.push_back(Json::array({0, i, i + 1}));
    return Json{{"vertices", vertices}, {"triangles", tris}};
}

using TeskarGeometryTest = CopiesTest;

// Fifty spheres exactly use the budget; anything after fails with the budget text.
TEST_F(TeskarGeometryTest, SpheresShareTheBudget) {
    TeskarGeometry g;
    // A sphere costs 120 triangles, and 50 × 120 = 6,000 leaves nothing over.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(g.part(sphere())) << i;
    EXPECT_EQ(g.trianglesLeft, 0);
    EXPECT_EQ(g.part(sphere()).error().text, budgetText);
    // A wedge is refused as well, so the refusal follows from the spent budget and not from the
    // sphere shape.
    Json wedge = sphere();
    wedge["shape"] = "wedge";
    EXPECT_EQ(g.part(wedge).error().text, budgetText);
}

// What a model costs, and the refusal that says it when the caller counted.
TEST_F(TeskarGeometryTest, RefusalSaysTheModelsCount) {
    Json mesh = fan(6962);
    // update() brings in the sphere's shape along with its colour, position and size, so the shape
    // has to be set to mesh afterwards.
    mesh.update(sphere());
    mesh["shape"] = "mesh";
    Json box = sphere();
    box["shape"] = "box";
    const Json parts = Json::array({mesh, box, Json::object(), Json{{"shape", "blob"}}});
    // The mesh counts 6,962 triangles and the box 12. The part without a shape and the one with an
    // unknown shape add nothing, and neither makes the count fail.
    EXPECT_EQ(TeskarGeometry::triangles(parts), 6962 + 12);
    TeskarGeometry g;
    g.modelTriangles = 6962;
    EXPECT_EQ(g.part(mesh).error().text,
              "Teskar supports up to 6,000 triangles per model. This one has 6,962.");
    // modelTriangles only feeds the message: the same mesh of 6,962 triangles is refused with
    // whatever count is set.
    g.modelTriangles = 1234567;
    EXPECT_EQ(g.part(mesh).error().text,
              "Teskar supports up to 6,000 triangles per model. This one has 1,234,567.");
    {
        Language::save(MorvoLanguage::es); // the fixture sets English again for the next test
        // Spanish leaves four-digit numbers ungrouped, as in 6000, and splits longer ones with
        // no-break spaces.
        EXPECT_EQ(g.part(mesh).error().text,
                  "Teskar admite hasta 6000 triángulos por modelo. Este tiene 1\u00a0234\u00a0567.");
        g.modelTriangles = 6962;
        EXPECT_EQ(g.part(mesh).error().text,
                  "Teskar admite hasta 6000 triángulos por modelo. Este tiene 6962.");
    }
}

// A mesh part costs its own triangle count.
TEST_F(TeskarGeometryTest, MeshCostsItsTriangles) {
    TeskarGeometry g;
    Json part = fan(6000);
    part.update(sphere());
    part["shape"] = "mesh";
    auto out = g.part(part);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(g.trianglesLeft, 0);
    EXPECT_EQ((*out)["triangles"].size(), 6000u);
    // The mesh took the whole budget, so not even a box of 12 triangles fits.
    Json box = sphere();
    box["shape"] = "box";
    EXPECT_EQ(g.part(box).error().text, budgetText);
}

// 8192 vertices pass; 8193 fail with the vertex text before the triangles are looked at.
TEST_F(TeskarGeometryTest, VertexLimit) {
    Json ok = fan(10, 8192 - 1 - 11 + 1);
    ASSERT_EQ(ok["vertices"].size(), 8192u);
    EXPECT_TRUE(TeskarGeometry{}.mesh(ok));
    Json over = ok;
    // This triangle repeats vertex 0 and points past the end of the list. If triangles were
    // checked first, the refusal would be meshText.
    over["vertices"].push_back(Json::array({1, 1, 1}));
    over["triangles"].push_back(Json::array({0, 0, 9000}));
    EXPECT_EQ(TeskarGeometry{}.mesh(over).error().text, "Teskar supports up to 8,192 vertices per mesh.");
}

TEST_F(TeskarGeometryTest, InvalidMeshes) {
    const char* cases[] = {
        R"({"vertices":[[0,0,0],[1,0,0],[2,0,0]],"triangles":[[0,1,2]]})",     // collinear
        R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,1]]})",     // repeated vertex
        R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,3]]})",     // index = count
        R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[-1,1,2]]})",    // negative
        R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1]]})",       // two indices
        R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1.5,2]]})",   // not whole
        R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[]})",            // no triangles
        R"({"vertices":[[0,0,0],[1,0,0]],"triangles":[[0,1,1]]})",             // two vertices
        R"({"vertices":[[0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]]})",       // two components
        R"({"vertices":[[0,0,0],[65537,0,0],[0,1,0]],"triangles":[[0,1,2]]})", // out of range
        R"({"vertices":[[0,0,0],[1,0,"x"],[0,1,0]],"triangles":[[0,1,2]]})",   // not a number
        R"({"vertices":[[0,0,0],[1,0,true],[0,1,0]],"triangles":[[0,1,2]]})",  // boolean
        R"({"vertices":{},"triangles":[[0,1,2]]})",
        R"({"triangles":[[0,1,2]]})",
    };
    for (const char* c : cases)
        EXPECT_EQ(TeskarGeometry{}.mesh(Json::parse(c)).error().text, meshText) << c;
    Json infinite = Json::parse(R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]]})");
    // JSON text cannot express infinity, so it is set on the parsed value.
    infinite["vertices"][1][0] = INFINITY;
    EXPECT_EQ(TeskarGeometry{}.mesh(infinite).error().text, meshText);
    // 65536 itself is in range, and other keys are dropped.
    auto ok = TeskarGeometry{}.mesh(
        Json::parse(R"({"vertices":[[0,0,0],[65536,0,0],[0,-65536,0]],"triangles":[[0,1,2]],"uvs":[]})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, Json::parse(R"({"vertices":[[0,0,0],[65536,0,0],[0,-65536,0]],"triangles":[[0,1,2]]})"));
}

TEST_F(TeskarGeometryTest, Parts) {
    Json full = Json::parse(
        R"({"shape":"box","color":[0,128,255],"position":[1,2,3],"size":[1,1,1],"rotation_deg":[0,90,0],
        "material":"grass","pattern":"x","night_emission":1,"reflectance":0.5,"vertex_colors":[],"id":"a"})");
    // Only shape, colour, position, size and rotation survive; keys about surface or identity,
    // such as material, reflectance and id, are dropped.
    auto out = TeskarGeometry{}.part(full);
    ASSERT_TRUE(out);
    EXPECT_EQ(
        *out,
        Json::parse(
            R"({"shape":"box","color":[0,128,255],"position":[1,2,3],"size":[1,1,1],"rotation_deg":[0,90,0]})"));
    // The rotation is optional, and a part without one gets no rotation key rather than zero
    // angles.
    Json noRotation = full;
    noRotation.erase("rotation_deg");
    EXPECT_FALSE(TeskarGeometry{}.part(noRotation)->contains("rotation_deg"));

    // Each case replaces or removes one key of an otherwise valid part, so the refusal can be
    // traced to that key.
    struct Case {
        const char* key;
        Json value; // null removes the key
    } cases[] = {
        {"size", Json::parse("[1,0,1]")},
        {"size", Json::parse("[1,-1,1]")},
        {"color", Json::parse("[256,0,0]")},
        {"color", Json::parse("[0,0]")},
        {"color", Json::parse("[0.5,0,0]")},
        {"shape", "pyramid"},
        {"shape", 3},
        {"position", nullptr},
        {"size", nullptr},
        {"position", Json::parse("[1,2]")},
        {"rotation_deg", Json::parse("[0,0,70000]")},
        {"rotation_deg", "0"},
        {"color", nullptr},
    };
    for (const auto& c : cases) {
        Json part = full;
        if (c.value.is_null())
            part.erase(c.key);
        else
            part[c.key] = c.value;
        EXPECT_EQ(TeskarGeometry{}.part(part).error().text, partText) << c.key << " " << c.value.dump();
    }
}

// Texts follow the interface language.
TEST_F(TeskarGeometryTest, SpanishTexts) {
    Language::save(MorvoLanguage::es);
    EXPECT_EQ(TeskarGeometry{}.part(Json::object()).error().text,
              "Una pieza del modelo no es compatible con Teskar.");
    EXPECT_EQ(TeskarGeometry{}.mesh(Json::object()).error().text,
              "La malla tiene vértices o triángulos no válidos.");
}

} // namespace
} // namespace morvo
