/*
 * Checks how a Firebase session is kept in the keyring, using a fake secret store whose items can
 * be inspected and whose failures can be switched on. The helpers turn the vault's callback-style
 * calls into plain return values by way of the fake main queue. Tests then compare three things:
 * the result, the error text in the user's language and the item left in the store. The item
 * matters because a failed call must leave what was stored as it was.
 */
#include "library/session_vault.h"

#include "base/config.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

struct VaultTest : ::testing::Test {
    test::FakePlatform fake;
    // Declared after fake because members are initialised in order and the vault takes the store
    // from it.
    SessionVault vault{fake.secrets};
    FirebaseSession session{"refresh-token-0123456789", "AIzaSyA-abcdefghij_0123456789"};
    // The service and account pair under which the fake store files the session; tests use it to
    // look behind the vault's back.
    std::pair<std::string, std::string> item{SessionVault::defaultService, Config::shared().keyringAccount};

    Result<std::optional<FirebaseSession>> read() {
        return test::answered<Result<std::optional<FirebaseSession>>>(
            *fake.main, [&](auto done) { vault.read(std::move(done)); });
    }
    Result<void> save(const FirebaseSession& s) {
        return test::answered<Result<void>>(*fake.main, [&](auto done) { vault.save(s, std::move(done)); });
    }
    Result<void> clear() {
        return test::answered<Result<void>>(*fake.main, [&](auto done) { vault.clear(std::move(done)); });
    }
};

// Nothing stored is no session, not an error; a saved session reads back; clearing twice succeeds.
TEST_F(VaultTest, SaveReadClear) {
    EXPECT_EQ(vault.account, Config::shared().keyringAccount);
    auto empty = read();
    ASSERT_TRUE(empty);
    // Two layers are checked: the read succeeded, and the optional inside it is empty.
    EXPECT_FALSE(*empty);

    ASSERT_TRUE(save(session));
    EXPECT_EQ(fake.secrets->items.at(item), session.json());
    FirebaseSession next{"another-refresh-token-xyz", session.apiKey};
    ASSERT_TRUE(save(next));
    // Saving again replaces the item under the same service and account instead of adding a second
    // one.
    EXPECT_EQ(fake.secrets->items.size(), 1u);
    auto back = read();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, next);

    EXPECT_TRUE(clear());
    EXPECT_TRUE(clear());
    EXPECT_TRUE(fake.secrets->items.empty());
}

// A stored item that is damaged or no longer valid is a read failure, and stays untouched.
TEST_F(VaultTest, UnusableItemIsAFailure) {
    // Three kinds of damage: text that is not JSON, JSON without the API key, and JSON with both
    // members but an unacceptable key.
    for (std::string stored :
         {std::string("{not json"), std::string(R"({"token":"refresh-token-0123456789"})"),
          FirebaseSession{session.token, "AIzaSyA.altered-key-0123"}.json()}) {
        // Written straight into the store, since save() refuses an invalid session.
        fake.secrets->items[item] = stored;
        auto back = read();
        ASSERT_FALSE(back) << stored;
        EXPECT_EQ(back.error().text, "Could not read the session from the keyring.");
        EXPECT_EQ(fake.secrets->items.at(item), stored);
    }
}

// Keyring failures and invalid sessions give their own texts; nothing is written or removed.
TEST_F(VaultTest, Failures) {
    auto invalid = save(FirebaseSession{"short", session.apiKey});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text, "Invalid Firebase session.");
    EXPECT_TRUE(fake.secrets->items.empty());

    ASSERT_TRUE(save(session));
    // This is a general failure whose message happens to be "locked". It gives the general texts;
    // the advice to unlock with a password belongs to Mode::Locked, tested below.
    fake.secrets->failure = "locked";
    EXPECT_EQ(read().error().text, "Could not read the session from the keyring.");
    EXPECT_EQ(save(session).error().text, "Could not save the session to the keyring.");
    EXPECT_EQ(clear().error().text,
              "Could not remove the session from the keyring. Unlock your keyring and try again.");
    // The vault already exists when the language changes, so the text must be chosen when the
    // error is made.
    fake.settings->set("morvoLanguage", Json("es"));
    EXPECT_EQ(clear().error().text,
              "No se pudo eliminar la sesión del Llavero. Desbloquéalo y vuelve a intentarlo.");
    fake.secrets->failure.reset();
    // Neither the failed save nor the failed clears altered the item.
    EXPECT_EQ(fake.secrets->items.at(item), session.json());
}

// A locked keyring and one that does not answer each say what to do, in both languages, and
// are never read as an empty keyring.
TEST_F(VaultTest, LockedOrSilentKeyring) {
    // With a session stored, a read that reported "no session" would be plainly wrong.
    ASSERT_TRUE(save(session));
    const std::string locked =
        "Your keyring is locked. Unlock it with your password (for example in Passwords "
        "and Keys) and try again.";
    fake.secrets->mode = test::FakeSecretStore::Mode::Locked;
    EXPECT_EQ(read().error().text, locked);
    EXPECT_EQ(save(session).error().text, locked);
    EXPECT_EQ(clear().error().text, locked);
    fake.settings->set("morvoLanguage", Json("es"));
    EXPECT_EQ(read().error().text,
              "El Llavero está bloqueado. Desbloquéalo con tu contraseña (por ejemplo en "
              "Contraseñas y claves) y vuelve a intentarlo.");

    fake.secrets->mode = test::FakeSecretStore::Mode::Hang;
    std::optional<Result<std::optional<FirebaseSession>>> silent;
    // Calls the vault directly instead of through read(), because the test must look both before
    // and after the time limit.
    vault.read([&](Result<std::optional<FirebaseSession>> r) { silent = std::move(r); });
    fake.main->drain();
    EXPECT_FALSE(silent);
    fake.main->advance(SecretStore::answerLimit);
    // The outer optional shows that an answer came, the inner test that it is an error and not an
    // empty keyring.
    ASSERT_TRUE(silent && !*silent);
    EXPECT_EQ(silent->error().text,
              "El Llavero no responde. Comprueba que el servicio de contraseñas del "
              "escritorio está en marcha, o reinicia la sesión, y vuelve a intentarlo.");
    // Giving up must also drop the unanswered request from the store.
    EXPECT_EQ(fake.secrets->waiting(), 0u);
    EXPECT_EQ(fake.secrets->items.at(item), session.json());
}

} // namespace
} // namespace morvo
