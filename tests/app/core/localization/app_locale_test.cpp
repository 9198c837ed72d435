#include "app/core/localization/app_locale.h"

#include "app/gen/translations.h"
#include "tests/support/async_test_util.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(AppLocaleTest, NamesAndCodes) {
    EXPECT_EQ(toString(AppLocale::ptBr), "AppLocale.ptBr");
    EXPECT_EQ(appLocaleName(AppLocale::zhTw), "zhTw");
    EXPECT_EQ(languageCode(AppLocale::zhCn), "zh");
    EXPECT_EQ(countryCode(AppLocale::zhCn), QStringLiteral("CN"));
    EXPECT_EQ(countryCode(AppLocale::ru), std::nullopt);
    for (AppLocale locale : kAppLocales) {
        EXPECT_EQ(appLocaleByName(appLocaleName(locale)), locale);
        EXPECT_EQ(scriptCode(locale), std::nullopt);
    }
    for (const char* name : {"zh", "EN", "pt_BR", "", "AppLocale.en", "ptbr"}) {
        EXPECT_EQ(appLocaleByName(QString::fromLatin1(name)), std::nullopt) << name;
    }
}

QCoro::Task<std::shared_ptr<Translations>> build(AppLocale locale) {
    co_return co_await buildTranslations(locale);
}

TEST(AppLocaleTest, BuildMakesANewRootEachTime) {
    const auto first = test::runTask(build(AppLocale::en));
    const auto second = test::runTask(build(AppLocale::en));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(typeid(*first), typeid(Translations));
    EXPECT_EQ(first->common().ok(), "OK");
}

TEST(AppLocaleTest, BuildGivesTheLocalesOwnRootWhenItHasATable) {
    for (AppLocale locale : kAppLocales) {
        const auto root = test::runTask(build(locale));
        ASSERT_TRUE(root);
        // A locale whose table has not been added reads English throughout.
        const bool hasTable = createTranslatedRoot(appLocaleName(locale)) != nullptr;
        EXPECT_EQ(typeid(*root) != typeid(Translations), hasTable) << toString(locale).toStdString();
        EXPECT_FALSE(root->errors().connectivity().unexpected().isEmpty());
    }
}

}  // namespace
}  // namespace quil
