/*
 * Tests how a model file's header is decoded and how a catalog entry becomes a preview reply. The
 * Header tests run both decoders on the same text and demand equal results. The Preview tests
 * share a fixture with one source and a small registry: each writes files into a temporary folder,
 * asks the catalog for an entry, and inspects the JSON that comes back. Sprite replies carry PNGs
 * as data URLs, which are decoded again so that pixels, not encoded bytes, are compared with the
 * sheet.
 */
#include "catalog/preview.h"

#include "base/base64.h"
#include "catalog/image.h"
#include "catalog/test_png.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Both decoders (the tree one for ordinary files, the streaming one for large files) must agree.
std::optional<Header> decode(std::string_view text) {
    // Calling the streaming decoder directly lets short texts reach it, which Header::decode
    // reserves for large documents.
    auto tree = Header::decode(asBytes(text));
    auto streamed = Header::decodeStreaming(asBytes(text));
    EXPECT_EQ(tree, streamed) << text;
    return tree;
}

// Listed members must have their JSON types; null counts as absent; other members are ignored.
TEST(Header, Decoding) {
    auto full = decode(R"({"name":"Hero","id":"hero","kind":"figure","humanoid":false,"base":"body",
        "pieces":["armor",{"piece":"helmet","colors":{}}],"lod":{"medium":"hero_m","far":null},"extra":[1]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name, "Hero");
    EXPECT_EQ(full->id, "hero");
    EXPECT_EQ(full->kind, "figure");
    // The document says false, yet this is true: what counts is that the member is present and not
    // null.
    EXPECT_TRUE(full->humanoid);
    EXPECT_EQ(full->base, "body");
    EXPECT_EQ(full->pieces, (std::vector<Header::Piece>{{"armor"}, {"helmet"}}));
    // A null level inside "lod" is the same as a missing one.
    EXPECT_EQ(full->lod, (Header::LOD{"hero_m", std::nullopt}));

    // All-null members must equal a default header, not merely decode.
    auto nulls = decode(R"({"name":null,"humanoid":null,"pieces":null,"lod":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, Header{});
    // The last of repeated members wins.
    auto repeated = decode(
        R"({"name":1,"name":"B","pieces":{},"pieces":[{"piece":1,"piece":"p"}],"humanoid":1,"humanoid":null})");
    ASSERT_TRUE(repeated);
    // The earlier "name":1 has the wrong type but is overridden, so it does no harm. The reverse
    // order, a good value followed by a bad one, is refused in the list below.
    EXPECT_EQ(repeated->name, "B");
    EXPECT_EQ(repeated->pieces, (std::vector<Header::Piece>{{"p"}}));
    EXPECT_FALSE(repeated->humanoid);
    // Zero and empty values also count as present.
    for (const char* marker : {"0", "{}", "\"\"", "[]"})
        EXPECT_TRUE(decode(std::string(R"({"humanoid":)") + marker + "}")->humanoid) << marker;

    // Besides wrong member types, this covers roots that are not objects, unclosed or empty text,
    // invalid UTF-8 and a number too large for a double, even under an ignored key.
    for (const char* bad :
         {R"({"name":1})", R"({"id":true})", R"({"kind":{}})", R"({"base":["a"]})", R"({"pieces":{}})",
          R"({"pieces":["a",{"piece":3}]})", R"({"pieces":[{"id":"a"}]})", R"({"pieces":[null]})",
          R"({"lod":[]})", R"({"lod":{"far":3}})", R"([1])", R"("x")", R"({"name":"a")", "",
          "{\"name\":\"\xff\"}", R"({"pieces":[["a"]]})", R"({"pieces":["a"],"pieces":{}})",
          R"({"lod":{"far":{}}})", R"({"x":1e400})"}) {
        EXPECT_FALSE(decode(bad)) << bad;
    }
}

// A large document goes through the streaming decoder with the same result.
TEST(Header, LargeDocument) {
    std::string big = R"({"parts":[)";
    // The loop ends once the text has reached the threshold, so the finished document is sure to
    // be streamed.
    while (big.size() < Header::streamingFrom)
        big += R"({"shape":"box","size":[1,1,1],"name":"x"},)";
    // The decoy names inside "parts" and the "piece" inside "colors" must not be mistaken for the
    // members at their proper level.
    big += R"({}],"name":"Big","pieces":["a",{"piece":"b","colors":{"piece":3}}],"lod":{"far":"f"}})";
    auto h = Header::decode(asBytes(big));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "Big");
    EXPECT_EQ(h->pieces, (std::vector<Header::Piece>{{"a"}, {"b"}}));
    EXPECT_EQ(h->lod, (Header::LOD{std::nullopt, "f"}));
    // Replacing the closing brace leaves the root open. Every wanted member has been read by then,
    // so the decoder must still check the end of the text.
    big.back() = ',';
    EXPECT_FALSE(Header::decode(asBytes(big)));
}

