/*
 * Checks how an edited model is written back over its original file. Most cases go one of two
 * ways: through an open editor, by posting "apply" and answering the confirmation, or straight
 * into the update functions with a source, an entry, the expected digest and the new bytes. A save
 * compares the digest with the file on disk, keeps a backup and then replaces the file, and the
 * tests break in at each of these points. After a refusal they look at both the original and the
 * backups folder, since the two must agree on how far the save got. Tests that change process
 * limits, folder permissions or the folder flush put them back before their expectations run.
 */
#include "editor/studio_private.h"
#include "studio_fixture.h"

#include "base/files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace morvo {
namespace {

namespace fs = std::filesystem;

// Shared by all tests here. The editor route uses backups(), while the direct route in update()
// keeps its copies in another folder, so the two never mix in backupFiles().
struct Saving : test::StudioFixture {
    // The palette a changed material is checked against.
    Saving() {
        // "oak" is the only material in this palette. The accepted "material":"oak" cases depend
        // on it, and any other newly set material counts as unknown.
        writeFile(resources / "materials.json", R"({"materials":{"oak":{"surface":"wood"}},"surfaces":{}})");
    }
    fs::path backups() { return p.home / ".local/share/Morvo Library/Backups"; }
    // Lists every entry, including names that start with a dot, which KilledBackup needs in order
    // to find a partial file. The order is by path, because directory iteration promises none.
    std::vector<fs::path> backupFiles() {
        std::vector<fs::path> out;
        std::error_code ec;
        // The error_code overload yields an empty range when the folder does not exist, so "no
        // backup" holds both for a folder never created and for an empty one.
        for (auto& e : fs::directory_iterator(backups(), ec))
            out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Runs "apply" and presses the given button of its confirmation.
    std::shared_ptr<test::PostedReply> apply(const std::shared_ptr<Studio>& s, const std::string& text,
                                             int button = 0) {
        // The returned record is filled in when the editor replies, so callers read value or error
        // from it after this function has answered the alert. Button 0 is "Apply to original".
        auto r = post(s, {{"action", "apply"}, {"model", text}});
        // A request refused before the question is asked opens no alert, and its record already
        // holds the error. Answering without this test would assume a confirmation that never
        // came.
        if (!p.windows->alerts.empty())
            p.windows->answerAlert(button);
        return r;
    }
    // Puts the old text on disk first and passes that text's own digest, so the check for outside
    // changes passes and the result depends only on whether the edit is allowed. Each call resets
    // the file, which lets table cases run in sequence without affecting one another.
    Result<void> update(size_t index, const std::string& before, const std::string& after) {
        writeFile(project / catalog->items[index].path, before);
        return Studio::update(catalog->sources[0], catalog->items[index], Studio::digest(asBytes(before)),
                              asBytes(after), p.home / "b");
    }
};

// The general wording for a save that failed without a more precise cause. FailingBackup expects
// it, while a read-only folder and an unconfirmed flush have texts of their own.
const std::string notSaved =
    "The model was not saved. Check whether the file changed on disk and whether you have "
    "permission to edit it.";

// The content digest has the catalog's form.
TEST_F(Saving, Digest) {
    EXPECT_EQ(Studio::digest(asBytes("")), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    // Tests that call studio::update directly pass the entry's hash as the expected digest, which
    // works only while the catalog and the editor compute the same value for the same bytes.
    EXPECT_EQ(Studio::digest(asBytes(heroText)), catalog->items[model].hash);
}

// The confirmation names the file, its references and the backup; Cancel writes nothing.
TEST_F(Saving, ConfirmationAndCancel) {
    auto s = open(model);
    // Posted directly instead of through apply(), which would answer the alert before its texts
    // could be read.
    auto r = post(s, {{"action", "apply"}, {"model", "{}"}});
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    // This refers into the queue of open alerts, so it must be read before answerAlert() takes the
    // alert off.
    const Alert& a = p.windows->alerts.front().alert;
    EXPECT_EQ(a.message, "Apply changes to Hero?");
    EXPECT_EQ(a.informative,
              "Quon / models/hero.qmodel\nReferences to this file: 3. A copy will be saved in the Morvo "
              "Library backups folder.");
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"Apply to original", "Cancel"}));
    p.windows->answerAlert(1);
    // Cancelling is an answer and not a failure: the page gets false, and no error text.
    EXPECT_EQ(r->value, Json(false));
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), heroText);
    EXPECT_TRUE(backupFiles().empty());

    // The model must arrive as text, so a JSON number is refused. The next request is text but one
    // byte over the limit, and it gets the same error.
    EXPECT_EQ(post(s, {{"action", "apply"}, {"model", 1}})->error, "Invalid model.");
    EXPECT_EQ(post(s, {{"action", "apply"}, {"model", std::string(Studio::documentLimit + 1, ' ')}})->error,
              "Invalid model.");
    // Both bad requests were refused before the confirmation, so the user is never asked about a
    // document that could not be applied.
    EXPECT_TRUE(p.windows->alerts.empty());
}

