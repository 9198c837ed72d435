/*
 * Runs PreferencesMigration over in-memory stores and compares the complete contents afterwards,
 * so a stray change fails as surely as a missing one. The migration reads the version stored in
 * the preferences, runs the step that is due and leaves version 1 behind. The table test takes old
 * values one key at a time, while oldStore and kMigrated give the state before and after a full
 * run for several other tests. The rest cover repeated runs, newer or unusable versions, values of
 * the wrong kind and a store that fails part way.
 */
#include "app/core/preferences/preferences_migration.h"

#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::InMemoryKeyValueStore;
using test::LogCapture;
using Values = QMap<QString, PreferenceValue>;

const QString kVersion = QStringLiteral("preferences_version");

// The migration is a temporary that lives until runTask has returned. A failure comes back as the
// error inside the result, so callers test the result as a condition.
Result<Unit, ErrorPtr> migrate(const std::shared_ptr<KeyValueStore>& store) {
    return test::runTask(PreferencesMigration(store).migrate());
}

QString s(const char* text) { return QString::fromUtf8(text); }

// What the migration writes for the old value of one text key, as [key, old, new key, new].
struct Row {
    const char* key;
    const char* old;
    // The same text as key means that the value is rewritten in place; a different one means that
    // the entry moves and the old key disappears.
    const char* newKey;
    const char* now;
};