// A kind of "piece" wins over the humanoid marker, while "prop" gives way to it. Kinds are
// case-sensitive, so "Figure" falls back to "Objeto".
TEST(Header, Type) {
    struct Case {
        const char* json;
        const char* type;
    } cases[] = {
        {R"({"kind":"figure"})", "Personaje"}, {R"({"kind":"piece","humanoid":1})", "Equipo"},
        {R"({"kind":"sprite"})", "Sprite"},    {R"({"kind":"prop","humanoid":false})", "Personaje"},
        {R"({"kind":"Figure"})", "Objeto"},    {R"({})", "Objeto"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.json)->type(), c.type) << c.json;
}

// Frame sides are whole numbers from 1 to 4096. A float with a whole value, such as 4096.0, is
// accepted, but 1.5 is not.
TEST(SpriteSheet, Frame) {
    EXPECT_EQ(SpriteSheet::frame(Json::parse("[64, 32]"))->width, 64);
    EXPECT_EQ(SpriteSheet::frame(Json::parse("[4096, 4096.0]"))->height, 4096);
    for (const char* bad : {"[0, 32]", "[5000, 32]", "[4097, 1]", "[1, 2, 3]", "[1]", "[1.5, 2]",
                            "[\"1\", 2]", "{}", "[true, 1]"})
        EXPECT_FALSE(SpriteSheet::frame(Json::parse(bad))) << bad;
    // The side limit also holds when the numbers are passed directly, without going through the
    // JSON check.
    EXPECT_FALSE(SpriteSheet::firstFrame(test::patternPng(8, 8), 4097, 1));
}

class Preview : public testing::Test {
protected:
    // The catalog is built before the files exist, and tests add more later, so previews depend on
    // what is on disk when they are asked for. The registry maps the keys that "base" and "pieces"
    // may name to paths below the root.
    void SetUp() override {
        root = fs::canonical(tmp.path);
        Catalog::Parts parts;
        parts.sources = {Source{"S", root}};
        parts.registry = {Registry{{"hero", "models/hero.qmodel"},
                                   {"armor", "models/armor.qmodel"},
                                   {"helmet", "models/helmet.qmodel"},
                                   {"latin", "models/latin.qmodel"}}};
        parts.revisions = {"r"};
        catalog = std::make_shared<Catalog>(std::move(parts));
        tmp.write("models/hero.qmodel", R"({"kind":"figure"})");
        tmp.write("models/armor.qmodel", R"({"kind":"piece","name":"Armor"})");
        tmp.write("models/helmet.qmodel", R"({"kind":"piece"})");
        // The byte 0xe9 followed by a quote is not valid UTF-8, which makes this member registered
        // and present but unusable.
        tmp.write("models/latin.qmodel", "{\"name\":\"\xe9\"}");
    }
    // The entry is not added to the catalog's items; the preview finds its file through the source
    // index and the path. Id and name are fillers.
    Entry entry(std::string path, std::string type) {
        return Entry{0, std::move(path), "x", "x", std::move(type)};
    }
    void writeBytes(const std::string& relative, const Bytes& b) { tmp.write(relative, asText(b)); }
    // The PNG inside a "sprite" data URL.
    static Bytes spriteOf(const Json& reply) {
        std::string url = reply.at("sprite");
        EXPECT_TRUE(url.starts_with("data:image/png;base64,"));
        // The prefix "data:image/png;base64," is 22 characters long, so the rest is the encoded
        // image.
        return *Base64::decode(url.substr(22));
    }

