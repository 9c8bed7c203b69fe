/*
 * Builds a small game project in a temporary folder, renames, moves and deletes its entries, and
 * compares the files byte for byte with what they should become. Control runs from a scan to
 * `Reorganise::plan`, which lists the changes or gives a refusal, then to `apply`, which writes
 * them and keeps a journal, and last to `undo` or `resolve`, which bring the old bytes back. A
 * plan holds for the files as they were scanned, so tests that edit a file in between expect a
 * refusal. Further tests check the places `TextSpans` reports in JSON and scripts, and make a
 * seeded run of random moves.
 */
#include "catalog/reorganise.h"

#include "base/files.h"
#include "base/language.h"
#include "catalog/scan.h"
#include "catalog/text_spans.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace morvo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Moves files into a folder of its own, as the desktop's trash would; `failAt` makes that call fail.
struct FolderTrash : Trash {
    // The fixtures put this folder beside the project root, so `filesUnder` does not count what
    // was thrown away. It has to be on the same file system as the files, since `fs::rename`
    // cannot move across two.
    fs::path folder;
    std::vector<fs::path> put_;
    Result<void> put(const fs::path& file) override {
        // Recorded before the move is tried, so `put_` holds failed calls too.
        put_.push_back(file);
        fs::create_directories(folder);
        std::error_code ec;
        // With an error code the failed rename comes back as a `Result` and is not thrown. Just
        // the file name is kept: `models/old.qmodel` lands as `old.qmodel`.
        fs::rename(file, folder / file.filename(), ec);
        if (ec)
            return fail(ec.message());
        return {};
    }
};

std::string readAll(const fs::path& path) {
    // The limit is 1 << 24 bytes, 16 MiB. A file that cannot be read gives a marker text, so a
    // comparison fails with a readable message instead of using an empty result.
    auto text = Files::readText(path, 1 << 24);
    return text ? *text : "<missing>";
}

// Every file under `root` with its bytes; folders left empty do not count.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator does not enter linked folders by default. Keys are relative to `root`, so two
    // results can be compared with `==`, and a moved, missing or extra file shows up as well as a
    // changed byte.
    for (auto& item : fs::recursive_directory_iterator(root))
        if (item.is_regular_file())
            out[fs::relative(item.path(), root).string()] = readAll(item.path());
    return out;
}

// A small project: a registry written with CRLF, models that build on each other, a mesh with its
// texture, a sprite with its sheet, a level and a client script.
const std::map<std::string, std::string> project = {
    {"project.quon.json", "{\r\n  \"assets\": {\r\n    \"hero\": \"models/hero.qmodel\",\r\n"
                          "    \"knight\": \"models/knight.qmodel\"\r\n  },\r\n  \"version\": 1.50\r\n}\r\n"},
    {"models/hero.qmodel", R"({"name": "Hero", "kind": "figure", "base": "knight"})"},
    {"models/knight.qmodel", "{\n\t\"name\": \"Knight\",\n\t\"kind\": \"figure\",\n\t\"pieces\": "
                             "[\"models/sword.qmodel\", {\"piece\": \"h\\u0065ro\"}]\n}\n"},
    {"models/sword.qmodel", R"({"name":"Sword","kind":"piece"})"},
    {"models/old.qmodel", R"({"name":"Old","kind":"piece"})"},
    {"props/rock.json", R"({"vertices":[[0,0,0]],"triangles":[[0,0,0]]})"},
    {"props/rock.png", "not really a png"},
    {"sprites/walk.qmodel", R"({"name":"Walk","kind":"sprite","image":"sprites/walk.png","frame":[16,16]})"},
    {"sprites/walk.png", "sheet"},
    {"zone/level.json",
     "{\n  \"units\": [\n    {\"name\": \"Hero\", \"model\": \"hero\", \"hp\": 1e2},\n"
     "    {\"model\": \"models\\/hero.qmodel\"}\n  ],\n  \"ground_model\": \"props/rock.json\"\n}\n"},
    {"client/main.ts", "load(\"models/hero.qmodel\"); // the hero\r\nconst r = 'rock';\r\n"
                       "spawn(`models/sword.qmodel`, 'models/hero.qmodel');\r\n"},
};

