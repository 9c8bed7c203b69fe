#include "base/language.h"

#include "fakes/fake_platform.h"
#include "platform/page_language.h"

#include <gtest/gtest.h>

namespace morvo {
namespace {

TEST(Language, PreferredListRule) {
    using V = std::vector<std::string>;
    struct Case {
        V preferred;
        MorvoLanguage want;
    } cases[] = {
        {{"es-MX", "en-US"}, MorvoLanguage::es}, {{"pt-BR", "en-GB"}, MorvoLanguage::en},
        {{"EN_us"}, MorvoLanguage::en},          {{"de"}, MorvoLanguage::en},
        {{"es_ES.UTF-8"}, MorvoLanguage::es},    {{}, MorvoLanguage::en},
        {{"C.UTF-8", "es"}, MorvoLanguage::es},
    };
    for (auto& c : cases)
        EXPECT_EQ(Language::choose(c.preferred), c.want);
}

// The stored value wins only when it is exactly "es" or "en"; the environment decides otherwise.
TEST(Language, StoredValueThenEnvironment) {
    test::FakePlatform p;
    ::setenv("LANGUAGE", "pt:es", 1);
    EXPECT_EQ(Language::current(), MorvoLanguage::es);
    p.settings->set("morvoLanguage", "ES");
    EXPECT_EQ(Language::current(), MorvoLanguage::es);
    ::setenv("LANGUAGE", "en", 1);
    EXPECT_EQ(Language::current(), MorvoLanguage::en);
    p.settings->set("morvoLanguage", "es");
    EXPECT_EQ(L("hola", "hello"), "hola");
    Language::save(MorvoLanguage::en);
    EXPECT_EQ(*p.settings->string("morvoLanguage"), "en");
    EXPECT_EQ(L("hola", "hello"), "hello");
    ::unsetenv("LANGUAGE");
    ::setenv("LANG", "es_AR.UTF-8", 1);
    p.settings->remove("morvoLanguage");
    EXPECT_EQ(Language::current(), MorvoLanguage::es);
}

TEST(Language, InjectAndApplyScripts) {
    test::FakeWebView view;
    PageLanguage::inject(view, MorvoLanguage::es);
    ASSERT_EQ(view.userScripts, std::vector<std::string>{"window.morvoLanguage = 'es';"});
    PageLanguage::apply(view, MorvoLanguage::en);
    EXPECT_EQ(view.userScripts, std::vector<std::string>{"window.morvoLanguage = 'en';"});
    ASSERT_EQ(view.scripts.size(), 1u);
    EXPECT_EQ(view.scripts[0],
              "window.morvoLanguage = 'en';window.dispatchEvent(new Event('morvolanguagechange'));");
    EXPECT_FALSE(Language::from("EN"));
    EXPECT_EQ(Language::from("en"), MorvoLanguage::en);
}

} // namespace
} // namespace morvo
