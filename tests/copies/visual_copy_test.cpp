/*
 * Tests the packing of a catalogue entry into one self-contained JSON copy, in a plain variant and
 * a stricter engine variant. put() writes a document under the fixture's source folder and returns
 * its Entry; pack() then reads the file, resolves figure members through the registry, settles the
 * colour of each part and embeds a PNG as Base64 where the plain copy has one. packJson() parses
 * the result so that tests can look at single fields. An entry must come from the latest write of
 * its document, because pack() refuses one that changed since. The tests for exact sizes measure a
 * small copy first, then lengthen the source by the computed difference.
 */
#include "copies/visual_copy.h"

#include "base/base64.h"
#include "catalog/image.h"
#include "catalog/test_png.h"
#include "copies_fixture.h"
#include "corrupt_png.h"

namespace morvo {
namespace {
using test::CopiesTest;

// Shared refusal for a document that is missing, changed since the scan or of the wrong shape, for
// a sprite without its image, and for a palette that is missing or misshapen.
const char* const refreshText = "Refresh the catalog and check the model’s parts.";
// Names neither a colour nor a material; pack() supplies the colour.
const char* const box = R"({"shape":"box","position":[0,0,0],"size":[1,1,1]})";

class VisualCopyTest : public CopiesTest {
protected:
    Result<Json> packJson(const Entry& e, bool teskar = false, std::string title = "Copia",
                          Registry registry = {}) {
        auto bytes = VisualCopy::pack(catalog(std::move(registry)), e, title, teskar);
        // The error of pack() is passed on unchanged, so tests can compare its text through this
        // helper too.
        if (!bytes)
            return fail(bytes.error());
        return Json::parse(asText(*bytes));
    }
    // A model whose parts are `n` copies of `part`.
    static std::string modelOf(size_t n, const char* part = box, const char* extra = "") {
        std::string parts;
        // The comma goes before the second and later parts only, so n = 0 gives an empty list and
        // still valid JSON.
        for (size_t i = 0; i < n; ++i)
            parts += std::string(i ? "," : "") + part;
        return std::string("{") + extra + R"("parts":[)" + parts + "]}";
    }
};

// The engine variant takes 3D models only.
TEST_F(VisualCopyTest, EngineRefusesSpritesAndUnreadable) {
    // The document is the same one-box model both times, so the entry's type alone causes the
    // refusal.
    for (const char* type : {"Sprite", "Revisar"}) {
        Entry e = put("a.qmodel", modelOf(1), type);
        EXPECT_EQ(VisualCopy::pack(catalog(), e, "x", true).error().text,
                  "Choose a 3D model from My models.");
    }
}

// The output is compact with sorted keys and plain "/"; the engine copy is always titled "Modelo".
TEST_F(VisualCopyTest, NativeCopyForm) {
    Entry e = put(
        "a.qmodel",
        R"({"parts":[{"shape":"box","position":[0,0,0],"size":[1,1,1],"color":[1,2,3],"tint":"x","id":"p"}]})",
        "Objeto");
    // tint and id are dropped, and the title is written both beside the model and inside it.
    // LocalModelImport::prepare() differs here, as it escapes the slash.
    auto plain = VisualCopy::pack(catalog(), e, "a/b", false);
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(asText(*plain),
              R"({"kind":"native","model":{"kind":"primitives","name":"a/b","parts":[{"color":[1,2,3],)"
              R"("position":[0,0,0],"shape":"box","size":[1,1,1]}]},"name":"a/b"})");
    auto engine = packJson(e, true, "Anything");
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)["name"], "Modelo");
    EXPECT_EQ((*engine)["model"]["name"], "Modelo");
    EXPECT_FALSE(engine->contains("png"));
}