// The confirmation is worded when it is shown, and a downloaded model is located in "Downloads".
TEST_F(Saving, ConfirmationTexts) {
    writeFile(downloads / "CD/box.qmodel", heroText);
    Catalog::Parts parts;
    // The second source is stored as "Descargas", yet the English case expects "Downloads": its
    // location is worded in the current language, while "Quon" is shown as stored in any language.
    parts.sources = {Source{"Quon", project, true, false}, Source{"Descargas", downloads, true, true}};
    parts.registry = {Registry{}, Registry{}};
    std::vector<Entry> items = {entry(0, "models/hero.qmodel", "Hero", "Objeto"),
                                entry(1, "CD/box.qmodel", "Caja", "Objeto")};
    // One reference here and none on the other entry give the counts 1 and 0 in the expected
    // texts.
    items[0].refs = {Reference{"data/a.json", "f", "l", "r"}};
    parts.items = std::move(items);
    // The indexes in the cases point into this catalog, so it has to replace the fixture's before
    // any editor is opened.
    catalog = std::make_shared<const Catalog>(std::move(parts));
    const struct {
        size_t index;
        std::string language, message, detail, apply, cancel, invalid;
    } cases[] = {
        {0, "es", "¿Aplicar los cambios a Hero?",
         "Quon / models/hero.qmodel\nEste archivo tiene 1 referencias detectadas. Se guardará una copia en "
         "la "
         "carpeta de respaldos de Morvo Library.",
         "Aplicar al original", "Cancelar", "Modelo no válido."},
        {1, "es", "¿Aplicar los cambios a Caja?",
         "Descargas / CD/box.qmodel\nEste archivo tiene 0 referencias detectadas. Se guardará una copia en "
         "la "
         "carpeta de respaldos de Morvo Library.",
         "Aplicar al original", "Cancelar", "Modelo no válido."},
        {1, "en", "Apply changes to Caja?",
         "Downloads / CD/box.qmodel\nReferences to this file: 0. A copy will be saved in the Morvo Library "
         "backups folder.",
         "Apply to original", "Cancel", "Invalid model."},
    };
    for (const auto& c : cases) {
        // The editor is opened in the other language and switched afterwards. Texts fixed at
        // opening time would then come out in the wrong language and fail the comparison.
        p.settings->set("morvoLanguage", c.language == "es" ? "en" : "es");
        auto s = open(c.index);
        p.settings->set("morvoLanguage", c.language);
        // An object in place of text is refused in the current language too, and leaves no alert
        // behind, so the count of one below belongs to the next request alone.
        EXPECT_EQ(post(s, {{"action", "apply"}, {"model", Json::object()}})->error, c.invalid);
        auto r = post(s, {{"action", "apply"}, {"model", "{}"}});
        ASSERT_EQ(p.windows->alerts.size(), 1u);
        const Alert& a = p.windows->alerts.front().alert;
        EXPECT_EQ(a.message, c.message);
        EXPECT_EQ(a.informative, c.detail);
        EXPECT_EQ(a.buttons, (std::vector<std::string>{c.apply, c.cancel}));
        p.windows->answerAlert(-1); // Escape is no confirmation
        EXPECT_EQ(r->value, Json(false));
    }
    EXPECT_TRUE(backupFiles().empty());
}

