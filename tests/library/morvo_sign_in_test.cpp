/*
 * Exercises a browser sign-in attempt from creation to its end against fakes for HTTP, clock, main
 * queue, windows and settings. Starting an attempt requests a configuration; the answer picks the
 * origin, and a browser URL is opened with the attempt's state and public key in its fragment. A
 * fake page reads that fragment and seals a session into a callback URL, which goes to receive().
 * Tests that need a callback therefore call begin(), configure() and page() in that order, then
 * watch ends and result to see whether and how the attempt finished.
 */
#include "library/morvo_sign_in.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/config.h"
#include "base/json.h"
#include "fakes/fake_platform.h"
#include "fakes/sign_in_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace morvo {
namespace {
using namespace std::chrono_literals;

const std::string primary = "https://auth.example.test";
const std::string fallback = "https://morvo-library.web.app";
const std::string token = "AMf-vBx_refresh-token-0123456789";
const std::string apiKey = "AIzaSyA-abcdefghij_0123456789";

// googletest builds a new fixture for each test, so the fakes, ends and result start afresh and
// the shared configuration is set before the test body runs. A loop that starts several attempts
// within one test has to reset ends itself.
struct SignInTest : ::testing::Test {
    SignInTest() {
        Config c;
        c.signInOrigin = primary;
        // The URL checks below expect the fallback followed by "/?lang=en#" with a single slash,
        // so an origin configured with a trailing slash must not produce "//?lang=en#".
        c.signInFallbackOrigin = fallback + "/";
        Config::setShared(c);
    }
    // Starts an attempt and records how it ends.
    std::shared_ptr<MorvoSignIn> begin() {
        auto a = MorvoSignIn::create(fake.platform());
        a->start([this](std::optional<FirebaseSession> s) {
            ++ends;
            result = std::move(s);
        });
        return a;
    }
    // Answers the configuration fetch so the browser opens on the primary origin.
    void configure() {
        // drain() runs what the reply put on the main queue, so a test can look at the opened URLs
        // as soon as this returns.
        fake.http->respond(200, R"({"projectId":"morvo-library"})");
        fake.main->drain();
    }
    // Plays the web page's part for one attempt. The page takes its state and key from that
    // attempt's fragment, so what it seals can be opened by that attempt but not by another one.
    test::SignInPage page(const MorvoSignIn& a) {
        auto p = test::SignInPage::open(a.fragment());
        EXPECT_TRUE(p);
        return *p;
    }

    test::FakePlatform fake;
    // Counts calls instead of setting a flag, so an attempt that reports its end twice is noticed.
    // It must be read together with result, which is empty both while an attempt is pending and
    // after it ended with nothing.
    int ends = 0;
    std::optional<FirebaseSession> result;
};

// "v2." + upper-case UUID state + "." + base64url of a fresh uncompressed P-256 key: 127 characters.
TEST_F(SignInTest, OutgoingFragment) {
    auto a = MorvoSignIn::create(fake.platform());
    auto b = MorvoSignIn::create(fake.platform());
    std::string f = a->fragment();
    // 3 for "v2.", 36 for the UUID, 1 for the dot and 87 for the key. The key's 65 bytes are 520
    // bits, which at 6 bits a character need 86.7, rounded up to 87 without padding.
    EXPECT_EQ(f.size(), 127u);
    EXPECT_TRUE(std::regex_match(
        f,
        std::regex("v2\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.[A-Za-z0-9_-]{87}")));
    // The state starts after the three characters of "v2."; the key starts at 3 + 36 + 1 = 40.
    EXPECT_EQ(f.substr(3, 36), a->state());
    auto key = Base64::decodeUrl(f.substr(40));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 65u);
    // 0x04 is the prefix of an uncompressed point, followed by 32 bytes each for X and Y, hence 65
    // bytes.
    EXPECT_EQ((*key)[0], 0x04);
    // State and key must both differ between attempts: the state tells whose callback arrived, and
    // the key decides who can open it.
    EXPECT_NE(a->state(), b->state());
    EXPECT_NE(f.substr(40), b->fragment().substr(40));
    EXPECT_EQ(a->startTime(), fake.clock->now());
}

