// Renaming, moving and deleting entries through the main bridge: the plan, its apply and undo run
// off the main thread, and the page is asked to read the catalog again after each.
#include "app/app_fixture.h"

#include "base/blocking.h"
#include "base/files.h"
#include "base/language.h"
#include "catalog/reorganise.h"

#include <map>

namespace morvo::test {
namespace {
namespace fs = std::filesystem;

// Moves files into a folder of its own, as the desktop's trash would.
struct FolderTrash : Trash {
    fs::path folder;
    Result<void> put(const fs::path& file) override {
        fs::create_directories(folder);
        std::error_code ec;
        fs::rename(file, folder / file.filename(), ec);
        if (ec)
            return fail(ec.message());
        return {};
    }
};

const std::vector<std::pair<std::string, std::string>> project = {
    {"models/hero.qmodel", R"({"name": "Hero", "kind": "figure"})"},
    {"models/sword.qmodel", R"({"name":"Sword","kind":"piece"})"},
    {"zone/level.json", "{\n  \"hp\": 1e2,\n  \"boss\": \"models/hero.qmodel\"\n}\n"},
};

struct ReorganiseBridge : AppFixture {
    ReorganiseBridge() {
        Language::save(MorvoLanguage::en);
        trash->folder = work.path / "trash";
        app->setTrash(trash);
        signIn();
        root = addFolder("Game", project);
        scan();
    }
    std::shared_ptr<PostedReply> settled(Json body) {
        auto r = post(std::move(body));
        fake.settle();
        EXPECT_TRUE(r->answered);
        return r;
    }
    int indexOf(const std::string& path) const {
        const auto& items = app->catalog()->items;
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].path == path)
                return static_cast<int>(i);
        return -1;
    }
    std::shared_ptr<PostedReply> plan(const std::string& path, const std::string& kind,
                                      const std::string& to = "") {
        Json body = {{"action", "reorganisePlan"}, {"index", indexOf(path)}, {"kind", kind}};
        if (kind != "delete")
            body["to"] = to;
        return settled(std::move(body));
    }
    std::shared_ptr<PostedReply> apply(const Json& planned) {
        return settled(
            {{"action", "reorganiseApply"}, {"planId", planned["planId"]}, {"version", planned["version"]}});
    }
    std::map<std::string, std::string> files() const {
        AllowBlocking reading; // the test reads the files itself
        std::map<std::string, std::string> out;
        for (auto& item : fs::recursive_directory_iterator(root))
            if (item.is_regular_file())
                out[fs::relative(item.path(), root).string()] = *Files::readText(item.path(), 1 << 20);
        return out;
    }
    // Answered once the check at start is done, at once after that.
    std::shared_ptr<PostedReply> notices() {
        auto r = post({{"action", "reorganiseNotices"}});
        fake.settle();
        return r;
    }
    size_t reloads() const {
        return std::count(view().scripts.begin(), view().scripts.end(), "reloadCatalog(false)");
    }
    std::shared_ptr<FolderTrash> trash = std::make_shared<FolderTrash>();
    fs::path root;
};

// A rename lists every change first, writes them on Apply, has the page read the catalog again,
// and Undo gives back the original files byte for byte.
TEST_F(ReorganiseBridge, RenameAppliesRescansAndUndoes) {
    const auto before = files();
    auto planned = plan("models/hero.qmodel", "rename", "hero_old");
    ASSERT_TRUE(planned->value) << planned->error.value_or("");
    const Json& p = (*planned->value)["plan"];
    EXPECT_EQ(p["id"], Json({{"old", "hero"}, {"new", "hero_old"}}));
    EXPECT_EQ(p["to"], "models/hero_old.qmodel");
    EXPECT_EQ(p["references"], 1);
    EXPECT_EQ(files(), before) << "a plan writes nothing";

    const size_t reloadsBefore = reloads();
    auto applied = apply(*planned->value);
    ASSERT_TRUE(applied->value) << applied->error.value_or("");
    EXPECT_EQ((*applied->value)["summary"], "Renamed hero to hero_old: 1 references in 2 files updated");
    EXPECT_EQ((*applied->value)["moved"], 1);
    EXPECT_EQ(reloads(), reloadsBefore + 1);
    scan();
    EXPECT_EQ(indexOf("models/hero.qmodel"), -1);
    ASSERT_GE(indexOf("models/hero_old.qmodel"), 0);
    EXPECT_EQ(files()["zone/level.json"], "{\n  \"hp\": 1e2,\n  \"boss\": \"models/hero_old.qmodel\"\n}\n");

    // The same plan is not applied twice.
    EXPECT_TRUE(apply(*planned->value)->error);

    auto undone = settled({{"action", "reorganiseUndo"}});
    ASSERT_TRUE(undone->value) << undone->error.value_or("");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(reloads(), reloadsBefore + 2);
    EXPECT_EQ(settled({{"action", "reorganiseUndo"}})->error, "There is nothing to undo.");
}