// A file edited after the scan is refused, for models and sprites alike.
TEST_F(VisualCopyTest, ChangedSinceScan) {
    Entry model = put("a.qmodel", modelOf(1), "Objeto");
    // The new documents are valid in themselves, and a 4 × 4 frame fits the 4 × 4 sheet, so only
    // the change since the scan can cause these refusals.
    tmp.write("source/a.qmodel", modelOf(2));
    EXPECT_EQ(VisualCopy::pack(catalog(), model, "x", false).error().text, refreshText);
    putBytes("sheet.png", test::patternPng(4, 4));
    Entry sprite = put("s.qmodel", R"({"kind":"sprite","image":"sheet.png","frame":[2,2]})", "Sprite");
    tmp.write("source/s.qmodel", R"({"kind":"sprite","image":"sheet.png","frame":[4,4]})");
    EXPECT_EQ(VisualCopy::pack(catalog(), sprite, "x", false).error().text, refreshText);
}

// Colour order: a figure's tint, then the part's own colour, then its material's surface, then grey.
TEST_F(VisualCopyTest, PartColors) {
    // The first part keeps [9,9,9]: the entry is an object, not a figure, so its colors table does
    // not apply to the tint. The materials odd and unknown both end in grey, [172,179,188], while
    // the part naming no material gets a different colour, [0,51,128].
    Entry plain = put("plain.qmodel", R"({"colors":{"skin":[1,2,3]},"parts":[
        {"shape":"box","tint":"skin","color":[9,9,9]},
        {"shape":"box","material":"grass"},
        {"shape":"box","material":"odd"},
        {"shape":"box","material":"unknown"},
        {"shape":"box"}]})",
                      "Objeto");
    auto copy = packJson(plain);
    ASSERT_TRUE(copy) << copy.error().text;
    Json colors = Json::array();
    for (const auto& p : (*copy)["model"]["parts"])
        colors.push_back(p["color"]);
    EXPECT_EQ(colors, Json::parse("[[9,9,9],[128,255,0],[172,179,188],[172,179,188],[0,51,128]]"));
}

// A piece's own colours override the figure's for that member only.
TEST_F(VisualCopyTest, FigureMembers) {
    put("body.qmodel", R"({"parts":[{"shape":"sphere","tint":"skin","color":[9,9,9]}]})", "Objeto");
    put("armor.qmodel", R"({"parts":[{"shape":"box","tint":"metal"},{"shape":"box","tint":"skin"}]})",
        "Equipo");
    put("helmet.qmodel", R"({"parts":[{"shape":"cone","tint":"metal"}]})", "Equipo");
    // A piece is either a bare id or an object with an id and its own colors. Parts come out base
    // first, then the pieces in their listed order. The figure's skin beats the sphere's own
    // [9,9,9]; the armor's metal becomes [3,3,3] while its skin still comes from the figure; the
    // helmet's metal stays [2,2,2], untouched by the armor's override.
    Entry figure =
        put("hero.qmodel", R"({"kind":"figure","base":"body","colors":{"skin":[1,1,1],"metal":[2,2,2]},
        "pieces":[{"piece":"armor","colors":{"metal":[3,3,3]}},"helmet"]})",
            "Personaje");
    Registry registry{{"body", "body.qmodel"}, {"armor", "armor.qmodel"}, {"helmet", "helmet.qmodel"}};
    auto copy = packJson(figure, false, "Hero", registry);
    ASSERT_TRUE(copy) << copy.error().text;
    Json got = Json::array();
    for (const auto& p : (*copy)["model"]["parts"])
        got.push_back(Json::array({p["shape"], p["color"]}));
    EXPECT_EQ(got, Json::parse(R"([["sphere",[1,1,1]],["box",[3,3,3]],["box",[1,1,1]],["cone",[2,2,2]]])"));

    // A figure whose base or pieces cannot be resolved is refused.
    for (const char* bad :
         {R"({"kind":"figure","base":3})", R"({"kind":"figure","base":"body","pieces":[7]})",
          R"({"kind":"figure","base":"body","pieces":[{"id":"armor"}]})"}) {
        // The first document has a number as its base, the second a number as a piece, and the
        // third keeps the id under a key other than piece.
        Entry e = put("bad.qmodel", bad, "Personaje");
        EXPECT_EQ(VisualCopy::pack(catalog(registry), e, "x", false).error().text, refreshText) << bad;
    }
    // A member whose document has no parts list.
    put("helmet.qmodel", R"({"parts":{}})", "Equipo");
    EXPECT_EQ(VisualCopy::pack(catalog(registry), figure, "x", false).error().text, refreshText);
}

