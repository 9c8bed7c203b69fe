/*
 * Writes small source folders to disk, runs `CatalogScan` over them and checks the parts it
 * returns: entries with their references, issue lines, registry, revisions and dangling
 * references. The fixture's `write` fills one root, `scan` reads it without a cache, and `find`
 * and `paths` look into the result. The first tests fix the rules for what is taken, read or
 * reported. The later ones repeat scans on several threads, and with snapshots, and ask for the
 * same result as on one thread.
 */
#include "catalog/scan.h"

#include "base/digest.h"
#include "base/files.h"
#include "base/language.h"
#include "catalog/inventory.h"
#include "catalog/preview.h"
#include "catalog/snapshot.h"
#include "fakes/deep_json.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

class Scan : public testing::Test {
protected:
    // Links above the root are resolved here, because a root reached through a link is listed but
    // not read.
    fs::path root() const { return fs::canonical(tmp.path) / "p"; }
    void write(const std::string& relative, std::string_view content) const {
        tmp.write("p/" + relative, content);
    }
    Source source(const std::string& name = "P") const { return Source{name, root()}; }
    // Gives the raw parts, with no cache folder. Tests that are about threads pass a count; the
    // others run on one.
    Catalog::Parts scan(unsigned threads = 1) const {
        return CatalogScan::parts({source()}, ScanOptions{std::nullopt, false, threads});
    }
    // The result points into `parts`, which has to outlive it, and is null when no entry has the
    // path.
    static const Entry* find(const Catalog::Parts& parts, std::string_view path) {
        for (const auto& e : parts.items)
            if (e.path == path)
                return &e;
        return nullptr;
    }
    // Keeps the order of the scan, so comparing with a list checks the sorting too.
    static std::vector<std::string> paths(const Catalog::Parts& parts) {
        std::vector<std::string> out;
        for (const auto& e : parts.items)
            out.push_back(e.path);
        return out;
    }
    TempDir tmp;
};

// A registered file that is missing is still an entry, to be reviewed, with an issue line.
TEST_F(Scan, RegistryEntries) {
    write("project.quon.json",
          R"({"assets":{"hero":"models/hero.qmodel","b":"models/two.qmodel","a":"models/two.qmodel",
                                  "mesh":"models/a.json","n":5}})");
    write("models/two.qmodel", R"({"id":"own","name":"Two","kind":"piece"})");
    auto parts = scan();
    // `mesh` points to a `.json` file and `n` is a number, so neither is registered. The rest is
    // ordered by path and then by key, which puts `hero` before `a`.
    EXPECT_EQ(parts.registry,
              (std::vector<Registry>{
                  {{"hero", "models/hero.qmodel"}, {"a", "models/two.qmodel"}, {"b", "models/two.qmodel"}}}));
    ASSERT_EQ(paths(parts), (std::vector<std::string>{"models/hero.qmodel", "models/two.qmodel"}));
    const Entry& hero = parts.items[0];
    EXPECT_EQ(hero.id, "hero");
    // With no file to read, the key serves as both id and name, the hash stays empty and the size
    // is 0.
    EXPECT_EQ(hero.name, "hero");
    EXPECT_EQ(hero.type, "Revisar");
    EXPECT_EQ(hero.hash, "");
    EXPECT_EQ(hero.bytes, 0);
    EXPECT_TRUE(hero.registered);
    const Entry& two = parts.items[1];
    EXPECT_EQ(two.id, "a"); // the smaller key wins over the model's own id
    EXPECT_EQ(two.name, "Two");
    EXPECT_EQ(two.type, "Equipo");
    EXPECT_TRUE(two.registered);
    EXPECT_EQ(parts.issues, std::vector<std::string>{"P · models/hero.qmodel · file not found"});
    ASSERT_EQ(parts.revisions.size(), 1u);
    EXPECT_EQ(parts.revisions[0].size(), 36u);
}

