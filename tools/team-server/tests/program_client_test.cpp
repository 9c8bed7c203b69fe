// The program's own sign-in and library client against this server over HTTPS on loopback.
#ifdef TEAM_SERVER_WITH_LIBRARY
#include "server_fixture.h"

#include "base/config.h"
#include "base/digest.h"
#include "base/language.h"
#include "fakes/fake_platform.h"
#include "library/library_server.h"
#include "library/morvo_sign_in.h"
#include "platform/linux/curl_transport.h"

#include <cstdio>

namespace morvo::team::testing {
namespace {

// Standard output of a Node script; the arguments hold no quote characters.
std::string runNode(const std::vector<std::string>& args) {
    std::string command = NODE_PROGRAM;
    for (const auto& a : args)
        command += " '" + a + "'";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The callback URL the sign-in page would navigate to, made by the page's own script under Node.
std::string pageCallback(const std::string& fragment, const std::string& token, const std::string& key) {
    return runNode({TEAM_SERVER_SOURCE_DIR "/tests/seal_callback.js",
                    TEAM_SERVER_SOURCE_DIR "/site/signin.js", fragment, token, key, label});
}

class ProgramClient : public ServerFixture {
protected:
    test::FakePlatform fake;
    Platform platform;

    void SetUp() override {
        start();
        Config c;
        c.libraryServer = base() + "/";
        c.secureTokenBase = base();
        c.signInOrigin = base();
        c.signInFallbackOrigin = "https://fallback.invalid";
        c.firebaseProject = config.projectId;
        c.hkdfLabel = label;
        c.keyringAccount = "tests@morvo.invalid";
        c.caFile = server->certificates().ca.string();
        Config::setShared(c);
        Language::save(MorvoLanguage::en);
        fake.clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(now.load())));
        platform = fake.platform();
        platform.http = std::make_shared<CurlTransport>(platform.main, c.caFile);
    }

    SessionVault vault() { return SessionVault(fake.secrets); }
    Result<std::optional<FirebaseSession>> readVault() {
        return test::answered<Result<std::optional<FirebaseSession>>>(
            *fake.main, [&](auto done) { vault().read(std::move(done)); });
    }
    Result<void> saveVault(const FirebaseSession& session) {
        return test::answered<Result<void>>(*fake.main,
                                            [&](auto done) { vault().save(session, std::move(done)); });
    }

    Result<bool> answer(const std::function<void(LibraryServer::Answer)>& call) {
        std::optional<Result<bool>> got;
        call([&](Result<bool> r) { got = std::move(r); });
        EXPECT_TRUE(fake.main->runUntil([&] { return got.has_value(); }));
        return got.value_or(fail("no answer"));
    }

    Result<Bytes> send(LibraryServer& library, LibraryServer::Request call) {
        call.delivery = Delivery::Main;
        std::optional<Result<Bytes>> got;
        library.request(std::move(call), [&](Result<Bytes> r) { got = std::move(r); });
        EXPECT_TRUE(fake.main->runUntil([&] { return got.has_value(); }));
        return got.value_or(fail("no answer"));
    }
};

// The page's callback is accepted by the program's own check, and opens the library end to end.
TEST_F(ProgramClient, SignInPageCallbackIsAcceptedByTheProgram) {
    auto library = LibraryServer::create(platform, vault(), folder / "support");
    std::optional<Result<bool>> loggedIn;
    library->login(std::nullopt, [&](Result<bool> r) { loggedIn = std::move(r); });
    // The program reads this server's /config.json, then opens the page on this origin.
    ASSERT_TRUE(fake.main->runUntil([&] { return !fake.windows->openedUrls.empty(); }));
    const std::string page = fake.windows->openedUrls.front().first;
    ASSERT_EQ(page.rfind(base() + "/?lang=en#v2.", 0), 0u) << page;
    const std::string fragment = page.substr(page.find('#') + 1);

    auto session = post("/v1/signin", R"({"account":"pub@team.test","password":"correct horse"})").json();
    const std::string callback = pageCallback(fragment, session["token"], session["apiKey"]);
    ASSERT_EQ(callback.rfind("morvolibrary://auth#", 0), 0u) << callback;

    // A callback with a changed tag byte in the sealed box is ignored; the attempt keeps waiting.
    std::string tampered = callback;
    char& c = tampered[tampered.size() - 8];
    c = c == 'A' ? 'B' : 'A';
    library->receive(tampered);
    fake.main->drain();
    ASSERT_TRUE(library->signIn());
    EXPECT_FALSE(library->signIn()->finished());
    EXPECT_FALSE(loggedIn.has_value());

    library->receive(callback);
    ASSERT_TRUE(fake.main->runUntil([&] { return loggedIn.has_value(); }));
    ASSERT_TRUE(*loggedIn) << loggedIn->error().text;
    EXPECT_TRUE(library->authenticated());
    EXPECT_EQ(library->role(), "publisher");
    EXPECT_EQ(library->label(), "Pablo \u00b7 127.0.0.1");
    // The stored session is the rotated one, not the one the page handed over.
    auto stored = readVault();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->apiKey, apiKey);
    EXPECT_NE((*stored)->token, session["token"].get<std::string>());
}

