#include "platform/linux/secret_service_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace morvo {
namespace {

// Runs only inside the private session bus with an unlocked keyring that scripts/test starts.
TEST(SecretServiceStore, AbsentReplaceAndDeleteTwice) {
    if (!std::getenv("MORVO_TEST_KEYRING"))
        GTEST_SKIP() << "no private keyring in this run";
    SecretServiceStore store;
    const std::string service = "app.quon.morvolibrary.test", account = "acct-" + std::to_string(::getpid());
    auto absent = store.read(service, account);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().notFound());
    ASSERT_TRUE(store.store(service, account, "one"));
    ASSERT_TRUE(store.store(service, account, "two"));
    EXPECT_EQ(*store.read(service, account), "two");
    EXPECT_TRUE(store.read(service, account + "x").error().notFound());
    ASSERT_TRUE(store.remove(service, account));
    auto again = store.remove(service, account);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().notFound());
}

} // namespace
} // namespace morvo
