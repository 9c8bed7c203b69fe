// The pages' actions that wait on the keyring: a locked keyring or one that does not answer
// leaves the app working and gives the page the text that says what to do, once.
#include "app/app_fixture.h"

namespace morvo::test {
namespace {

const std::string lockedText = "Your keyring is locked. Unlock it with your password (for example in "
                               "Passwords and Keys) and try again.";
const std::string silentText = "The keyring is not answering. Check that the desktop's password service is "
                               "running, or log in again, and try again.";

using KeyringTest = AppFixture;

// "restore" on a silent keyring: other actions are answered meanwhile, and the restore gets the
// text at the store's bound instead of hanging the sign-in page.
TEST_F(KeyringTest, RestoreOnASilentKeyring) {
    fake.secrets->mode = FakeSecretStore::Mode::Hang;
    auto restore = post({{"action", "restore"}});
    fake.settle();
    EXPECT_FALSE(restore->answered);
    auto other = post({{"action", "cancelLogin"}});
    EXPECT_EQ(other->value, Json(true));
    fake.main->advance(SecretStore::answerLimit);
    ASSERT_TRUE(restore->answered);
    EXPECT_EQ(restore->error, silentText);
    EXPECT_EQ(currentPage(), "login.html");
    EXPECT_TRUE(fake.http->sent().empty());

    // Stopped while the keyring is silent, the restore is still answered, once.
    restore = post({{"action", "restore"}});
    fake.settle();
    app->server()->stop();
    fake.main->advance(SecretStore::answerLimit);
    EXPECT_EQ(restore->error, "Sign in to continue.");
}

// A locked keyring at "restore" is said, not taken for an empty one; the same text in Spanish.
TEST_F(KeyringTest, RestoreOnALockedKeyring) {
    fake.secrets->mode = FakeSecretStore::Mode::Locked;
    auto restore = post({{"action", "restore"}});
    fake.settle();
    EXPECT_EQ(restore->error, lockedText);
    fake.settings->set("morvoLanguage", Json("es"));
    restore = post({{"action", "restore"}});
    fake.settle();
    EXPECT_EQ(restore->error, "El Llavero está bloqueado. Desbloquéalo con tu contraseña (por ejemplo en "
                              "Contraseñas y claves) y vuelve a intentarlo.");
    EXPECT_EQ(currentPage(), "login.html");
}

// "logout" on a locked or silent keyring keeps the access open and says why.
TEST_F(KeyringTest, LogoutOnALockedOrSilentKeyring) {
    signIn();
    fake.secrets->mode = FakeSecretStore::Mode::Locked;
    auto logout = post({{"action", "logout"}});
    fake.settle();
    EXPECT_EQ(logout->error, lockedText);
    fake.secrets->mode = FakeSecretStore::Mode::Hang;
    logout = post({{"action", "logout"}});
    fake.settle();
    EXPECT_FALSE(logout->answered);
    fake.main->advance(SecretStore::answerLimit);
    EXPECT_EQ(logout->error, silentText);
    EXPECT_TRUE(app->server()->authenticated());
    EXPECT_EQ(currentPage(), "index.html");
    EXPECT_FALSE(fake.secrets->items.empty());
}

} // namespace
} // namespace morvo::test
