#include "editor/backups.h"
#include "studio_fixture.h"

#include "base/files.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace morvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct BackupsTest : test::StudioFixture {
    fs::path dir() { return p.home / "Morvo Library/Backups"; }
    fs::path hero() { return project / "models/hero.qmodel"; }
    const Entry& heroItem() { return catalog->items[model]; }
    std::string keep(const fs::path& original, std::string_view content, std::int64_t seconds) {
        auto id = Backups::keep(dir(), original, asBytes(content),
                                std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
        EXPECT_TRUE(id) << (id ? "" : id.error().text);
        return id ? *id : std::string();
    }
    std::vector<std::string> ids(const fs::path& original) {
        std::vector<std::string> out;
        for (const Backup& b : Backups::list(dir(), original))
            out.push_back(b.id);
        return out;
    }
    size_t fileCount() {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir()))
            ++n;
        return n;
    }
};

constexpr std::string_view older = R"({"kind":"primitives","name":"Old hero","parts":[{"shape":"box"}]})";

// Only names of exactly the program's form for exactly this file name carry a time.
TEST_F(BackupsTest, Names) {
    EXPECT_EQ(Backups::name("/p/models/hero.qmodel", 1766000000, "0A1B2C3D"),
              "1766000000-0A1B2C3D-hero.qmodel");
    const struct {
        std::string_view name;
        std::optional<std::int64_t> time;
    } cases[] = {
        {"1766000000-0A1B2C3D-hero.qmodel", 1766000000},
        {"0-FFFFFFFF-hero.qmodel", 0},
        {"1766000000-0A1B2C3D-xhero.qmodel", std::nullopt},
        {"1766000000-0A1B2C3D-hero.qmodel.bak", std::nullopt},
        {"1766000000-0a1b2c3d-hero.qmodel", std::nullopt},
        {"1766000000-0A1B2C3-hero.qmodel", std::nullopt},
        {"1766000000-0A1B2C3DE-hero.qmodel", std::nullopt},
        {"01766000000-0A1B2C3D-hero.qmodel", std::nullopt},
        {"+1766000000-0A1B2C3D-hero.qmodel", std::nullopt},
        {"-0A1B2C3D-hero.qmodel", std::nullopt},
        {"99999999999999999999-0A1B2C3D-hero.qmodel", std::nullopt},
        {".1766000000-0A1B2C3D-hero.qmodel.morvo-partial-abc123", std::nullopt},
        {"1766000000-0A1B2C3D-", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Backups::timeOf(c.name, "hero.qmodel"), c.time) << c.name;
}

// The list holds this file's own backups, newest first, with their times and sizes; look-alikes,
// another folder's file of the same name, empty, resized, linked and unrecorded files are left out.
TEST_F(BackupsTest, ListsOwnBackupsNewestFirst) {
    const std::string a = keep(hero(), "first", 1766000000);
    const std::string c = keep(hero(), "third!", 1766000200);
    const std::string b = keep(hero(), "second", 1766000100);
    const std::string same = keep(hero(), "same second", 1766000200);
    fs::last_write_time(dir() / same, fs::last_write_time(dir() / c) + 1s);
    keep(project / "other/hero.qmodel", "not this file", 1766000300);
    const std::string emptied = keep(hero(), "emptied", 1766000400);
    fs::resize_file(dir() / emptied, 0);
    const std::string grown = keep(hero(), "grown", 1766000500);
    writeFile(dir() / grown, "grown since it was kept");
    writeFile(dir() / "1766000600-0A1B2C3D-hero.qmodel", "no record");
    const std::string linked = keep(hero(), "linked", 1766000700);
    fs::remove(dir() / linked);
    fs::create_symlink(dir() / a, dir() / linked);
    fs::create_directory(dir() / "1766000800-0A1B2C3D-hero.qmodel");
    const std::string locked = keep(hero(), "locked", 1766000900);
    fs::permissions(dir() / locked, fs::perms::none);

    // The later write of the same second comes first. Root reads whatever the permissions say.
    std::vector<std::string> expected = {same, c, b, a};
    if (::geteuid() == 0)
        expected.insert(expected.begin(), locked);
    EXPECT_EQ(ids(hero()), expected);
    fs::permissions(dir() / locked, fs::perms::owner_all);
    fs::remove(dir() / locked);
    auto list = Backups::list(dir(), hero());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].time, 1766000200);
    EXPECT_EQ(list[1].size, 6u);
    EXPECT_EQ(list[3].time, 1766000000);
    EXPECT_EQ(list[3].size, 5u);
    // The same file reached through "..", and a folder without backups.
    EXPECT_EQ(ids(project / "models/../models/hero.qmodel").size(), 4u);
    EXPECT_TRUE(Backups::list(p.home / "none", hero()).empty());
    // The backups folder holds only backups; their records live beside it.
    for (auto& e : fs::directory_iterator(dir()))
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0]))) << e.path();
}

