// Sharing visual copies: the scope check, the share sheet, uploads, withdrawals and downloads.
#include "app/app_fixture.h"

#include "base/digest.h"
#include "base/language.h"
#include "fakes/deep_json.h"

namespace morvo::test {
namespace fs = std::filesystem;
namespace {

constexpr const char* crate =
    R"({"name":"Crate","parts":[{"shape":"box","position":[0,0,0],"size":[1,1,1],"color":[200,100,50]}]})";
// The well-formed id used wherever a test needs the id itself to pass, so that another field
// decides the outcome.
constexpr const char* copyId = "0123456789abcdef0123456789abcdef";

// Each post() returns a reply object that may be filled in later. A test moves it along by hand:
// it answers the sheet through fake.windows, answers the request through fake.http, and calls
// fake.settle() to let queued work run before it looks at the reply.
class SharingTest : public AppFixture {
protected:
    // Signed in, with a catalog of one model ("Crate"), one mesh ("rock") and one sprite ("Walker").
    void SetUp() override {
        // The order matters: the folder is added to a signed-in app, and scan() then builds the
        // catalog that the helpers below read. If the count is not three, the fatal assertion
        // keeps the test body from running with wrong indexes.
        signIn();
        addFolder(
            "Shared",
            {{"crate.qmodel", crate},
             {"props/rock.json", R"({"vertices":[[0,0,0],[1,0,0],[0,1,0]],"triangles":[[0,1,2]]})"},
             {"walker.qmodel", R"({"name":"Walker","kind":"sprite","image":"walker.png","frame":[1,1]})"}});
        scan();
        ASSERT_EQ(app->catalog()->items.size(), 3u);
    }
    // Reads the hash from the catalog as it is now, so call it after a scan. An index past the end
    // throws from at() instead of producing a body.
    Json shareBody(const std::string& scope, size_t index) const {
        return {{"action", "share"},
                {"scope", scope},
                {"index", index},
                {"hash", app->catalog()->items.at(index).hash}};
    }
    // Finds the first entry of a type, so tests do not depend on the order in which the scan lists
    // the files. Throwing makes a missing type fail the test at once, where a made-up index could
    // share the wrong item.
    size_t indexOf(const std::string& type) const {
        auto& items = app->catalog()->items;
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].type == type)
                return i;
        throw std::logic_error("no entry of type " + type);
    }
};

TEST_F(SharingTest, ServerInfoNeedsNoScope) {
    // The reply is read without settling, so the answer has to be there when post() returns.
    auto r = post({{"action", "serverInfo"}, {"scope", "nowhere"}});
    EXPECT_EQ(r->value, (Json{{"label", "ana · localhost"}, {"role", "editor"}, {"local", false}}));
}

// The scope is checked before anything else, for every action but "serverInfo".
TEST_F(SharingTest, InvalidSpaceComesFirst) {
    for (const char* action : {"share", "listShared", "withdraw", "previewShared", "saveShared"}) {
        // Null stands for a body with no scope at all; the others are a wrong letter case, an
        // unknown word and a number. Index 99 and the missing id and digest are wrong as well, so
        // getting the scope error shows that the scope is looked at first.
        for (Json scope : {Json(nullptr), Json("Team"), Json("private"), Json(1)}) {
            Json body{{"action", action}, {"index", 99}};
            if (!scope.is_null())
                body["scope"] = scope;
            EXPECT_EQ(post(body)->error, "Invalid space.") << action << " " << scope.dump();
        }
    }
    // The history is checked instead of the open alerts, so a sheet that came and went would be
    // noticed too.
    EXPECT_TRUE(fake.windows->alertHistory.empty());
    EXPECT_EQ(fake.http->sent().size(), 2u); // the sign-in's two requests only
}