// Puts the project on disk for one test. The cache, backups and trash lie beside the project
// folder under `tmp`, so they are neither scanned nor counted by `files`.
class ReorganiseTest : public testing::Test {
protected:
    void SetUp() override {
        // Refusals, summaries and plan lines are compared as English text, so the language is set
        // before anything is planned.
        Language::save(MorvoLanguage::en);
        for (const auto& [path, text] : project)
            tmp.write("p/" + path, text);
        trash.folder = tmp.path / "trash";
    }
    // The temporary folder may itself lie behind a symbolic link, and the scan reads nothing
    // through a linked root, so links are resolved first.
    fs::path root() const { return fs::canonical(tmp.path) / "p"; }
    fs::path backups() const { return tmp.path / "backups"; }
    // Runs on one thread. Without `cached` there is no cache folder, so the result does not hang
    // on the snapshot of an earlier scan.
    std::shared_ptr<const Catalog> scan(bool cached = false) const {
        ScanOptions options{cached ? std::optional(tmp.path / "cache") : std::nullopt, false, 1};
        options.remember = false;
        return CatalogScan::run({Source{"P", root()}}, options);
    }
    // Scans afresh at each call, so the plan matches the files as they are at that moment. The
    // catalog pointer is a temporary that ends with the return statement, while the plan is used
    // after it.
    Expected<Plan, Refusal> plan(ReorganiseRequest::Kind kind, std::string from, std::string to = "") const {
        return Reorganise::plan(*scan(), ReorganiseRequest{kind, 0, std::move(from), std::move(to)});
    }
    Expected<Plan, Refusal> move(std::string from, std::string to) const {
        return plan(ReorganiseRequest::Kind::Move, std::move(from), std::move(to));
    }
    std::map<std::string, std::string> files() const { return filesUnder(root()); }
    // The result points into `catalog` and is good while that catalog lives; it is null when no
    // entry has the path.
    static const Entry* find(const Catalog& catalog, std::string_view path) {
        for (const auto& e : catalog.items)
            if (e.path == path)
                return &e;
        return nullptr;
    }
    TempDir tmp;
    FolderTrash trash;
};

// A rename of a registered model rewrites the registry key and path, documents by key and by path
// (with their escapes), a model's piece and a script's paths, and nothing else of any byte.
TEST_F(ReorganiseTest, RenameRewritesOnlyTheNamingBytes) {
    auto p = move("models/hero.qmodel", "models/hero_old.qmodel");
    ASSERT_TRUE(p) << p.error().reason;
    // The key follows the file name without its extension, so `hero_old.qmodel` gives `hero_old`.
    EXPECT_EQ(p->oldId, "hero");
    EXPECT_EQ(p->newId, "hero_old");
    ASSERT_EQ(p->registry.size(), 1u);
    EXPECT_EQ(p->registry[0], (RegistryChange{"project.quon.json", "hero", "hero_old", "models/hero.qmodel",
                                              "models/hero_old.qmodel"}));
    const auto before = files();
    auto done = Reorganise::apply(*p, backups(), trash);
    ASSERT_TRUE(done) << done.error().text;
    // The five references are the piece in knight, two units in the level and two strings in the
    // script. The five files are those three, the registry and the moved model itself.
    EXPECT_EQ(done->summary, "Renamed hero to hero_old: 5 references in 5 files updated");
    auto after = files();
    EXPECT_FALSE(after.contains("models/hero.qmodel"));
    EXPECT_EQ(after["models/hero_old.qmodel"], before.at("models/hero.qmodel"));
    // The number `1.50` and the CRLF line ends must survive. Parsing the document and writing it
    // out again would not keep them, so just the naming strings may be replaced.
    EXPECT_EQ(after["project.quon.json"],
              "{\r\n  \"assets\": {\r\n    \"hero_old\": \"models/hero_old.qmodel\",\r\n"
              "    \"knight\": \"models/knight.qmodel\"\r\n  },\r\n  \"version\": 1.50\r\n}\r\n");
    EXPECT_EQ(after["models/knight.qmodel"],
              "{\n\t\"name\": \"Knight\",\n\t\"kind\": \"figure\",\n\t\"pieces\": "
              "[\"models/sword.qmodel\", {\"piece\": \"hero_old\"}]\n}\n");
    // The first unit named the key and gets the new key; the second named the path with an escaped
    // slash and keeps that escape. The display name `Hero` is no reference and stays.
    EXPECT_EQ(
        after["zone/level.json"],
        "{\n  \"units\": [\n    {\"name\": \"Hero\", \"model\": \"hero_old\", \"hp\": 1e2},\n"
        "    {\"model\": \"models\\/hero_old.qmodel\"}\n  ],\n  \"ground_model\": \"props/rock.json\"\n}\n");
    EXPECT_EQ(after["client/main.ts"],
              "load(\"models/hero_old.qmodel\"); // the hero\r\nconst r = 'rock';\r\n"
              "spawn(`models/sword.qmodel`, 'models/hero_old.qmodel');\r\n");

    // The catalog finds the same references, now at the new name.
    auto catalog = scan();
    const Entry* renamed = find(*catalog, "models/hero_old.qmodel");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->id, "hero_old");
    EXPECT_EQ(renamed->refs.size(), 5u);
    EXPECT_TRUE(catalog->dangling.empty());

    // Undo has to bring back the file at its old path as well as the rewritten ones, and leave
    // nothing at the new path.
    ASSERT_TRUE(Reorganise::undo(*done));
    EXPECT_EQ(files(), before);
}