// A restore writes the backup's bytes over the file and first keeps what it replaces.
TEST_F(BackupsTest, RestoreKeepsWhatItReplaces) {
    const std::string id = keep(hero(), older, 1766000000);
    const std::string listed = Studio::digest(asBytes(heroText));
    auto restored = Backups::restore(catalog->sources[0], heroItem(), listed, id, dir());
    ASSERT_TRUE(restored) << restored.error().text;
    EXPECT_EQ(readFile(hero()), older);
    EXPECT_EQ(restored->digest, Studio::digest(asBytes(older)));
    EXPECT_EQ(readFile(dir() / restored->kept), heroText);
    EXPECT_EQ(ids(hero()), (std::vector<std::string>{restored->kept, id}));
    // The backup itself stays, and the replaced content can be restored in turn.
    auto back = Backups::restore(catalog->sources[0], heroItem(), restored->digest, restored->kept, dir());
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(readFile(hero()), heroText);
    EXPECT_EQ(fileCount(), 3u);
}

// A file changed since the list was made is not replaced, nor backed up again, in either language.
TEST_F(BackupsTest, RefusedWhenTheFileChanged) {
    const std::string id = keep(hero(), older, 1766000000);
    const std::string listed = Studio::digest(asBytes(heroText));
    const std::string theirs = R"({"kind":"primitives","name":"Theirs","parts":[{"shape":"cone"}]})";
    writeFile(hero(), theirs);
    for (auto [language, text] :
         {std::pair{"en", "The file has changed since its backups were listed. Open the list again."},
          std::pair{"es",
                    "El archivo cambió desde que se listaron sus respaldos. Vuelve a abrir la lista."}}) {
        p.settings->set("morvoLanguage", language);
        auto restored = Backups::restore(catalog->sources[0], heroItem(), listed, id, dir());
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().text, text);
    }
    EXPECT_EQ(readFile(hero()), theirs);
    EXPECT_EQ(fileCount(), 1u);
}

// A backup that is gone, damaged, another file's, or not a backup name at all is refused, and
// nothing is written.
TEST_F(BackupsTest, UnreadableBackupsAreRefused) {
    const std::string listed = Studio::digest(asBytes(heroText));
    const std::string damaged = keep(hero(), older, 1766000000);
    std::string flipped(older);
    flipped[2] = 'X';
    writeFile(dir() / damaged, flipped); // same size, other bytes
    const std::string gone = keep(hero(), older, 1766000100);
    fs::remove(dir() / gone);
    const std::string unrecorded = keep(hero(), older, 1766000200);
    fs::remove(Backups::records(dir()) / (unrecorded + ".json"));
    const std::string unreadable = keep(hero(), older, 1766000300);
    fs::permissions(dir() / unreadable, fs::perms::none);
    const std::string another = keep(project / "other/hero.qmodel", older, 1766000400);
    const std::string elsewhere = keep(project / "meshes/rock.json", older, 1766000500);
    const size_t files = fileCount();
    const bool root = ::geteuid() == 0; // reads whatever the permissions say
    for (const std::string& id : {damaged, gone, unrecorded, unreadable, another, elsewhere,
                                  "../Backups/" + damaged, std::string("1766000000-0A1B2C3D-hero.qmodel")}) {
        if (root && id == unreadable)
            continue;
        auto restored = Backups::restore(catalog->sources[0], heroItem(), listed, id, dir());
        ASSERT_FALSE(restored) << id;
        EXPECT_EQ(restored.error().text,
                  "This backup cannot be read, or it no longer holds what was saved in it.")
            << id;
    }
    fs::permissions(dir() / unreadable, fs::perms::owner_all);
    EXPECT_EQ(readFile(hero()), heroText);
    EXPECT_EQ(fileCount(), files);
}

// The folder whose flush fails below.
fs::path unflushed;
Result<void> failFlushOf(const fs::path& folder) {
    if (folder == unflushed)
        return fail(std::strerror(EIO));
    return Files::syncFolder(folder);
}

// A backup of what it replaces that the disk does not confirm stops the restore before the file is touched.
TEST_F(BackupsTest, NoBackupNoRestore) {
    const std::string id = keep(hero(), older, 1766000000);
    unflushed = dir();
    Files::setFolderSync(failFlushOf);
    auto restored =
        Backups::restore(catalog->sources[0], heroItem(), Studio::digest(asBytes(heroText)), id, dir());
    Files::setFolderSync(nullptr);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().text, "Input/output error: the disk could not be written.");
    EXPECT_EQ(readFile(hero()), heroText);
}

// A folder flush that fails after the rename: the file was replaced, and the error says so.
TEST_F(BackupsTest, UnconfirmedRestoreStillReplaces) {
    const std::string id = keep(hero(), older, 1766000000);
    unflushed = project / "models";
    Files::setFolderSync(failFlushOf);
    auto restored =
        Backups::restore(catalog->sources[0], heroItem(), Studio::digest(asBytes(heroText)), id, dir());
    Files::setFolderSync(nullptr);
    ASSERT_FALSE(restored);
    EXPECT_TRUE(Files::unconfirmed(restored.error())) << restored.error().text;
    EXPECT_EQ(readFile(hero()), older);
    EXPECT_EQ(ids(hero()).size(), 2u);
}

} // namespace
} // namespace morvo