TEST_F(Scan, RegistryDocumentFallback) {
    // The state of the project file decides. While it is absent this document is read; once it is
    // an object without `assets` the registry is empty; when it is an array, this document is read
    // again.
    write("assets.json", R"({"assets":{"x":"x.qmodel"}})");
    write("x.qmodel", "{}");
    EXPECT_EQ(scan().registry[0], (Registry{{"x", "x.qmodel"}}));
    write("project.quon.json", R"({"name":"no assets here"})");
    EXPECT_TRUE(scan().registry[0].empty()); // a readable project file does not fall back
    write("project.quon.json", "[1]");
    EXPECT_EQ(scan().registry[0], (Registry{{"x", "x.qmodel"}}));
}

// Later members replace earlier ones, whichever parser reads the document (a byte order mark or
// an exponent sends it to the general one).
TEST_F(Scan, RegistryRepeatedKeysAndParsers) {
    // `a` ends as a `.json` path and is dropped, though its first value was a model. `b` goes the
    // other way and stays.
    const std::string body =
        R"({"assets":{"a":"a.qmodel","a":"a.json","b":"b.json","b":"b.qmodel","c":"c.qmodel"},"v":1)";
    for (const std::string& text : {body + "}", "\xEF\xBB\xBF" + body + "}", body + ",\"w\":1e3}",
                                    body + R"(,"assets":{"d":"d.qmodel"}})"}) {
        write("project.quon.json", text);
        // The text with `d` has a second `assets` member, which replaces the first one whole and
        // is not merged with it.
        const Registry expected = text.find("\"d\"") != std::string::npos
                                      ? Registry{{"d", "d.qmodel"}}
                                      : Registry{{"b", "b.qmodel"}, {"c", "c.qmodel"}};
        EXPECT_EQ(scan().registry[0], expected) << text;
    }
    // The document breaks off after a comma, so nothing of it is used, not even the key that was
    // complete.
    write("project.quon.json", R"({"assets":{"a":"a.qmodel"},)");
    write("assets.json", R"({"assets":{"z":"z.qmodel"}})");
    EXPECT_EQ(scan().registry[0], (Registry{{"z", "z.qmodel"}})); // unreadable: the other document
}

// Models: id from the header, else the file name; unreadable or undecodable ones are reviewed.
TEST_F(Scan, ModelEntries) {
    write("tree.qmodel", R"({"humanoid":false})");
    write("props/box.qmodel", R"({"id":"crate","kind":"prop"})");
    write("props/bad.qmodel", R"({"name":"x",})");
    write("props/wrong.qmodel", R"({"name":"x","pieces":["a",{"piece":1}]})");
    write("sprites/run.qmodel", R"({"kind":"sprite","name":"Run"})");
    auto parts = scan();
    ASSERT_EQ(paths(parts),
              (std::vector<std::string>{"props/bad.qmodel", "props/box.qmodel", "props/wrong.qmodel",
                                        "sprites/run.qmodel", "tree.qmodel"}));
    // The header gives no id, so the file name without its extension serves.
    EXPECT_EQ(find(parts, "tree.qmodel")->id, "tree");
    EXPECT_EQ(find(parts, "tree.qmodel")->type, "Personaje");
    EXPECT_EQ(find(parts, "props/box.qmodel")->id, "crate");
    // The name falls back to the id `crate` and not to the file name `box`.
    EXPECT_EQ(find(parts, "props/box.qmodel")->name, "crate");
    EXPECT_EQ(find(parts, "props/box.qmodel")->type, "Objeto");
    EXPECT_EQ(find(parts, "sprites/run.qmodel")->type, "Sprite");
    const Entry* bad = find(parts, "props/bad.qmodel");
    EXPECT_EQ(bad->type, "Revisar");
    // The bytes were read even though they do not parse, so hash and size are those of the file,
    // 13 bytes with the trailing comma.
    EXPECT_EQ(bad->hash, Digest::content(std::string_view(R"({"name":"x",})")));
    EXPECT_EQ(bad->bytes, 13);
    EXPECT_FALSE(bad->registered);
    // This one is valid JSON, but its `piece` is a number, so the issue speaks of fields and not
    // of JSON.
    EXPECT_EQ(find(parts, "props/wrong.qmodel")->type, "Revisar");
    EXPECT_EQ(parts.issues, (std::vector<std::string>{"P · props/bad.qmodel · not valid JSON (line 1)",
                                                      "P · props/wrong.qmodel · invalid model fields"}));
}

