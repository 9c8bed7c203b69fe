#include "ai/api_key.h"
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

using test::FakePlatform;

const std::string openaiKey = "sk-proj-0123456789abcdef";
const std::string anthropicKey = "sk-ant-api03-0123456789abcdef";

Result<void> store(FakePlatform& p, const std::string& key, bool replace, Provider provider) {
    return test::answered<Result<void>>(
        *p.main, [&](auto done) { APIKey::store(p.secrets, key, replace, provider, std::move(done)); });
}

// The key, or nothing when none is stored or the keyring failed.
std::optional<std::string> read(FakePlatform& p, Provider provider) {
    auto key = test::answered<Result<std::optional<std::string>>>(
        *p.main, [&](auto done) { APIKey::read(p.secrets, provider, std::move(done)); });
    return key ? *key : std::nullopt;
}

Result<void> remove(FakePlatform& p, Provider provider) {
    return test::answered<Result<void>>(
        *p.main, [&](auto done) { APIKey::remove(p.secrets, provider, std::move(done)); });
}

std::string stored(FakePlatform& p, Provider provider) {
    auto it = p.secrets->items.find({APIKey::service(provider), APIKey::account(provider)});
    return it == p.secrets->items.end() ? "" : it->second;
}

// Items are addressed by the service and account of each provider.
TEST(APIKeyTest, ItemAttributes) {
    EXPECT_EQ(APIKey::service(Provider::gpt), "app.quon.morvolibrary.openai");
    EXPECT_EQ(APIKey::service(Provider::claude), "app.quon.morvolibrary.anthropic");
    EXPECT_EQ(APIKey::account(Provider::gpt), "OpenAI");
    EXPECT_EQ(APIKey::account(Provider::claude), "Anthropic");
}

// The prefix, length and character checks; a refused key writes nothing.
TEST(APIKeyTest, StoreChecksTheFormat) {
    const struct {
        std::string key;
        Provider provider;
        bool ok;
    } cases[] = {
        {openaiKey, Provider::gpt, true},
        {anthropicKey, Provider::claude, true},
        {anthropicKey, Provider::gpt, false}, // Anthropic's prefix for OpenAI
        {openaiKey, Provider::claude, false}, // OpenAI's prefix but not Anthropic's
        {"pk-0123456789abcdef", Provider::gpt, false},
        {"sk-" + std::string(12, 'a'), Provider::gpt, false},   // 15 characters
        {"sk-" + std::string(13, 'a'), Provider::gpt, true},    // 16
        {"sk-" + std::string(1020, 'a'), Provider::gpt, true},  // 1023
        {"sk-" + std::string(1021, 'a'), Provider::gpt, false}, // 1024
        {"sk-0123456789 abcdef", Provider::gpt, false},
        {"sk-0123456789abcdef\n", Provider::gpt, false},
        {"sk-0123456789abcdéf", Provider::gpt, false},
    };
    for (const auto& c : cases) {
        FakePlatform p;
        auto stored = store(p, c.key, false, c.provider);
        EXPECT_EQ(stored.has_value(), c.ok) << c.key;
        if (!stored) {
            EXPECT_EQ(stored.error().text, "The key does not look like an " + c.provider.rawValue() + " key.")
                << c.key;
        }
        EXPECT_EQ(p.secrets->items.size(), c.ok ? 1u : 0u) << c.key;
    }
}

// Without replace an existing key stays; with replace it is swapped; removal of nothing succeeds.
TEST(APIKeyTest, ReplaceReadAndRemove) {
    FakePlatform p;
    EXPECT_FALSE(read(p, Provider::gpt));
    ASSERT_TRUE(store(p, openaiKey, false, Provider::gpt));
    auto kept = store(p, openaiKey + "2", false, Provider::gpt);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text, "An OpenAI key is already in the keyring.");
    EXPECT_EQ(read(p, Provider::gpt), openaiKey);
    EXPECT_TRUE(store(p, openaiKey + "2", true, Provider::gpt));
    EXPECT_EQ(read(p, Provider::gpt), openaiKey + "2");
    EXPECT_FALSE(read(p, Provider::claude));

    EXPECT_TRUE(remove(p, Provider::gpt));
    EXPECT_FALSE(read(p, Provider::gpt));
    EXPECT_TRUE(remove(p, Provider::gpt));

    p.secrets->items[{APIKey::service(Provider::claude), "Anthropic"}] = "sk-ant-\xff\xfe";
    EXPECT_FALSE(read(p, Provider::claude));

    p.secrets->failure = "locked";
    // The keyring's own reason is handed on.
    auto removed = remove(p, Provider::claude);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text, "locked");
    auto stored = store(p, anthropicKey, true, Provider::claude);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text, "locked");
}

struct KeyDialogTest : ::testing::Test {
    FakePlatform p;
    std::shared_ptr<Window> window = p.windows->createWindow({}, nullptr);
};