// The configuration decides the origin; anything but the expected project selects the fallback.
TEST_F(SignInTest, ConfigurationChoosesTheOrigin) {
    // An empty status stands for a request that fails without a reply. The 404 and 302 rows carry
    // the right project, so their status alone must select the fallback, and "Morvo-Library" shows
    // that case counts in the project name.
    struct Case {
        std::optional<int> status;
        std::string body;
        std::string origin;
    } cases[] = {
        {200, R"({"projectId":"morvo-library","other":1})", primary},
        {200, R"({"projectId":"Morvo-Library"})", fallback},
        {200, R"({"projectId":7})", fallback},
        {200, R"(["morvo-library"])", fallback},
        {200, "not json", fallback},
        {404, R"({"projectId":"morvo-library"})", fallback},
        {302, R"({"projectId":"morvo-library"})", fallback},
        {std::nullopt, "", fallback},
    };
    for (const auto& c : cases) {
        auto a = begin();
        const auto& sent = fake.http->last();
        EXPECT_EQ(sent.method, "GET");
        // The request goes to the primary origin in every case, including those that then open the
        // fallback.
        EXPECT_EQ(sent.url, primary + "/config.json");
        EXPECT_EQ(sent.timeout, 4s);
        if (c.status)
            fake.http->respond(*c.status, c.body);
        else
            fake.http->fail(HttpError{HttpError::Kind::TimedOut, "timed out"});
        fake.main->drain();
        ASSERT_FALSE(fake.windows->openedUrls.empty());
        EXPECT_EQ(fake.windows->openedUrls.back().first, c.origin + "/?lang=en#" + a->fragment()) << c.body;
        EXPECT_EQ(fake.windows->openedUrls.back().second, "google-chrome.desktop");
        // Opening the browser does not end the attempt; it goes on waiting for a callback.
        EXPECT_FALSE(a->finished());
    }
    fake.settings->set("morvoLanguage", Json("es"));
    auto a = begin();
    configure();
    EXPECT_EQ(fake.windows->openedUrls.back().first, primary + "/?lang=es#" + a->fragment());
}

// A browser that cannot be opened ends the attempt with nothing.
TEST_F(SignInTest, BrowserFailureEndsTheAttempt) {
    fake.windows->urlOpens = false;
    auto a = begin();
    configure();
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(result);
    EXPECT_TRUE(a->finished());
}

// Cancelling while the configuration is fetched ends at once; no browser opens afterwards.
TEST_F(SignInTest, CancelDuringConfigurationFetch) {
    auto a = begin();
    // Ending with nothing is how an attempt is cancelled. The queue is not drained before the next
    // check, so the completion has to run inside finish().
    a->finish(std::nullopt);
    EXPECT_EQ(ends, 1);
    // The reply now reaches an attempt that has already ended, and must neither open a browser nor
    // report a second end.
    configure();
    EXPECT_TRUE(fake.windows->openedUrls.empty());
    a->finish(std::nullopt);
    EXPECT_EQ(ends, 1);
    // Ending must also remove the attempt's timers; one left behind would still be counted here.
    EXPECT_EQ(fake.main->pendingTimers(), 0u);
}

// The attempt gives up after ten minutes, and a callback then finds nobody waiting.
TEST_F(SignInTest, GivesUpAfterTenMinutes) {
    auto a = begin();
    configure();
    auto p = page(*a);
    // 599999 ms + 1 ms = 600000 ms, exactly ten minutes, so this pins the limit to the millisecond
    // from both sides.
    fake.main->advance(599999ms);
    EXPECT_EQ(ends, 0);
    fake.main->advance(1ms);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(result);
    a->receive(p.callback(token, apiKey));
    EXPECT_EQ(ends, 1);
}

// A callback 600 s after construction is ignored even before the timer fires.
TEST_F(SignInTest, StaleCallbackIsIgnored) {
    auto a = begin();
    configure();
    auto p = page(*a);
    // Moves the clock without running the queue's timers, so the refusal must come from receive()
    // comparing times. An age of exactly 600 s is already too old. Refusing does not end the
    // attempt; that is left to the timer.
    fake.clock->advance(600s);
    a->receive(p.callback(token, apiKey));
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(a->finished());
}

// A genuine callback yields the session once; base64url parts of every length modulo 4 decode.
TEST_F(SignInTest, GenuineCallbackYieldsTheSession) {
    // Each extra character makes the sealed box one byte longer, so three consecutive sizes cover
    // every remainder modulo 3. These encode to lengths of 0, 2 and 3 modulo 4, the only ones
    // unpadded base64url can have.
    for (size_t extra : {0, 1, 2}) {
        ends = 0;
        auto a = begin();
        configure();
        auto p = page(*a);
        std::string t = token + std::string(extra, 'x');
        auto cb = p.seal(test::sessionJson(t, apiKey));
        std::string url = cb.url();
        a->receive(url);
        // Nothing is drained after receive(), so the session must be delivered before that call
        // returns.
        ASSERT_EQ(ends, 1) << extra;
        EXPECT_EQ(result, (FirebaseSession{t, apiKey}));
        a->receive(url); // replay
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(fake.main->pendingTimers(), 0u);
    }
}