// Hidden entries, folders not entered, links and the wrong extensions never become entries.
TEST_F(Scan, WalkRules) {
    write("a.qmodel", "{}");
    write(".hidden.qmodel", "{}");
    write(".git/x.qmodel", "{}");
    // These lie one level down, under `deep`, so the names are seen to be refused below the root
    // and not just at it.
    for (const char* folder : {"target", "dist", "node_modules", "engine", "build", "__pycache__"})
        write(std::string("deep/") + folder + "/x.qmodel", "{}");
    // `builds` begins like `build` but is entered, since whole names are compared. In `b.QMODEL`
    // the case of the extension keeps the file out.
    write("builds/x.qmodel", "{}");
    write("b.QMODEL", "{}");
    write("build/mesh.json", R"({"vertices":[],"triangles":[]})");
    fs::create_symlink(root() / "a.qmodel", root() / "link.qmodel");
    fs::create_directories(tmp.path / "outside");
    tmp.write("outside/o.qmodel", "{}");
    fs::create_symlink(tmp.path / "outside", root() / "linked");
    auto parts = scan();
    EXPECT_EQ(paths(parts), (std::vector<std::string>{"a.qmodel", "builds/x.qmodel"}));
    // Files left out by these rules are passed over without an issue line.
    EXPECT_TRUE(parts.issues.empty());
}

// Files are read only below a root without links: through a linked root the model is listed
// but not read, as `Source::file` refuses it; through the root itself it is read.
TEST_F(Scan, NothingIsReadThroughALinkedRoot) {
    write("a.qmodel", R"({"name":"A"})");
    // The parent is already canonical, so the last part of the path is the one link in it.
    const fs::path via = fs::canonical(tmp.path) / "via";
    fs::create_directory_symlink(root(), via);
    auto linked = CatalogScan::parts({Source{"P", via}}, ScanOptions{std::nullopt, false, 1});
    ASSERT_EQ(linked.items.size(), 1u);
    // An empty hash marks an entry whose file was not read.
    EXPECT_EQ(linked.items[0].hash, "");
    EXPECT_EQ(linked.items[0].type, "Revisar");
    auto direct = scan();
    ASSERT_EQ(direct.items.size(), 1u);
    EXPECT_EQ(direct.items[0].name, "A");
    EXPECT_FALSE(direct.items[0].hash.empty());
}

// A registry path that climbs out and back in ("m/../a.qmodel") names no readable file, though
// it stays inside the root; the plain path is read.
TEST_F(Scan, RegistryPathsWithParentsAreNotRead) {
    write("project.quon.json", R"({"assets":{"up":"m/../a.qmodel","a":"a.qmodel"}})");
    write("a.qmodel", R"({"name":"A"})");
    // Makes a real folder `m`, so the system itself could follow `m/../a.qmodel`. The refusal
    // therefore comes from the `..` and not from a missing folder.
    write("m/b.qmodel", R"({"name":"B"})");
    auto parts = scan();
    const Entry* up = find(parts, "m/../a.qmodel");
    const Entry* a = find(parts, "a.qmodel");
    ASSERT_TRUE(up && a);
    EXPECT_EQ(up->hash, "");
    EXPECT_FALSE(a->hash.empty());
}