// A share of an item that is not (or no longer) in the catalog shows no sheet.
TEST_F(SharingTest, StaleShareShowsNoSheet) {
    Json body = shareBody("team", 0);
    // Each change is applied to a fresh copy of a valid body, so only one thing is wrong at a
    // time. With three items the valid indexes are 0 to 2, which makes 3 the first one past the
    // end.
    for (auto change : std::vector<std::function<void(Json&)>>{
             [](Json& b) { b["index"] = 3; }, [](Json& b) { b["index"] = -1; },
             [](Json& b) { b["hash"] = "stale"; }, [](Json& b) { b["hash"] = ""; },
             [](Json& b) { b.erase("hash"); }}) {
        Json changed = body;
        change(changed);
        EXPECT_EQ(post(changed)->error, "Refresh the catalog before sharing.") << changed.dump();
    }
    EXPECT_TRUE(fake.windows->alertHistory.empty());
}

// The sheet names the account, the audience and what the copy carries, with the name field prefilled.
TEST_F(SharingTest, ShareSheetTexts) {
    auto r = post(shareBody("team", indexOf("Objeto")));
    ASSERT_EQ(fake.windows->alerts.size(), 1u);
    // This refers into the list of open alerts, and answering takes the alert off that list, so
    // every check on it comes before answerAlert.
    const Alert& a = fake.windows->alerts.front().alert;
    EXPECT_EQ(fake.windows->alerts.front().parent, app->window().get());
    EXPECT_EQ(a.message, "Share with your team?");
    EXPECT_EQ(a.informative,
              "ana · localhost\nOnly members of your team can download it.\n\nA copy of Crate will be shared "
              "from the "
              "saved file, including the assembled geometry, colors and materials, without rigging or "
              "animations. You can unpublish it at any time. Downloaded copies will remain available.\n\n"
              "Catalog name");
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"Cancel", "Share with Team"}));
    ASSERT_TRUE(a.field);
    EXPECT_EQ(a.field->text, "Crate");
    EXPECT_EQ(a.field->width, 350);
    EXPECT_TRUE(a.field->focus);
    // Button 0 is Cancel. Backing out is an ordinary answer of false and not an error.
    fake.windows->answerAlert(0);
    EXPECT_EQ(r->value, Json(false));

    struct Case {
        std::string type, spanish, english;
    };
    // The type names used for the lookup stay the same in both languages; only the description of
    // what the copy carries is translated.
    for (const Case& c : std::vector<Case>{
             {"Sprite", "la hoja PNG y sus animaciones", "the PNG sprite sheet and its animations"},
             {"Malla SDK", "la malla y su textura PNG si existe",
              "the mesh and its PNG texture, if present"}}) {
        post(shareBody("public", indexOf(c.type)));
        // The search includes the words before the phrase and the full stop after it, so a longer
        // or shorter description would not match.
        EXPECT_NE(fake.windows->alerts.back().alert.informative.find(", including " + c.english + ". "),
                  std::string::npos);
        EXPECT_EQ(fake.windows->alerts.back().alert.message, "Publish this model?");
        EXPECT_EQ(fake.windows->alerts.back().alert.buttons.back(), "Publish");
        // -1 is the index of no button; it closes the sheet so that the next post opens a new one.
        fake.windows->answerAlert(-1);
        // The language is switched before the post because the texts are expected in the language
        // set when the sheet opens. It goes back to English at the end of the pass, or the next
        // case's English checks would fail.
        Language::save(MorvoLanguage::es);
        post(shareBody("public", indexOf(c.type)));
        EXPECT_NE(fake.windows->alerts.back().alert.informative.find(", con " + c.spanish + ". "),
                  std::string::npos);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // text begins with this account and audience.
        EXPECT_EQ(
            fake.windows->alerts.back().alert.informative.rfind(
                "ana · localhost\nTodas las cuentas autorizadas en el servidor podrán descargarlo.\n\n", 0),
            0u);
        fake.windows->answerAlert(-1);
        Language::save(MorvoLanguage::en);
    }
}

