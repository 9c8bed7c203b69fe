// The main bridge against the pages' contract: the program answers exactly the described actions,
// and a page that posts each of them as described gets replies of the described shape.
#include "app/app_fixture.h"

#include "base/base64.h"
#include "base/blocking.h"
#include "base/digest.h"
#include "editor/backups.h"
#include "editor/studio.h"
#include "fakes/sign_in_page.h"

#include <fstream>
#include <set>

namespace morvo::test {
namespace {
namespace fs = std::filesystem;

using ContractTest = AppFixture;

TEST_F(ContractTest, TheProgramAnswersTheDescribedActions) {
    std::set<std::string> program;
    for (std::string_view action : App::actions())
        program.emplace(action);
    auto described = Contract::bridges().actions("library");
    EXPECT_EQ(program, std::set<std::string>(described.begin(), described.end()));
}

// Every action, posted as the contract describes it, is answered with a value the contract allows.
TEST_F(ContractTest, EveryActionIsAnsweredAsDescribed) {
    const Contract& contract = Contract::bridges();
    auto send = [&](Json body) {
        EXPECT_EQ(contract.body("library", body), std::nullopt);
        return post(std::move(body));
    };
    auto settled = [&](Json body) {
        const std::string action = body["action"].get<std::string>();
        auto r = send(std::move(body));
        fake.settle();
        EXPECT_FALSE(r->error) << action << ": " << r->error.value_or("");
        return r;
    };

    // The sign-in page: a browser sign-in, the language, a cancelled attempt, a restore.
    auto login = send({{"action", "login"}});
    fake.http->respond(200, R"({"projectId":"morvo-library"})");
    fake.settle();
    ASSERT_EQ(fake.windows->openedUrls.size(), 1u);
    std::string url = fake.windows->openedUrls.back().first;
    auto page = SignInPage::open(url.substr(url.find('#') + 1));
    ASSERT_TRUE(page);
    fake.windows->events.openUrls(
        {page->callback("refresh-token-0123456789", "AIzaSyExampleKey_0123456789")});
    confirm("ana", std::chrono::hours(1));
    ASSERT_EQ(login->value, Json(true)) << login->error.value_or("");
    settled({{"action", "logout"}});
    settled({{"action", "language"}, {"language", "en"}});
    send({{"action", "login"}});
    settled({{"action", "cancelLogin"}});
    auto method = send({{"action", "signInMethod"}});
    fake.http->respond(200, R"({"projectId":"morvo-library","localSignIn":true})");
    fake.settle();
    EXPECT_EQ(method->value, Json({{"method", "account"}}));
    signIn(); // "restore"

    // The catalog page: folders, the catalog, the palette and the server.
    addFolder("Props", {{"crate.qmodel", R"({"name":"Crate","parts":[{"shape":"box","position":[0,0,0],)"
                                         R"("size":[1,1,1],"color":[200,100,50]}]})"},
                        {"data/items.json", R"({"crate":{"model":"crate"}})"}});
    auto inventory = settled({{"action", "index"}, {"force", true}});
    ASSERT_TRUE(inventory->value) << inventory->error.value_or("");
    ASSERT_EQ(app->catalog()->items.size(), 1u);
    const std::string hash = app->catalog()->items[0].hash;
    auto rows = settled({{"action", "catalogRows"}, {"known", Json::array({"r"})}});
    settled({{"action", "catalogEntry"}, {"version", app->version()}, {"index", 0}});
    settled({{"action", "palette"}});
    settled({{"action", "serverInfo"}});
    settled({{"action", "credentials"}});
    while (!fake.windows->alerts.empty()) // the key dialogs, closed
        fake.windows->answerAlert(-1);
    send({{"action", "add"}});
    fake.windows->answerOpen(std::nullopt);

    // One entry: preview, reveal and copy, the engine copy, an editor.
    settled({{"action", "preview"}, {"index", 0}});
    settled({{"action", "usage"}});
    settled({{"action", "graph"}, {"index", 0}});
    settled({{"action", "reveal"}, {"index", 0}});
    settled({{"action", "copy"}, {"index", 0}, {"ref", 0}});
    settled({{"action", "teskar"}, {"index", 0}, {"hash", hash}});
    settled({{"action", "teskarFile"}, {"index", 0}, {"hash", hash}});
    fake.windows->answerSave(work.path / "crate-teskar.json");
    fake.settle();

    // Reorganising: a rename listed, applied and undone; what was mended at start.
    auto planned = settled({{"action", "reorganisePlan"}, {"index", 0}, {"kind", "rename"}, {"to", "box"}});
    ASSERT_TRUE(planned->value && planned->value->contains("planId"))
        << planned->value.value_or(Json()).dump();
    settled({{"action", "reorganiseApply"},
             {"planId", (*planned->value)["planId"]},
             {"version", (*planned->value)["version"]}});
    settled({{"action", "reorganiseUndo"}});
    settled({{"action", "reorganiseNotices"}});
    settled({{"action", "reorganisePlan"}, {"index", 0}, {"kind", "delete"}}); // refused: in use

    // Import: the chosen file, then a model saved to My models.
    settled({{"action", "importModel"}});
    fake.windows->answerOpen(
        std::vector<fs::path>{work.write("ship.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")});
    settled({{"action", "saveModel"},
             {"model", R"({"format":"qmodel/1","kind":"primitives","name":"Ship","parts":[{"shape":"box",)"
                       R"("position":[0,0,0],"size":[1,1,1],"color":[200,100,50]}]})"}});

    // Sharing: share, list, preview, download, withdraw.
    constexpr const char* id = "0123456789abcdef0123456789abcdef";
    settled({{"action", "share"}, {"scope", "team"}, {"index", 0}, {"hash", hash}});
    fake.windows->answerAlert(1, "Crate");
    fake.settle();
    fake.http->respond(201, std::string(R"({"id":")") + id + "\"}");
    fake.settle();
    settled({{"action", "listShared"}, {"scope", "team"}});
    fake.http->respond(200, std::string(R"([{"id":")") + id + R"(","name":"Crate"}])");
    fake.settle();
    const std::string copy =
        R"({"kind":"native","model":{"kind":"primitives","parts":[{"shape":"box"}]},"name":"Crate"})";
    const std::string digest = Digest::download(asBytes(copy));
    for (const char* action : {"previewShared", "saveShared"}) {
        settled({{"action", action}, {"scope", "team"}, {"id", id}, {"digest", digest}});
        fake.http->respond(200, copy);
        fake.settle();
    }
    settled({{"action", "copyOrigins"}});
    settled({{"action", "withdraw"}, {"scope", "team"}, {"id", id}, {"name", "Crate"}});
    fake.windows->answerAlert(1);
    fake.settle();
    fake.http->respond(200, "");
    fake.settle();

    // Backups: the list, and one written back.
    const fs::path crate = work.path / "Props/crate.qmodel";
    std::ifstream in(crate, std::ios::binary);
    const std::string crateText((std::istreambuf_iterator<char>(in)), {});
    auto kept = [&] {
        AllowBlocking preparing; // a backup as Apply leaves it
        return Backups::keep(*Studio::backupFolder(), crate, asBytes(crateText));
    }();
    ASSERT_TRUE(kept);
    auto listed = settled({{"action", "backups"}, {"index", 0}});
    ASSERT_TRUE(listed->value);
    settled({{"action", "restoreBackup"},
             {"index", 0},
             {"backup", *kept},
             {"digest", (*listed->value)["digest"]}});

    settled({{"action", "edit"}, {"index", 0}});
    settled({{"action", "remove"}, {"source", 0}});

    auto answered = replies.answered();
    std::set<std::string> got(answered.begin(), answered.end());
    for (const std::string& action : contract.actions("library"))
        EXPECT_TRUE(got.contains(action)) << action << " got no value";
}

} // namespace
} // namespace morvo::test