// A file written between the plan and Apply refuses the whole operation before anything is
// written, and so does a rescan of the catalog since the plan.
TEST_F(ReorganiseBridge, ChangesSinceThePlanRefuse) {
    auto planned = plan("models/hero.qmodel", "move", "zone");
    ASSERT_TRUE(planned->value) << planned->error.value_or("");
    EXPECT_EQ((*planned->value)["plan"]["to"], "zone/hero.qmodel");
    writeFile(root / "zone/level.json", "{\"boss\": \"models/hero.qmodel\"}\n");
    const auto before = files();
    auto applied = apply(*planned->value);
    ASSERT_TRUE(applied->error);
    EXPECT_NE(applied->error->find("zone/level.json"), std::string::npos) << *applied->error;
    EXPECT_EQ(files(), before);

    scan();
    auto again = plan("models/hero.qmodel", "move", "zone");
    ASSERT_TRUE(again->value);
    scan(); // another reading of the catalog since the plan
    auto refused = apply(*again->value);
    EXPECT_EQ(refused->error, "The catalog changed after these changes were listed. Ask for them again.");
    EXPECT_EQ(files(), before);
}

// A plan that cannot be made gives its reason, with the users of an entry to be deleted; an
// unused entry goes to the trash.
TEST_F(ReorganiseBridge, RefusalsAndDelete) {
    auto used = plan("models/hero.qmodel", "delete");
    ASSERT_TRUE(used->value) << used->error.value_or("");
    EXPECT_TRUE((*used->value)["refused"].is_string());
    EXPECT_EQ((*used->value)["users"].size(), 1u);
    EXPECT_EQ((*used->value)["users"][0]["file"], "zone/level.json");

    for (const auto& [kind, to] : std::vector<std::pair<std::string, std::string>>{
             {"rename", "a/b"}, {"rename", ""}, {"rename", "sword"}, {"move", "/elsewhere"}}) {
        auto r = plan("models/hero.qmodel", kind, to);
        ASSERT_TRUE(r->value) << kind << " " << to;
        EXPECT_TRUE((*r->value).contains("refused")) << kind << " " << to << ": " << r->value->dump();
    }
    EXPECT_EQ(post({{"action", "reorganisePlan"}, {"index", 0}, {"kind", "copy"}})->error, "Invalid request");

    auto unused = plan("models/sword.qmodel", "delete");
    ASSERT_TRUE(unused->value) << unused->error.value_or("");
    auto deleted = apply(*unused->value);
    ASSERT_TRUE(deleted->value) << deleted->error.value_or("");
    EXPECT_EQ((*deleted->value)["trashed"], 1);
    EXPECT_FALSE(fs::exists(root / "models/sword.qmodel"));
    EXPECT_TRUE(fs::exists(trash->folder / "sword.qmodel"));
}

// An open editor of a file the operation writes, or no trash for a delete, refuses Apply and
// writes nothing.
TEST_F(ReorganiseBridge, OpenEditorOrNoTrashRefuses) {
    const auto before = files();
    openEditor(indexOf("models/hero.qmodel"));
    auto planned = plan("models/hero.qmodel", "rename", "hero_old");
    ASSERT_TRUE(planned->value);
    EXPECT_EQ(apply(*planned->value)->error,
              "Close the editor of models/hero.qmodel before applying the changes.");
    EXPECT_EQ(files(), before);

    app->setTrash(nullptr);
    auto unused = plan("models/sword.qmodel", "delete");
    ASSERT_TRUE(unused->value);
    EXPECT_EQ(apply(*unused->value)->error, "No trash is available: nothing is deleted.");
    EXPECT_TRUE(fs::exists(root / "models/sword.qmodel"));
}

// An operation a crash left half-written is rolled back at the next start, and the catalog page
// is told once.
TEST_F(ReorganiseBridge, ResolvedAtStartAndTold) {
    EXPECT_EQ(notices()->value, Json::array());
    const auto before = files();
    auto planned = plan("models/hero.qmodel", "rename", "hero2");
    ASSERT_TRUE(apply(*planned->value)->value);
    // The journal as a crash in the middle of writing leaves it.
    AllowBlocking crashing; // the test writes it itself
    for (auto& item : fs::recursive_directory_iterator(Reorganise::backupsFolder()))
        if (item.path().filename() == "journal.json") {
            auto journal = *JsonText::parse(*Files::readText(item.path(), 1 << 20));
            if (journal["state"] == "done") {
                journal["state"] = "writing";
                ASSERT_TRUE(Files::writeAtomic(item.path(), JsonText::write(journal)));
            }
        }

    launch(fake.platform());
    signIn();
    auto told = notices();
    ASSERT_TRUE(told->value) << told->error.value_or("");
    ASSERT_EQ(told->value->size(), 1u);
    EXPECT_EQ(
        (*told->value)[0],
        "An interrupted operation was rolled back; the files are as they were: Renamed hero to hero2: 1 "
        "references in 2 files updated");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(notices()->value, Json::array());
}

} // namespace
} // namespace morvo::test