// Two saves in a row (in the same second) work without a rescan and leave two backups.
TEST_F(Saving, TwoSavesTwoBackups) {
    auto s = open(model);
    // Both edits start from the original text, so the second save also turns the name back from
    // "Hero 2" to "Hero". That makes the second backup, which holds the first edit, differ from
    // the first one.
    std::string first = std::string(heroText), second = std::string(heroText);
    first.replace(first.find("\"Hero\""), 6, "\"Hero 2\"");
    // The new colour is written as three numbers because a changed colour given as a hex string is
    // refused, as QmodelValues shows.
    second.replace(second.find("\"#fff\""), 6, "[255,0,0]");
    EXPECT_EQ(apply(s, first)->value, Json(true));
    // The catalog still holds the hash of the original text. This save passes only because the
    // editor moved its expected digest on to the content it had just written.
    EXPECT_EQ(apply(s, second)->value, Json(true));
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), second);
    EXPECT_EQ(s->expected(), Studio::digest(asBytes(second)));
    auto files = backupFiles();
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> contents = {readFile(files[0]), readFile(files[1])};
    // Names made within the same second need not sort in the order of the saves, so the contents
    // are compared as a sorted set instead.
    std::sort(contents.begin(), contents.end());
    std::vector<std::string> expected = {std::string(heroText), first};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents, expected);
    for (auto& f : files) {
        const std::string name = f.filename().string();
        // A backup name is a prefix without a dash, a dash, eight uppercase hex digits, a dash and
        // the original file name. In "T-0A1B2C3D-hero.qmodel" the first dash is at 1, the digits
        // fill 2 to 9, and the rest starts at 10, which is dash + 9.
        const size_t dash = name.find('-');
        EXPECT_EQ(name.substr(dash + 9), "-hero.qmodel");
        EXPECT_EQ(name.substr(dash + 1, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
}

// A file changed on disk after opening is refused with nothing written, not even a backup, and
// the refusal says what happened.
TEST_F(Saving, ChangedOnDisk) {
    auto s = open(model);
    // One added line break leaves the JSON meaning the same, but the check is on bytes, so it
    // still counts as a change by someone else.
    const std::string theirs = std::string(heroText) + "\n";
    writeFile(project / "models/hero.qmodel", theirs);
    EXPECT_EQ(apply(s, std::string(heroText))->error,
              "Another program changed the file since it was opened in the editor. Reload it, or export "
              "your edits to another file to keep them.");
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), theirs);
    EXPECT_TRUE(backupFiles().empty());
    EXPECT_EQ(saves, 0);
}

// A backup that cannot be written leaves the file untouched.
TEST_F(Saving, FailingBackup) {
    auto s = open(model);
    // A plain file occupies the parent of the backups folder, so that folder cannot be created.
    // This fails for root as well, unlike a permission change.
    writeFile(p.home / ".local/share/Morvo Library", "a file where the folder should be");
    std::string edited = std::string(heroText);
    edited.replace(edited.find("\"#fff\""), 6, "[0,255,0]");
    EXPECT_EQ(apply(s, edited)->error, notSaved);
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), heroText);
    // The expected digest must move only when the file does. Otherwise a later Apply would take
    // the unchanged original for somebody else's edit.
    EXPECT_EQ(s->expected(), catalog->items[model].hash);
}

// A folder that cannot be written is named as the cause, after the backup was kept.
TEST_F(Saving, ReadOnlyFolderSaysSo) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    auto s = open(model);
    std::string edited = std::string(heroText);
    edited.replace(edited.find("\"#fff\""), 6, "[0,255,0]");
    // With read and execute only, the model can still be opened and compared, but no entry can be
    // created or renamed in its folder. The backups folder is elsewhere and stays writable, hence
    // the one backup below.
    fs::permissions(project / "models", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = apply(s, edited);
    // Restored before the checks, so that a failed one cannot leave behind a folder whose contents
    // cannot be deleted.
    fs::permissions(project / "models", fs::perms::owner_all);
    EXPECT_EQ(r->error, "You do not have permission to write there.");
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), heroText);
    EXPECT_EQ(backupFiles().size(), 1u);
}