// The plan is the list a window shows; JSON for scripts, one line per change for people.
TEST_F(ReorganiseTest, PlanListsEveryChange) {
    auto p = move("models/hero.qmodel", "models/hero_old.qmodel");
    ASSERT_TRUE(p);
    const Json json = p->toJson();
    EXPECT_EQ(json["operation"], "move");
    EXPECT_EQ(json["references"], 5);
    const std::string text = p->text();
    // The escaped bytes are the UTF-8 forms of the arrow and, further down, the middle dot.
    EXPECT_NE(text.find("registry project.quon.json: hero \xE2\x86\x92 hero_old"), std::string::npos) << text;
    EXPECT_NE(text.find("move models/hero.qmodel \xE2\x86\x92 models/hero_old.qmodel"), std::string::npos);
    EXPECT_NE(text.find("zone/level.json \xC2\xB7 units[0].model: hero \xE2\x86\x92 hero_old"),
              std::string::npos);
    EXPECT_NE(text.find("client/main.ts \xC2\xB7 line 5: models/hero.qmodel"), std::string::npos) << text;
}

// A mesh keeps its texture beside it; scripts that name it keep their quote style.
TEST_F(ReorganiseTest, MeshRenameTakesTextureAndScriptNames) {
    // No document names `rock.png`. What ties it to the mesh is the shared folder and file name,
    // so the plan has to take it along unasked.
    auto p = move("props/rock.json", "props/stone.json");
    ASSERT_TRUE(p) << p.error().reason;
    ASSERT_TRUE(Reorganise::apply(*p, backups(), trash));
    auto after = files();
    EXPECT_EQ(after["props/stone.png"], "not really a png");
    EXPECT_FALSE(after.contains("props/rock.png"));
    EXPECT_NE(after["client/main.ts"].find("const r = 'stone';\r\n"), std::string::npos);
    EXPECT_NE(after["zone/level.json"].find("\"ground_model\": \"props/stone.json\""), std::string::npos);
    auto catalog = scan();
    const Entry* stone = find(*catalog, "props/stone.json");
    ASSERT_NE(stone, nullptr);
    // One is the level's `ground_model` and one the script's bare name, which was `rock` and is
    // now `stone`.
    EXPECT_EQ(stone->refs.size(), 2u);
}

// A sprite's sheet goes with its animation document, which then names the sheet's new place.
TEST_F(ReorganiseTest, SpriteMovesWithItsSheet) {
    // Folder and file name both change, and the sheet follows both: `sprites/walk.png` becomes
    // `anim/run.png`, although the request names just the model.
    auto p = move("sprites/walk.qmodel", "anim/run.qmodel");
    ASSERT_TRUE(p) << p.error().reason;
    ASSERT_TRUE(Reorganise::apply(*p, backups(), trash));
    auto after = files();
    EXPECT_EQ(after["anim/run.png"], "sheet");
    EXPECT_EQ(after["anim/run.qmodel"],
              R"({"name":"Walk","kind":"sprite","image":"anim/run.png","frame":[16,16]})");
    EXPECT_FALSE(after.contains("sprites/walk.png"));
}

