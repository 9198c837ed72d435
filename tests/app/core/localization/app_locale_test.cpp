/*
 * Covers the names and codes of AppLocale and the translation roots built from it. Names must
 * survive a round trip through the lookup, and each build must yield a fresh root with the texts
 * of the locale asked for. Building is asynchronous, so the tests pass the build coroutine to
 * runTask and compare the finished result.
 */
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
    // Each locale must be found again by its own name, and none carries a script code, not even
    // the two Chinese ones, which differ by country.
    for (AppLocale locale : kAppLocales) {
        EXPECT_EQ(appLocaleByName(appLocaleName(locale)), locale);
        EXPECT_EQ(scriptCode(locale), std::nullopt);
    }
    // The lookup is exact and case-sensitive. A bare language code such as "zh", a differently
    // cased "ptbr" or the toString form "AppLocale.en" gives nullopt, not a fallback locale.
    for (const char* name : {"zh", "EN", "pt_BR", "", "AppLocale.en", "ptbr"}) {
        EXPECT_EQ(appLocaleByName(QString::fromLatin1(name)), std::nullopt) << name;
    }
}

// The locale is taken by value, so the coroutine keeps its own copy across the suspension.
QCoro::Task<std::shared_ptr<Translations>> build(AppLocale locale) {
    co_return co_await buildTranslations(locale);
}

TEST(AppLocaleTest, BuildMakesANewRootEachTime) {
    const auto first = test::runTask(build(AppLocale::en));
    const auto second = test::runTask(build(AppLocale::en));
    ASSERT_TRUE(first && second);
    // Both roots are still held here, so different addresses prove two separate objects.
    EXPECT_NE(first.get(), second.get());
    // English is served by Translations itself, not by a class derived from it.
    EXPECT_EQ(typeid(*first), typeid(Translations));
    EXPECT_EQ(first->common().ok(), "OK");
}

// Two texts are compared because "OK" is the same in English, French, Brazilian Portuguese and
// Russian. The failure text differs in every row and so shows which table was used.
TEST(AppLocaleTest, BuildGivesTheLocalesOwnRootWhenItHasATable) {
    // Every locale has a table of its own now; one without would read English throughout.
    const struct {
        AppLocale locale;
        const char* ok;
        const char* unexpected;
    } expected[] = {
        {AppLocale::en, "OK", "Unexpected failure"},
        {AppLocale::ar, "موافق", "فشل غير متوقع"},
        {AppLocale::es, "Aceptar", "Fallo inesperado"},
        {AppLocale::fa, "باشه", "شکست غیرمنتظره"},
        {AppLocale::fr, "OK", "Échec inattendu"},
        {AppLocale::id, "Oke", "Kegagalan tak terduga"},
        {AppLocale::ptBr, "OK", "Falha inesperada"},
        {AppLocale::ru, "OK", "Непредвиденный сбой"},
        {AppLocale::tr, "Tamam", "Beklenmeyen hata"},
        {AppLocale::zhCn, "确定", "意外失败"},
        {AppLocale::zhTw, "確定", "意外失敗"},
    };
    // Adding a locale without extending the table fails here, before the loop could pass over it.
    ASSERT_EQ(std::size(expected), kAppLocales.size());
    for (const auto& e : expected) {
        const auto root = test::runTask(build(e.locale));
        ASSERT_TRUE(root) << toString(e.locale).toStdString();
        EXPECT_EQ(root->common().ok(), QString::fromUtf8(e.ok)) << toString(e.locale).toStdString();
        EXPECT_EQ(root->errors().connectivity().unexpected(), QString::fromUtf8(e.unexpected))
            << toString(e.locale).toStdString();
    }
}

}  // namespace
}  // namespace quil
