/*
 * Exercises the two halves of bringing a model in from disk: read(), which turns a chosen file
 * into JSON with its name, its bytes in Base64 and the material libraries of an OBJ, and
 * prepare(), which turns qmodel text into a native download. The read tests lay out real files,
 * folders and links under the fixture's temporary folder and check the JSON or the exact refusal
 * text. The prepare tests build a valid document, alter it and pass it on as text. The halves are
 * tested apart: no output of read() is fed to prepare().
 */
#include "copies/local_model_import.h"

#include "base/base64.h"
#include "base/digest.h"
#include "copies_fixture.h"

#include <fstream>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::CopiesTest;

const char* const sizeText = "Choose a model up to 2 MiB.";
// One text covers the refusals of prepare() that concern the envelope, the name, the part count or
// the raw size. Syntax errors and engine refusals carry other texts.
const char* const checkText = "Check the name and geometry.";

using LocalModelImportRead = CopiesTest;

// An upper-case extension is accepted, and the name comes back with its case kept and its folder
// removed.
TEST_F(LocalModelImportRead, ReadsChosenFile) {
    fs::path file = tmp.write("in/Chair.GLB", "glTF\x02");
    auto read = LocalModelImport::read(file);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read,
              (Json{{"filename", "Chair.GLB"}, {"data", Base64::encode(std::string_view("glTF\x02"))}}));
}

// An OBJ brings the material files it names from its own folder, and nothing from elsewhere.
TEST_F(LocalModelImportRead, ObjMaterialLibraries) {
    // The first library line ends in CR LF, so a CR left on the name would miss crate.mtl. The
    // second name contains a space and still has to be found as one file. The names on the last
    // line must be left out without failing the read.
    const std::string obj =
        "# made by hand\r\nmtllib crate.mtl\r\nmtllib My Colours.mtl\nmtllib ../secret.mtl link.mtl "
        "sub/x.mtl missing.mtl folder.mtl\nv 0 0 0\n";
    fs::path file = tmp.write("in/crate.obj", obj);
    tmp.write("in/crate.mtl", "newmtl wood\nKd 0.5 0.3 0.1\n");
    tmp.write("in/My Colours.mtl", "newmtl red\nKd 1 0 0\n");
    // secret.mtl and sub/x.mtl do exist, so their absence from the result shows that the path was
    // refused, not that the file was missing.
    tmp.write("secret.mtl", "newmtl x\n");
    tmp.write("in/sub/x.mtl", "newmtl x\n");
    fs::create_directories(tmp.path / "in/folder.mtl");
    fs::create_symlink(tmp.path / "secret.mtl", tmp.path / "in/link.mtl");
    auto read = LocalModelImport::read(file);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ((*read)["materials"], (Json{{"crate.mtl", "newmtl wood\nKd 0.5 0.3 0.1\n"},
                                          {"My Colours.mtl", "newmtl red\nKd 1 0 0\n"}}));
    // Other formats, and an OBJ without libraries, bring none.
    tmp.write("in/plain.obj", "v 0 0 0\n");
    // The key is left out altogether here, not set to an empty object.
    EXPECT_FALSE(LocalModelImport::read(tmp.path / "in/plain.obj")->contains("materials"));
}

// Extension, kind of file and size are checked before anything is read, each refusal saying which.
TEST_F(LocalModelImportRead, Refusals) {
    // a.txt and noext hold the same text as this valid OBJ, and link.obj points at it, so their
    // refusals can only come from the extension or from the link itself.
    fs::path good = tmp.write("in/a.obj", "v 0 0 0");
    tmp.write("in/a.txt", "v 0 0 0");
    tmp.write("in/noext", "v 0 0 0");
    tmp.write("in/empty.stl", "");
    fs::create_symlink(good, tmp.path / "in/link.obj");
    fs::create_directories(tmp.path / "in/folder.json");
    const char* const extensionText = "Choose a GLB, glTF, OBJ, STL, QMB, QMODEL or JSON file.";
    const std::pair<const char*, const char*> cases[] = {
        {"a.txt", extensionText},
        {"noext", extensionText},
        {"empty.stl", "The file is empty."},
        {"link.obj", "Choose the model file itself, not a link to it."},
        {"folder.json", "Choose a file, not a folder or a special file."},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(LocalModelImport::read(tmp.path / "in" / name).error().text, text) << name;
    // A missing file gives the system's own error text, not one of the importer's.
    auto missing = LocalModelImport::read(tmp.path / "in/missing.glb");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, std::strerror(ENOENT));
}