TEST(PreferencesMigrationTest, EveryTableRow) {
    // Current values map to themselves, which lets a run be repeated over its own output. Unknown
    // text falls back to system-proxy or ipv4_only, and matching is case-sensitive: "only" becomes
    // ipv6_only, but "Only" is unknown and becomes ipv4_only.
    const Row rows[] = {
        {"service-mode", "proxy", "service-mode", "proxy"},
        {"service-mode", "system-proxy", "service-mode", "system-proxy"},
        {"service-mode", "vpn", "service-mode", "vpn"},
        {"service-mode", "systemProxy", "service-mode", "system-proxy"},
        {"service-mode", "tun", "service-mode", "vpn"},
        {"service-mode", "gvisor", "service-mode", "system-proxy"},
        {"service-mode", "", "service-mode", "system-proxy"},
        {"ipv6-mode", "ipv4_only", "ipv6-mode", "ipv4_only"},
        {"ipv6-mode", "prefer_ipv4", "ipv6-mode", "prefer_ipv4"},
        {"ipv6-mode", "ipv6_only", "ipv6-mode", "ipv6_only"},
        {"ipv6-mode", "prefer_ipv6", "ipv6-mode", "prefer_ipv6"},
        {"ipv6-mode", "disable", "ipv6-mode", "ipv4_only"},
        {"ipv6-mode", "enable", "ipv6-mode", "prefer_ipv4"},
        {"ipv6-mode", "prefer", "ipv6-mode", "prefer_ipv6"},
        {"ipv6-mode", "only", "ipv6-mode", "ipv6_only"},
        {"ipv6-mode", "Only", "ipv6-mode", "ipv4_only"},
    };
    // For these keys, "auto" and unknown text become empty text; the entry is still written under
    // its new key instead of being dropped.
    const char* strategyRows[][2] = {
        {"ipv4_only", "ipv4_only"}, {"prefer_ipv4", "prefer_ipv4"}, {"ipv6_only", "ipv6_only"},
        {"prefer_ipv6", "prefer_ipv6"}, {"auto", ""}, {"preferIpv6", "prefer_ipv6"},
        {"preferIpv4", "prefer_ipv4"}, {"ipv4Only", "ipv4_only"}, {"ipv6Only", "ipv6_only"},
        {"bogus", ""},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    for (const auto& [old, now] : strategyRows) {
        // The remote and the direct key follow the same value table. Old and new key differ only
        // in word order, domain-dns against dns-domain, which is easy to misread.
        all.push_back({"remote-domain-dns-strategy", old, "remote-dns-domain-strategy", now});
        all.push_back({"direct-domain-dns-strategy", old, "direct-dns-domain-strategy", now});
    }

    for (const auto& row : all) {
        const QString what = s(row.key) + QLatin1Char('=') + s(row.old);
        // The store holds a single old key and no version, so the run starts from 0. The expected
        // map then also proves that the step adds nothing for the old keys that are absent.
        auto store = std::make_shared<InMemoryKeyValueStore>(Values{{s(row.key), s(row.old)}});
        LogCapture capture;
        ASSERT_TRUE(migrate(store)) << qPrintable(what);

        Values expected{{s(row.newKey), s(row.now)}, {kVersion, qint64(1)}};
        EXPECT_EQ(store->values(), expected) << qPrintable(what);
        // A change in place names the key once, a move names both keys. The arg overload with
        // several texts fills all places in one pass, so a percent sign inside a value would not
        // be taken for a place marker.
        const QString line = s(row.key) == s(row.newKey)
                                 ? QStringLiteral("changing %1 from [%2] to [%3]").arg(s(row.key), s(row.old), s(row.now))
                                 : QStringLiteral("changing [%1] = [%2] to [%3] = [%4]")
                                       .arg(s(row.key), s(row.old), s(row.newKey), s(row.now));
        EXPECT_TRUE(capture.lines().contains(QStringLiteral("Debug|PreferencesVersion1Migration|") + line))
            << qPrintable(capture.lines().join(QLatin1Char('\n')));
    }
}

// A store as an old build left it: every key the step touches, and one it must not.
Values oldStore() {
    return {
        {QStringLiteral("service-mode"), QStringLiteral("tun")},
        {QStringLiteral("ipv6-mode"), QStringLiteral("enable")},
        {QStringLiteral("remote-domain-dns-strategy"), QStringLiteral("auto")},
        {QStringLiteral("direct-domain-dns-strategy"), QStringLiteral("preferIpv4")},
        {QStringLiteral("localDns-port"), qint64(853)},
        {QStringLiteral("execute-config-as-is"), true},
        {QStringLiteral("enable-tun"), false},
        {QStringLiteral("set-system-proxy"), true},
        {QStringLiteral("cron_profiles_update"), qint64(3600)},
        {QStringLiteral("silent_start"), true},
    };
}

// What oldStore must turn into. The 853 of localDns-port moves to direct-port, silent_start stays,
// and execute-config-as-is, enable-tun, set-system-proxy and cron_profiles_update have no
// successor and are gone. kVersion has to stay defined above this map, because objects at
// namespace scope are initialized in the order of their definitions within a file.
const Values kMigrated{
    {QStringLiteral("service-mode"), QStringLiteral("vpn")},
    {QStringLiteral("ipv6-mode"), QStringLiteral("prefer_ipv4")},
    {QStringLiteral("remote-dns-domain-strategy"), QString()},
    {QStringLiteral("direct-dns-domain-strategy"), QStringLiteral("prefer_ipv4")},
    {QStringLiteral("direct-port"), qint64(853)},
    {QStringLiteral("silent_start"), true},
    {kVersion, qint64(1)},
};

TEST(PreferencesMigrationTest, FirstRunMigratesAndSecondRunOnlySaysSo) {
    auto store = std::make_shared<InMemoryKeyValueStore>(oldStore());
    {
        LogCapture capture;
        ASSERT_TRUE(migrate(store));
        EXPECT_EQ(store->values(), kMigrated);
        QStringList lines = capture.lines();
        ASSERT_FALSE(lines.isEmpty());
        // The last line holds a measured time that differs between runs, so only its start is
        // checked. Taking it off the list lets the remaining lines be compared exactly.
        EXPECT_TRUE(lines.takeLast().startsWith(QStringLiteral("Debug|PreferencesMigration|migration took [")));
        // The four keys that are removed without a successor leave no line here; only rewritten
        // and moved keys are logged.
        EXPECT_EQ(lines, (QStringList{
                             "Debug|PreferencesMigration|migrating from v[0] to v[1]",
                             "Debug|PreferencesMigration|step [0](v1)",
                             "Debug|PreferencesVersion1Migration|changing service-mode from [tun] to [vpn]",
                             "Debug|PreferencesVersion1Migration|changing ipv6-mode from [enable] to [prefer_ipv4]",
                             "Debug|PreferencesVersion1Migration|changing [remote-domain-dns-strategy] = [auto] to "
                             "[remote-dns-domain-strategy] = []",
                             "Debug|PreferencesVersion1Migration|changing [direct-domain-dns-strategy] = [preferIpv4] "
                             "to [direct-dns-domain-strategy] = [prefer_ipv4]",
                             "Debug|PreferencesVersion1Migration|changing [localDns-port] to [direct-port]",
                         }));
    }
    // Comparing the write count as well catches a second run that writes the same values again,
    // which the contents alone would not show.
    const int writes = store->writes();
    LogCapture capture;
    ASSERT_TRUE(migrate(store));
    EXPECT_EQ(capture.lines(),
              QStringList{QStringLiteral("Debug|PreferencesMigration|already using the latest version (v1)")});
    EXPECT_EQ(store->writes(), writes);
    EXPECT_EQ(store->values(), kMigrated);
}

TEST(PreferencesMigrationTest, NewerVersionRunsNoStep) {
    Values values = oldStore();
    // Version 2 is above the latest, 1. The old keys are left in the store so that a step run by
    // mistake would change them, and the version must not be lowered to 1 either.
    values.insert(kVersion, qint64(2));
    auto store = std::make_shared<InMemoryKeyValueStore>(values);
    LogCapture capture;
    ASSERT_TRUE(migrate(store));
    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("Debug|PreferencesMigration|migrating from v[2] to v[1]"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Debug|PreferencesMigration|migration took [")));
    EXPECT_EQ(store->values(), values);
    EXPECT_EQ(store->writes(), 0);
}

// A stale value of the wrong kind must not block every later launch: it is dropped with a warning.
TEST(PreferencesMigrationTest, WronglyTypedOldKeysAreRemovedNotFatal) {
    auto store = std::make_shared<InMemoryKeyValueStore>(Values{
        {QStringLiteral("service-mode"), qint64(2)},
        {QStringLiteral("ipv6-mode"), true},
        {QStringLiteral("remote-domain-dns-strategy"), 4.5},
        {QStringLiteral("direct-domain-dns-strategy"), QStringList{QStringLiteral("auto")}},
        {QStringLiteral("localDns-port"), QStringLiteral("853")},
        {QStringLiteral("direct-port"), qint64(7000)},
    });
    LogCapture capture;
    ASSERT_TRUE(migrate(store));
    // The text "853" is not parsed into a port, so the direct-port 7000 that was already there
    // survives, and the version still advances.
    EXPECT_EQ(store->values(), (Values{{QStringLiteral("direct-port"), qint64(7000)}, {kVersion, qint64(1)}}));

    QStringList warnings;
    for (const auto& record : capture.records()) {
        if (record.level == LogLevel::warning) {
            // The logger name is joined to the message to show that the warnings come from the
            // step itself and not from the class that runs it.
            warnings << record.loggerName + QLatin1Char('|') + record.message;
        }
    }
    EXPECT_EQ(warnings, (QStringList{
                            "PreferencesVersion1Migration|removing [service-mode]: stored as int, expected String",
                            "PreferencesVersion1Migration|removing [ipv6-mode]: stored as bool, expected String",
                            "PreferencesVersion1Migration|removing [remote-domain-dns-strategy]: stored as double, "
                            "expected String",
                            "PreferencesVersion1Migration|removing [direct-domain-dns-strategy]: stored as "
                            "List<String>, expected String",
                            "PreferencesVersion1Migration|removing [localDns-port]: stored as String, expected int",
                        }));
}

TEST(PreferencesMigrationTest, UnusableVersionCountsAsZero) {
    // The first value is an integer but negative; the others are of the wrong kind. Text "1", 1.0
    // and true must not be converted to 1, since the step would then be skipped and the old keys
    // would remain.
    for (const PreferenceValue& version : {PreferenceValue(qint64(-3)), PreferenceValue(QStringLiteral("1")),
                                           PreferenceValue(1.0), PreferenceValue(true)}) {
        Values values = oldStore();
        values.insert(kVersion, version);
        auto store = std::make_shared<InMemoryKeyValueStore>(values);
        LogCapture capture;
        ASSERT_TRUE(migrate(store)) << qPrintable(preferenceKindName(version));
        EXPECT_EQ(store->values(), kMigrated) << qPrintable(preferenceKindName(version));
        EXPECT_TRUE(capture.lines().contains(QStringLiteral("Debug|PreferencesMigration|migrating from v[0] to v[1]")));
        EXPECT_TRUE(capture.contains(QStringLiteral("counting it as v[0]")));
    }
}

// Whichever write fails, the version stays where it was, the error reaches the caller, and a later
// run on the same store ends exactly where an undisturbed run would: nothing is lost on the way.
TEST(PreferencesMigrationTest, WriteFailingPartWayLeavesNoVersionAndLosesNothing) {
    auto clean = std::make_shared<InMemoryKeyValueStore>(oldStore());
    ASSERT_TRUE(migrate(clean));
    // The number of writes is taken from an undisturbed run, so the loop below keeps covering each
    // position when the step gains or loses writes. The lower bound guards against a loop that
    // hardly tests anything.
    const int totalWrites = clean->writes();
    ASSERT_GT(totalWrites, 5);

    for (int failing = 1; failing <= totalWrites; ++failing) {
        auto store = std::make_shared<InMemoryKeyValueStore>(oldStore());
        store->failWritesFrom(failing);
        auto result = migrate(store);
        ASSERT_FALSE(result) << "write " << failing;
        EXPECT_EQ(result.error()->kindName(), "FileSystemException");
        // This holds when only the last write fails too, so the version has to be written after
        // all the rest. Written earlier, it would make the next run skip the work that was left
        // undone.
        EXPECT_FALSE(store->contains(kVersion)) << "write " << failing;

        store->failWritesFrom(0);
        // The second run starts from a half-changed store, where service-mode may already be vpn,
        // so the step must accept its own output. A moved value must also be written to its new
        // key before the old one is removed; otherwise a failure between the two would lose the
        // 853.
        ASSERT_TRUE(migrate(store)) << "write " << failing;
        EXPECT_EQ(store->values(), kMigrated) << "write " << failing;
    }
}

}  // namespace
}  // namespace quil