// A change between the backup and the write: the other program's file and the backup both stay.
TEST_F(Saving, ChangedDuringSave) {
    const Entry& item = catalog->items[model];
    const std::string theirs = R"({"kind":"primitives","parts":[{"shape":"cone"}]})";
    std::string edited = std::string(heroText);
    edited.replace(edited.find("\"#fff\""), 6, "[0,255,0]");
    // The expected digest matches the file when the update starts. The last argument runs after
    // the backup and before the write, so the change it makes can be noticed only by a second
    // check at that point.
    auto done = studio::update(catalog->sources[0], item, item.hash, asBytes(edited), backups(),
                               [&] { writeFile(project / item.path, theirs); });
    EXPECT_FALSE(done);
    EXPECT_EQ(readFile(project / item.path), theirs);
    auto files = backupFiles();
    ASSERT_EQ(files.size(), 1u);
    // The backup was taken before the other program wrote, so it holds the original and neither of
    // the two newer texts.
    EXPECT_EQ(readFile(files[0]), heroText);
}

// A write that fails after the backup leaves the old file whole, the backup, and no stray file.
TEST_F(Saving, FailingWrite) {
    const Entry& item = catalog->items[model];
    // Trailing spaces are valid after a JSON value, so the content rules accept this edit and only
    // its size can make the write fail.
    const std::string edited = std::string(heroText) + std::string(4096, ' ');
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write returns an error that the update can handle.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    auto done = studio::update(catalog->sources[0], item, item.hash, asBytes(edited), backups(), [&] {
        // Lowering the limit inside the hook lets the backup through first. Only the soft limit
        // changes, so an ordinary user can raise it again afterwards. The original size plus 16
        // bytes is far below the 4096 added.
        rlimit small = saved;
        small.rlim_cur = heroText.size() + 16; // the new content no longer fits
        ::setrlimit(RLIMIT_FSIZE, &small);
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit is raised before the signal handler comes back. In the other order, a write in
    // between could kill the test run.
    std::signal(SIGXFSZ, handler);
    EXPECT_FALSE(done);
    EXPECT_EQ(readFile(project / item.path), heroText);
    auto files = backupFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(files[0]), heroText);
    std::vector<std::string> left;
    // Lists the whole folder, because a leftover temporary file would sit beside the model under a
    // name the test cannot know.
    for (auto& e : fs::directory_iterator(project / "models"))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"hero.qmodel"});
}

// The folder whose flush fails in the tests below.
fs::path unflushed;
// Replaces the folder flush while installed: it fails for the folder in unflushed and passes the
// others to the real flush. Paths are compared as spelled, so unflushed must be written the same
// way as the path the save passes.
Result<void> failFlushOfOne(const fs::path& folder) {
    if (folder == unflushed)
        return fail(std::strerror(EIO));
    return Files::syncFolder(folder);
}