// A name that is empty after trimming, or longer than 80 characters, is refused and nothing is sent.
TEST_F(SharingTest, ShareNameMustHaveOneToEightyCharacters) {
    size_t before = fake.http->sent().size();
    // Five characters of white space that trim to nothing, one character over the limit of 80, and
    // an empty name.
    for (std::string name : {std::string("   \n\t"), std::string(81, 'x'), std::string()}) {
        auto r = post(shareBody("team", 0));
        // The name is judged after the sheet is confirmed, so the refusal arrives as the reply's
        // error once the work has settled.
        fake.windows->answerAlert(1, name);
        fake.settle();
        EXPECT_EQ(r->error, "Enter a name between 1 and 80 characters long.") << name.size();
    }
    EXPECT_EQ(fake.http->sent().size(), before);
}

// The packed copy is posted to the space; the reply's string "id" is the answer.
TEST_F(SharingTest, ShareUploadsThePackedCopy) {
    auto r = post(shareBody("team", indexOf("Objeto")));
    // The spaces around the name are there to show that the trimmed form is what ends up in the
    // uploaded copy.
    fake.windows->answerAlert(1, "  Big crate  ");
    fake.settle();
    // The upload is now waiting for its response, so the request can be examined before the
    // server's side is played by respond().
    ASSERT_EQ(fake.http->pending(), 1u);
    const HttpRequest& sent = fake.http->last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "https://localhost:8443/v1/team");
    Json copy = Json::parse(asText(sent.body));
    EXPECT_EQ(copy["name"], "Big crate");
    EXPECT_EQ(copy["kind"], "native");
    fake.http->respond(201, R"({"id":"0123456789abcdef0123456789abcdef"})");
    fake.settle();
    EXPECT_EQ(r->value, Json(copyId));
}

// A success status is not enough: the body must be an object whose "id" is a string. A 403 has its
// own message about permission, whatever its body says.
TEST_F(SharingTest, ShareRepliesThatAreNotAnIdAreRefused) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    std::vector<Case> cases{{201, R"({"id":7})", "Invalid response."},
                            {201, "[]", "Invalid response."},
                            {403, "{}", "Your account does not have permission to share in this space."}};
    // These bodies come with status 201, so their nesting is the only reason left to refuse them,
    // and the error has to say so.
    for (auto& [name, body] : test::deepShapes())
        cases.push_back({201, std::move(body), JsonText::tooDeepText()});
    for (const Case& c : cases) {
        auto r = post(shareBody("public", 0));
        fake.windows->answerAlert(1, "Crate");
        fake.settle();
        fake.http->respond(c.status, c.body);
        fake.settle();
        EXPECT_EQ(r->error, c.error) << c.body.substr(0, 80);
    }
    // Kept out of the table because the wording belongs to the JSON parser; the test asks only
    // that there is some text.
    auto r = post(shareBody("public", 0));
    fake.windows->answerAlert(1, "Crate");
    fake.settle();
    fake.http->respond(201, "not json");
    fake.settle();
    ASSERT_TRUE(r->error);
    EXPECT_FALSE(r->error->empty()); // the parser's own description
}

// The value is a JSON string holding the server's text, not the parsed array, so the page receives
// the list exactly as it was sent.
TEST_F(SharingTest, ListSharedPassesTheTextOn) {
    auto r = post({{"action", "listShared"}, {"scope", "public"}});
    fake.settle();
    EXPECT_EQ(fake.http->last().url, "https://localhost:8443/v1/public");
    fake.http->respond(200, R"([{"id":"x"}])");
    fake.settle();
    EXPECT_EQ(r->value, Json(R"([{"id":"x"}])"));
}