// Scripts count only under client/ with the exact extension; the root's registry documents are
// not game data, other documents with those names are.
TEST_F(Scan, ScriptsAndDocumentsTaken) {
    // The `model` member would count as a reference to `hero` if this document were read as game
    // data; `assets.json` in the root sets the same trap.
    write("project.quon.json", R"({"assets":{"hero":"m/hero.qmodel"},"model":"hero"})");
    write("m/hero.qmodel", "{}");
    write("client/main.ts", "'m/hero.qmodel'");
    write("src/main.ts", "'m/hero.qmodel'");
    write("client/Main.TS", "'m/hero.qmodel'");
    // One byte that is not UTF-8 costs the whole script its references and, unlike in a model,
    // makes no issue line.
    write("client/bad.ts", "'m/hero.qmodel' \xFF");
    write("levels/assets.json", R"({"model":"hero"})");
    write("assets.json", R"({"model":"hero"})");
    write("art/Sheet.PNG", "not really");
    auto parts = scan();
    ASSERT_EQ(parts.items.size(), 1u);
    // Of the files that name hero, two count. A reference holds file, field, label and role: the
    // label of a script is the text it found, and that of this document is empty because it has no
    // name.
    EXPECT_EQ(parts.items[0].refs,
              (std::vector<Reference>{{"client/main.ts", "Línea 1", "m/hero.qmodel", "SDK"},
                                      {"levels/assets.json", "model", "", "Juego"}}));
    EXPECT_TRUE(parts.issues.empty());
}

// Every document reaches every mesh document, whether its path sorts before the mesh's or after.
TEST_F(Scan, MeshesAndDocumentOrder) {
    write("props/rock.json", R"({"vertices":[[0,0,0]],"triangles":[]})");
    write("levels/a.json", R"({"model":"props/rock.json"})");
    write("z/b.json", R"({"name":"Zed","model":"props/rock.json"})");
    write("broken.json", "{");
    // One model with two outcomes: `base` finds the mesh, while `lod.far` names a file that does
    // not exist and is left dangling.
    write("props/rock.qmodel",
          R"({"name":"Rock","base":"props/rock.json","lod":{"far":"props/none.qmodel"}})");
    auto parts = scan();
    ASSERT_EQ(paths(parts), (std::vector<std::string>{"props/rock.json", "props/rock.qmodel"}));
    const Entry& mesh = parts.items[0];
    EXPECT_EQ(mesh.id, "rock");
    EXPECT_EQ(mesh.name, "rock");
    EXPECT_EQ(mesh.type, "Malla SDK");
    EXPECT_FALSE(mesh.registered);
    EXPECT_EQ(mesh.hash, Digest::content(std::string_view(R"({"vertices":[[0,0,0]],"triangles":[]})")));
    // The label is the `name` of the document, `Rock` or `Zed`, and is empty for the level, which
    // has none.
    EXPECT_EQ(mesh.refs, (std::vector<Reference>{{"levels/a.json", "model", "", "Juego"},
                                                 {"props/rock.qmodel", "base", "Rock", "Figura"},
                                                 {"z/b.json", "model", "Zed", "Juego"}}));
    EXPECT_EQ(parts.issues, std::vector<std::string>{"P · broken.json · not valid JSON (line 1)"});
    ASSERT_EQ(parts.dangling.size(), 1u);
    EXPECT_EQ(parts.dangling[0].target, "props/none.qmodel");
}

// A level that is the only user of a mesh sorting after it: its references are filed, whatever
// the thread count, and none is left dangling.
TEST_F(Scan, DocumentBeforeItsMesh) {
    write("props/rock.json", R"({"vertices":[],"triangles":[]})");
    // `levels/a.json` sorts before `props/rock.json`, so a scan that settled references while
    // reading in order would not know the mesh yet and would lose them.
    write("levels/a.json",
          R"({"units":[{"name":"Gate","model":"props/rock.json"},{"mix":"props/rock.json"}]})");
    for (unsigned threads : {1u, 4u}) {
        auto parts = scan(threads);
        ASSERT_EQ(paths(parts), std::vector<std::string>{"props/rock.json"});
        // The label comes from the unit around the reference, so the second unit, which has no
        // name, gives an empty one. The role follows the field: `mix` differs from `model`.
        EXPECT_EQ(parts.items[0].refs,
                  (std::vector<Reference>{{"levels/a.json", "units[0].model", "Gate", "Juego"},
                                          {"levels/a.json", "units[1].mix", "", "Generación"}}));
        EXPECT_TRUE(parts.dangling.empty());
    }
}