// The fragment may be 31999 bytes long, not one more.
TEST_F(SignInTest, FragmentSizeLimit) {
    for (size_t target : {31999u, 32000u}) {
        ends = 0;
        auto a = begin();
        configure();
        auto p = page(*a);
        // Members other than "token" and "apiKey" are ignored, so padding sets the size exactly.
        std::string base = R"({"token":")" + token + R"(","apiKey":")" + apiKey + R"(","pad":""})";
        // What remains for the box after the state (36), the key (87) and two dots: 31999 - 125 =
        // 31874 characters.
        size_t boxChars = target - 36 - 1 - 87 - 1;
        // For 31874 characters this gives 23905 bytes, which encode back to (23905 * 4 + 2) / 3 =
        // 31874. The loop below would make up for a size rounded down too far.
        size_t boxBytes = boxChars * 3 / 4; // unpadded base64url of n bytes has ceil(4n/3) characters
        while ((boxBytes * 4 + 2) / 3 < boxChars)
            ++boxBytes;
        std::string plain = base;
        // Inserts before the final quote and brace, that is, inside the empty "pad" string. The
        // box adds 28 bytes to the plain text, so a 23905-byte box needs 23877 bytes of JSON.
        plain.insert(plain.size() - 2, std::string(boxBytes - 28 - base.size(), 'p'));
        auto cb = p.seal(plain);
        ASSERT_EQ(cb.fragment().size(), target);
        a->receive(cb.url());
        // The 32000-byte fragment holds an equally valid session, so its size is the only reason
        // to refuse it.
        EXPECT_EQ(ends, target == 31999u ? 1 : 0) << target;
    }
}

// Tampered, foreign and malformed callbacks are ignored and the attempt keeps waiting.
TEST_F(SignInTest, BrokenCallbacksAreIgnored) {
    // One attempt takes all the broken callbacks, so the genuine one at the end also proves that
    // no refusal spoiled it. The genuine one has to come last because it ends the attempt.
    auto a = begin();
    configure();
    auto p = page(*a);
    auto good = p.seal(test::sessionJson(token, apiKey));
    const std::string frag = good.fragment();
    using Cb = test::SignInPage::Callback;
    // Copies the good callback and alters one part, so a refusal can be traced to that change
    // alone.
    auto changed = [&](std::function<void(Cb&)> f) {
        Cb c = good;
        f(c);
        return c.url();
    };
    std::string lowerState = Ascii::lower(a->state());
    std::string keyPart = Base64::encodeUrl(good.pageKey);
    std::string boxPart = Base64::encodeUrl(good.box);
    // Trims 3, 1 or 2 characters from a length of 0, 2 or 3 modulo 4, leaving 1. A single leftover
    // character carries 6 bits, too few for a byte, so no base64url text has that length.
    std::string cut = boxPart.substr(0, boxPart.size() - ((boxPart.size() + 3) % 4)); // length 1 mod 4
    ASSERT_EQ(cut.size() % 4, 1u);
    Bytes compressed(good.pageKey.begin(), good.pageKey.begin() + 33);
    // The same point in compressed form: X is kept, and the prefix 0x02 or 0x03 records whether Y
    // is even or odd. The point is valid, so it is the encoding that must be refused.
    compressed[0] = static_cast<uint8_t>(0x02 | (good.pageKey[64] & 1));

    const std::pair<const char*, std::string> cases[] = {
        {"path", "morvolibrary://auth/#" + frag},
        {"query", "morvolibrary://auth?x=1#" + frag},
        {"empty query", "morvolibrary://auth?#" + frag},
        {"port", "morvolibrary://auth:443#" + frag},
        {"user", "morvolibrary://me@auth#" + frag},
        {"scheme case", "Morvolibrary://auth#" + frag},
        {"host case", "morvolibrary://AUTH#" + frag},
        {"other scheme", "https://auth#" + frag},
        {"no fragment", "morvolibrary://auth"},
        {"two parts", "morvolibrary://auth#" + a->state() + "." + keyPart},
        {"four parts", "morvolibrary://auth#" + frag + ".AAAA"},
        {"state case", "morvolibrary://auth#" + lowerState + "." + keyPart + "." + boxPart},
        {"other state", changed([](Cb& c) { c.state = "6F9619FF-8B86-D011-B42D-00C04FC964FF"; })},
        {"box 1 mod 4", "morvolibrary://auth#" + a->state() + "." + keyPart + "." + cut},
        {"short box", changed([](Cb& c) { c.box.resize(27); })},
        {"tag bit", changed([](Cb& c) { c.box.back() ^= 0x01; })},
        {"ciphertext bit", changed([](Cb& c) { c.box[12] ^= 0x80; })},
        {"nonce bit", changed([](Cb& c) { c.box[0] ^= 0x01; })},
        {"key off curve", changed([](Cb& c) { c.pageKey[64] ^= 0x01; })},
        {"compressed key", changed([&](Cb& c) { c.pageKey = compressed; })},
        {"other label", p.seal(test::sessionJson(token, apiKey), "morvo-auth-v2-k2").url()},
        {"19-character key", p.callback(token, std::string(19, 'k'))},
        {"short token", p.callback("fifteen-bytes!!", apiKey)},
        {"not a session", p.seal(R"({"token":"AMf-vBx_refresh-token-0123456789"})").url()},
        {"not json", p.seal("token=abc").url()},
    };
    for (const auto& [name, url] : cases) {
        a->receive(url);
        EXPECT_EQ(ends, 0) << name;
    }
    // A callback sealed for another attempt's key cannot be opened either.
    auto other = MorvoSignIn::create(fake.platform());
    auto foreign = page(*other);
    // Gives the foreign page this attempt's state, so that the state matches and only the key is
    // wrong.
    foreign.state = a->state();
    a->receive(foreign.callback(token, apiKey));
    EXPECT_EQ(ends, 0);

    a->receive(good.url());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(result, (FirebaseSession{token, apiKey}));
}

