#include "library/session_vault.h"

#include "base/config.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

struct VaultTest : ::testing::Test {
    test::FakePlatform fake;
    SessionVault vault{fake.secrets};
    FirebaseSession session{"refresh-token-0123456789", "AIzaSyA-abcdefghij_0123456789"};
    std::pair<std::string, std::string> item{SessionVault::defaultService, Config::shared().keyringAccount};
};

// Nothing stored is no session, not an error; a saved session reads back; clearing twice succeeds.
TEST_F(VaultTest, SaveReadClear) {
    EXPECT_EQ(vault.account, Config::shared().keyringAccount);
    auto empty = vault.read();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);

    ASSERT_TRUE(vault.save(session));
    EXPECT_EQ(fake.secrets->items.at(item), session.json());
    FirebaseSession next{"another-refresh-token-xyz", session.apiKey};
    ASSERT_TRUE(vault.save(next));
    EXPECT_EQ(fake.secrets->items.size(), 1u);
    auto read = vault.read();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, next);

    EXPECT_TRUE(vault.clear());
    EXPECT_TRUE(vault.clear());
    EXPECT_TRUE(fake.secrets->items.empty());
}

// A stored item that is damaged or no longer valid is a read failure, and stays untouched.
TEST_F(VaultTest, UnusableItemIsAFailure) {
    for (std::string stored :
         {std::string("{not json"), std::string(R"({"token":"refresh-token-0123456789"})"),
          FirebaseSession{session.token, "AIzaSyA.altered-key-0123"}.json()}) {
        fake.secrets->items[item] = stored;
        auto read = vault.read();
        ASSERT_FALSE(read) << stored;
        EXPECT_EQ(read.error().text, "Could not read the session from the keyring.");
        EXPECT_EQ(fake.secrets->items.at(item), stored);
    }
}

// Keyring failures and invalid sessions give their own texts; nothing is written or removed.
TEST_F(VaultTest, Failures) {
    auto invalid = vault.save(FirebaseSession{"short", session.apiKey});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text, "Invalid Firebase session.");
    EXPECT_TRUE(fake.secrets->items.empty());

    ASSERT_TRUE(vault.save(session));
    fake.secrets->failure = "locked";
    EXPECT_EQ(vault.read().error().text, "Could not read the session from the keyring.");
    EXPECT_EQ(vault.save(session).error().text, "Could not save the session to the keyring.");
    EXPECT_EQ(vault.clear().error().text,
              "Could not remove the session from the keyring. Unlock your keyring and try again.");
    fake.settings->set("morvoLanguage", Json("es"));
    EXPECT_EQ(vault.clear().error().text,
              "No se pudo eliminar la sesión del Llavero. Desbloquéalo y vuelve a intentarlo.");
    fake.secrets->failure.reset();
    EXPECT_EQ(fake.secrets->items.at(item), session.json());
}

} // namespace
} // namespace morvo