// A folder as the destination keeps the file's name.
TEST_F(ReorganiseTest, MoveIntoFolder) {
    // Both spellings come out as the same target, `gear/sword.qmodel`, with the leading `./`
    // dropped. The plan is not applied, so the second round starts from the same files.
    for (const std::string to : {"gear/", "./gear"}) {
        fs::create_directories(root() / "gear");
        auto p = move("models/sword.qmodel", to);
        ASSERT_TRUE(p) << p.error().reason;
        EXPECT_EQ(p->request.to, "gear/sword.qmodel");
        // The two references are in knight and in the script, and the moved model is the third
        // file. Sword has no registry key, so the registry is not counted.
        EXPECT_EQ(p->summary(),
                  "Moved models/sword.qmodel to gear/sword.qmodel: 2 references in 3 files updated");
    }
}

// Each refusal says why, and nothing is planned.
TEST_F(ReorganiseTest, RefusalsSayWhy) {
    struct Case {
        std::string from, to, reason;
    };
    // The rows differ in what stands in the way: something at the target, a path the scan would
    // not take, another extension, or a name in use. `other/knight.qmodel` is a free path and
    // still fails, because the key made from it is `knight`. Sword has no key, yet
    // `other/hero.qmodel` fails as well, since its id would be `hero`.
    const std::vector<Case> cases = {
        {"models/hero.qmodel", "models/knight.qmodel", "There is already an entry at models/knight.qmodel."},
        {"models/hero.qmodel", "../hero.qmodel", "“../hero.qmodel” lies outside the source P."},
        {"models/hero.qmodel", "/tmp/hero.qmodel", "“/tmp/hero.qmodel” lies outside the source P."},
        {"models/hero.qmodel", "models/he'ro.qmodel",
         "The catalog could not read “models/he'ro.qmodel” back: it holds quotes, a backslash or control "
         "characters."},
        {"models/hero.qmodel", ".hidden/hero.qmodel",
         "The catalog could not read “.hidden/hero.qmodel” back: it starts with a dot: the catalog does not "
         "read hidden files."},
        {"models/hero.qmodel", "build/hero.qmodel",
         "The catalog could not read “build/hero.qmodel” back: the folder “build” is not scanned."},
        {"models/hero.qmodel", "models/hero.json",
         "“models/hero.json” must end in .qmodel as the original does."},
        {"models/hero.qmodel", "other/knight.qmodel", "The key “knight” is already in the registry."},
        {"models/sword.qmodel", "other/hero.qmodel",
         "Another entry is already named “hero” (models/hero.qmodel)."},
        {"models/none.qmodel", "models/x.qmodel", "No catalog entry is at models/none.qmodel."},
        {"props/rock.json", "zone/level.json", "There is already a file at zone/level.json."},
        {"models/hero.qmodel", "linked/hero.qmodel", "linked is not a folder."},
        {"models/hero.qmodel", "zone/level.json/hero.qmodel", "zone/level.json is not a folder."},
    };
    // `linked` leads to a real folder, but through a link out of the source, so a move into it is
    // refused as if it were no folder.
    fs::create_directories(tmp.path / "outside");
    fs::create_directory_symlink(tmp.path / "outside", root() / "linked");
    for (const auto& c : cases) {
        // `move` plans and does not apply, so the cases can share one project.
        auto p = move(c.from, c.to);
        ASSERT_FALSE(p) << c.to;
        EXPECT_EQ(p.error().reason, c.reason) << c.to;
    }
}

// A new name that something already names, pointing at nothing, would take those places over.
TEST_F(ReorganiseTest, NewNameAlreadyNamedIsRefused) {
    // The document names a missing key and a missing path. Each target in the loop takes over one
    // of the two, so each refusal lists one user.
    tmp.write("p/zone/old.json", R"({"model": "hero_old", "skin_model": "models/h3.qmodel"})");
    for (const std::string to : {"models/hero_old.qmodel", "models/h3.qmodel"}) {
        auto p = move("models/hero.qmodel", to);
        ASSERT_FALSE(p) << to;
        EXPECT_EQ(p.error().users.size(), 1u) << to;
        EXPECT_EQ(p.error().users[0].file, "zone/old.json") << to;
    }
}