// The whole page in a browser: account picker, password check, and a callback the program accepts.
TEST_F(ProgramClient, SignInPageInBrowserSignsTheProgramIn) {
    if (std::string(CHROMIUM_PROGRAM).empty() || !std::filesystem::exists(PLAYWRIGHT_CORE))
        GTEST_SKIP() << "needs chromium and the pages' playwright-core";
    auto library = LibraryServer::create(platform, vault(), folder / "support");
    std::optional<Result<bool>> loggedIn;
    library->login(std::nullopt, [&](Result<bool> r) { loggedIn = std::move(r); });
    ASSERT_TRUE(fake.main->runUntil([&] { return !fake.windows->openedUrls.empty(); }));

    auto out = JsonText::parse(
        runNode({TEAM_SERVER_SOURCE_DIR "/tests/drive_signin_page.js", PLAYWRIGHT_CORE, CHROMIUM_PROGRAM,
                 fake.windows->openedUrls.front().first, "editor@team.test", password}));
    ASSERT_TRUE(out && out->is_object());
    EXPECT_EQ((*out)["lang"], "en");
    EXPECT_EQ((*out)["refused"], "Wrong account or password.");
    library->receive((*out)["href"]);
    ASSERT_TRUE(fake.main->runUntil([&] { return loggedIn.has_value(); }));
    ASSERT_TRUE(*loggedIn) << loggedIn->error().text;
    EXPECT_EQ(library->author(), "Elena");
    EXPECT_EQ(library->role(), "editor");
}

// Share, list, fetch byte for byte, withdraw, and the program's texts for the server's refusals.
TEST_F(ProgramClient, LibraryServerSharesOverHttps) {
    ASSERT_TRUE(saveVault(FirebaseSession{signIn("pub@team.test"), apiKey}));
    auto library = LibraryServer::create(platform, vault(), folder / "support");
    auto restored = answer([&](auto reply) { library->restore(std::nullopt, std::move(reply)); });
    ASSERT_TRUE(restored) << restored.error().text;
    ASSERT_TRUE(*restored);
    EXPECT_EQ(library->author(), "Pablo");

    const std::string copy =
        R"({"kind":"native","model":{"kind":"primitives","name":"Roca","parts":[]},"name":"Roca"})";
    auto shared = send(*library, {.endpoint = "team", .method = "POST", .body = toBytes(copy)});
    ASSERT_TRUE(shared) << shared.error().text;
    const std::string id = JsonText::parse(asText(*shared)).value()["id"];

    auto list = send(*library, {.endpoint = "team"});
    ASSERT_TRUE(list);
    EXPECT_EQ(JsonText::parse(asText(*list)).value()["items"][0]["digest"], Digest::download(copy));
    auto fetched = send(*library, {.endpoint = "team", .id = id});
    ASSERT_TRUE(fetched);
    EXPECT_EQ(asText(*fetched), copy);

    auto withdrawn = send(*library, {.endpoint = "team", .method = "DELETE", .id = id});
    EXPECT_TRUE(withdrawn) << withdrawn.error().text;
    auto gone = send(*library, {.endpoint = "team", .id = id});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "This asset is no longer available. Refresh the library.");
    auto refused = send(*library, {.endpoint = "public", .method = "POST", .body = toBytes("[]")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "The server does not support this format or size.");
}

// Log Out ends the session on the server too: its refresh token is refused afterwards.
TEST_F(ProgramClient, LogoutEndsTheSessionOnTheServer) {
    ASSERT_TRUE(saveVault(FirebaseSession{signIn("pub@team.test"), apiKey}));
    auto library = LibraryServer::create(platform, vault(), folder / "support");
    ASSERT_TRUE(answer([&](auto reply) { library->restore(std::nullopt, std::move(reply)); }));
    auto stored = readVault();
    ASSERT_TRUE(stored && *stored);
    std::optional<Result<void>> done;
    library->logout([&](Result<void> r) { done = std::move(r); });
    ASSERT_TRUE(fake.main->runUntil([&] { return done.has_value(); }));
    EXPECT_TRUE(*done);
    ASSERT_TRUE(awaitLogged("session ended"));
    auto r = refresh((*stored)->token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"].value("message", ""), "INVALID_REFRESH_TOKEN");
}

// Readers get the program's permission text when they try to share.
TEST_F(ProgramClient, ReaderIsToldAboutPermission) {
    ASSERT_TRUE(saveVault(FirebaseSession{signIn("reader@team.test"), apiKey}));
    auto library = LibraryServer::create(platform, vault(), folder / "support");
    ASSERT_TRUE(answer([&](auto reply) { library->restore(std::nullopt, std::move(reply)); }));
    auto refused =
        send(*library, {.endpoint = "team", .method = "POST", .body = toBytes(R"({"kind":"native"})")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Your account does not have permission to share in this space.");
}

// A session past its end is told apart as expired, and the program drops it.
TEST_F(ProgramClient, ExpiredSessionIsDropped) {
    ASSERT_TRUE(saveVault(FirebaseSession{signIn("pub@team.test"), apiKey}));
    now += config.sessionSeconds + 1;
    auto library = LibraryServer::create(platform, vault(), folder / "support");
    auto restored = answer([&](auto reply) { library->restore(std::nullopt, std::move(reply)); });
    ASSERT_FALSE(restored);
    // The team server signs its own accounts in: the text names them, not a provider.
    EXPECT_EQ(restored.error().text, "Your session expired. Sign in again with your team account.");
    auto stored = readVault();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_value());
}

} // namespace
} // namespace morvo::team::testing
#endif
