// An entry's backups through the main bridge: listed and restored off the main thread.
#include "app/app_fixture.h"

#include "base/blocking.h"
#include "base/digest.h"
#include "base/files.h"
#include "editor/backups.h"
#include "editor/studio.h"

namespace morvo::test {
namespace {
namespace fs = std::filesystem;

struct BackupsBridge : AppFixture {
    static constexpr const char* current = R"({"name":"Hero","kind":"figure"})";
    static constexpr const char* older = R"({"name":"Old hero","kind":"figure"})";
    BackupsBridge() {
        signIn();
        file = addModelFolder() / "hero.qmodel";
        scan();
        dir = *Studio::backupFolder();
    }
    // Posts and lets the background work and its reply run.
    std::shared_ptr<PostedReply> settled(Json body) {
        auto r = post(std::move(body));
        EXPECT_FALSE(r->answered) << "answered on the main thread";
        EXPECT_EQ(fake.background->pending(), 1u);
        fake.settle();
        EXPECT_TRUE(r->answered);
        return r;
    }
    // A backup as Apply leaves it, made by the test itself on the main thread.
    template <class... Args> std::string keepAsTheEditorDid(Args&&... args) {
        AllowBlocking preparing;
        return *Backups::keep(std::forward<Args>(args)...);
    }
    fs::path file, dir;
};

// The list gives the backups newest first with time and size, and the file's digest as listed;
// a restore with that digest writes the backup back and keeps what it replaced.
TEST_F(BackupsBridge, ListAndRestore) {
    const auto at = [](std::int64_t s) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(s));
    };
    const std::string first = keepAsTheEditorDid(dir, file, asBytes(older), at(1766000000));
    const std::string second = keepAsTheEditorDid(dir, file, asBytes("{}"), at(1766000100));

    auto list = settled({{"action", "backups"}, {"index", 0}});
    ASSERT_TRUE(list->value) << list->error.value_or("");
    const Json expected = {
        {"digest", Digest::content(current)},
        {"backups", Json::array({Json{{"id", second}, {"time", 1766000100}, {"size", 2}},
                                 Json{{"id", first}, {"time", 1766000000}, {"size", 35}}})}};
    EXPECT_EQ(*list->value, expected);

    auto restored = settled(
        {{"action", "restoreBackup"}, {"index", 0}, {"backup", first}, {"digest", (*list->value)["digest"]}});
    ASSERT_TRUE(restored->value) << restored->error.value_or("");
    EXPECT_EQ((*restored->value)["digest"], Digest::content(older));
    const std::string kept = (*restored->value)["kept"].get<std::string>();
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), older);

    // Listed again: what the restore replaced comes first.
    auto again = settled({{"action", "backups"}, {"index", 0}});
    EXPECT_EQ((*again->value)["backups"][0]["id"], kept);
    EXPECT_EQ((*again->value)["backups"].size(), 3u);

    // The same request again: the file is no longer what was listed.
    auto stale = settled(
        {{"action", "restoreBackup"}, {"index", 0}, {"backup", first}, {"digest", (*list->value)["digest"]}});
    EXPECT_EQ(stale->error, "The file has changed since its backups were listed. Open the list again.");
}

// A file without backups lists none; bad bodies and an open editor are refused at once.
TEST_F(BackupsBridge, Refusals) {
    auto none = settled({{"action", "backups"}, {"index", 0}});
    EXPECT_EQ((*none->value)["backups"], Json::array());

    for (Json body : {Json{{"action", "restoreBackup"}, {"index", 0}, {"digest", "x"}},
                      Json{{"action", "restoreBackup"}, {"index", 0}, {"backup", 3}, {"digest", "x"}},
                      Json{{"action", "restoreBackup"}, {"index", 0}, {"backup", "b"}}}) {
        auto r = post(body);
        EXPECT_EQ(r->error, "Invalid request") << body.dump();
    }
    EXPECT_EQ(post({{"action", "backups"}, {"index", 7}})->error, "Invalid selection");

    const std::string id = keepAsTheEditorDid(dir, file, asBytes(older));
    ASSERT_TRUE(openEditor(0));
    auto r = post(
        {{"action", "restoreBackup"}, {"index", 0}, {"backup", id}, {"digest", Digest::content(current)}});
    EXPECT_EQ(r->error, "Close this file's editor before restoring a backup.");
    EXPECT_EQ(fake.background->pending(), 0u);
}

// A folder flush that fails after the rename: the reply says the file was replaced, in either language.
TEST_F(BackupsBridge, UnconfirmedRestore) {
    static fs::path folder;
    folder = file.parent_path();
    Files::setFolderSync([](const fs::path& f) -> Result<void> {
        if (f == folder)
            return fail(std::string("Input/output error"));
        return Files::syncFolder(f);
    });
    const struct {
        std::string language, text;
    } cases[] = {
        {"en",
         "The backup was restored, but the disk did not confirm that it is stored safely. Check the disk."},
        {"es", "Se restauró el respaldo, pero el disco no confirmó que quedara guardado de forma segura. "
               "Comprueba el disco."},
    };
    for (const auto& c : cases) {
        fake.settings->set("morvoLanguage", c.language);
        const std::string id = keepAsTheEditorDid(dir, file, asBytes(older));
        std::ifstream in(file);
        const std::string now((std::istreambuf_iterator<char>(in)), {});
        auto r = settled(
            {{"action", "restoreBackup"}, {"index", 0}, {"backup", id}, {"digest", Digest::content(now)}});
        EXPECT_EQ(r->error, c.text);
        writeFile(file, current);
    }
    Files::setFolderSync(nullptr);
}

} // namespace
} // namespace morvo::test