// The engine copy holds at most 64 parts; other copies have no part limit and may be empty.
TEST_F(VisualCopyTest, PartCounts) {
    // 64 boxes cost 64 × 12 = 768 triangles, so the part count, not the triangle budget, is what
    // the 65th box breaks.
    Entry e64 =
        put("a.qmodel", modelOf(64, R"({"shape":"box","color":[1,1,1],"position":[0,0,0],"size":[1,1,1]})"),
            "Objeto");
    EXPECT_TRUE(packJson(e64, true));
    Entry e65 =
        put("b.qmodel", modelOf(65, R"({"shape":"box","color":[1,1,1],"position":[0,0,0],"size":[1,1,1]})"),
            "Objeto");
    EXPECT_EQ(packJson(e65, true).error().text, "Teskar supports up to 64 parts per model.");
    EXPECT_EQ((*packJson(e65))["model"]["parts"].size(), 65u);
    Entry empty = put("c.qmodel", R"({"parts":[]})", "Objeto");
    EXPECT_EQ((*packJson(empty))["model"]["parts"], Json::array());
    // The engine copy needs at least one part, and an empty list gets the refresh text rather than
    // the one about 64 parts.
    EXPECT_EQ(packJson(empty, true).error().text, refreshText);
    // Engine refusals of a part are passed on.
    Entry bad = put("d.qmodel", modelOf(1, R"({"shape":"blob"})"), "Objeto");
    EXPECT_EQ(packJson(bad, true).error().text, "A part of this model is incompatible with Teskar.");
}

// Syntax errors are the parser's own; wrong shapes are the refresh text.
TEST_F(VisualCopyTest, DocumentFailures) {
    Entry broken = put("a.qmodel", "{\"parts\":", "Revisar");
    auto r = VisualCopy::pack(catalog(), broken, "x", false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text, refreshText);
    EXPECT_FALSE(r.error().text.empty());
    for (const char* doc : {"[1]", R"({"parts":[1]})", R"({"parts":"x"})", "{}"}) {
        Entry e = put("b.qmodel", doc, "Objeto");
        EXPECT_EQ(VisualCopy::pack(catalog(), e, "x", false).error().text, refreshText) << doc;
    }
    // Built by hand because put() would create the file. A file that is gone gives the refresh
    // text, not a system error as in LocalModelImport::read().
    Entry missing{0, "missing.qmodel", "m", "m", "Objeto", ""};
    EXPECT_EQ(VisualCopy::pack(catalog(), missing, "x", false).error().text, refreshText);
}

// The palette resource must exist and have its shape; its syntax errors are passed on.
TEST_F(VisualCopyTest, Palette) {
    Entry e = put("a.qmodel", modelOf(1), "Objeto");
    writePalette("{");
    auto syntax = VisualCopy::pack(catalog(), e, "x", false);
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().text, refreshText);
    writePalette(R"({"materials":{},"surfaces":[]})");
    EXPECT_EQ(VisualCopy::pack(catalog(), e, "x", false).error().text, refreshText);
    // No part of the model uses material a; its wrong value alone is enough to refuse the palette.
    writePalette(R"({"materials":{"a":1},"surfaces":{}})");
    EXPECT_EQ(VisualCopy::pack(catalog(), e, "x", false).error().text, refreshText);
    std::filesystem::remove(resources / "materials.json");
    EXPECT_EQ(VisualCopy::pack(catalog(), e, "x", false).error().text, refreshText);
}