TEST_F(Scan, FolderThatCannotBeWalked) {
    Source missing{"Gone", root() / "missing"};
    write("x.qmodel", "{}");
    // The missing source still takes its place in `registry` and `revisions`. Without it the
    // second source would slip to index 0, and its entry would point at the wrong one.
    auto parts = CatalogScan::parts({missing, source()}, ScanOptions{});
    EXPECT_EQ(parts.issues, std::vector<std::string>{"Gone · Carpeta no disponible"});
    EXPECT_EQ(parts.registry.size(), 2u);
    EXPECT_EQ(parts.revisions.size(), 2u);
    ASSERT_EQ(parts.items.size(), 1u);
    EXPECT_EQ(parts.items[0].source, 1);
}

// Names that are not UTF-8 stay out of the entries, each reported with its invalid bytes escaped;
// a folder with such a name is reported once and not entered.
TEST_F(Scan, NamesThatAreNotUtf8AreIssues) {
    write("models/ok.qmodel", R"({"name":"Ok"})");
    write("models/bad\xFF\xC3.qmodel", R"({"name":"Bad"})");
    // The folder name is valid UTF-8 and is entered; just the file name inside is not.
    write("caf\xC3\xA9/x\xE9.json", "{}");
    write("old\x80/a.qmodel", "{}");
    write("old\x80/b.qmodel", "{}");
    // This extension is not taken anyway, so its bad name makes no issue.
    write("skip\xFF.txt", "not taken");
    // Walked on one thread and on several, the folders near the root then listed at once.
    for (unsigned threads : {1u, 8u}) {
        auto parts = scan(threads);
        EXPECT_EQ(paths(parts), std::vector<std::string>{"models/ok.qmodel"});
        const std::string reason = " · " + L("nombre que no es UTF-8", "name is not UTF-8");
        // An invalid byte comes out as readable text, a backslash, `x` and two hex digits, while
        // the valid `é` in the folder name stays as it is.
        EXPECT_EQ(parts.issues, (std::vector<std::string>{"P · caf\xC3\xA9/x\\xE9.json" + reason,
                                                          "P · models/bad\\xFF\\xC3.qmodel" + reason,
                                                          "P · old\\x80" + reason}));
    }
}

// Documents and models nested too deep are issues that say so, on the scan's worker threads, and
// the rest of the folder is still read.
TEST_F(Scan, DeepNestingIsAnIssue) {
    std::vector<std::string> expected;
    const std::string reason = " · " + JsonText::tooDeepText();
    int n = 0;
    for (const auto& shape : test::deepShapes()) {
        const std::string name = std::to_string(n++);
        write("levels/" + name + ".json", shape.text);
        write("models/" + name + ".qmodel", shape.text);
        expected.push_back("P · levels/" + name + ".json" + reason);
        expected.push_back("P · models/" + name + ".qmodel" + reason);
    }
    // Large models are read by the streaming decoder.
    write("models/large.qmodel", "{\"name\":\"L\",\"x\":" + test::nestedArrays(Header::streamingFrom) + "}");
    expected.push_back("P · models/large.qmodel" + reason);
    // A healthy pair among the broken files: the reference from this level still has to reach
    // `models/ok.qmodel`.
    write("levels/ok.json", R"({"units":[{"model":"models/ok.qmodel"}]})");
    write("models/ok.qmodel", R"({"name":"Ok"})");
    auto parts = scan(4);
    // `expected` was filled shape by shape, with levels and models mixed, so both lists are sorted
    // before they are compared.
    std::sort(expected.begin(), expected.end());
    std::sort(parts.issues.begin(), parts.issues.end());
    EXPECT_EQ(parts.issues, expected);
    const Entry* ok = find(parts, "models/ok.qmodel");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "Ok");
    EXPECT_EQ(ok->refs.size(), 1u);
}

