/*
 * Checks the text tree from both of its entrances: typed group accessors such as t.common().ok(),
 * and lookup by dotted key through operator[], which yields an optional variant of plain text or a
 * callable. marking and flatten turn rich text into one string, so a label and its builder can be
 * compared together. One test walks the English JSON catalogue and looks up the keys it finds. The
 * last reads a partial locale through the base class, where untranslated entries come out in
 * English.
 */
#include "app/gen/translations.h"

#include "app/core/error/app_error.h"
#include "app/gen/translations_xx.h"
#include "tests/app/gen/text_runs.h"
#include "quil_build_paths.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace quil {
namespace {

using test::flatten;
using test::marking;
using test::textAt;

TEST(TranslationsTest, KeysReadByTheRestOfTheSystemGiveTheirEnglishTexts) {
    const Translations t;
    const std::pair<QString, QString> cases[] = {
        {t.common().ok(), "OK"},
        {t.common().decline(), "Decline"},
        {t.common().agree(), "Agree"},
        {t.dialogs().warpLicense().title(), "Cloudflare WARP consent"},
        {t.errors().unexpected(), "Unexpected error"},
        {t.pages().settings().warp().missingConfig(), "Missing WARP config"},
        {t.errors().connectivity().unexpected(), "Unexpected failure"},
        {t.errors().connectivity().missingVpnPermission(), "Missing VPN permission"},
        {t.errors().connectivity().missingNotificationPermission(), "Missing notification permission"},
        {t.errors().singbox().invalidConfig(), "Invalid configuration"},
        {t.errors().singbox().missingPrivilege(), "Missing privilege"},
        {t.errors().singbox().missingPrivilegeMsg(),
         "VPN mode requires administrator privileges. Either relaunch the app as administrator or "
         "change service mode."},
        {t.errors().warp().missingLicense(), "Warp license"},
        {t.errors().warp().missingLicenseMsg(),
         "The selected profile uses the WARP feature; to use this feature, the WARP license must be "
         "agreed to."},
        {t.errors().profiles().unexpected(), "Unexpected error"},
        {t.common().appTitle(), "Quilmar"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

TEST(TranslationsTest, RichEntriesHandTheirLabelsToTheRightBuilders) {
    const Translations t;
    // The entry passes each label to a builder, and marking tags it with a name. Swapped builders
    // would flatten to [Terms of service|privacy] instead of [Terms of service|tos].
    const auto description =
        t.dialogs().warpLicense().description(marking(QStringLiteral("tos")), marking(QStringLiteral("privacy")));
    EXPECT_EQ(flatten(description),
              "Cloudflare WARP is a free WireGuard VPN provider. By enabling this option you are "
              "agreeing to the Cloudflare WARP's [Terms of service|tos] and [Privacy policy|privacy].");
    // The runs are the lead text, the terms label, " and ", the privacy label and the full stop.
    // Flattening hides where runs split, hence the separate count.
    EXPECT_EQ(description.size(), 5u);

    EXPECT_EQ(flatten(t.intro().termsAndPolicyCaution(marking(QStringLiteral("tap")))),
              "By continuing you agree to [Terms and conditions|tap]");
    const QString info = flatten(
        t.intro().info(marking(QStringLiteral("source")), marking(QStringLiteral("license"))));
    EXPECT_TRUE(info.endsWith("[Open Source|source] ([License|license])")) << info.toStdString();
}

TEST(TranslationsTest, ComposedAndParameterisedEntries) {
    const Translations t;
    EXPECT_EQ(t.dialogs().newVersion().msg(),
              "A new version of Quilmar is available. Would you like to update now?");
    const auto& rule = t.pages().settings().routing().routeRule().rule();
    // The expected value is built from the example accessor, so this pins the joining and stays
    // valid when an example text is edited.
    EXPECT_EQ(rule.validIpCidr(), "Valid IP CIDR like\n" + rule.validIpCidrEx());
    EXPECT_EQ(rule.validPortRange(), "Valid \"Port\" or \"Port Range\" like\n" + rule.validPortRangeEx());
    EXPECT_EQ(rule.validDomainSuffix(), "Valid \"Domain Suffix\" like\n" + rule.validDomainSuffixEx());

    EXPECT_EQ(t.pages().proxies().delay().result(120), "Delay: 120ms");
    EXPECT_EQ(t.pages().profiles().activeProfileName(QStringLiteral("Home")), "Active profile name: \"Home\".");
    EXPECT_EQ(t.components().subscriptionInfo().remainingTrafficSemanticLabel("1 GB", "10 GB"),
              "1 GB of 10 GB traffic consumed");
    EXPECT_EQ(t.dialogs().confirmation().routeRule().delete_().msg("ads"),
              "Are you sure you want to delete the \"ads\" rule?");
}

TEST(TranslationsTest, PluralEntriesFollowTheEnglishRule) {
    const Translations t;
    const auto& interval = t.common().interval();
    EXPECT_EQ(interval.day(0), "");
    EXPECT_EQ(interval.day(1), "1 day");
    // A double without a fraction takes the singular and prints as 1, while 1.5 takes the plural
    // and keeps its decimals.
    EXPECT_EQ(interval.day(1.0), "1 day");
    EXPECT_EQ(interval.day(2), "2 days");
    EXPECT_EQ(interval.day(1.5), "1.5 days");
    EXPECT_EQ(interval.hour(1), "1 hour");
    EXPECT_EQ(interval.hour(24), "24 hours");
}

TEST(TranslationsTest, LookupMatchesWholeKeysExactly) {
    const Translations t;
    EXPECT_EQ(textAt(t, "common.ok"), "OK");
    // The trailing dot is part of the key: its last segment is an empty name, which the typed side
    // spells empty(). Without the dot the key names a group and finds nothing.
    EXPECT_EQ(textAt(t, "pages.settings.routing.routeRule.rule.protocol."), "All");
    EXPECT_EQ(t.pages().settings().routing().routeRule().rule().protocol().empty(), "All");
    EXPECT_EQ(textAt(t, "dialogs.newVersion.msg"),
              "A new version of Quilmar is available. Would you like to update now?");
    // Near misses of real keys: changed case, outer spaces, bare group names and stray dots.
    // Lookup neither trims nor folds case, and a group is not an entry.
    for (const char* absent : {"common.OK", "Common.ok", " common.ok", "common.ok ", "common", "pages.settings",
                               "pages.settings.routing.routeRule.rule.protocol", "", ".", "common..ok"}) {
        EXPECT_FALSE(t[absent].has_value()) << absent;
    }
}

TEST(TranslationsTest, LookupGivesCallablesForTheCallableKinds) {
    const Translations t;
    const auto day = t["common.interval.day"];
    // Stops the test on a mismatch, because dereferencing an empty optional is undefined and
    // std::get on another alternative throws.
    ASSERT_TRUE(day && std::holds_alternative<PluralText>(*day));
    EXPECT_EQ(std::get<PluralText>(*day)(0), "");
    EXPECT_EQ(std::get<PluralText>(*day)(1), "1 day");
    EXPECT_EQ(std::get<PluralText>(*day)(2), "2 days");
    EXPECT_EQ(std::get<PluralText>(*day)(1.5), "1.5 days");

    const auto label = t["components.subscriptionInfo.remainingTrafficSemanticLabel"];
    ASSERT_TRUE(label && std::holds_alternative<ParamText>(*label));
    const auto& format = std::get<ParamText>(*label);
    // Parameters are matched by name and may be numbers. Leaving out total raises ArgumentError
    // instead of giving a text with a gap.
    EXPECT_EQ(format({{"consumed", 3}, {"total", 2.5}}), "3 of 2.5 traffic consumed");
    EXPECT_THROW(format({{"consumed", 3}}), ArgumentError);

    const auto description = t["dialogs.warpLicense.description"];
    ASSERT_TRUE(description && std::holds_alternative<RichText>(*description));
    const auto runs = std::get<RichText>(*description)(
        {{"tos", marking(QStringLiteral("t"))}, {"privacy", marking(QStringLiteral("p"))}});
    EXPECT_TRUE(flatten(runs).endsWith("[Terms of service|t] and [Privacy policy|p].")) << flatten(runs).toStdString();
    EXPECT_THROW(std::get<RichText>(*description)({{"tos", marking(QStringLiteral("t"))}}), ArgumentError);
}

// Every key of the English data file is reachable by lookup with the kind the file gives it.
TEST(TranslationsTest, EveryCatalogueKeyIsReachableWithItsKind) {
    std::ifstream file(QUIL_SOURCE_DIR "app/gen/catalog/en.json");
    const auto catalogue = nlohmann::ordered_json::parse(file);
    const Translations t;
    std::map<std::string, int> kinds;
    std::function<void(const nlohmann::ordered_json&, const std::string&)> walk =
        [&](const nlohmann::ordered_json& node, const std::string& prefix) {
            for (const auto& [segment, value] : node.items()) {
                const std::string key = prefix + segment;
                // An object is an entry when its first key starts with $, otherwise a group:
                // common.interval is a group, while day inside it holds $plural. ordered_json
                // keeps the file's order, so the $ key must be written first, and begin() needs an
                // object with at least one member.
                const bool isGroup = value.is_object() && !value.begin().key().starts_with("$");
                if (isGroup) {
                    walk(value, key + ".");
                    continue;
                }
                const std::string kind = value.is_string() ? "plain" : value.begin().key();
                ++kinds[kind];
                const auto entry = t[QString::fromStdString(key)];
                // A failed ASSERT returns from this call of walk alone: the rest of the group is
                // skipped, while the outer calls go on with their next segments.
                ASSERT_TRUE(entry.has_value()) << key;
                // These are positions in the lookup's variant, so reordering its alternatives
                // means changing this line. $composed falls through to 0, like plain, because a
                // composed entry comes back as finished text.
                const std::size_t expected = kind == "$params" ? 1 : kind == "$plural" ? 2 : kind == "$rich" ? 3 : 0;
                EXPECT_EQ(entry->index(), expected) << key;
            }
        };
    walk(catalogue, "");
    // The counts add up to 440 keys and expose a walk that skips entries. Adding a key to en.json
    // or changing its kind needs a new number here.
    EXPECT_EQ(kinds, (std::map<std::string, int>{
                         {"plain", 415}, {"$composed", 8}, {"$params", 12}, {"$plural", 2}, {"$rich", 3}}));
}

TEST(TranslationsTest, GroupsAreMadeOnceAndKept) {
    const Translations t;
    // Addresses are compared, not texts. The tests above hold references to groups, so asking for
    // one group must not rebuild or move another handed out earlier.
    const auto* errors = &t.errors();
    const auto* connectivity = &t.errors().connectivity();
    const auto* singbox = &t.errors().singbox();
    const auto* warp = &t.errors().warp();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(&t.errors(), errors);
        EXPECT_EQ(&t.errors().connectivity(), connectivity);
        EXPECT_EQ(&t.errors().singbox(), singbox);
        EXPECT_EQ(&t.errors().warp(), warp);
    }
}

TEST(TranslationsTest, PartialLocaleFallsBackToEnglishAndComposesWithItsOwnTexts) {
    const TranslationsXx xx;
    const Translations& t = xx;
    EXPECT_EQ(t.common().ok(), "Xx OK");
    EXPECT_EQ(t.common().decline(), QString::fromUtf16(u"Отклонить \u200C\U0001F44D \"no\"\\"));
    EXPECT_EQ(t.common().cancel(), "Cancel");  // written as null: English on purpose
    EXPECT_EQ(t.errors().warp().missingLicense(), "Warp license");  // not in the table at all
    EXPECT_NE(dynamic_cast<const TranslationsCommonXx*>(&t.common()), nullptr);
    // The warp group has its own class in this locale although missingLicense inside it falls
    // back, so fallback works per entry, not per group.
    EXPECT_NE(dynamic_cast<const TranslationsErrorsWarpXx*>(&t.errors().warp()), nullptr);

    // Composed entries read the root that was asked, translated or not.
    EXPECT_EQ(t.dialogs().newVersion().msg(), "Quilmar Xx has an update");
    // The heading is English and the example after the newline is the locale's own: the inherited
    // entry reads validPortRangeEx from the locale's tree, not from an English one.
    EXPECT_EQ(t.pages().settings().routing().routeRule().rule().validPortRange(),
              "Valid \"Port\" or \"Port Range\" like\n80 xx 1-65000");
    EXPECT_EQ(flatten(t.intro().termsAndPolicyCaution(marking(QStringLiteral("tap")))), "[Xx terms|tap] accepted");
    EXPECT_EQ(t.components().subscriptionInfo().remainingTrafficSemanticLabel("1", "9"), "9 total, 1 used");
    EXPECT_EQ(t.common().interval().day(3), "3 xdays");
    EXPECT_EQ(t.common().interval().hour(3), "3 hours");

    EXPECT_EQ(textAt(t, "common.ok"), "Xx OK");
    EXPECT_EQ(textAt(t, "dialogs.proxyInfo.download"), "Download:");
    EXPECT_EQ(textAt(t, "dialogs.newVersion.msg"), "Quilmar Xx has an update");
    EXPECT_FALSE(t["common.OK"].has_value());
    EXPECT_FALSE(t["common"].has_value());
}

}  // namespace
}  // namespace quil
