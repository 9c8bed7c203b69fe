#include "catalog/references.h"

#include "catalog/parallel.h"

#include <gtest/gtest.h>

#include <string>

namespace morvo {
namespace {

std::vector<Finding> search(std::string_view path, std::string_view json) {
    auto result = References::document(path, asBytes(json));
    EXPECT_TRUE(result) << json;
    if (!result)
        return {};
    EXPECT_FALSE(result->mesh);
    return result->findings;
}

Finding found(std::string target, std::string file, std::string field, std::string label, std::string role) {
    return Finding{std::move(target),
                   Reference{std::move(file), std::move(field), std::move(label), std::move(role)}};
}

// Each case: a document, its path, and every finding in document order.
TEST(DocumentSearch, FindsModelNamesWithPathsLabelsAndRoles) {
    struct Case {
        const char* path;
        const char* json;
        std::vector<Finding> expected;
    } cases[] = {
        {"levels/a.json",
         R"({"units":[{"name":"Hero","model":"hero"}]})",
         {found("hero", "levels/a.json", "units[0].model", "Hero", "Juego")}},
        {"reserve/a.json",
         R"({"units":[{"name":"Hero","model":"hero"}]})",
         {found("hero", "reserve/a.json", "units[0].model", "Hero", "Reserva")}},
        {"levels/a.json",
         R"({"mix":"a","offered":["b"]})",
         {found("a", "levels/a.json", "mix", "", "Generación"),
          found("b", "levels/a.json", "offered[0]", "", "Generación")}},
        {"tests/a.json", R"({"mix":"a"})", {found("a", "tests/a.json", "mix", "", "Prueba")}},
        {"design/x/a.json",
         R"({"model_id":"a","modelId":"b"})",
         {found("a", "design/x/a.json", "model_id", "", "Diseño"),
          found("b", "design/x/a.json", "modelId", "", "Diseño")}},
        {"ui.json",
         R"({"models":["a","b"]})",
         {found("a", "ui.json", "models[0]", "", "Juego"), found("b", "ui.json", "models[1]", "", "Juego")}},
        {"islands/a.json",
         R"([{"id":"I1","hair_model":"h"}])",
         {found("h", "islands/a.json", "[0].hair_model", "I1", "Isla")}},
        // Any string ending in ".qmodel" counts; other keys and values do not.
        {"a.json",
         R"({"modelo":"x","deep":{"any":"m/x.qmodel","n":1,"b":true,"z":null}})",
         {found("m/x.qmodel", "a.json", "deep.any", "", "Juego")}},
        // A "name" that is not a string keeps the inherited label, even when "title" is a string.
        {"a.json",
         R"({"name":"Outer","list":[{"name":7,"title":"T","model":"m"}]})",
         {found("m", "a.json", "list[0].model", "Outer", "Juego")}},
        {"a.json", R"({"title":"T","id":"I","model":"m"})", {found("m", "a.json", "model", "T", "Juego")}},
        // Nesting keeps the section role at every level.
        {"ui/a.json",
         R"({"a":{"b":[[{"model":"m"}]]}})",
         {found("m", "ui/a.json", "a.b[0][0].model", "", "Interfaz")}},
        // A repeated key takes its last value, for the label too.
        {"a.json",
         R"({"name":"A","model":"first","name":"B","model":"second"})",
         {found("second", "a.json", "model", "B", "Juego")}},
        // A mix member of "Juego" turns into "Generación" only in the string itself.
        {"a.json", R"({"mix":{"model":"m"}})", {found("m", "a.json", "mix.model", "", "Juego")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search(c.path, c.json), c.expected) << c.json;
}

// Labels reach children cut to 80 user-perceived characters, counted as clusters, not bytes.
TEST(DocumentSearch, LabelsAreCutToEightyCharacters) {
    std::string accented;
    for (int i = 0; i < 100; ++i)
        accented += "e\xCC\x81"; // e + combining acute: one character
    std::string json = R"({"name":")" + accented + R"(","model":"m","list":["x.qmodel"]})";
    auto findings = search("a.json", json);
    ASSERT_EQ(findings.size(), 2u);
    std::string eighty;
    for (int i = 0; i < 80; ++i)
        eighty += "e\xCC\x81";
    EXPECT_EQ(findings[0].ref.label, eighty);
    EXPECT_EQ(findings[1].ref.label, eighty);
    EXPECT_EQ(findings[1].ref.field, "list[0]");
}

// Objects with many members follow the same rules as small ones.
TEST(DocumentSearch, LargeObjects) {
    std::string json = R"({"name":"First",)";
    for (int i = 0; i < 30; ++i)
        json += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    json += R"("model":"a","name":"Last","model":"b","sub":{"x":"y.qmodel"}})";
    EXPECT_EQ(search("a.json", json),
              (std::vector<Finding>{found("b", "a.json", "model", "Last", "Juego"),
                                    found("y.qmodel", "a.json", "sub.x", "Last", "Juego")}));
}

TEST(DocumentSearch, MeshDocumentsAndInvalidDocuments) {
    auto mesh =
        References::document("props/rock.json", asBytes(R"({"vertices":[],"triangles":[],"model":"m"})"));
    ASSERT_TRUE(mesh);
    EXPECT_TRUE(mesh->mesh);
    EXPECT_TRUE(mesh->findings.empty());
    // Not a mesh: "vertices" is not an array, so the document is searched.
    EXPECT_EQ(search("a.json", R"({"vertices":{},"triangles":[],"model":"m"})").size(), 1u);
    // The last of repeated members decides.
    auto repeated = References::document("a.json", asBytes(R"({"vertices":1,"vertices":[],"triangles":[]})"));
    ASSERT_TRUE(repeated);
    EXPECT_TRUE(repeated->mesh);

    for (const char* bad : {"{", "", "42", "\"x\"", "null", "{\"a\":1,}", "[1] [2]", "{\"a\":\"\xC3\"}"})
        EXPECT_FALSE(References::document("a.json", asBytes(bad))) << bad;
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    EXPECT_FALSE(References::document("a.json", asBytes(deep)));
}

// Documents the fast parser declines but standard JSON allows are still searched.
TEST(DocumentSearch, NumbersBeyondSixtyFourBitsAndByteOrderMark) {
    EXPECT_EQ(search("a.json", R"({"n":123456789012345678901234567890,"model":"m"})"),
              std::vector<Finding>{found("m", "a.json", "model", "", "Juego")});
    EXPECT_EQ(search("a.json", "\xEF\xBB\xBF{\"model\":\"m\"}"),
              std::vector<Finding>{found("m", "a.json", "model", "", "Juego")});
}

TEST(ScriptTokens, QuotedRunsLineByLine) {
    struct Case {
        const char* text;
        std::vector<ScriptToken> expected;
    } cases[] = {
        {"import \"a\" from 'b';", {{1, "a"}, {1, "b"}}},
        {"x = `a' + \"b\"", {{1, "a"}, {1, "b"}}}, // any quote closes
        {"\"\"x\"", {{1, "x"}}},                   // an empty run does not match
        {"\"a\"b\"", {{1, "a"}}},                  // no overlap
        {"'unclosed\n'next'", {{2, "next"}}},      // a token never spans lines
        {"a\r\n'b'", {{3, "b"}}},                  // CR LF is two breaks
        {"\v'a'\f'b'\r'c'", {{2, "a"}, {3, "b"}, {4, "c"}}},
        {"'a'\xC2\x85'b'\xE2\x80\xA8'c'\xE2\x80\xA9'd'", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}},
        {"'h\xC3\xA9roe'", {{1, "h\xC3\xA9roe"}}},
        {"no quotes", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(References::scriptTokens(c.text), c.expected) << c.text;
}

TEST(ReferenceBookTest, FilesByRegistryThenKnownPathAndDropsTheRest) {
    Registry registry{{"hero", "models/hero.qmodel"}};
    ReferenceBook book(registry);
    book.know("models/hero.qmodel");
    book.know("models/tree.qmodel");
    Reference r{"a.json", "model", "", "Juego"};
    book.record("hero", r);
    book.record("models/tree.qmodel", r);
    book.record("nothing", r);
    EXPECT_EQ(book.take("models/hero.qmodel"), std::vector<Reference>{r});
    EXPECT_EQ(book.take("models/tree.qmodel"), std::vector<Reference>{r});
    EXPECT_TRUE(book.take("nothing").empty());
    EXPECT_TRUE(book.take("models/hero.qmodel").empty()); // taken once
}

TEST(ReferenceBookTest, ScriptTokensFileKnownPathsAndMeshNames) {
    Registry registry{{"hero", "models/hero.qmodel"}};
    ReferenceBook book(registry);
    book.know("models/hero.qmodel");
    book.knowMesh("props/rock.json");
    book.knowMesh("env/rock.json");
    book.knowMesh("env/a.b.json");
    const std::string text =
        "load('models/hero.qmodel', 'models/hero.qmodel')\n'rock' 'hero' 'a.b' 'props/rock'";
    book.script("client/main.ts", References::scriptTokens(text));
    Reference twice{"client/main.ts", "Línea 1", "models/hero.qmodel", "SDK"};
    // The same path twice on one line gives two equal references; the registry key "hero" gives none.
    EXPECT_EQ(book.take("models/hero.qmodel"), (std::vector<Reference>{twice, twice}));
    Reference rock{"client/main.ts", "Línea 2", "rock", "SDK"};
    EXPECT_EQ(book.take("props/rock.json"), std::vector<Reference>{rock});
    EXPECT_EQ(book.take("env/rock.json"), std::vector<Reference>{rock});
    EXPECT_EQ(book.take("env/a.b.json"),
              (std::vector<Reference>{{"client/main.ts", "Línea 2", "a.b", "SDK"}}));
}

// Findings placed on many threads and filed together are filed as recorded one by one: the same
// lists in the same order, the same dropped ones, a registry path made known on the way included.
TEST(ReferenceBookTest, PlacedOnManyThreadsFilesAsRecordedInTurn) {
    Registry registry{{"hero", "models/hero.qmodel"}, {"late", "models/late.qmodel"}};
    std::vector<std::vector<Finding>> documents(60);
    for (size_t d = 0; d < documents.size(); ++d)
        for (size_t i = 0; i < 100; ++i) {
            const std::string targets[] = {"hero", "late", "models/m" + std::to_string(i % 7) + ".qmodel",
                                           "props/rock.json", "gone" + std::to_string(i % 3)};
            // Equal file and field pairs, which keep the order they were filed in.
            documents[d].push_back(
                Finding{targets[(d + i) % 5], Reference{"levels/l" + std::to_string(d % 4), "units",
                                                        std::to_string(d * 100 + i), "Juego"}});
        }
    const std::string script = "'rock' 'models/m1.qmodel' 'gone.qmodel' 'late' 'models/late.qmodel'";
    const auto fill = [&](ReferenceBook& book) {
        for (int m = 0; m < 7; ++m)
            book.know("models/m" + std::to_string(m) + ".qmodel");
        book.know("models/hero.qmodel");
        book.knowMesh("props/rock.json");
    };
    ReferenceBook inTurn(registry), together(registry);
    fill(inTurn);
    fill(together);
    for (auto findings : documents)
        for (auto& f : findings)
            inTurn.record(std::move(f));
    inTurn.script("client/a.ts", References::scriptTokens(script));
    std::vector<ReferenceBook::Placed> placed(documents.size());
    parallel(documents.size(), 8, [&](size_t d) { placed[d] = together.place(std::move(documents[d])); });
    together.file(std::move(placed), 8);
    together.prepareLines(3); // line fields made ahead give the same references
    std::vector<ReferenceBook::Placed> scripts(1);
    scripts[0] = together.placeScript("client/a.ts", References::scriptTokens(script));
    together.file(std::move(scripts), 8);
    for (std::string path : {"models/hero.qmodel", "models/late.qmodel", "models/m0.qmodel",
                             "models/m1.qmodel", "models/m6.qmodel", "props/rock.json"}) {
        const auto expected = inTurn.take(path);
        EXPECT_FALSE(expected.empty()) << path;
        EXPECT_EQ(together.take(path), expected) << path;
    }
    const auto dropped = inTurn.takeDropped();
    EXPECT_EQ(dropped.size(), 1200u + 1u);
    EXPECT_EQ(together.takeDropped(), dropped);
}

TEST(ModelReferences, BasePiecesAndDetailLevels) {
    Header header;
    header.base = "hero";
    header.pieces = {{"armor"}, {"models/helmet.qmodel"}};
    header.lod = Header::LOD{"models/mid.qmodel", "models/far.qmodel"};
    auto findings = References::model("models/knight.qmodel", "Knight", header);
    std::vector<Finding> expected = {
        found("hero", "models/knight.qmodel", "base", "Knight", "Figura"),
        found("armor", "models/knight.qmodel", "pieces[0]", "Knight", "Figura"),
        found("models/helmet.qmodel", "models/knight.qmodel", "pieces[1]", "Knight", "Figura"),
        found("models/mid.qmodel", "models/knight.qmodel", "lod.medium", "Knight", "Detalle"),
        found("models/far.qmodel", "models/knight.qmodel", "lod.far", "Knight", "Detalle"),
    };
    EXPECT_EQ(findings, expected);
    Header far;
    far.lod = Header::LOD{std::nullopt, "f"};
    EXPECT_EQ(References::model("m.qmodel", "M", far),
              std::vector<Finding>{found("f", "m.qmodel", "lod.far", "M", "Detalle")});
    EXPECT_TRUE(References::model("m.qmodel", "M", Header{}).empty());
}

// File, then field, in plain string order; equal pairs keep the order they were found in.
TEST(ReferenceSort, StableByFileThenField) {
    std::vector<Reference> refs = {{"b.json", "x", "1", "Juego"},
                                   {"a.json", "units[2]", "2", "Juego"},
                                   {"a.json", "units[10]", "3", "Juego"},
                                   {"a.json", "units[2]", "4", "Juego"},
                                   {"B.json", "z", "5", "Juego"}};
    References::sort(refs);
    std::vector<std::string> labels;
    for (const auto& r : refs)
        labels.push_back(r.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"5", "3", "2", "4", "1"}));
}

TEST(SectionRole, ByFirstComponent) {
    EXPECT_EQ(References::sectionRole("reserve/a.json"), "Reserva");
    EXPECT_EQ(References::sectionRole("tests/a/b.json"), "Prueba");
    EXPECT_EQ(References::sectionRole("design/a.json"), "Diseño");
    EXPECT_EQ(References::sectionRole("ui/a.json"), "Interfaz");
    EXPECT_EQ(References::sectionRole("islands/a.json"), "Isla");
    EXPECT_EQ(References::sectionRole("ui"), "Interfaz");
    EXPECT_EQ(References::sectionRole("uis/a.json"), "Juego");
    EXPECT_EQ(References::sectionRole("levels/reserve/a.json"), "Juego");
}

} // namespace
} // namespace morvo
