/*
 * Covers the path from a raw locale name to a supported AppLocale. DeviceLocale::parse splits a
 * name into canonical language, script and country codes, fromEnvironment picks which variable
 * supplies the name, and AppLocaleUtils::match chooses the closest supported locale. English is
 * the result when nothing matches.
 */
#include "app/core/localization/app_locale_utils.h"

#include <gtest/gtest.h>

#include <map>

namespace quil {
namespace {

struct Case {
    const char* device;
    AppLocale expected;
};

// A language match is enough without the country: "pt-PT" gives ptBr. An unsupported language can
// still match by country, so "it-BR" gives ptBr and "ja_TW" gives zhTw. "zh-Hant-HK" gives zhCn,
// as no supported locale has that country and the script does not steer the choice to zhTw.
// "de-DE" matches neither way and gives English.
TEST(AppLocaleUtilsTest, MatchesTheDeviceLocale) {
    const Case cases[] = {
        {"ru-RU", AppLocale::ru},      {"ru_RU.UTF-8", AppLocale::ru},   {"de-DE", AppLocale::en},
        {"de", AppLocale::en},         {"in-ID", AppLocale::id},         {"in_ID.UTF-8", AppLocale::id},
        {"it-BR", AppLocale::ptBr},    {"pt-PT", AppLocale::ptBr},       {"pt_BR.UTF-8", AppLocale::ptBr},
        {"en-US", AppLocale::en},      {"en", AppLocale::en},            {"zh-Hans-CN", AppLocale::zhCn},
        {"zh", AppLocale::zhCn},       {"zh-TW", AppLocale::zhTw},       {"zh_TW.UTF-8", AppLocale::zhTw},
        {"zh-Hant-TW", AppLocale::zhTw}, {"zh-Hant-HK", AppLocale::zhCn}, {"zh_CN.GB2312", AppLocale::zhCn},
        {"fr_CA.UTF-8@euro", AppLocale::fr}, {"fa_IR", AppLocale::fa},   {"ar_EG.UTF-8", AppLocale::ar},
        {"tr_TR", AppLocale::tr},      {"es_419", AppLocale::es},        {"ja_TW", AppLocale::zhTw},
        {"ja_CN", AppLocale::zhCn},    {"iw_IL", AppLocale::en},         {"C", AppLocale::en},
        {"C.UTF-8", AppLocale::en},    {"POSIX", AppLocale::en},         {"", AppLocale::en},
    };
    const AppLocaleUtils& utils = AppLocaleUtils::instance();
    for (const Case& c : cases) {
        EXPECT_EQ(utils.match(DeviceLocale::parse(QString::fromLatin1(c.device))), c.expected) << c.device;
    }
}

// Both separators are accepted, letter case is normalised, and the encoding and modifier are
// dropped, so "sr_RS@latin" gets no script. Outdated codes are replaced: "in" becomes "id", "iw"
// becomes "he", "BU" becomes "MM" and "DD" becomes "DE". Names without a usable language code,
// such as "C" or "english", give "und".
TEST(AppLocaleUtilsTest, ParsesAndCanonicalisesLocaleNames) {
    using Codes = DeviceLocale;
    const std::pair<const char*, Codes> cases[] = {
        {"pt_BR.UTF-8", {"pt", std::nullopt, "BR"}},
        {"zh-hant-tw", {"zh", "Hant", "TW"}},
        {"in_ID", {"id", std::nullopt, "ID"}},
        {"iw", {"he", std::nullopt, std::nullopt}},
        {"my_BU", {"my", std::nullopt, "MM"}},
        {"de_DD", {"de", std::nullopt, "DE"}},
        {"sr_RS@latin", {"sr", std::nullopt, "RS"}},
        {"es-419", {"es", std::nullopt, "419"}},
        {"C", {"und", std::nullopt, std::nullopt}},
        {"english", {"und", std::nullopt, std::nullopt}},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(DeviceLocale::parse(QString::fromLatin1(name)), expected) << name;
    }
}

TEST(AppLocaleUtilsTest, ReadsTheMessagesLocaleFromTheEnvironment) {
    // The map is a by-value copy because operator[] inserts an empty QString for a name that is
    // not there. An unset variable therefore reads the same as an empty one.
    const auto from = [](std::map<std::string, QString> variables) {
        return DeviceLocale::fromEnvironment([&](const char* name) { return variables[name]; });
    };
    // LC_ALL comes before LC_MESSAGES, and LC_MESSAGES before LANG. An empty value counts as
    // unset, so the next case moves on to "fr".
    EXPECT_EQ(from({{"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}).languageCode, "ru");
    EXPECT_EQ(from({{"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}).languageCode, "fr");
    EXPECT_EQ(from({{"LANG", "tr_TR.UTF-8"}}).languageCode, "tr");
    EXPECT_EQ(from({}).languageCode, "und");
}

TEST(AppLocaleUtilsTest, SupportsElevenLocalesWithEnglishAsBase) {
    const AppLocaleUtils& utils = AppLocaleUtils::instance();
    EXPECT_EQ(&utils, &AppLocaleUtils::instance());
    EXPECT_EQ(utils.baseLocale(), AppLocale::en);
    // The size is asserted first because front() and back() need a list that is not empty.
    ASSERT_EQ(utils.supportedLocales().size(), 11u);
    EXPECT_EQ(utils.supportedLocales().front(), AppLocale::en);
    EXPECT_EQ(utils.supportedLocales().back(), AppLocale::zhTw);
}

}  // namespace
}  // namespace quil
