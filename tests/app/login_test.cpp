// "login" through the browser: the callback URL reaches the sign-in attempt as an opened URL, and a
// successful sign-in brings the catalog page to the front.
#include "app/app_fixture.h"
#include "base/language.h"
#include "fakes/fake_watcher.h"
#include "fakes/log_capture.h"
#include "fakes/sign_in_page.h"

namespace morvo::test {
namespace {

// Plays a browser sign-in in two halves, so that a test can look at the application in between.
// startLogin posts the action, answers the configuration request and gives back the URL the
// browser was sent to; finishInBrowser opens the page from that URL and delivers its callback. A
// test that completes a sign-in then calls confirm with an account name and reads the outcome from
// the reply startLogin filled in. The halves must run in this order, because the page is built
// from the URL of the attempt under way.
class LoginTest : public AppFixture {
protected:
    LoginTest() = default;
    explicit LoginTest(std::shared_ptr<FakeWatcher> watcher) : AppFixture(Launch::Later) {
        // The watcher has to be in place before fake.platform() is taken for the launch, which is
        // why the base is built with Launch::Later.
        fake.watcher = std::move(watcher);
        launch(fake.platform());
    }
    // Starts "login" and answers the sign-in page configuration; the URL the browser was sent to.
    std::string startLogin(std::shared_ptr<PostedReply>& reply) {
        // Counted before the post, because a test may start several logins: the check below asks
        // for one more URL, not for one in total.
        size_t opened = fake.windows->openedUrls.size();
        reply = post({{"action", "login"}});
        fake.http->respond(200, R"({"projectId":"morvo-library"})");
        fake.settle();
        EXPECT_EQ(fake.windows->openedUrls.size(), opened + 1);
        // The expectation above does not stop the helper, so an empty list has to be handled here:
        // back() on an empty vector is undefined.
        return fake.windows->openedUrls.empty() ? std::string() : fake.windows->openedUrls.back().first;
    }
    // The browser hands the sealed session back to the application as an opened URL.
    void finishInBrowser(const std::string& url) {
        // The page reads what follows the '#'. In a URL without one, find gives npos, npos + 1
        // wraps to 0, and the whole string is passed on.
        auto page = SignInPage::open(url.substr(url.find('#') + 1));
        ASSERT_TRUE(page);
        fake.windows->events.openUrls(
            {page->callback("refresh-token-0123456789", "AIzaSyExampleKey_0123456789")});
    }
};

TEST_F(LoginTest, BrowserSignInShowsTheCatalogInFront) {
    std::shared_ptr<PostedReply> r;
    std::string url = startLogin(r);
    // Cleared so that the check at the end depends on the sign-in bringing the window forward, not
    // on how the fixture left it.
    window().front = false;
    int activations = fake.windows->activations;
    finishInBrowser(url);
    confirm("ana", std::chrono::hours(1));
    EXPECT_EQ(r->value, Json(true)) << r->error.value_or("");
    EXPECT_EQ(currentPage(), "index.html");
    EXPECT_TRUE(window().front);
    EXPECT_EQ(fake.windows->activations, activations + 1);
}

TEST_F(LoginTest, CancelEndsTheAttempt) {
    // Posted directly, not through startLogin: the configuration request is still unanswered when
    // the cancel arrives.
    auto r = post({{"action", "login"}});
    EXPECT_EQ(post({{"action", "cancelLogin"}})->value, Json(true));
    fake.settle();
    EXPECT_EQ(r->error, "Sign-in was canceled or did not finish.");
    EXPECT_EQ(currentPage(), "login.html");
}

// With editors open, "login" requires the account that opened them.
TEST_F(LoginTest, LoginWithEditorsRequiresTheirOwner) {
    signIn("ana");
    addModelFolder();
    scan();
    auto editor = openEditor();
    expire();

    std::shared_ptr<PostedReply> r;
    // startLogin runs first, as the argument, and sets r; the callback is delivered after it
    // returns.
    finishInBrowser(startLogin(r));
    confirm("bea", std::chrono::hours(1));
    EXPECT_EQ(r->error, "Sign in again with the same account to return to the editor.");
    EXPECT_FALSE(editor->visible());

    // A second attempt replaces r with its own reply. The editor hidden since the session expired
    // is the same object, shown again once its owner is confirmed.
    finishInBrowser(startLogin(r));
    confirm("ana", std::chrono::hours(1));
    EXPECT_EQ(r->value, Json(true));
    EXPECT_TRUE(editor->visible());
}

// A callback the sign-in cannot use is not dropped in silence: the user reads why (one text per
// cause, in the interface language) and what to do next, and the log says why too.
TEST_F(LoginTest, RefusedCallbackTellsTheUser) {
    struct Case {
        // Printed when a check fails, to tell which case it was.
        const char* what;
        // Whether a login is started before the callback arrives, and so whether there is an
        // attempt to cancel afterwards.
        bool waiting;
        // Builds the callback URL from the page URL; it runs once per language, each time for a
        // fresh attempt if the case has one.
        std::function<std::string(const std::string& pageUrl)> callback;
        std::string message, informative;
        std::string spanish;
    } cases[] = {
        {"no sign-in waiting", false, [](const std::string&) { return "morvolibrary://auth#A.B.C"; },
         "The browser handed over a sign-in the program was no longer waiting for; it was not used.",
         "Sign in again.",
         "El navegador entregó un inicio de sesión que el programa ya no esperaba; no se ha usado."},
        {"earlier attempt", true,
         [](const std::string& url) {
             auto page = SignInPage::open(url.substr(url.find('#') + 1));
             // Changed after the page was opened from this attempt's URL, so the state is the one
             // thing that does not match.
             page->state = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
             return page->callback("refresh-token-0123456789", "AIzaSyExampleKey_0123456789");
         },
         "The browser handed over the sign-in of an earlier attempt; it was not used.",
         "The program is still waiting: try again in the browser, or cancel and start again.",
         "El navegador entregó el inicio de sesión de un intento anterior; no se ha usado."},
        {"damaged", true, [](const std::string&) { return "morvolibrary://auth#garbage"; },
         "The browser's sign-in answer is damaged or incomplete; it was not used.",
         "The program is still waiting: try again in the browser, or cancel and start again.",
         "La respuesta del navegador al inicio de sesión está dañada o incompleta; no se ha usado."},
        {"bad crypto", true,
         [](const std::string& url) {
             auto page = SignInPage::open(url.substr(url.find('#') + 1));
             auto sealed = page->seal(sessionJson("refresh-token-0123456789", "AIzaSyExampleKey_0123456789"));
             // Flips the lowest bit of the last byte, for example 0x40 to 0x41: the length and the
             // URL's form stay right, and the failure comes from decryption.
             sealed.box.back() ^= 0x01;
             return sealed.url();
         },
         "The browser's sign-in answer could not be decrypted with this attempt's key; it was not used.",
         "The program is still waiting: try again in the browser, or cancel and start again.",
         "La respuesta del navegador al inicio de sesión no se pudo descifrar con la clave de este intento; "
         "no se ha usado."},
        {"not a session", true,
         [](const std::string& url) {
             // The token is the one the working callback uses; the second value has 19 characters
             // instead of 27, so the answer decrypts and its content is refused.
             return SignInPage::open(url.substr(url.find('#') + 1))
                 ->callback("refresh-token-0123456789", std::string(19, 'k'));
         },
         "The browser handed over a session that is not valid; it was not used.",
         "The program is still waiting: try again in the browser, or cancel and start again.",
         "El navegador entregó una sesión que no es válida; no se ha usado."},
        {"expired", true,
         [this](const std::string& url) {
             // Moves the clock after the login began and before the callback is delivered. Exactly
             // 600 seconds already counts as too late.
             fake.clock->advance(std::chrono::seconds(600));
             return SignInPage::open(url.substr(url.find('#') + 1))
                 ->callback("refresh-token-0123456789", "AIzaSyExampleKey_0123456789");
         },
         "The sign-in from the browser arrived after 10 minutes and is no longer valid.", "Sign in again.",
         "El inicio de sesión del navegador llegó pasados 10 minutos y ya no vale."},
    };
    for (const auto& c : cases) {
        for (auto language : {MorvoLanguage::en, MorvoLanguage::es}) {
            // Saved before the attempt starts, so the whole round runs in one language.
            Language::save(language);
            std::shared_ptr<PostedReply> r;
            std::string url = c.waiting ? startLogin(r) : std::string();
            // Created after startLogin, so that the count of refusal lines below covers the
            // callback and not the start of the login.
            LogCapture log;
            const size_t shown = fake.windows->alertHistory.size();
            fake.windows->events.openUrls({c.callback(url)});
            fake.settle();
            // Stops the test on a mismatch, since the next line reads the newest alert.
            ASSERT_EQ(fake.windows->alertHistory.size(), shown + 1) << c.what;
            const Alert& alert = fake.windows->alertHistory.back();
            if (language == MorvoLanguage::en) {
                EXPECT_EQ(alert.message, c.message) << c.what;
                EXPECT_EQ(alert.informative, c.informative) << c.what;
            } else {
                // The informative text is compared in English alone; the cases hold no Spanish
                // one.
                EXPECT_EQ(alert.message, c.spanish) << c.what;
            }
            EXPECT_EQ(alert.buttons,
                      std::vector<std::string>{language == MorvoLanguage::en ? "OK" : "Aceptar"});
            EXPECT_EQ(log.find("sign-in callback refused").size(), 1u) << c.what << "\n" << log.all();
            fake.windows->answerAlert(0);
            if (c.waiting) {
                // The attempt keeps waiting, and the page with it, until the user cancels.
                EXPECT_FALSE(r->answered) << c.what;
                // Ends this attempt so that the next round starts its own.
                post({{"action", "cancelLogin"}});
                fake.settle();
            }
        }
    }
    Language::save(MorvoLanguage::en);

    // Signed in already: the notice says what happened, with nothing to do.
    signIn("ana");
    fake.windows->events.openUrls({"morvolibrary://auth#A.B.C"});
    fake.settle();
    ASSERT_FALSE(fake.windows->alertHistory.empty());
    EXPECT_EQ(fake.windows->alertHistory.back().message,
              "The browser handed over a sign-in the program was no longer waiting for; it was not used.");
    // The first case gives the same message with "Sign in again."; here the account is already
    // signed in.
    EXPECT_EQ(fake.windows->alertHistory.back().informative, "");
}

// Without a watch that covers every folder the catalog is scanned again from the callback on,
// while the sign-in finishes; the page's first rows come from that scan.
TEST_F(LoginTest, CatalogScannedFromTheCallbackOn) {
    addModelFolder();
    std::shared_ptr<PostedReply> r;
    std::string url = startLogin(r);
    // Read after startLogin, so that the difference measures the callback's scan alone.
    const std::int64_t before = app->version();
    finishInBrowser(url);
    const std::int64_t scanned = app->version();
    EXPECT_EQ(scanned, before + 1);
    confirm("ana", std::chrono::hours(1));
    ASSERT_EQ(r->value, Json(true)) << r->error.value_or("");
    // Confirming the account shows the catalog without another scan: the version is still the
    // callback's.
    EXPECT_EQ(app->version(), scanned);
    auto rows = post({{"action", "catalogRows"}});
    fake.settle();
    ASSERT_TRUE(rows->value && rows->value->is_string()) << rows->error.value_or("");
    Json answer = Json::parse(rows->value->get<std::string>());
    EXPECT_EQ(answer["version"], scanned);
    // Third column of the first row in the last part.
    EXPECT_EQ(answer["parts"].back()[0][2], "Hero");
}

class WatchedLoginTest : public LoginTest {
protected:
    WatchedLoginTest() : LoginTest(std::make_shared<FakeWatcher>()) {}
    // The cast holds because the constructor above passes in a FakeWatcher.
    FakeWatcher& watcher() { return static_cast<FakeWatcher&>(*fake.watcher); }
};

// With every folder watched, the scan started at the sign-in click gives the first rows, unless
// the watch saw a change before the callback came.
TEST_F(WatchedLoginTest, FirstRowsFromTheSignInClickWhileNothingChanged) {
    for (bool changed : {false, true}) {
        // The second round finds the first one's account still signed in, and has to start locked.
        if (app->server()->authenticated())
            app->server()->lock();
        // A different name per round, as both folders are added to the same application.
        addModelFolder(changed ? "Later" : "Props");
        const std::int64_t before = app->version();
        std::shared_ptr<PostedReply> r;
        std::string url = startLogin(r);
        ASSERT_EQ(app->version(), before + 1) << changed; // scanned from the click on
        if (changed)
            watcher().change(0);
        finishInBrowser(url);
        const std::int64_t scanned = app->version();
        // With before at 5, the click scans to 6. An unchanged catalog stays at 6 through the
        // callback; a change seen by the watch makes the callback scan again, to 7.
        EXPECT_EQ(scanned, before + (changed ? 2 : 1)) << changed;
        confirm("ana", std::chrono::hours(1));
        ASSERT_EQ(r->value, Json(true)) << r->error.value_or("");
        auto rows = post({{"action", "catalogRows"}});
        fake.settle();
        ASSERT_TRUE(rows->value && rows->value->is_string()) << rows->error.value_or("");
        // The rows carry the version of the scan they came from, and asking for them must not
        // start another.
        EXPECT_EQ(Json::parse(rows->value->get<std::string>())["version"], scanned) << changed;
        EXPECT_EQ(app->version(), scanned) << changed;
    }
}

} // namespace
} // namespace morvo::test