// A folder flush that fails after the rename: the original was replaced, which is what is said,
// in either language, and the next Apply starts from the new content.
TEST_F(Saving, UnconfirmedFlushStillReplaces) {
    const struct {
        std::string language, text;
    } cases[] = {
        {"en", "The changes were applied to the original, but the disk did not confirm that they are "
               "stored safely. Check the disk."},
        {"es", "Los cambios se aplicaron al original, pero el disco no confirmó que quedaran guardados de "
               "forma segura. Comprueba el disco."},
    };
    for (const auto& c : cases) {
        // The previous round left its own edit on disk. Opening starts from the catalog's hash, so
        // the original text has to be back first.
        writeFile(project / "models/hero.qmodel", heroText);
        p.settings->set("morvoLanguage", c.language);
        auto s = open(model);
        std::string edited = std::string(heroText);
        edited.replace(edited.find("\"Hero\""), 6, "\"Hero " + c.language + "\"");
        unflushed = project / "models";
        Files::setFolderSync(failFlushOfOne);
        auto r = apply(s, edited);
        // Removed before the checks, because the second Apply below needs a flush that succeeds.
        Files::setFolderSync(nullptr);
        EXPECT_EQ(r->error, c.text);
        EXPECT_EQ(readFile(project / "models/hero.qmodel"), edited);
        // Although the reply is an error, the rename took place, so the expected digest must
        // follow the new content. With the old one, the next Apply would be refused as a change by
        // another program.
        EXPECT_EQ(s->expected(), Studio::digest(asBytes(edited)));
        edited.replace(edited.find("\"#fff\""), 6, "[0,0,255]");
        auto again = apply(s, edited);
        EXPECT_EQ(again->value, Json(true)) << c.language << again->error.value_or("");
        EXPECT_EQ(readFile(project / "models/hero.qmodel"), edited);
    }
}

// A backup the disk did not confirm stops the save: the original is untouched and not said saved.
TEST_F(Saving, UnconfirmedBackupStops) {
    auto s = open(model);
    std::string edited = std::string(heroText);
    edited.replace(edited.find("\"#fff\""), 6, "[0,255,0]");
    // Here the backup's folder fails to flush, and not the model's, so the failure comes before
    // the original is touched and is reported as a plain disk error.
    unflushed = backups();
    Files::setFolderSync(failFlushOfOne);
    auto r = apply(s, edited);
    Files::setFolderSync(nullptr);
    EXPECT_EQ(r->error, "Input/output error: the disk could not be written.");
    EXPECT_EQ(readFile(project / "models/hero.qmodel"), heroText);
    EXPECT_EQ(s->expected(), catalog->items[model].hash);
}

// A backup cut short by a kill never carries a backup's name, and a later run's backup clears it.
TEST_F(Saving, KilledBackup) {
    const Entry& item = catalog->items[model];
    std::string edited = std::string(heroText);
    edited.replace(edited.find("\"#fff\""), 6, "[0,255,0]");
    // Runs in the child process of EXPECT_EXIT, so neither the signal setting nor the hard limits,
    // which could not be raised again, reach the test run itself.
    const auto killedHalfway = [&] {
        // An ignored signal would turn the kill into an ordinary write error, so the default
        // action is set explicitly.
        std::signal(SIGXFSZ, SIG_DFL);
        // A core limit of zero keeps the killed child from leaving a core file. The other limit is
        // half the original's size, so the backup, a full copy of it, is the write that goes over.
        const rlimit none{0, 0}, half{heroText.size() / 2, heroText.size() / 2};
        ::setrlimit(RLIMIT_CORE, &none);
        ::setrlimit(RLIMIT_FSIZE, &half);
        (void)studio::update(catalog->sources[0], item, item.hash, asBytes(edited), backups(), nullptr);
    };
    EXPECT_EXIT(killedHalfway(), testing::KilledBySignal(SIGXFSZ), "");
    // The child shares the file system with the test, so what it had written by the time it was
    // killed can be inspected here.
    auto left = backupFiles();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with(".")) << left[0];
    EXPECT_EQ(readFile(project / item.path), heroText);

    // Backdated by an hour, so the next run meets an old leftover and not one that looks as if it
    // were still being written.
    fs::last_write_time(left[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_TRUE(studio::update(catalog->sources[0], item, item.hash, asBytes(edited), backups(), nullptr));
    auto files = backupFiles();
    // One file means that the partial copy is gone and the new backup is there. The next check
    // tells the two apart by requiring the complete text.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(files[0]), heroText);
}

// SDK meshes: only vertex positions may change.
TEST_F(Saving, MeshRules) {
    const std::string before = std::string(rockText);
    // The second case is accepted because key order does not count and 0.0 equals 0. 1e999 is
    // beyond the range of a double, whereas 70000 is an ordinary number and is refused for its
    // size alone. Adding a vertex or turning a triangle from 0,1,2 to 0,2,1 changes the structure.
    const struct {
        std::string after;
        bool ok;
    } cases[] = {
        {R"({"vertices":[[0,0,1],[1,0.5,0],[0,1,-2]],"triangles":[[0,1,2]],"uvs":[]})", true},
        {R"({"uvs":[],"triangles":[[0,1,2]],"vertices":[[0,0,0],[1,0,0],[0,1,0.0]]})", true},
        {R"({"vertices":[[0,0,0],[1,0,0],[0,1,0],[1,1,1]],"triangles":[[0,1,2]],"uvs":[]})", false},
        {R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,2,1]],"uvs":[]})", false},
        {R"({"vertices":[[0,0,0],[1,0],[0,1,0]],"triangles":[[0,1,2]],"uvs":[]})", false},
        {R"({"vertices":[[0,0,0],[1,0,1e999],[0,1,0]],"triangles":[[0,1,2]],"uvs":[]})", false},
        {R"({"vertices":[[0,0,0],[1,0,"x"],[0,1,0]],"triangles":[[0,1,2]],"uvs":[]})", false},
        {R"({"vertices":[[0,0,0],[1,0,70000],[0,1,0]],"triangles":[[0,1,2]],"uvs":[]})", false},
        {R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]],"uvs":[],"extra":1})", false},
        {R"([1,2,3])", false},
        {R"(not json)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(update(mesh, before, c.after)), c.ok) << c.after;
        // An accepted edit is stored byte for byte as submitted, not written out again by a JSON
        // library, so key order and number spelling survive.
        EXPECT_EQ(readFile(project / "meshes/rock.json"), c.ok ? c.after : before);
    }
}