// Each issue line says why its file was not taken, and files the walk cannot take get one too.
TEST_F(Scan, IssuesSayWhy) {
    write("project.quon.json", R"({"assets":{"up":"m/../a.qmodel","ghost":"models/ghost.qmodel"}})");
    write("a.qmodel", R"({"name":"A"})");
    write("models/big.qmodel", "");
    // One byte past the limit. Resizing sets the length without the test having to write 64 MiB.
    fs::resize_file(root() / "models/big.qmodel", Source::largestFile + 1);
    write("models/latin1.qmodel", "{\"name\":\"caf\xE9\"}");
    write("models/list.qmodel", "[1]");
    write("levels/third.json", "{\n \"a\": 1,\n \"b\" 2\n}");
    write("levels/number.json", "5");
    // Opening a pipe for reading normally waits for a writer, so a scan that treated it as a plain
    // file would hang here.
    ASSERT_EQ(::mkfifo((root() / "levels/pipe.json").c_str(), 0600), 0);
    // The link points to itself, so it can never be resolved.
    fs::create_symlink("loop.qmodel", root() / "models/loop.qmodel");
    // Keep these in byte order of the path, because only the scan's own issues are sorted below.
    // `m/` comes before `models/`, since the slash sorts before `o`.
    const std::pair<std::string, std::string> cases[] = {
        {"levels/number.json", "not a JSON object or array"},
        {"levels/pipe.json", "named pipe, not a file"},
        {"levels/third.json", "not valid JSON (line 3)"},
        {"m/../a.qmodel", "the path goes through “..”"},
        {"models/big.qmodel", "larger than 64 MiB, the catalog's limit"},
        {"models/ghost.qmodel", "file not found"},
        {"models/latin1.qmodel", "text is not UTF-8"},
        {"models/list.qmodel", "not a JSON object"},
        {"models/loop.qmodel", "symbolic link loop"},
    };
    std::vector<std::string> expected;
    for (const auto& [path, why] : cases)
        expected.push_back("P · " + path + " · " + why);
    auto parts = scan();
    std::sort(parts.issues.begin(), parts.issues.end());
    EXPECT_EQ(parts.issues, expected);
}

// An empty root gives entries only for its registered paths, each with an issue.
TEST_F(Scan, EmptyRootWithRegistry) {
    // `b` is written first, which shows that entries and issues follow the path and not the order
    // in the document.
    write("project.quon.json", R"({"assets":{"b":"b.qmodel","a":"a.qmodel"}})");
    auto parts = scan();
    EXPECT_EQ(paths(parts), (std::vector<std::string>{"a.qmodel", "b.qmodel"}));
    EXPECT_EQ(parts.issues,
              (std::vector<std::string>{"P · a.qmodel · file not found", "P · b.qmodel · file not found"}));
}

TEST_F(Scan, SourcesInOrder) {
    tmp.write("q/z.qmodel", "{}");
    tmp.write("q/a.qmodel", "{}");
    write("m.qmodel", "{}");
    // Sources keep the order in which they are given: `Q` gets index 0 and `P` index 1. A key is
    // that index, a slash and the path, and paths are sorted within their source.
    Source q{"Q", fs::canonical(tmp.path) / "q"};
    auto parts = CatalogScan::parts({q, source()}, ScanOptions{});
    std::vector<std::string> keys;
    for (const auto& e : parts.items)
        keys.push_back(e.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"0/a.qmodel", "0/z.qmodel", "1/m.qmodel"}));
}

