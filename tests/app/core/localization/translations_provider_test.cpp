/*
 * Checks how a stored locale preference turns into the app locale and into the translations table.
 * Each test puts an in-memory store in place of the real preferences, runs the store's future to
 * completion, and only then reads the locale cell, which is a plain synchronous read. The table
 * comes from a future of its own.
 */
#include "app/core/localization/translations_provider.h"

#include "app/core/container/container.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/preferences/type_error.h"
#include "app/gen/translations.h"
#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// An empty optional gives a store without the key, not a key with an empty value.
std::shared_ptr<KeyValueStore> storeWith(std::optional<PreferenceValue> locale) {
    QMap<QString, PreferenceValue> values;
    if (locale) {
        values.insert(QStringLiteral("locale"), *locale);
    }
    return std::make_shared<test::InMemoryKeyValueStore>(values);
}

TEST(TranslationsProviderTest, BuildsTheTableOfTheStoredLocale) {
    Container container({.overrides = {sharedPreferencesProvider.overrideWithValue(storeWith(QStringLiteral("ru")))}});
    test::runTask(container.future(sharedPreferencesProvider).task());
    EXPECT_EQ(container.read(localePreferencesProvider)->state(), AppLocale::ru);
    auto table = test::runTask(container.future(translationsProvider).task());
    EXPECT_EQ(table->errors().warp().missingLicense(), QStringLiteral("Отсутствует лицензия Warp"));
}

TEST(TranslationsProviderTest, AStoredValueOfAnotherKindFailsBothCells) {
    // The number 7 stands where text is expected. The locale read throws directly, while the
    // table's error comes out when its task is run.
    Container container({.overrides = {sharedPreferencesProvider.overrideWithValue(storeWith(qint64(7)))}});
    test::runTask(container.future(sharedPreferencesProvider).task());
    EXPECT_THROW(container.read(localePreferencesProvider), TypeError);
    EXPECT_THROW(test::runTask(container.future(translationsProvider).task()), TypeError);
}

}  // namespace
}  // namespace quil