// Text models: the name and the look of parts may change, never their structure.
TEST_F(Saving, QmodelRules) {
    const std::string before = std::string(heroText);
    // Parts are matched by position: swapping the box and the sphere is refused just like a new
    // shape. Optional members such as position and material may be added, and leaving out the name
    // is allowed.
    const struct {
        std::string after;
        bool ok;
    } cases[] = {
        {R"({"kind":"primitives","name":"Red Hero","parts":[{"shape":"box","color":[255,0,0],"size":[2,1,1],"material":"oak"},{"shape":"sphere","color":"#000","position":[0,1,0]}]})",
         true},
        {R"({"kind":"primitives","parts":[{"shape":"box","color":"#fff","size":[1,1,1]},{"shape":"sphere","color":"#000"}]})",
         true},
        {R"({"kind":"primitives","name":"Hero","parts":[{"shape":"box","color":"#fff","size":[1,1,1]},{"shape":"sphere","color":"#000"},{"shape":"box"}]})",
         false},
        {R"({"kind":"primitives","name":"Hero","parts":[{"shape":"sphere","color":"#000"},{"shape":"box","color":"#fff","size":[1,1,1]}]})",
         false},
        {R"({"kind":"primitives","name":"Hero","parts":[{"shape":"cone","color":"#fff","size":[1,1,1]},{"shape":"sphere","color":"#000"}]})",
         false},
        {R"({"kind":"figure","name":"Hero","parts":[{"shape":"box","color":"#fff","size":[1,1,1]},{"shape":"sphere","color":"#000"}]})",
         false},
        {R"({"kind":"primitives","name":"Hero","parts":[{"shape":"box"},3]})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(update(model, before, c.after)), c.ok) << c.after;
        EXPECT_EQ(readFile(project / "models/hero.qmodel"), c.ok ? c.after : before);
    }
    // A text model without parts can never be saved.
    EXPECT_FALSE(update(model, R"({"parts":[]})", R"({"parts":[]})"));
}

// A confirmation answered after its editor closed writes neither the file nor a backup, whether the
// editor is gone or still held.
TEST_F(Saving, ConfirmationAnsweredAfterClose) {
    const std::string edited =
        R"({"kind":"primitives","name":"Hero","parts":[{"shape":"box","color":[1,2,3],"size":[1,1,1]},{"shape":"sphere","color":"#000"}]})";
    // With held true, s keeps the editor alive after its window has closed. With false, the last
    // reference in this test goes before the answer, so the pending confirmation must not rely on
    // the editor still existing.
    for (bool held : {true, false}) {
        auto s = open(model);
        auto r = post(s, {{"action", "apply"}, {"model", edited}});
        ASSERT_EQ(p.windows->alerts.size(), 1u);
        window(s).close();
        p.settle();
        // The fixture keeps its own references to open editors. Without dropping them, resetting s
        // would not release the editor and both rounds would test the same thing.
        studios.clear();
        if (!held)
            s.reset();
        p.windows->answerAlert(0);
        p.settle();
        // The waiting page still gets an answer, the same false as for Cancel, even though the
        // Apply button was pressed.
        EXPECT_EQ(r->value, Json(false)) << held;
        EXPECT_EQ(readFile(project / "models/hero.qmodel"), heroText);
        EXPECT_TRUE(backupFiles().empty());
        EXPECT_EQ(saves, 0);
    }
}

// Changed values must be ones the model format and the engine take; values the file already had
// stay as they are.
TEST_F(Saving, QmodelValues) {
    const std::string before =
        R"({"name":"Crate","parts":[{"shape":"box","color":"#abc","position":[0,0,0],"size":[1,1,1]},{"shape":"mesh","vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]],"position":[0,0,0],"size":[1,1,1]}]})";
    // Builds the same two-part document with the members of either part replaced. An empty
    // argument keeps that part as it was, so with("") equals before, and a refused case differs
    // only in the members it names.
    auto with = [&](const std::string& first, const std::string& second = "") {
        return R"({"name":"Crate","parts":[{"shape":"box",)" +
               (first.empty() ? std::string(R"("color":"#abc","position":[0,0,0],"size":[1,1,1])") : first) +
               R"(},{"shape":"mesh","vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]],)" +
               (second.empty() ? std::string(R"("position":[0,0,0],"size":[1,1,1])") : second) + "}]}";
    };
    // The held "#abc" may stay, but a new colour must be three whole numbers from 0 to 255, so
    // "#ff2030", 256 and 1.5 are refused. A size of 0 or a dropped size fails too. vertex_colors
    // needs one colour per vertex: the mesh has three, so a single row is refused.
    const struct {
        std::string after;
        bool ok;
    } cases[] = {
        {with(
             R"("color":[255,32,48],"position":[0,2,0],"size":[1,2,1],"rotation_deg":[0,90,0],"reflectance":0.5,"night_emission":2,"material":"oak","pattern":"stripes")"),
         true},
        {with("", R"("position":[0,0,0],"size":[1,1,1],"vertex_colors":[[1,2,3],[4,5,6],[7,8,9]])"), true},
        {with(R"("color":"#ff2030","position":[0,0,0],"size":[1,1,1])"), false},
        {with(R"("color":[256,0,0],"position":[0,0,0],"size":[1,1,1])"), false},
        {with(R"("color":[1,2],"position":[0,0,0],"size":[1,1,1])"), false},
        {with(R"("color":[1.5,2,3],"position":[0,0,0],"size":[1,1,1])"), false},
        {with(R"("color":"#abc","position":[0,0],"size":[1,1,1])"), false},
        {with(R"("color":"#abc","position":[0,0,70000],"size":[1,1,1])"), false},
        {with(R"("color":"#abc","position":[0,0,0],"size":[1,0,1])"), false},
        {with(R"("color":"#abc","position":[0,0,0])"), false},
        {with(R"("color":"#abc","position":[0,0,0],"size":[1,1,1],"rotation_deg":"90")"), false},
        {with(R"("color":"#abc","position":[0,0,0],"size":[1,1,1],"reflectance":2)"), false},
        {with(R"("color":"#abc","position":[0,0,0],"size":[1,1,1],"night_emission":-1)"), false},
        {with(R"("color":"#abc","position":[0,0,0],"size":[1,1,1],"material":3)"), false},
        {with("", R"("position":[0,0,0],"size":[1,1,1],"vertex_colors":[[1,2,3]])"), false},
        {with("", R"("position":[0,0,0],"size":[1,1,1],"vertex_colors":[[1,2,3],[4,5,6],[7,8,300]])"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(update(model, before, c.after)), c.ok) << c.after;
        EXPECT_EQ(readFile(project / "models/hero.qmodel"), c.ok ? c.after : before);
    }
    std::string renamed = with("");
    // "Crate" with its quotes is seven characters, so the name becomes the bare number 7. The
    // document is still valid JSON, and only the type of the name is wrong.
    renamed.replace(renamed.find(R"("Crate")"), 7, "7");
    EXPECT_FALSE(update(model, before, renamed)) << renamed;
}

// A changed name or pattern is a short plain text and a changed material one of the palette's; what
// the file already had is not the edit's.
TEST_F(Saving, QmodelTexts) {
    // The name goes through the JSON writer, which escapes control characters and line breaks, so
    // those cases are refused by the text rules and not by the parser. The part argument is pasted
    // in as it is and must start with its own comma.
    auto doc = [](const std::string& name, const std::string& part) {
        return R"({"name":)" + Json(name).dump() +
               R"(,"parts":[{"shape":"box","position":[0,0,0],"size":[1,1,1])" + part + "}]}";
    };
    // At 300 characters this is well over the 80 allowed for a new name. It is accepted below
    // because the edit only adds a colour and leaves the name alone.
    const std::string held = std::string(300, 'x');
    // The limit is inclusive: 80 characters pass and 81 do not, for names and patterns alike. The
    // material "odd" is in no palette but passes because the file already had it, whereas
    // "unobtainium" is new and fails.
    const struct {
        const char* name;
        std::string before, after;
        bool ok;
    } cases[] = {
        {"a plain new name", doc("Crate", ""), doc("Crate · II", ""), true},
        {"80 characters", doc("Crate", ""), doc(std::string(80, 'n'), ""), true},
        {"81 characters", doc("Crate", ""), doc(std::string(81, 'n'), ""), false},
        {"300,000 characters", doc("Crate", ""), doc(std::string(300'000, 'n'), ""), false},
        {"a right-to-left override", doc("Crate", ""), doc("Crate\u202Egnp.exe", ""), false},
        {"an isolate", doc("Crate", ""), doc("Crate\u2067x\u2069", ""), false},
        {"a control character", doc("Crate", ""), doc("Cra\u0007te", ""), false},
        {"a line break", doc("Crate", ""), doc("Crate\nII", ""), false},
        {"blank", doc("Crate", ""), doc("  ", ""), false},
        {"a long name the file had", doc(held, ""), doc(held, R"(,"color":[1,2,3])"), true},
        {"a material of the palette", doc("Crate", ""), doc("Crate", R"(,"material":"oak")"), true},
        {"a material not in the palette", doc("Crate", ""), doc("Crate", R"(,"material":"unobtainium")"),
         false},
        {"a material the file had", doc("Crate", R"(,"material":"odd")"),
         doc("Crate", R"(,"material":"odd","color":[1,2,3])"), true},
        {"a pattern with an override", doc("Crate", ""), doc("Crate", ",\"pattern\":\"dots\u202E\""), false},
        {"a pattern of 81 characters", doc("Crate", ""),
         doc("Crate", R"(,"pattern":")" + std::string(81, 'p') + "\""), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<bool>(update(model, c.before, c.after)), c.ok) << c.name;
        EXPECT_EQ(readFile(project / "models/hero.qmodel"), c.ok ? c.after : c.before) << c.name;
    }
}

// Other assets accept any JSON object, parts or not.
TEST_F(Saving, OtherAssets) {
    EXPECT_TRUE(update(plain, R"({"anything":1})", R"({"something":"else"})"));
    EXPECT_FALSE(update(plain, R"({"anything":1})", R"("text")"));
    // The old content has to be an object as well: replacing an array is refused even though the
    // new text is acceptable.
    EXPECT_FALSE(update(plain, R"([1])", R"({})"));
}

} // namespace
} // namespace morvo