// Without a name the sheet says "this model"; the public space is "Públicos" in Spanish.
TEST_F(SharingTest, WithdrawAsksFirst) {
    Language::save(MorvoLanguage::es);
    auto r = post({{"action", "withdraw"}, {"scope", "public"}, {"id", copyId}});
    ASSERT_EQ(fake.windows->alerts.size(), 1u);
    const Alert& a = fake.windows->alerts.front().alert;
    EXPECT_EQ(a.message, "¿Retirar este modelo?");
    EXPECT_EQ(a.informative,
              "Se retirará de Públicos en ana · localhost. Los archivos locales permanecerán intactos.");
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"Cancelar", "Retirar"}));
    fake.windows->answerAlert(0);
    EXPECT_EQ(r->value, Json(false));

    Language::save(MorvoLanguage::en);
    r = post({{"action", "withdraw"}, {"scope", "team"}, {"id", copyId}, {"name", "Crate"}});
    // The cancelled sheet has left the list of open alerts, so the front one is the new sheet.
    EXPECT_EQ(fake.windows->alerts.front().alert.message, "Unpublish Crate?");
    EXPECT_EQ(fake.windows->alerts.front().alert.informative,
              "This removes the model from Team on ana · localhost. Local files will stay untouched.");
    fake.windows->answerAlert(1);
    // No settle is needed here: unlike a share, which has a copy to pack first, the DELETE is
    // already sent when answerAlert returns.
    EXPECT_EQ(fake.http->last().method, "DELETE");
    EXPECT_EQ(fake.http->last().url, std::string("https://localhost:8443/v1/team/") + copyId);
    // An empty body is enough for success, as a withdrawal has nothing to read from the reply.
    fake.http->respond(200, "");
    fake.settle();
    EXPECT_EQ(r->value, Json(true));
}

// An id that is not a string counts as missing, and it is reported before the digest, which these
// first bodies lack too. The second loop leaves out "withdraw" because that action downloads
// nothing and so needs no digest.
TEST_F(SharingTest, SharedCopyActionsNeedIdAndDigest) {
    for (const char* action : {"withdraw", "previewShared", "saveShared"})
        EXPECT_EQ(post({{"action", action}, {"scope", "team"}, {"id", 5}})->error, "Missing model.")
            << action;
    for (const char* action : {"previewShared", "saveShared"})
        EXPECT_EQ(post({{"action", action}, {"scope", "team"}, {"id", copyId}})->error,
                  "Missing file digest.")
            << action;
    EXPECT_TRUE(fake.windows->alertHistory.empty());
}

// A download is stored only when its bytes hash to the expected digest.
TEST_F(SharingTest, SaveSharedChecksTheDigest) {
    std::string copy =
        R"({"kind":"native","model":{"kind":"primitives","parts":[{"shape":"box"}]},"name":"Crate"})";
    // Taken over the exact text that respond() will return; a single changed space would give
    // another digest.
    std::string digest = Digest::download(asBytes(copy));
    fs::path downloads = app->server()->downloads();

    auto r =
        post({{"action", "saveShared"}, {"scope", "team"}, {"id", copyId}, {"digest", std::string(64, '0')}});
    // The request goes out even with a wrong digest, since there is nothing to compare it with
    // until the bytes have arrived.
    EXPECT_EQ(fake.http->last().url, std::string("https://localhost:8443/v1/team/") + copyId);
    fake.http->respond(200, copy);
    fake.settle();
    EXPECT_EQ(r->error, "The download does not match the catalog.");
    // A refused download leaves no trace: not even the downloads folder has been created.
    EXPECT_FALSE(fs::exists(downloads));

    // With the right digest a preview hands the parsed copy to the page and still writes nothing
    // to disk; only the save below does.
    r = post({{"action", "previewShared"}, {"scope", "team"}, {"id", copyId}, {"digest", digest}});
    fake.http->respond(200, copy);
    fake.settle();
    ASSERT_TRUE(r->value) << r->error.value_or("");
    EXPECT_TRUE(r->value->contains("model"));
    EXPECT_FALSE(fs::exists(downloads));

    r = post({{"action", "saveShared"}, {"scope", "team"}, {"id", copyId}, {"digest", digest}});
    fake.http->respond(200, copy);
    fake.settle();
    ASSERT_TRUE(r->value && r->value->is_string()) << r->error.value_or("");
    // The answer is a path relative to the downloads folder, so it has to be joined to it before
    // use.
    EXPECT_TRUE(fs::is_regular_file(downloads / r->value->get<std::string>()));
}