// The application's own palette has the shape the packing needs.
TEST_F(VisualCopyTest, ShippedPalette) {
    ::setenv("MORVO_RESOURCES", MORVO_SOURCE_DIR "/resources", 1);
    // The resource folder now lies in the source tree, so this reads the application's table
    // instead of the one the fixture writes.
    auto table = VisualCopy::materials();
    ASSERT_TRUE(table) << table.error().text;
    for (const auto& [name, m] : (*table)["materials"].items()) {
        ASSERT_TRUE(m["surface"].is_string()) << name;
        // at() throws when a material names a surface that is not in the table, which fails the
        // test.
        const Json& base = (*table)["surfaces"].at(m["surface"].get<std::string>())["base_color"];
        ASSERT_EQ(base.size(), 3u) << name;
        for (const auto& c : base)
            EXPECT_TRUE(c.is_number() && c.get<double>() >= 0 && c.get<double>() <= 1) << name;
    }
}

TEST_F(VisualCopyTest, MeshCopies) {
    const std::string mesh =
        R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]],"uvs":[[0,0],[1,0],[0,1]],"extra":1})";
    // There is no rock.png yet, so the copy has no png key. The texture coordinates are kept in
    // the plain copy, while the key extra is dropped.
    Entry e = put("props/rock.json", mesh, "Malla SDK");
    auto bare = packJson(e);
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["kind"], "sdk");
    EXPECT_TRUE(JsonText::same(
        (*bare)["model"],
        Json::parse(
            R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]],"uvs":[[0,0],[1,0],[0,1]]})")));
    EXPECT_FALSE(bare->contains("png"));

    // The texture is found by the mesh's own name, rock.json leading to rock.png. The lookup
    // happens at packing time: the same entry, made before the picture existed, now yields a
    // textured copy.
    Bytes texture = test::makePng({.width = 8, .height = 8, .withText = true});
    putBytes("props/rock.png", texture);
    auto textured = packJson(e);
    ASSERT_TRUE(textured);
    Bytes png = *Base64::decode((*textured)["png"].get<std::string>());
    // The picture is written anew for the copy: its text chunk is gone, while the 8 × 8 pixels
    // must stay identical.
    EXPECT_FALSE(test::hasChunk(png, "tEXt"));
    EXPECT_EQ(Png::decodeTopLeft(png, 8, 8)->rgba, Png::decodeTopLeft(texture, 8, 8)->rgba);

    // The engine copy has exactly the checked mesh and no texture.
    auto engine = packJson(e, true);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(JsonText::same(
        (*engine)["model"], Json::parse(R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]]})")));
    EXPECT_FALSE(engine->contains("png"));

    // One pixel too wide. A height of 1 at one bit per pixel keeps the file tiny, so the dimension
    // is what gets refused, not the file size.
    putBytes("props/rock.png", test::makePng({.width = 4097, .height = 1, .bitDepth = 1, .colorType = 0}));
    EXPECT_EQ(packJson(e).error().text, "The PNG texture is invalid or exceeds 4096 px.");
    tmp.write("source/props/rock.png", "GIF89a");
    EXPECT_EQ(packJson(e).error().text, "The PNG texture is invalid or exceeds 4096 px.");
}