// An entry still in use stays, and the refusal lists what uses it, the registry included.
TEST_F(ReorganiseTest, DeleteInUseListsUsers) {
    auto p = plan(ReorganiseRequest::Kind::Delete, "models/sword.qmodel");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().reason, "models/sword.qmodel is still in use and is not moved to the trash.");
    // The place is stored in Spanish even with English set; `text` turns it into the chosen
    // language when it is shown.
    EXPECT_EQ(p.error().users,
              (std::vector<User>{{"client/main.ts", "Línea 5"}, {"models/knight.qmodel", "pieces[0]"}}));
    EXPECT_EQ(p.error().users[0].text(), "client/main.ts \xC2\xB7 line 5");
    // Knight is used by the `base` of hero and by its own registry key, and the registry comes
    // last in the list.
    auto registered = plan(ReorganiseRequest::Kind::Delete, "models/knight.qmodel");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().users.back(), (User{"project.quon.json", "assets.knight"}));
}

// An unused entry goes to the trash, never removed; undo brings it back.
TEST_F(ReorganiseTest, DeleteUnusedGoesToTrash) {
    auto p = plan(ReorganiseRequest::Kind::Delete, "models/old.qmodel");
    ASSERT_TRUE(p) << p.error().reason;
    const auto before = files();
    auto done = Reorganise::apply(*p, backups(), trash);
    ASSERT_TRUE(done) << done.error().text;
    ASSERT_EQ(trash.put_.size(), 1u);
    EXPECT_EQ(trash.put_[0], root() / "models/old.qmodel");
    EXPECT_EQ(readAll(trash.folder / "old.qmodel"), before.at("models/old.qmodel"));
    EXPECT_FALSE(files().contains("models/old.qmodel"));
    // Undo is not given the trash, and `put` reports no place in it, so the file has to come back
    // from what apply kept. The copy in the trash folder stays outside the comparison.
    ASSERT_TRUE(Reorganise::undo(*done));
    EXPECT_EQ(files(), before);
}

// A file changed since the scan refuses the plan; one changed after the plan refuses the apply
// before any file is written.
TEST_F(ReorganiseTest, ChangedFilesRefuseBeforeWriting) {
    // This catalog is held while a file changes beneath it, unlike in `move`, which scans just
    // before it plans.
    auto catalog = scan(true);
    // One more space changes the bytes but none of the references, so the refusal can come only
    // from the change itself.
    tmp.write("p/zone/level.json", project.at("zone/level.json") + " ");
    auto stale = Reorganise::plan(
        *catalog, {ReorganiseRequest::Kind::Move, 0, "models/hero.qmodel", "models/h2.qmodel"});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().reason, "zone/level.json changed since the scan; scan again.");

    // The new scan takes in the edited level, so this plan succeeds and stays good until the
    // script is overwritten.
    auto p = move("models/hero.qmodel", "models/h2.qmodel");
    ASSERT_TRUE(p);
    tmp.write("p/client/main.ts", "// edited\n");
    const auto before = files();
    auto done = Reorganise::apply(*p, backups(), trash);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "client/main.ts changed since the scan; nothing was written.");
    EXPECT_EQ(files(), before);
    // Without a backup folder no journal was begun, so the check ran before the first write of any
    // kind.
    EXPECT_FALSE(fs::exists(backups()));
}