    TempDir tmp;
    fs::path root;
    std::shared_ptr<Catalog> catalog;
};

// The base and every piece are collected from the registry, each with its file's text.
TEST_F(Preview, ModelMembers) {
    // "armor" is listed twice but appears once in the reply, because members are keyed by name.
    const std::string text =
        R"({"name":"Knight","base":"hero","pieces":["armor",{"piece":"helmet"},"armor"]})";
    tmp.write("knight.qmodel", text);
    auto reply = catalog->preview(entry("knight.qmodel", "Personaje"));
    ASSERT_TRUE(reply);
    // The file's text is passed on unchanged rather than parsed and written again.
    EXPECT_EQ(reply->at("model"), text);
    EXPECT_EQ(reply->at("members"), (Json{{"hero", R"({"kind":"figure"})"},
                                          {"armor", R"({"kind":"piece","name":"Armor"})"},
                                          {"helmet", R"({"kind":"piece"})"}}));
    EXPECT_FALSE(reply->contains("texture"));
}

// Any member that is not a registry key, unreadable or not UTF-8 leaves no preview at all.
TEST_F(Preview, MemberFailures) {
    // The second document names an existing file by its path, which is not accepted in place of a
    // registry key.
    for (const char* text : {R"({"base":"hero","pieces":["visor"]})", R"({"base":"models/hero.qmodel"})",
                             R"({"base":"hero","pieces":["latin"]})"}) {
        tmp.write("m.qmodel", text);
        EXPECT_FALSE(catalog->preview(entry("m.qmodel", "Objeto"))) << text;
    }
    // The key stays in the registry while its file is gone, so the lookup succeeds and the read
    // fails.
    fs::remove(root / "models/helmet.qmodel");
    tmp.write("m.qmodel", R"({"base":"hero","pieces":[{"piece":"helmet"}]})");
    EXPECT_FALSE(catalog->preview(entry("m.qmodel", "Objeto")));
}

// Without a base (or without a header) "members" is empty.
TEST_F(Preview, ModelWithoutBase) {
    // The first document names an unregistered piece, which is no failure here because pieces are
    // not collected without a base. The other two have no usable header, yet their text is still
    // shown.
    for (const char* text : {R"({"pieces":["nothing"]})", R"({"name":7})", "not json"}) {
        tmp.write("m.qmodel", text);
        auto reply = catalog->preview(entry("m.qmodel", "Revisar"));
        ASSERT_TRUE(reply) << text;
        EXPECT_EQ(reply->at("model"), text);
        EXPECT_EQ(reply->at("members"), Json::object());
    }
}

// Invalid UTF-8, a missing file or a source index out of range give no preview for any type.
TEST_F(Preview, UnreadableEntries) {
    tmp.write("bad.qmodel", "{\"name\":\"\xff\"}");
    for (const char* type : {"Objeto", "Revisar", "Malla SDK", "Sprite"}) {
        EXPECT_FALSE(catalog->preview(entry("bad.qmodel", type))) << type;
        EXPECT_FALSE(catalog->preview(entry("missing.qmodel", type))) << type;
    }
    // The path is valid, so only the index can cause the refusal. With one source, 1 is just past
    // the end and -1 just before the start.
    Entry outside = entry("models/hero.qmodel", "Objeto");
    outside.source = 1;
    EXPECT_FALSE(catalog->preview(outside));
    outside.source = -1;
    EXPECT_FALSE(catalog->preview(outside));
}