TEST_F(VisualCopyTest, SpriteCopies) {
    // A sprite sheet may measure 6144 px a side, against 4096 for a mesh texture. At one bit per
    // pixel it holds 6144 × 6144 / 8 = 4,718,592 bytes of pixels, so even uncompressed it stays
    // far below 24 MiB.
    putBytes("art/sheet.png", test::makePng({.width = 6144, .height = 6144, .bitDepth = 1, .colorType = 0}));
    Entry e =
        put("hero.qmodel", R"({"kind":"sprite","format":"sprite/1","image":"art/sheet.png","frame":[64,64],
        "clips":{"walk":[0,1]},"secret":"dropped","name":"old"})",
            "Sprite");
    // The title replaces the old name, the image path loses its folder, and a key the copy does
    // not know, such as secret, is left out.
    auto copy = packJson(e, false, "Hero/1");
    ASSERT_TRUE(copy) << copy.error().text;
    EXPECT_EQ((*copy)["kind"], "sprite");
    EXPECT_TRUE(
        JsonText::same((*copy)["model"], Json::parse(R"({"kind":"sprite","format":"sprite/1","frame":[64,64],
        "clips":{"walk":[0,1]},"name":"Hero/1","image":"sheet.png"})")));
    EXPECT_EQ(Png::size(*Base64::decode((*copy)["png"].get<std::string>()))->width, 6144u);

    Entry noImage = put("b.qmodel", R"({"kind":"sprite","image":"missing.png"})", "Sprite");
    EXPECT_EQ(packJson(noImage).error().text, refreshText);
    putBytes("big.png", test::makePng({.width = 6145, .height = 1, .bitDepth = 1, .colorType = 0}));
    Entry big = put("c.qmodel", R"({"kind":"sprite","image":"big.png"})", "Sprite");
    EXPECT_EQ(packJson(big).error().text, "The PNG texture is invalid or exceeds 6144 px.");
}

// Refused only when larger than 24 MiB, for models and for sprites.
TEST_F(VisualCopyTest, VisualCopyLimit) {
    // Each further x adds one byte to the copy, because the plain variant keeps the pattern that
    // an engine part loses. It also accepts this part without a position or size.
    auto model = [](size_t n) {
        return R"({"parts":[{"shape":"box","color":[1,2,3],"pattern":")" + std::string(n, 'x') + "\"}]}";
    };
    auto small = VisualCopy::pack(catalog(), put("a.qmodel", model(1), "Objeto"), "T", false);
    ASSERT_TRUE(small) << small.error().text;
    // The small copy already holds one x, hence the + 1: its size plus the fill - 1 further bytes
    // is exactly the limit.
    const size_t fill = VisualCopy::limit - small->size() + 1;
    auto exact = VisualCopy::pack(catalog(), put("a.qmodel", model(fill), "Objeto"), "T", false);
    ASSERT_TRUE(exact) << exact.error().text;
    EXPECT_EQ(exact->size(), VisualCopy::limit);
    EXPECT_EQ(
        VisualCopy::pack(catalog(), put("a.qmodel", model(fill + 1), "Objeto"), "T", false).error().text,
        "The visual copy exceeds 24 MiB.");

    putBytes("s.png", test::patternPng(2, 2));
    // The clips text is as long as the whole limit, so the copy is too large whatever the size of
    // the PNG.
    Entry sprite =
        put("s.qmodel",
            R"({"kind":"sprite","image":"s.png","clips":")" + std::string(VisualCopy::limit, 'x') + "\"}",
            "Sprite");
    EXPECT_EQ(packJson(sprite).error().text, "The sprite sheet exceeds 24 MiB.");
}