// Reading on many threads gives exactly the sequential result, issues and reference order included.
TEST_F(Scan, ParallelIsSequential) {
    // More files than one run hashes together, of different sizes.
    constexpr int count = 150;
    std::string registry = R"({"assets":{)";
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        registry += (i ? "," : "") + ("\"k" + n + "\":\"models/m" + n + ".qmodel\"");
        // Models 3, 10, 17 and so on up to 143 are broken, 21 of the 150. The others build on the
        // next key, and the last one wraps round to `k0`.
        write("models/m" + n + ".qmodel", i % 7 == 3 ? std::string("{bad")
                                                     : R"({"name":"M)" + n + R"(","base":"k)" +
                                                           std::to_string((i + 1) % count) + R"("})");
        std::string vertices = "0";
        // The sizes jump about below 500 extra values, such as 481 for mesh 13, so the threads get
        // uneven work.
        for (int k = 0; k < i * 37 % 500; ++k)
            vertices += ",1.5";
        write("meshes/r" + n + ".json", R"({"vertices":[)" + vertices + R"(],"triangles":[]})");
        // 7 and 150 share no factor, so `i * 7 % count` reaches each model exactly once.
        write("levels/l" + n + ".json", R"({"units":[{"name":"U","model":"k)" +
                                            std::to_string(i * 7 % count) + R"("},{"model":"meshes/r)" + n +
                                            R"(.json"}]})");
        write("client/s" + n + ".ts",
              "'r" + n + "' \"models/m" + std::to_string(count - 1 - i) + ".qmodel\" 'r" + n + "'");
        if (i % 11 == 0)
            write("levels/broken" + n + ".json", "[");
    }
    write("project.quon.json", registry + "}}");
    auto one = scan(1);
    auto many = scan(8);
    EXPECT_EQ(one.items, many.items);
    EXPECT_EQ(one.issues, many.issues);
    EXPECT_EQ(one.registry, many.registry);
    EXPECT_EQ(one.items.size(), 2u * count);
    // The 21 broken models and 14 broken levels give well over ten. Without this check, two empty
    // lists would also count as equal.
    EXPECT_GT(one.issues.size(), 10u);
    for (const auto& e : one.items)
        if (auto bytes = source().data(e.path); bytes && e.hash != "") {
            // Several files are hashed together, so the hash is compared with one taken from this
            // file alone. A hash given to the wrong entry would show here.
            EXPECT_EQ(e.hash, Digest::content(*bytes)) << e.path;
        }
}

