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
    EXPECT_EQ(first->common().ok(), "OK");
    // A locale whose table has not been added yet reads English throughout.
    EXPECT_EQ(test::runTask(build(AppLocale::ru))->errors().unexpected(), "Unexpected error");
}

}  // namespace
}  // namespace quil