// The engine copy is refused only when larger than 2 MiB.
TEST_F(VisualCopyTest, EngineLimit) {
    // Mesh parts with many unused vertices; each unused "0" written as "10" adds exactly one byte.
    constexpr int parts = 31, unused = 8189;
    // 3 used and 8,189 unused vertices make 8,192, the most a mesh may have. An unused vertex
    // takes 8 bytes with its comma, so 31 parts give 31 × 8,189 × 8 = 2,030,872 bytes plus some
    // text around them, just under the 2,097,152 of 2 MiB; a 32nd part would go over. With one
    // triangle each, the parts stay far from the triangle budget.
    auto packWith = [&](size_t grow) {
        std::string text = R"({"parts":[)";
        size_t changed = 0;
        for (int p = 0; p < parts; ++p) {
            text += std::string(p ? "," : "") +
                    R"({"shape":"mesh","color":[1,1,1],"position":[0,0,0],"size":[1,1,1],)"
                    R"("triangles":[[0,1,2]],"vertices":[[0,0,0],[1,0,0],[0,1,0])";
            for (int i = 0; i < unused; ++i) {
                text += ",[";
                // changed keeps counting across all parts, so exactly the first grow zeros get the
                // extra digit.
                for (int c = 0; c < 3; ++c)
                    text += std::string(c ? "," : "") + (changed++ < grow ? "10" : "0");
                text += "]";
            }
            text += "]}";
        }
        text += "]}";
        return VisualCopy::pack(catalog(), put("big.qmodel", text, "Objeto"), "x", true);
    };
    auto base = packWith(0);
    ASSERT_TRUE(base) << base.error().text;
    ASSERT_LT(base->size(), VisualCopy::engineLimit);
    const size_t grow = VisualCopy::engineLimit - base->size();
    // There have to be enough zeros to lengthen: 31 × 8,189 × 3 = 761,577 are available. With
    // fewer, packWith(grow) would fall short of the limit.
    ASSERT_LT(grow, size_t(parts) * unused * 3);
    auto exact = packWith(grow);
    ASSERT_TRUE(exact) << exact.error().text;
    EXPECT_EQ(exact->size(), VisualCopy::engineLimit);
    EXPECT_EQ(packWith(grow + 1).error().text,
              "The copy exceeds Teskar’s 2 MiB limit. Choose a smaller model.");
}

TEST_F(VisualCopyTest, PngTexts) {
    // The limit passed in appears in the text. Without an argument it is 4096, as the Spanish text
    // below shows.
    EXPECT_EQ(VisualCopy::png(toBytes("nope"), 512).error().text,
              "The PNG texture is invalid or exceeds 512 px.");
    Language::save(MorvoLanguage::es);
    EXPECT_EQ(VisualCopy::png(toBytes("nope")).error().text, "Textura PNG no válida o mayor a 4096 px.");
    EXPECT_TRUE(VisualCopy::png(test::patternPng(3, 3)));
}

// Damaged files (PngSuite's corrupt set) are refused by the copy, the re-encoder and the sprite
// preview alike, so a copy never hides the damage behind fresh checksums.
TEST_F(VisualCopyTest, CorruptPngsRefused) {
    const Bytes good = test::makePng({.width = 32, .height = 32, .colorType = SPNG_COLOR_TYPE_GRAYSCALE});
    // The undamaged picture has to pass first, so that the refusals below can be put down to the
    // damage.
    ASSERT_TRUE(VisualCopy::png(good));
    for (const auto& bad : test::corruptPngs(good)) {
        EXPECT_EQ(VisualCopy::png(bad.bytes).error().text, "The PNG texture is invalid or exceeds 4096 px.")
            << bad.name;
        EXPECT_FALSE(Png::reencode(bad.bytes, 4096)) << bad.name;
        // Only a single pixel is asked for, yet the damage still has to be noticed.
        EXPECT_FALSE(Png::decodeTopLeft(bad.bytes, 1, 1)) << bad.name;
    }
    // A damaged ancillary chunk is only dropped: the pixels are whole.
    Bytes text = test::makePng({.width = 4, .height = 4, .withText = true});
    // The offset found is that of the chunk's length field. 0 can stand for not found, because the
    // 8-byte PNG signature comes before the first chunk.
    const size_t at = test::findChunk(text, "tEXt");
    ASSERT_NE(at, 0u);
    // Length and type take 8 bytes, then comes the data and then the 4-byte checksum, so + 3
    // reaches the checksum's last byte. Flipping one bit there makes the checksum wrong and leaves
    // the image data untouched.
    text[at + 8 + test::readBig(text, at) + 3] ^= 0x01;
    EXPECT_TRUE(VisualCopy::png(text));
    EXPECT_TRUE(Png::decodeTopLeft(text, 1, 1));
}

} // namespace
} // namespace morvo