// A game kept as one repository folder, scanned cold on one thread and on eight, then warm from
// the snapshots each wrote: the inventory and the snapshot files are the same bytes every time.
TEST_F(Scan, OneRepositoryFolderOnManyThreadsIsSequential) {
    constexpr int models = 90, meshes = 40, levels = 30, scripts = 12;
    std::string registry = R"({"assets":{)";
    for (int i = 0; i < models; ++i) {
        const std::string n = std::to_string(i);
        const std::string path = "models/set" + std::to_string(i % 3) + "/deep/m" + n + ".qmodel";
        registry += (i ? "," : "") + ("\"k" + n + "\":\"" + path + "\"");
        // The bases step by 5 and wrap at 90, and `lod.far` walks through the mesh numbers. Odd
        // meshes are written under `art`, so these paths find just the even ones.
        write(path, R"({"name":"M)" + n + R"(","base":"k)" + std::to_string((i + 5) % models) +
                        R"(","lod":{"far":"props/meshes/r)" + std::to_string(i % meshes) + R"(.json"}})");
    }
    write("project.quon.json", registry + "}}");
    for (int i = 0; i < meshes; ++i)
        write((i % 2 ? "art/meshes/" : "props/meshes/") + std::string("r") + std::to_string(i) + ".json",
              R"({"vertices":[[)" + std::to_string(i) + R"(,0,0]],"triangles":[]})");
    for (int d = 0; d < levels; ++d) {
        std::string doc = R"({"title":"L)" + std::to_string(d) + R"(","units":[)";
        for (int u = 0; u < 40; ++u) {
            // With 40 units and 40 meshes `k` equals `u`, so a level names each mesh once. Even
            // and odd must choose the same folders as when the meshes were written.
            const int k = (d * 40 + u) % meshes;
            doc += (u ? "," : "") + (R"({"name":"U)" + std::to_string(u) + R"(","model":"k)" +
                                     std::to_string((d + u) % models) + R"(","models":[")" +
                                     (k % 2 ? "art/meshes/r" : "props/meshes/r") + std::to_string(k) +
                                     R"(.json","gone)" + std::to_string(u % 3) + R"(.qmodel"]})");
        }
        write((d % 2 ? "levels/world" : "islands/world") + std::to_string(d % 3) + "/zone/area/l" +
                  std::to_string(d) + ".json",
              doc + "]}");
    }
    // `s * 3` is a multiple of 3, so the model lies in `models/set0`, and the highest, 33, is
    // below 90. The `missing` names match no file.
    for (int s = 0; s < scripts; ++s)
        write("client/scenes/s" + std::to_string(s) + ".ts",
              "spawn('r" + std::to_string(s) + "');\nload(\"models/set0/deep/m" + std::to_string(s * 3) +
                  ".qmodel\");\nload('missing" + std::to_string(s) + ".qmodel');\n");
    write("audio/sfx/hit.wav", std::string(5000, '\x7f'));
    write("docs/guide/intro.md", "# Intro\n");
    // `engine` is a folder the walk does not enter, so this document adds no reference to `k1`.
    write("engine/src/core.json", R"({"model":"k1"})");
    write("art/textures/rock.png", "png");

    const auto inventoryOf = [&](unsigned threads, const fs::path& cache) {
        // Whether the scan is cold or warm depends on the folder passed: the first call with it
        // finds it empty and fills it, and later ones start from its snapshot.
        auto parts = CatalogScan::parts({source()}, ScanOptions{cache, false, threads, false});
        EXPECT_TRUE(parts.issues.empty());
        return inventory(Catalog(std::move(parts)));
    };
    const fs::path cache1 = tmp.path / "cache1", cache8 = tmp.path / "cache8";
    const Bytes one = inventoryOf(1, cache1);
    EXPECT_EQ(inventoryOf(8, cache8), one);
    // The name is made from the root and not from the cache folder, so both caches hold the
    // snapshot under the same name.
    const std::string snapshot = SnapshotCache::fileName(root());
    const auto written1 = Files::readText(cache1 / snapshot, 1 << 24),
               written8 = Files::readText(cache8 / snapshot, 1 << 24);
    ASSERT_TRUE(written1 && written8);
    EXPECT_EQ(*written1, *written8);
    // The caches are crossed: eight threads read what one wrote, and then one reads what eight
    // wrote.
    EXPECT_EQ(inventoryOf(8, cache1), one);
    EXPECT_EQ(inventoryOf(1, cache8), one);
    auto parts = scan(8);
    const Entry* mesh = find(parts, "props/meshes/r0.json");
    ASSERT_TRUE(mesh);
    // The 30 levels name this mesh once each, so more than 30 needs other users too, such as
    // models 0, 40 and 80 through `lod.far`.
    EXPECT_GT(mesh->refs.size(), 30u);
    // Levels sorting before the mesh reach it.
    EXPECT_TRUE(std::any_of(mesh->refs.begin(), mesh->refs.end(),
                            [](const Reference& r) { return r.file == "islands/world0/zone/area/l0.json"; }));
}

TEST_F(Scan, ConstructorScans) {
    write("a.qmodel", R"({"name":"A"})");
    // The constructor runs the scan itself, so the entries are there at once. With no cache folder
    // nothing can be reused, and `cacheFolder` stays empty.
    Catalog catalog({source()}, std::nullopt, false);
    ASSERT_EQ(catalog.items.size(), 1u);
    EXPECT_EQ(catalog.items[0].name, "A");
    EXPECT_EQ(catalog.reused, 0);
    EXPECT_FALSE(catalog.cacheFolder);
}

} // namespace
} // namespace morvo
