/*
 * Covers how LocalePreferences settles its starting locale from a stored name and a callback that
 * supplies the device locale. A known stored name decides alone, a missing one hands over to the
 * callback, and an unknown one is logged as an error and gives English.
 */
#include "app/core/localization/locale_preferences.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// A stored value of nullopt means nothing was saved. That differs from an empty string, which is
// treated as an unknown name.
struct Case {
    std::optional<QString> stored;
    AppLocale device;
    AppLocale expected;
};

// "zh" is accepted here and means zhCn even on a zhTw device, although appLocaleByName rejects
// that name.
TEST(LocalePreferencesTest, StoredNameWinsOverTheDeviceLocale) {
    const Case cases[] = {
        {std::nullopt, AppLocale::ru, AppLocale::ru},
        {std::nullopt, AppLocale::zhTw, AppLocale::zhTw},
        {QStringLiteral("zh"), AppLocale::zhTw, AppLocale::zhCn},
        {QStringLiteral("zh"), AppLocale::en, AppLocale::zhCn},
        {QStringLiteral("ptBr"), AppLocale::en, AppLocale::ptBr},
        {QStringLiteral("ru"), AppLocale::en, AppLocale::ru},
        {QStringLiteral("zhTw"), AppLocale::ru, AppLocale::zhTw},
        {QStringLiteral("en"), AppLocale::fr, AppLocale::en},
    };
    for (const Case& c : cases) {
        // The counter starts afresh for each case and is checked after state(), so it covers both
        // construction and the read.
        int deviceAsked = 0;
        const LocalePreferences preferences(c.stored, [&] {
            ++deviceAsked;
            return c.device;
        });
        EXPECT_EQ(preferences.state(), c.expected) << c.stored.value_or("<none>").toStdString();
        // The device locale is read only when nothing is stored.
        EXPECT_EQ(deviceAsked, c.stored ? 0 : 1);
    }
}

TEST(LocalePreferencesTest, UnknownStoredNameLogsAndGivesEnglish) {
    for (const char* stored : {"pt_BR", "EN", "", "zh-CN", "Ru", "AppLocale.ru"}) {
        test::LogCapture capture;
        // The device callback offers Russian, so an English result shows that an unknown name does
        // not fall back to the device.
        const LocalePreferences preferences(QString::fromLatin1(stored), [] { return AppLocale::ru; });
        EXPECT_EQ(preferences.state(), AppLocale::en) << stored;
        const auto records = capture.records();
        // Exactly one record is expected, and the assertion guards the indexing below.
        ASSERT_EQ(records.size(), 1u) << stored;
        EXPECT_EQ(records[0].level, LogLevel::error);
        EXPECT_EQ(records[0].loggerName, "LocalePreferences");
        // The stored text is logged unchanged in brackets, so an empty name gives "error setting
        // locale: []".
        EXPECT_EQ(records[0].message, QStringLiteral("error setting locale: [%1]").arg(stored));
        ASSERT_TRUE(records[0].error);
        EXPECT_EQ(records[0].error->kindName(), "ArgumentError");
    }
}

}  // namespace
}  // namespace quil