TEST_F(LocalModelImportRead, SizeBoundary) {
    fs::path file = tmp.path / "big.qmb";
    // resize_file needs an existing file, so an empty one is created first; growing it then fills
    // it with zeros.
    std::ofstream(file).close();
    fs::resize_file(file, LocalModelImport::limit);
    auto read = LocalModelImport::read(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(Base64::decode((*read)["data"].get<std::string>())->size(), LocalModelImport::limit);
    fs::resize_file(file, LocalModelImport::limit + 1);
    EXPECT_EQ(LocalModelImport::read(file).error().text, sizeText);
}

class LocalModelImportPrepare : public CopiesTest {
protected:
    static Json document(size_t parts, std::string name = "Silla") {
        Json d = {{"format", "qmodel/1"}, {"kind", "primitives"}, {"name", name}, {"parts", Json::array()}};
        // Each part has the same id plus a material and a pattern, so the copy has to renumber the
        // ids and drop the other two keys.
        for (size_t i = 0; i < parts; ++i)
            d["parts"].push_back(Json::parse(
                R"({"id":"mine","shape":"box","color":[1,2,3],"position":[0,0,0],"size":[1,1,1],"material":"wood","pattern":"x"})"));
        return d;
    }
    static Result<Download> prepare(const Json& d) { return LocalModelImport::prepare(d.dump()); }
};

// The copy is a native copy of the checked parts, ids renumbered, serialised with "\/".
TEST_F(LocalModelImportPrepare, BuildsNativeCopy) {
    auto d = prepare(document(2, "  Silla  "));
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->name, "Silla");
    EXPECT_FALSE(d->sdk || d->sprite || d->texture);
    EXPECT_EQ(asText(d->bytes),
              R"({"format":"qmodel\/1","kind":"primitives","name":"Silla","parts":[)"
              R"({"color":[1,2,3],"id":"part1","position":[0,0,0],"shape":"box","size":[1,1,1]},)"
              R"({"color":[1,2,3],"id":"part2","position":[0,0,0],"shape":"box","size":[1,1,1]}]})");
}

TEST_F(LocalModelImportPrepare, Checks) {
    // 64 parts and a name of 48 characters are the largest accepted; 65 and 49 are refused below.
    // 64 boxes of 12 triangles cost only 768, so the triangle budget plays no role here.
    EXPECT_TRUE(prepare(document(64)));
    EXPECT_TRUE(prepare(document(1, std::string(48, 'n'))));
    EXPECT_TRUE(prepare(document(1, "ñandú 🦙")));
    // A name of blanks is empty once trimmed. dump() escapes the tab, so the text stays valid JSON
    // and it is the name check that refuses it.
    std::vector<Json> refused = {document(65),        document(0),
                                 document(1, "   "),  document(1, std::string(49, 'n')),
                                 document(1, "a\tb"), document(1, "a\u0085b"),
                                 Json::array(),       Json("text")};
    Json format = document(1);
    format["format"] = "qmodel/2";
    Json kind = document(1);
    kind["kind"] = "figure";
    Json name = document(1);
    name["name"] = 5;
    Json parts = document(1);
    parts["parts"][0] = 1;
    for (Json j : {format, kind, name, parts})
        refused.push_back(j);
    for (const auto& j : refused)
        EXPECT_EQ(prepare(j).error().text, checkText) << j.dump().substr(0, 120);
    // Blanks alone would also be a syntax error, which has another text, so checkText shows that
    // the size is tested before parsing.
    EXPECT_EQ(LocalModelImport::prepare(std::string(VisualCopy::limit + 1, ' ')).error().text, checkText);
    auto syntax = LocalModelImport::prepare("{");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().text, checkText);
}

// Parts go through the engine check with one shared triangle budget.
TEST_F(LocalModelImportPrepare, EngineChecks) {
    Json d = document(1);
    d["parts"][0]["shape"] = "blob";
    EXPECT_EQ(prepare(d).error().text, "A part of this model is incompatible with Teskar.");
    Json spheres = document(51);
    for (auto& p : spheres["parts"])
        p["shape"] = "sphere";
    // 51 spheres of 120 triangles: the refusal says how many the model has.
    EXPECT_EQ(prepare(spheres).error().text,
              "Teskar supports up to 6,000 triangles per model. This one has 6,120.");
    // Without the last sphere the model has 50 × 120 = 6,000 triangles, exactly the budget, which
    // still passes.
    spheres["parts"].erase(50);
    EXPECT_TRUE(prepare(spheres));
}

} // namespace
} // namespace morvo