// A write that fails half-way puts back every file already written.
TEST_F(ReorganiseTest, FailureHalfWayRollsBack) {
    auto p = move("models/hero.qmodel", "models/h2.qmodel");
    ASSERT_TRUE(p);
    const auto before = files();
    // Static, so the lambda can reach it without a capture. It is set to 0 by hand because a
    // static keeps its value if the test runs again in the same process.
    static int calls;
    calls = 0;
    // The journal goes through, every file is written, and marking the journal done fails.
    Files::setFolderSync([](const fs::path& folder) -> Result<void> {
        // Just the second call fails. Later ones go to the real sync, so the roll back itself can
        // write.
        if (++calls == 2)
            return fail("Input/output error");
        return Files::syncFolder(folder);
    });
    auto done = Reorganise::apply(*p, backups(), trash);
    // The hook is shared by the whole process. It is taken out before the first assertion, since a
    // failed one returns early and would leave it in place for later tests.
    Files::setFolderSync(nullptr);
    ASSERT_FALSE(done);
    EXPECT_GT(calls, 2); // it failed after a file was written, and the roll back wrote again
    EXPECT_NE(done.error().text.find("nothing was changed"), std::string::npos) << done.error().text;
    EXPECT_EQ(files(), before);
    EXPECT_TRUE(Reorganise::resolve(backups()).empty()); // marked undone, nothing left to mend
}

// A journal left "writing" (a crash before the end) is rolled back at the next start; one left
// "undoing" is completed; both say which.
TEST_F(ReorganiseTest, LeftoverJournalsAreResolved) {
    const auto before = files();
    for (const std::string state : {"writing", "undoing"}) {
        auto p = move("models/hero.qmodel", "models/h2.qmodel");
        ASSERT_TRUE(p);
        auto done = Reorganise::apply(*p, backups(), trash);
        ASSERT_TRUE(done);
        // Half-way: one file put back by hand, as a crash in the middle would leave it.
        const fs::path journal = done->folder / "journal.json";
        auto value = *JsonText::parse(readAll(journal));
        // Just the state changes, so the journal still describes the finished operation in full.
        value["state"] = state;
        ASSERT_TRUE(Files::writeAtomic(journal, JsonText::write(value)));
        // The script now has its old bytes and the other files their new ones. Resolve has to
        // accept this mix and not take the restored file for a foreign change.
        ASSERT_TRUE(Files::writeAtomic(root() / "client/main.ts", project.at("client/main.ts")));
        auto resolved = Reorganise::resolve(backups());
        // In the second round this also shows that the journal settled in the first is not
        // reported again.
        ASSERT_EQ(resolved.size(), 1u) << state;
        EXPECT_EQ(resolved[0].outcome,
                  state == "writing" ? Resolution::Outcome::RolledBack : Resolution::Outcome::UndoCompleted);
        EXPECT_NE(resolved[0].message().find("Renamed hero to h2"), std::string::npos);
        EXPECT_EQ(files(), before) << state;
        EXPECT_TRUE(Reorganise::resolve(backups()).empty());
        // Resolve has settled the operation, so an undo held over from before is turned down.
        EXPECT_FALSE(Reorganise::undo(*done));
    }
}

// Undo is refused once one of the files changed again.
TEST_F(ReorganiseTest, UndoRefusedAfterAnotherChange) {
    auto p = move("models/hero.qmodel", "models/h2.qmodel");
    ASSERT_TRUE(p);
    auto done = Reorganise::apply(*p, backups(), trash);
    ASSERT_TRUE(done);
    // The answer depends on the files at that moment: it is yes right after apply and no once the
    // level is overwritten.
    EXPECT_TRUE(Reorganise::undoable(*done));
    tmp.write("p/zone/level.json", "{}");
    EXPECT_FALSE(Reorganise::undoable(*done));
    auto undone = Reorganise::undo(*done);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().text, "zone/level.json changed since; undoing would lose that.");
}