// A mesh's sibling PNG is passed on as a data URL, unchecked, only when asked for.
TEST_F(Preview, MeshTexture) {
    const std::string mesh = R"({"vertices":[],"triangles":[]})";
    tmp.write("props/rock.json", mesh);
    auto bare = catalog->preview(entry("props/rock.json", "Malla SDK"));
    ASSERT_TRUE(bare);
    // Comparing the whole reply also proves that a mesh gets no "members" key.
    EXPECT_EQ(*bare, (Json{{"model", mesh}}));
    tmp.write("props/rock.png", "not even a png");
    auto textured = catalog->preview(entry("props/rock.json", "Malla SDK"));
    EXPECT_EQ(textured->at("texture"),
              "data:image/png;base64," + Base64::encode(std::string_view("not even a png")));
    // The PNG is still there; only the false argument leaves the texture out.
    EXPECT_FALSE(catalog->preview(entry("props/rock.json", "Malla SDK"), false)->contains("texture"));
}

// The first frame is cut at the sheet's top-left corner and limited to the sheet.
TEST_F(Preview, SpriteFrames) {
    // The upper-case extension shows that the check for PNG names ignores case.
    writeBytes("art/sheet.PNG", test::patternPng(100, 50));
    tmp.write("hero.qmodel", R"({"kind":"sprite","image":"art/sheet.PNG","frame":[64,32]})");
    auto reply = catalog->preview(entry("hero.qmodel", "Sprite"));
    ASSERT_TRUE(reply);
    // A sprite reply holds the picture alone, without the model text.
    EXPECT_EQ(reply->size(), 1u);
    Bytes frame = spriteOf(*reply);
    auto pixels = Png::decodeTopLeft(frame, 4096, 4096);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->width, 64u);
    EXPECT_EQ(pixels->height, 32u);
    EXPECT_EQ(pixels->rgba, Png::decodeTopLeft(test::patternPng(100, 50), 64, 32)->rgba);

    // A frame of 4096 × 4096 is allowed but larger than the sheet, so the cut shrinks to 100 × 50.
    tmp.write("big.qmodel", R"({"kind":"sprite","image":"art/sheet.PNG","frame":[4096,4096]})");
    auto whole = Png::decodeTopLeft(spriteOf(*catalog->preview(entry("big.qmodel", "Sprite"))), 4096, 4096);
    EXPECT_EQ(whole->width, 100u);
    EXPECT_EQ(whole->height, 50u);
}

