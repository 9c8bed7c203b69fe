// Engine copies ("teskar", "teskarFile") and the local model import ("importModel", "saveModel").
#include "app/app_fixture.h"

#include "base/base64.h"
#include "base/files.h"
#include "copies/download.h"

#include <unistd.h>

namespace morvo::test {
namespace fs = std::filesystem;
namespace {

// Drives page actions through the app with a fake platform: a request is posted, settling lets
// pending work finish, and the reply then holds either a value or an error. Actions that open a
// panel stop there until the test answers it, and some need a second settle for the file work that
// follows. The tests rely on that order, since a rescan or sign-out slipped in between is what
// makes a request stale. Signing in and scanning come first, because copy requests name an entry
// of the installed catalog.
constexpr const char* crate =
    R"({"name":"Crate","parts":[{"shape":"box","position":[0,0,0],"size":[1,1,1],"color":[200,100,50]}]})";

class CopiesTest : public AppFixture {
protected:
    // The scan has to follow the folder, as requests take their hash from the catalog it installs.
    // Index 0 is then the box model and index 1 the sprite, and the size check stops a test before
    // it uses a wrong index.
    void SetUp() override {
        signIn();
        addFolder("Models", {{"crate.qmodel", crate},
                             {"walker.qmodel",
                              R"({"name":"Walker","kind":"sprite","image":"walker.png","frame":[1,1]})"}});
        scan();
        ASSERT_EQ(app->catalog()->items.size(), 2u);
    }
    // The hash is read from the catalog at the moment of the call, so a request made after a
    // settled rescan carries the new catalog's hash. An index past the end throws from at().
    std::shared_ptr<PostedReply> teskar(const char* action, size_t index = 0) {
        return post({{"action", action}, {"index", index}, {"hash", app->catalog()->items.at(index).hash}});
    }
    std::string catalogChanged = "The catalog has changed. Select the model again.";
};

TEST_F(CopiesTest, TeskarAnswersTheEngineCopyText) {
    auto r = teskar("teskar");
    fake.settle();
    ASSERT_TRUE(r->value && r->value->is_string()) << r->error.value_or("");
    // The reply is a string that itself holds JSON, so it is parsed again. Its name is "Modelo",
    // not the "Crate" of the source file.
    Json copy = Json::parse(r->value->get<std::string>());
    EXPECT_EQ(copy["name"], "Modelo");
    EXPECT_EQ(copy["model"]["name"], "Modelo");

    // Index 1 is the sprite, which has no 3D geometry to copy and is refused with a text for the
    // page.
    r = teskar("teskar", 1);
    fake.settle();
    EXPECT_EQ(r->error, "Choose a 3D model from My models.");
}

// A copy that finishes after a rescan or a sign-out is dropped.
TEST_F(CopiesTest, TeskarAfterARescanOrSignOutIsStale) {
    auto r = teskar("teskar");
    // Posted before anything settles, so the copy is still pending when the rescan starts. The
    // copy loses and the rescan itself succeeds.
    auto rescan = post({{"action", "index"}});
    fake.settle();
    EXPECT_EQ(r->error, catalogChanged);
    EXPECT_TRUE(rescan->value);

    // This request starts from the rescanned catalog, so only the sign-out below can make it
    // stale. The stale copy is dropped before a save panel is shown.
    r = teskar("teskarFile");
    app->server()->lock();
    fake.settle();
    EXPECT_EQ(r->error, catalogChanged);
    EXPECT_TRUE(fake.windows->savePanels.empty());
}

// The save panel offers a JSON file with a suggested name and the copy is written there.
TEST_F(CopiesTest, TeskarFileWritesTheChosenFile) {
    auto r = teskar("teskarFile");
    fake.settle();
    ASSERT_EQ(fake.windows->savePanels.size(), 1u);
    EXPECT_EQ(fake.windows->savePanels.front().panel.suggestedName, "teskar-model.json");
    EXPECT_EQ(fake.windows->savePanels.front().panel.extensions, std::vector<std::string>{"json"});
    EXPECT_EQ(fake.windows->savePanels.front().parent, app->window().get());
    fs::path target = work.path / "out.json";
    fake.windows->answerSave(target);
    fake.settle();
    EXPECT_EQ(r->value, Json(true));
    {
        // The scope ends with this block, so the requests below run under the fixture's usual ban
        // on blocking the main thread.
        AllowBlocking checking; // the test reads what was written
        auto written = Files::readText(target, 1 << 20);
        ASSERT_TRUE(written);
        EXPECT_EQ(Json::parse(*written)["name"], "Modelo");
    }

    r = teskar("teskarFile");
    fake.settle();
    // The parent folder does not exist, so the write itself fails, and the error arrives only once
    // the background work has settled.
    fake.windows->answerSave(work.path / "missing" / "out.json");
    EXPECT_FALSE(r->answered); // written off the main thread
    fake.settle();
    EXPECT_EQ(r->error, "Could not save the Teskar copy.");

    if (::geteuid() == 0)
        return; // root writes into any folder
    fs::create_directories(work.path / "locked");
    // Without the write bit the folder can be entered and listed, but no file can be created in
    // it. This refusal is expected as soon as the panel is answered, with no settle in between.
    fs::permissions(work.path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    r = teskar("teskarFile");
    fake.settle();
    fake.windows->answerSave(work.path / "locked" / "out.json");
    EXPECT_EQ(r->error, "You do not have permission to write there.");
    fs::permissions(work.path / "locked", fs::perms::owner_all);
}

// Cancelling, or a sign-out or rescan while the panel is open, answers false and writes nothing.
TEST_F(CopiesTest, TeskarFileCancelledOrOutdatedWritesNothing) {
    fs::path target = work.path / "out.json";
    auto r = teskar("teskarFile");
    fake.settle();
    fake.windows->answerSave(std::nullopt);
    EXPECT_EQ(r->value, Json(false));

    r = teskar("teskarFile");
    fake.settle();
    // Left unsettled on purpose: a rescan that has merely started is enough to outdate the open
    // panel.
    post({{"action", "index"}});
    fake.windows->answerSave(target);
    EXPECT_EQ(r->value, Json(false));
    // Lets the rescan finish, so the next request is made against a settled catalog and only the
    // sign-out can outdate it.
    fake.settle();

    r = teskar("teskarFile");
    fake.settle();
    app->server()->lock();
    fake.windows->answerSave(target);
    EXPECT_EQ(r->value, Json(false));
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(CopiesTest, ImportPanelReadsTheChosenFile) {
    // The upper-case extension is accepted although the panel lists "glb", and the name keeps its
    // case in the reply. The content is no real GLB: import hands over the bytes as Base64 without
    // judging them.
    fs::path file = work.write("Ship.GLB", "glTF-bytes");
    auto r = post({{"action", "importModel"}});
    ASSERT_EQ(fake.windows->openPanels.size(), 1u);
    const OpenPanel& panel = fake.windows->openPanels.front().panel;
    EXPECT_EQ(panel.title, "Import 3D model");
    EXPECT_EQ(panel.confirm, "Preview");
    EXPECT_EQ(panel.message, "GLB, embedded glTF, OBJ, STL, QMB, QMODEL or Morvo JSON. Up to 2 MiB.");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(panel.extensions,
              (std::vector<std::string>{"glb", "gltf", "obj", "stl", "qmb", "qmodel", "json"}));
    EXPECT_TRUE(panel.chooseFiles && !panel.chooseFolders && !panel.multiple);
    fake.windows->answerOpen(std::vector<fs::path>{file});
    EXPECT_FALSE(r->answered); // read off the main thread
    fake.settle();
    EXPECT_EQ(r->value, (Json{{"filename", "Ship.GLB"}, {"data", Base64::encode(asBytes("glTF-bytes"))}}));

    r = post({{"action", "importModel"}});
    // The extension is checked again after the panel, so a file outside its filter is still
    // refused.
    fake.windows->answerOpen(std::vector<fs::path>{work.write("notes.txt", "x")});
    fake.settle();
    EXPECT_EQ(r->error, "Choose a GLB, glTF, OBJ, STL, QMB, QMODEL or JSON file.");
}

// A cancelled panel, or a sign-out while it was open, answers false.
TEST_F(CopiesTest, ImportPanelCancelledOrSignedOut) {
    // An importable file, so the second false can only come from the sign-out.
    fs::path file = work.write("ship.obj", "v 0 0 0");
    auto r = post({{"action", "importModel"}});
    fake.windows->answerOpen(std::nullopt);
    EXPECT_EQ(r->value, Json(false));
    r = post({{"action", "importModel"}});
    app->server()->lock();
    fake.windows->answerOpen(std::vector<fs::path>{file});
    EXPECT_EQ(r->value, Json(false));
}

TEST_F(CopiesTest, SaveModelStoresTheCheckedCopy) {
    Json document{
        {"format", "qmodel/1"},
        {"kind", "primitives"},
        {"name", "  Ship  "},
        {"parts",
         Json::array({Json::parse(R"({"shape":"box","position":[0,0,0],"size":[1,1,1],"color":[1,2,3]})")})}};
    // The model must be sent as JSON text. The same document as an object is refused at once,
    // without settling.
    EXPECT_EQ(post({{"action", "saveModel"}, {"model", document}})->error, "Invalid model.");

    auto r = post({{"action", "saveModel"}, {"model", document.dump()}, {"filename", "/home/ana/ship.glb"}});
    fake.settle();
    ASSERT_TRUE(r->value && r->value->is_string()) << r->error.value_or("");
    AllowBlocking checking; // the test reads what was written
    // The reply is a path relative to the downloads folder.
    auto stored = Files::readText(app->server()->downloads() / r->value->get<std::string>(), 1 << 20);
    ASSERT_TRUE(stored);
    // The raw text is searched because the slash is stored escaped, as qmodel\/1, and parsing
    // would hide that.
    EXPECT_NE(stored->find("qmodel\\/1"), std::string::npos);
    // The origin names the imported file (its name only); a name with control characters is left out.
    const std::string folder = fs::path(r->value->get<std::string>()).begin()->string();
    Json origins = Download::origins(app->server()->downloads());
    EXPECT_EQ(origins[folder]["file"], "ship.glb");
    EXPECT_EQ(origins[folder]["imported"], true);
    r = post({{"action", "saveModel"}, {"model", document.dump()}, {"filename", "evil\nname.obj"}});
    fake.settle();
    ASSERT_TRUE(r->value && r->value->is_string()) << r->error.value_or("");
    origins = Download::origins(app->server()->downloads());
    EXPECT_FALSE(origins[fs::path(r->value->get<std::string>()).begin()->string()].contains("file"));

    // An empty parts list is well-formed JSON, so it passes the text check and is refused only
    // when the geometry is checked.
    document["parts"] = Json::array();
    r = post({{"action", "saveModel"}, {"model", document.dump()}});
    fake.settle();
    EXPECT_EQ(r->error, "Check the name and geometry.");
}

// Signing out between the panel and the save stores nothing.
TEST_F(CopiesTest, SaveModelAfterSignOutAsksToSignInAgain) {
    Json document{
        {"format", "qmodel/1"},
        {"kind", "primitives"},
        {"name", "Ship"},
        {"parts",
         Json::array({Json::parse(R"({"shape":"box","position":[0,0,0],"size":[1,1,1],"color":[1,2,3]})")})}};
    auto r = post({{"action", "saveModel"}, {"model", document.dump()}});
    // The save is already posted but not settled, so access is checked again before storing. Even
    // the downloads folder is not created.
    app->server()->lock();
    fake.settle();
    EXPECT_EQ(r->error, "Sign in again.");
    EXPECT_FALSE(fs::exists(app->server()->downloads()));
}

} // namespace
} // namespace morvo::test