TEST(TextSpans, JsonStringsDecodedWithTheirPlaces) {
    // A dot inside a key is joined as it stands, so `b.c` under `a` reads `a.b.c`. Member names
    // and string values both give a span; numbers, arrays and objects give none.
    const std::string text = R"({"a":{"b.c":["x\/y","\u0068\u00e9"]},"n":[1,{"m":"v"}]})";
    auto spans = TextSpans::json(text);
    ASSERT_TRUE(spans);
    std::vector<std::tuple<std::string, bool, std::string, bool>> got;
    for (const auto& s : *spans)
        got.emplace_back(s.path, s.name, s.value, s.slashEscaped);
    const std::vector<std::tuple<std::string, bool, std::string, bool>> want = {
        {"a", true, "a", false},          {"a.b.c", true, "b.c", false},
        {"a.b.c[0]", false, "x/y", true}, {"a.b.c[1]", false, "h\xC3\xA9", false},
        {"n", true, "n", false},          {"n[1].m", true, "m", false},
        {"n[1].m", false, "v", false}};
    EXPECT_EQ(got, want);
    // Begin and end mark the raw text between the quotes, escapes included, so it is longer than
    // the decoded `x/y`.
    EXPECT_EQ(text.substr((*spans)[2].begin, (*spans)[2].end - (*spans)[2].begin), "x\\/y");
    // In turn: no value, a leading zero, no digit after the point, a lone minus, an empty
    // exponent, a cut literal, a trailing comma, a raw control character, a cut UTF-8 sequence,
    // text after the end, a missing colon and an unknown escape.
    for (const std::string bad : {"{\"a\":}", "[01]", "[1.]", "[-]", "[1e]", "[tru]", "{\"a\":1,}",
                                  "[\"\x01\"]", "[\"\xC3\"]", "[1] x", "{\"a\" 1}", "[\"\\x\"]"})
        EXPECT_FALSE(TextSpans::json(bad)) << bad;
    for (const std::string good : {"[-0.5e+3, 10, 1E2, true, false, null]", " {} ", "\"top\""})
        EXPECT_TRUE(TextSpans::json(good)) << good;
}

TEST(TextSpans, EscapesAndScriptTokens) {
    // The flag asks for escaped slashes, so a new path can keep the style of the old one. Quotes,
    // backslashes and control characters are escaped either way, while other UTF-8 text passes
    // unchanged.
    const std::vector<std::tuple<std::string, bool, std::string>> escapes = {
        {"a/b", false, "a/b"},
        {"a/b", true, "a\\/b"},
        {"q\"\\", false, "q\\\"\\\\"},
        {"\x01\n", false, "\\u0001\\n"},
        {"h\xC3\xA9", false, "h\xC3\xA9"}};
    for (const auto& [value, slash, want] : escapes)
        EXPECT_EQ(TextSpans::jsonEscape(value, slash), want);
    const std::string script = "a('x')\r\nb(\"y\", `z`)\xE2\x80\xA8'w'";
    std::vector<std::pair<std::int64_t, std::string>> tokens;
    for (const auto& s : TextSpans::script(script))
        tokens.emplace_back(s.line, script.substr(s.begin, s.end - s.begin));
    EXPECT_EQ(tokens,
              (std::vector<std::pair<std::int64_t, std::string>>{{1, "x"}, {3, "y"}, {3, "z"}, {4, "w"}}));
}