// The first animation with two frames or more comes with its frames cut from the sheet, numbered
// left to right, then top to bottom; the first frame stays as it was.
TEST_F(Preview, SpriteAnimation) {
    const Bytes sheet = test::patternPng(40, 20); // 4 × 2 frames of 10 × 10
    writeBytes("sheet.png", sheet);
    const Raster whole = *Png::decodeTopLeft(sheet, 40, 20);
    // Cuts frame i by hand as the expected value. Frame 5 lies at x = 10, y = 10, so its first row
    // starts at (10 * 40 + 10) * 4 = 1640 and spans 40 values, ten pixels of four.
    auto cut = [&](std::uint32_t i) {
        Bytes out;
        const std::uint32_t x = (i % 4) * 10, y = (i / 4) * 10;
        for (std::uint32_t row = 0; row < 10; ++row) {
            auto from = whole.rgba.begin() + ((y + row) * 40 + x) * 4;
            out.insert(out.end(), from, from + 40);
        }
        return out;
    };
    // "still" has one frame and is passed over in favour of "idle". The frame list and rate come
    // from the view, while "loop" comes from the clip of the same name.
    tmp.write("s.qmodel", R"({"kind":"sprite","image":"sheet.png","frame":[10,10],)"
                          R"("views":{"front":{"still":{"frames":[2]},"idle":{"frames":[0,5,7],"fps":12}}},)"
                          R"("clips":{"idle":{"loop":false}}})");
    auto reply = catalog->preview(entry("s.qmodel", "Sprite"));
    ASSERT_TRUE(reply && reply->contains("animation"));
    // The still picture remains frame 0 of the sheet, not frame 2 from "still".
    EXPECT_EQ(Png::decodeTopLeft(spriteOf(*reply), 99, 99)->rgba, cut(0));
    // The last argument turns the animation off and must leave the sprite itself unchanged.
    auto still = catalog->preview(entry("s.qmodel", "Sprite"), true, false);
    EXPECT_EQ(still, Json({{"sprite", (*reply)["sprite"]}}));
    const Json& animation = (*reply)["animation"];
    EXPECT_EQ(animation["name"], "idle");
    EXPECT_EQ(animation["fps"], 12);
    EXPECT_EQ(animation["loop"], false);
    ASSERT_EQ(animation["frames"].size(), 3u);
    const std::uint32_t shown[] = {0, 5, 7};
    for (size_t i = 0; i < 3; ++i) {
        // Each animation frame is a plain data URL string, wrapped here so that spriteOf can read
        // it.
        auto frame = Png::decodeTopLeft(spriteOf(Json{{"sprite", animation["frames"][i]}}), 99, 99);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, 10u);
        EXPECT_EQ(frame->rgba, cut(shown[i])) << i;
    }

    // The rate is kept within 1 to 60 frames per second; a frame outside the sheet, a single
    // frame or no clip at all gives the first frame alone.
    const std::vector<std::pair<std::string, Json>> cases = {
        {R"("views":{"front":{"a":{"frames":[0,1]}}})", 8},
        {R"("views":{"front":{"a":{"frames":[0,1],"fps":0.5}}})", 1},
        {R"("views":{"front":{"a":{"frames":[0,1],"fps":240}}})", 60},
        {R"("views":{"front":{"a":{"frames":[0,1],"fps":12.5}}})", 12.5},
        {R"("clips":{"walk":{"frames":[3,4],"fps":6}})", 6},
        {R"("views":{"front":{"a":{"frames":[0,8]}}})", nullptr},
        {R"("views":{"front":{"a":{"frames":[1]}}})", nullptr},
        {R"("views":{"front":{"a":{"frames":[0,"1"]}}})", nullptr},
        {R"("faces":1)", nullptr},
    };
    // The second value is the expected rate, or null where no animation may appear. A missing rate
    // becomes 8, 0.5 rises to 1 and 240 drops to 60. The sheet holds frames 0 to 7, so frame 8 is
    // the first one outside, and it rules out the animation rather than being skipped.
    for (const auto& [members, fps] : cases) {
        tmp.write("s.qmodel", R"({"kind":"sprite","image":"sheet.png","frame":[10,10],)" + members + "}");
        auto r = catalog->preview(entry("s.qmodel", "Sprite"));
        ASSERT_TRUE(r && r->contains("sprite")) << members;
        // The sprite was asserted above, so a bad clip costs only the animation, never the whole
        // preview.
        if (fps.is_null())
            EXPECT_FALSE(r->contains("animation")) << members;
        else
            EXPECT_EQ(r->value("animation", Json())["fps"], fps) << members;
    }
}

// A sprite without a usable first frame gives no preview at all, unlike one with a bad animation.
TEST_F(Preview, SpriteFailures) {
    writeBytes("sheet.png", test::patternPng(10, 10));
    // These are valid PNG bytes under another extension, so the refusal comes from the name, not
    // the content.
    writeBytes("sheet.jpg", test::patternPng(10, 10));
    Bytes truncated = test::patternPng(10, 10);
    // The closing IEND chunk takes 12 bytes, so dropping 20 also damages the chunk before it.
    truncated.resize(truncated.size() - 20);
    writeBytes("cut.png", truncated);
    for (const char* doc :
         {R"({"image":"sheet.png","frame":[0,32]})", R"({"image":"sheet.png","frame":[5000,32]})",
          R"({"image":"sheet.png","frame":[8,8,8]})", R"({"image":"sheet.jpg","frame":[8,8]})",
          R"({"image":"missing.png","frame":[8,8]})", R"({"image":"cut.png","frame":[8,8]})",
          R"({"image":3,"frame":[8,8]})", R"({"frame":[8,8]})", R"([1])"}) {
        tmp.write("s.qmodel", doc);
        EXPECT_FALSE(catalog->preview(entry("s.qmodel", "Sprite"))) << doc;
    }
}

} // namespace
} // namespace morvo