// A saved copy keeps where it came from beside it, out of the scan's sight; the page reads it back
// with "copyOrigins". The sharer and time the page relays are kept only when well formed.
TEST_F(SharingTest, SavedCopiesKeepWhereTheyCameFrom) {
    const std::string copy =
        R"({"kind":"native","model":{"kind":"primitives","parts":[{"shape":"box"}]},"name":"Supply crate"})";
    const std::string digest = Digest::download(asBytes(copy));
    // Saves the same copy with extra fields merged into the request and returns the name of the
    // folder it landed in. That name is the first 36 characters of the answered path, the length
    // of a name such as 01234567-89AB-CDEF-0123-456789ABCDEF. A failed save gives an empty string
    // here instead of throwing.
    auto save = [&](Json extra) {
        Json body{{"action", "saveShared"}, {"scope", "public"}, {"id", copyId}, {"digest", digest}};
        body.update(extra);
        auto r = post(body);
        fake.http->respond(200, copy);
        fake.settle();
        EXPECT_TRUE(r->value) << r->error.value_or("");
        return r->value.value_or("").get<std::string>().substr(0, 36);
    };
    // Both saves use the same id and digest yet must end up in separate folders, as the two
    // entries looked up below show. In the second, a number as author and a negative time are left
    // out of the origin without failing the save.
    const std::string relayed = save({{"author", "Bea"}, {"time", 1766000000}});
    const std::string odd = save({{"author", 5}, {"time", -1}});

    fs::path downloads = app->server()->downloads();
    // Three folders that must not be listed: one with a readable origin but a name unlike a saved
    // copy's, one with a fitting name but broken JSON, and a link with a fitting name that leads
    // to a real copy.
    fs::create_directories(downloads / "notes");
    writeFile(downloads / "notes" / ".origin.json", R"({"name":"x","saved":1})");
    fs::create_directories(downloads / "01234567-89AB-CDEF-0123-456789ABCDEF");
    writeFile(downloads / "01234567-89AB-CDEF-0123-456789ABCDEF" / ".origin.json", "{not json");
    fs::create_directory_symlink(downloads / relayed, downloads / "FEDCBA98-7654-3210-FEDC-BA9876543210");

    auto r = post({{"action", "copyOrigins"}});
    fake.settle();
    ASSERT_TRUE(r->value) << r->error.value_or("");
    const Json& origins = *r->value;
    // Only the two real saves count. Following the link would have made it three, and the broken
    // file must not turn the whole answer into an error.
    ASSERT_EQ(origins.size(), 2u) << origins.dump();
    // A copy of the entry, so that "saved" can be erased. Its value depends on when the test runs,
    // so only its type is checked before the rest is compared as a whole.
    Json first = origins.at(relayed);
    ASSERT_TRUE(first.contains("saved") && first["saved"].is_number_integer());
    first.erase("saved");
    const Json relayedOrigin = {{"name", "Supply crate"},
                                {"space", "public"},
                                {"server", "localhost"},
                                {"author", "Bea"},
                                {"shared", 1766000000}};
    EXPECT_TRUE(JsonText::same(first, relayedOrigin)) << first.dump();
    // The entry of the save with the malformed fields: name, space and server are there, while
    // "author" and "shared" are absent rather than null or empty.
    Json second = origins.at(odd);
    second.erase("saved");
    EXPECT_TRUE(
        JsonText::same(second, Json{{"name", "Supply crate"}, {"space", "public"}, {"server", "localhost"}}))
        << second.dump();

    // The scan sees the two copies and nothing of their origins.
    Json inventory = scan();
    // Source 0 has to be the downloads folder, because the count below picks out its items by that
    // number.
    ASSERT_EQ(inventory["sources"][0]["name"], "Descargas");
    size_t downloaded = 0;
    for (const Json& item : inventory["items"]) {
        // The comparison adds 1 for an item from the downloads folder and 0 for one from the
        // folder added in SetUp.
        downloaded += item["source"] == 0;
        EXPECT_EQ(item["path"].get<std::string>().find("origin"), std::string::npos) << item.dump();
    }
    EXPECT_EQ(downloaded, 2u);
    // The broken origin file lies inside the scanned folder, so an empty list shows that the scan
    // did not try to read it as a model.
    EXPECT_EQ(inventory["issues"], Json::array());
}

} // namespace
} // namespace morvo::test