// Random renames and moves over a generated project: after each, a full scan finds the same
// references as before, pointing at the new names, and nothing dangles; an undo gives the files back.
TEST(ReorganiseRandom, ScanAfterEachOperationMatches) {
    Language::save(MorvoLanguage::en);
    TempDir tmp;
    // A fixed seed makes a failure repeatable. The numbers are cut down with `%`, since the
    // library's distributions may differ from one platform to another.
    std::mt19937 random(20261219);
    const fs::path root = tmp.path / "p";
    const int models = 12, meshes = 4;
    std::string registry = "{\"assets\": {";
    // Even models are registered and odd ones are not, so `nameOf(4)` gives the key `m4` and
    // `nameOf(5)` the path `models/m5.qmodel`. Both ways of naming are moved this way.
    for (int i = 0; i < models; i += 2)
        registry += std::string(i ? ", " : "") + "\"m" + std::to_string(i) + "\": \"models/m" +
                    std::to_string(i) + ".qmodel\"";
    tmp.write("p/project.quon.json", registry + "}}\n");
    auto nameOf = [&](int i) {
        return i % 2 == 0 ? "m" + std::to_string(i) : "models/m" + std::to_string(i) + ".qmodel";
    };
    for (int i = 0; i < models; ++i) {
        std::string header = "{\"name\": \"M" + std::to_string(i) + "\", \"kind\": \"figure\"";
        // `random() % i` is below `i`, so a base has a lower number than its model and no cycle
        // can form. Model 0 has no base, which also keeps the remainder from being taken by zero.
        if (i > 0)
            header += ", \"base\": \"" + nameOf(static_cast<int>(random() % i)) + "\"";
        tmp.write("p/models/m" + std::to_string(i) + ".qmodel", header + "}");
    }
    for (int i = 0; i < meshes; ++i)
        tmp.write("p/props/r" + std::to_string(i) + ".json", R"({"vertices":[],"triangles":[]})");
    for (int d = 0; d < 5; ++d) {
        std::string doc = "{\"units\": [";
        for (int k = 0; k < 4; ++k)
            doc += std::string(k ? ", " : "") + "{\"model\": \"" +
                   nameOf(static_cast<int>(random() % models)) + "\"}";
        doc += "], \"ground_model\": \"props/r" + std::to_string(random() % meshes) + ".json\"}";
        tmp.write("p/zone/d" + std::to_string(d) + ".json", doc);
        std::string script;
        // Scripts name models by path and meshes by bare name, so both kinds of rewriting are met.
        for (int k = 0; k < 3; ++k)
            script += "use('models/m" + std::to_string(random() % models) + ".qmodel', \"r" +
                      std::to_string(random() % meshes) + "\");\n";
        tmp.write("p/client/s" + std::to_string(d) + ".ts", script);
    }
    auto scan = [&] {
        ScanOptions options{std::nullopt, false, 1};
        options.remember = false;
        return CatalogScan::run({Source{"P", fs::canonical(root)}}, options);
    };
    // References by entry, each as (file, field, role), with the moved file's name applied.
    using Shape = std::map<std::string, std::multiset<std::tuple<std::string, std::string, std::string>>>;
    // Entries without references do not appear, neither here nor in `expected`. The multiset
    // counts equal references, so the loss of one of two is seen.
    auto shape = [](const Catalog& c) {
        Shape out;
        for (const auto& e : c.items)
            for (const auto& r : e.refs)
                out[e.path].emplace(r.file.str(), r.field.str(), r.role.str());
        return out;
    };
    FolderTrash trash;
    trash.folder = tmp.path / "trash";
    auto catalog = scan();
    int counter = 0;
    for (int round = 0; round < 12; ++round) {
        std::vector<const Entry*> entries;
        for (const auto& e : catalog->items)
            entries.push_back(&e);
        const Entry& pick = *entries[random() % entries.size()];
        const bool mesh = pick.path.ends_with(".json");
        // About half of the moves stay in the usual folder and the others go to a new one. The
        // counter rises even when a move is undone, so no target is used twice.
        const std::string folder =
            (random() % 2) ? (mesh ? "props" : "models") : "moved/f" + std::to_string(round);
        const std::string to = folder + "/n" + std::to_string(++counter) + (mesh ? ".json" : ".qmodel");
        auto p = Reorganise::plan(*catalog, {ReorganiseRequest::Kind::Move, 0, pick.path, to});
        ASSERT_TRUE(p) << pick.path << " → " << to << ": " << p.error().reason;
        // The moved file can stand on both sides: others refer to it, and it may refer to others
        // through its own `base`. Its name is swapped in both places, while field and role must
        // stay as they were.
        Shape expected;
        for (const auto& [path, refs] : shape(*catalog))
            for (const auto& [file, field, role] : refs)
                expected[path == pick.path ? to : path].emplace(file == pick.path ? to : file, field, role);
        const auto before = filesUnder(root);
        auto done = Reorganise::apply(*p, tmp.path / "backups", trash);
        ASSERT_TRUE(done) << done.error().text;
        catalog = scan();
        EXPECT_EQ(shape(*catalog), expected) << pick.path << " → " << to;
        EXPECT_TRUE(catalog->dangling.empty()) << pick.path << " → " << to;
        // Every third operation is undone: the files are as before, byte for byte.
        if (round % 3 == 2) {
            ASSERT_TRUE(Reorganise::undo(*done));
            EXPECT_EQ(filesUnder(root), before) << pick.path << " → " << to;
            // This happens in rounds 2, 5, 8 and 11. The catalog from before the undo still holds
            // the new name, and the next plan has to start from the restored files.
            catalog = scan();
        }
    }
}

} // namespace
} // namespace morvo