// Each refused callback says why: the log and the user's text are chosen by it.
TEST_F(SignInTest, RefusalsSayWhy) {
    using R = MorvoSignIn::Refusal;
    auto a = begin();
    configure();
    auto p = page(*a);
    auto good = p.seal(test::sessionJson(token, apiKey));
    using Cb = test::SignInPage::Callback;
    auto changed = [&](std::function<void(Cb&)> f) {
        Cb c = good;
        f(c);
        return c.url();
    };
    auto other = MorvoSignIn::create(fake.platform());
    auto foreign = page(*other);
    foreign.state = a->state();
    const std::string frag = good.fragment();
    // Pairs a callback with its expected reason. A damaged box and one sealed for another key or
    // label share undecryptable, while invalidSession means the box opened but its content was not
    // acceptable.
    const struct {
        const char* what;
        std::string url;
        R why;
    } cases[] = {
        {"path", "morvolibrary://auth/#" + frag, R::malformed},
        {"no fragment", "morvolibrary://auth", R::malformed},
        {"four parts", "morvolibrary://auth#" + frag + ".AAAA", R::malformed},
        {"key off curve", changed([](Cb& c) { c.pageKey[64] ^= 0x01; }), R::malformed},
        {"too long", "morvolibrary://auth#" + frag + std::string(32000, 'A'), R::malformed},
        {"other state", changed([](Cb& c) { c.state = "6F9619FF-8B86-D011-B42D-00C04FC964FF"; }),
         R::otherAttempt},
        {"tag bit", changed([](Cb& c) { c.box.back() ^= 0x01; }), R::undecryptable},
        {"short box", changed([](Cb& c) { c.box.resize(27); }), R::undecryptable},
        {"other label", p.seal(test::sessionJson(token, apiKey), "morvo-auth-v2-k2").url(), R::undecryptable},
        {"sealed for another key", foreign.callback(token, apiKey), R::undecryptable},
        {"19-character key", p.callback(token, std::string(19, 'k')), R::invalidSession},
        {"not json", p.seal("token=abc").url(), R::invalidSession},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(a->receive(c.url), std::optional<R>(c.why)) << c.what;
        EXPECT_FALSE(a->finished()) << c.what;
    }
    // Ageing the attempt on the clock alone leaves its timer unfired. Setting the clock back then
    // makes the very same URL acceptable, which shows that expired is judged at each call and not
    // remembered.
    const auto began = fake.clock->now();
    fake.clock->advance(600s);
    EXPECT_EQ(a->receive(good.url()), std::optional<R>(R::expired));
    fake.clock->set(began);
    // An empty return means the callback was accepted; the same URL afterwards gives ended.
    EXPECT_EQ(a->receive(good.url()), std::nullopt);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(a->receive(good.url()), std::optional<R>(R::ended));
    // isCallback() needs no attempt and does not judge the content: "#x" would be refused as
    // malformed, yet it counts as a callback.
    EXPECT_TRUE(MorvoSignIn::isCallback("morvolibrary://auth#x"));
    EXPECT_FALSE(MorvoSignIn::isCallback("https://auth.example.test/#x"));
}

} // namespace
} // namespace morvo