// Without a provider the user picks one first; a pasted key loses its line break.
TEST_F(KeyDialogTest, ChooseProviderThenSave) {
    APIKey::configure(p.platform(), window, std::nullopt);
    p.main->drain();
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    const Alert& choice = p.windows->alerts.front().alert;
    EXPECT_EQ(p.windows->alerts.front().parent, window.get());
    EXPECT_EQ(choice.message, "AI Keys");
    EXPECT_EQ(choice.informative, "Choose the provider to configure on this computer.");
    EXPECT_EQ(choice.buttons, (std::vector<std::string>{"Claude · Anthropic", "GPT · OpenAI", "Cancel"}));
    p.windows->answerAlert(0);
    p.main->drain();

    ASSERT_EQ(p.windows->alerts.size(), 1u);
    const Alert& ask = p.windows->alerts.front().alert;
    EXPECT_EQ(ask.message, "Anthropic API Key");
    EXPECT_EQ(ask.informative,
              "Save your personal key in the keyring on this computer. Your API account will be charged "
              "for each proposal at the selected model’s rate.");
    EXPECT_EQ(ask.buttons, (std::vector<std::string>{"Save", "Cancel"}));
    ASSERT_TRUE(ask.field);
    EXPECT_TRUE(ask.field->secure);
    EXPECT_TRUE(ask.field->focus);
    EXPECT_EQ(ask.field->text, "");
    EXPECT_EQ(ask.field->placeholder, "sk-ant-…");
    EXPECT_EQ(ask.field->width, 340);
    p.windows->answerAlert(0, "  " + anthropicKey + "\r\n");
    p.main->drain();

    EXPECT_EQ(stored(p, Provider::claude), anthropicKey);
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Key saved to the keyring");
    EXPECT_EQ(p.windows->alerts.front().alert.buttons, std::vector<std::string>{"OK"});
    p.windows->answerAlert(0);
    p.main->drain();
    EXPECT_TRUE(p.windows->alerts.empty());
}

// With a stored key the dialog offers Replace, Cancel and Remove Key, each with its outcome.
TEST_F(KeyDialogTest, StoredKeyButtons) {
    p.settings->set("morvoLanguage", "es");
    ASSERT_TRUE(store(p, openaiKey, false, Provider::gpt));

    APIKey::configure(p.platform(), window, Provider::gpt);

    p.main->drain();
    const Alert ask = p.windows->alerts.front().alert;
    EXPECT_EQ(ask.message, "Clave de API de OpenAI");
    EXPECT_EQ(ask.informative,
              "Ya hay una clave en el Llavero. Puedes cambiarla o quitarla. Cada propuesta se cobra "
              "en tu cuenta de API según el modelo elegido.");
    EXPECT_EQ(ask.buttons, (std::vector<std::string>{"Reemplazar", "Cancelar", "Quitar clave"}));
    EXPECT_EQ(ask.field->placeholder, "sk-…");

    p.windows->answerAlert(1, "sk-ignored-0123456789");

    p.main->drain();
    EXPECT_TRUE(p.windows->alerts.empty());
    EXPECT_EQ(stored(p, Provider::gpt), openaiKey);

    APIKey::configure(p.platform(), window, Provider::gpt);

    p.main->drain();
    p.windows->answerAlert(0, "sk-ant-0123456789abcdef"); // wrong vendor: refused, old key kept
    p.main->drain();
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Revisa la clave y el acceso al Llavero.");
    p.windows->answerAlert(0);
    p.main->drain();
    EXPECT_EQ(stored(p, Provider::gpt), openaiKey);

    p.settings->set("morvoLanguage", "en");
    APIKey::configure(p.platform(), window, Provider::gpt);
    p.main->drain();
    p.windows->answerAlert(2);
    p.main->drain();
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Key removed");
    p.windows->answerAlert(0);
    p.main->drain();
    EXPECT_FALSE(read(p, Provider::gpt));

    APIKey::configure(p.platform(), window, std::nullopt);

    p.main->drain();
    p.windows->answerAlert(-1); // Escape on the provider choice
    p.main->drain();
    EXPECT_TRUE(p.windows->alerts.empty());
}

// A locked keyring is said instead of the dialog; locked at the save, it is said under the
// dialog's own text.
TEST_F(KeyDialogTest, LockedKeyring) {
    p.secrets->mode = test::FakeSecretStore::Mode::Locked;
    APIKey::configure(p.platform(), window, Provider::gpt);
    p.main->drain();
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "OpenAI API Key");
    EXPECT_EQ(p.windows->alerts.front().alert.informative, SecretError::locked().text);
    EXPECT_EQ(p.windows->alerts.front().alert.buttons, std::vector<std::string>{"OK"});
    p.windows->answerAlert(0);

    p.secrets->mode = test::FakeSecretStore::Mode::Answer;
    APIKey::configure(p.platform(), window, Provider::gpt);
    p.main->drain();
    p.secrets->mode = test::FakeSecretStore::Mode::Locked;
    p.windows->answerAlert(0, openaiKey);
    p.main->drain();
    ASSERT_EQ(p.windows->alerts.size(), 1u);
    EXPECT_EQ(p.windows->alerts.front().alert.message, "Check your key and access to the keyring.");
    EXPECT_EQ(p.windows->alerts.front().alert.informative, SecretError::locked().text);
    p.windows->answerAlert(0);
    EXPECT_EQ(stored(p, Provider::gpt), "");
}

} // namespace
} // namespace morvo
