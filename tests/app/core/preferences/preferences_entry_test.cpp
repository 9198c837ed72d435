/*
 * Checks PreferencesEntry, which ties one key of a key-value store to a typed value, against an
 * in-memory store and a captured log. Reads are checked for what they fall back to, writes for the
 * kind they store, the answer they give and the lines they log. Each case builds its own store and
 * starts its LogCapture before the entry is used, so the compared lines belong to that case alone.
 * read() answers at once, while write() gives a task that runTask drives to its end.
 */
#include "app/core/preferences/preferences_entry.h"

#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::InMemoryKeyValueStore;
using test::LogCapture;

const QString kKey = QStringLiteral("k");

// No value gives a store without the key at all, which is a different case from a key holding a
// value of the wrong kind.
std::shared_ptr<InMemoryKeyValueStore> storeWith(std::optional<PreferenceValue> value) {
    if (!value) {
        return std::make_shared<InMemoryKeyValueStore>();
    }
    return std::make_shared<InMemoryKeyValueStore>(QMap<QString, PreferenceValue>{{kKey, *value}});
}

// Keeps the order of logging and drops the other levels, so the debug line that a write logs does
// not disturb a comparison of warnings.
QStringList warnings(const LogCapture& capture) {
    QStringList out;
    for (const auto& record : capture.records()) {
        if (record.level == LogLevel::warning) {
            out << record.message;
        }
    }
    return out;
}

TEST(PreferencesEntryTest, ReadFallsBackToTheDefault) {
    struct Row {
        const char* name;
        std::optional<PreferenceValue> stored;
        bool expected;
        QString warning;  // empty: nothing logged
    };
    const auto isEven = [](const qint64& v) { return v % 2 == 0; };
    // The default is true in each row, so a stored false shows whether the store or the default
    // answered. The text "false" must read as true: parsing it would give false, and so would
    // taking the integer 0 for a boolean.
    const Row rows[] = {
        {"absent", std::nullopt, true, {}},
        {"own kind", PreferenceValue(false), false, {}},
        {"text under a boolean", PreferenceValue(QStringLiteral("false")), true,
         "error getting preference[k]: TypeError: type 'String' is not a subtype of type 'bool'"},
        {"integer under a boolean", PreferenceValue(qint64(0)), true,
         "error getting preference[k]: TypeError: type 'int' is not a subtype of type 'bool'"},
    };
    for (const auto& row : rows) {
        LogCapture capture;
        PreferencesEntry<bool> entry(storeWith(row.stored), kKey, true);
        EXPECT_EQ(entry.read(), row.expected) << row.name;
        EXPECT_EQ(warnings(capture), row.warning.isEmpty() ? QStringList() : QStringList{row.warning}) << row.name;
    }

    {
        LogCapture capture;
        // 3 is a proper integer but odd, so isEven refuses it and the default 8 comes back.
        PreferencesEntry<qint64> entry(storeWith(PreferenceValue(qint64(3))), kKey, 8, {.validator = isEven});
        EXPECT_EQ(entry.read(), 8) << "a rejected value reads as the default";
        EXPECT_TRUE(capture.records().empty()) << "a rejection is not logged";
    }
    {
        LogCapture capture;
        PreferencesEntry<qint64> entry(storeWith(PreferenceValue(1.5)), kKey, 8);
        EXPECT_EQ(entry.read(), 8) << "a floating-point number is not an integer";
        EXPECT_EQ(warnings(capture).size(), 1);
    }
    {
        LogCapture capture;
        // A validator that throws ends like a value of the wrong kind, with the default and one
        // warning, and unlike one that answers false, which logs nothing. The stored true against
        // the default false shows that the fallback took place.
        PreferencesEntry<bool> entry(storeWith(PreferenceValue(true)), kKey, false,
                                     {.validator = [](const bool&) -> bool { throw StateError(QStringLiteral("boom")); }});
        EXPECT_FALSE(entry.read());
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, QStringLiteral("error getting preference[k]: StateError: boom"));
        // The logger name carries the value type and then the stored type. They are equal here
        // because the entry has no mapping.
        EXPECT_EQ(records[0].loggerName, QStringLiteral("PreferencesEntry<bool, bool>"));
        EXPECT_TRUE(records[0].error);
        EXPECT_FALSE(records[0].trace.empty());
    }
}

TEST(PreferencesEntryTest, WriteStoresEachKindAndLogsItsStoredForm) {
    auto store = std::make_shared<InMemoryKeyValueStore>();
    LogCapture capture;

    // The entry is a temporary that lives until the end of the full expression, so it is still
    // there while runTask drives its task.
    EXPECT_TRUE(test::runTask(PreferencesEntry<bool>(store, QStringLiteral("b"), false).write(true)));
    EXPECT_TRUE(test::runTask(PreferencesEntry<qint64>(store, QStringLiteral("i"), 0).write(853)));
    // The literal 1060 becomes a double on the way in. The store must keep the floating-point
    // kind, and the log shows it as 1060.0 and not as 1060.
    EXPECT_TRUE(test::runTask(PreferencesEntry<double>(store, QStringLiteral("d"), 0).write(1060)));
    EXPECT_TRUE(test::runTask(PreferencesEntry<QString>(store, QStringLiteral("s"), {}).write(QStringLiteral("x"))));

    EXPECT_EQ(store->get(QStringLiteral("b")), PreferenceValue(true));
    EXPECT_EQ(store->get(QStringLiteral("i")), PreferenceValue(qint64(853)));
    EXPECT_EQ(store->get(QStringLiteral("d")), PreferenceValue(1060.0));
    EXPECT_EQ(store->get(QStringLiteral("s")), PreferenceValue(QStringLiteral("x")));

    const QStringList lines = capture.lines();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("Debug|PreferencesEntry<bool, bool>|updating preference [b](bool) to [true]")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("Debug|PreferencesEntry<double, double>|updating preference [d](double) to [1060.0]")));
    EXPECT_TRUE(warnings(capture).isEmpty());
}

TEST(PreferencesEntryTest, ListsAreStoredAsOneText) {
    auto store = std::make_shared<InMemoryKeyValueStore>();
    PreferencesEntry<QStringList> entry(store, kKey, {QStringLiteral("default")});
    for (const QStringList& items : {QStringList{QStringLiteral("a"), QStringLiteral("b")}, QStringList{}}) {
        ASSERT_TRUE(test::runTask(entry.write(items)));
        // The items a and b are stored as "a;b". The empty list is stored as empty text and must
        // read back as no items, not as one empty item, which is what a plain split would give.
        EXPECT_EQ(store->get(kKey), PreferenceValue(items.join(QLatin1Char(';'))));
        EXPECT_EQ(entry.read(), items);
    }
    // A value already stored as a list is not split, so the item "a;b" stays one item although it
    // contains the separator.
    auto listed = std::make_shared<InMemoryKeyValueStore>(
        QMap<QString, PreferenceValue>{{kKey, QStringList{QStringLiteral("a;b"), QStringLiteral("c")}}});
    EXPECT_EQ(PreferencesEntry<QStringList>(listed, kKey, {}).read(),
              (QStringList{QStringLiteral("a;b"), QStringLiteral("c")}))
        << "a list stored by other code reads as it is";
}

TEST(PreferencesEntryTest, WriteRefusalsAnswerFalseAndKeepTheStore) {
    const auto isEven = [](const qint64& v) { return v % 2 == 0; };
    {
        auto store = storeWith(PreferenceValue(qint64(4)));
        LogCapture capture;
        PreferencesEntry<qint64> entry(store, kKey, 0, {.validator = isEven});
        // 7 is odd, so the write is refused before it reaches the store: the write count stays at
        // 0 and the 4 remains.
        EXPECT_FALSE(test::runTask(entry.write(7)));
        EXPECT_EQ(store->get(kKey), PreferenceValue(qint64(4)));
        EXPECT_EQ(store->writes(), 0);
        EXPECT_EQ(warnings(capture), QStringList{QStringLiteral("invalid value [7] for preference [k](int)")});
    }
    {
        auto store = storeWith(PreferenceValue(true));
        store->failAllWrites();
        LogCapture capture;
        // A failing store is turned into the answer false and a warning; the error is not thrown
        // to the caller.
        EXPECT_FALSE(test::runTask(PreferencesEntry<bool>(store, kKey, false).write(false)));
        EXPECT_EQ(store->get(kKey), PreferenceValue(true));
        const auto lines = warnings(capture);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("error updating preference[k]: FileSystemException:")));
    }
}

TEST(PreferencesEntryTest, SecretValuesNeverReachTheLog) {
    const QString secret = QStringLiteral("lic-0123456789");
    auto store = std::make_shared<InMemoryKeyValueStore>();
    LogCapture capture;
    // The validator refuses text starting with x, so one entry can show both an accepted and a
    // refused write of the secret.
    PreferencesEntry<QString> entry(store, kKey, {},
                                    {.validator = [](const QString& v) { return !v.startsWith(QLatin1Char('x')); },
                                     .secrecy = PreferenceSecrecy::secret});
    EXPECT_TRUE(test::runTask(entry.write(secret)));
    EXPECT_FALSE(test::runTask(entry.write(QStringLiteral("x") + secret)));
    EXPECT_EQ(entry.read(), secret);
    // The whole log is compared, so an extra line holding the secret would fail too. The refused
    // write logs its update line before the warning, and both have to hide the value.
    EXPECT_EQ(capture.lines(),
              (QStringList{"Debug|PreferencesEntry<String, String>|updating preference [k](String) to [<redacted>]",
                           "Debug|PreferencesEntry<String, String>|updating preference [k](String) to [<redacted>]",
                           "Warning|PreferencesEntry<String, String>|invalid value [<redacted>] for preference [k](String)"}));
}

TEST(PreferencesEntryTest, ErrorFromMapToFailsTheWrite) {
    auto store = std::make_shared<InMemoryKeyValueStore>();
    PreferencesEntry<qint64, QString> entry(
        store, kKey, 0,
        {.mapFrom = [](const QString& s) { return s.toLongLong(); },
         .mapTo = [](const qint64&) -> QString { throw ArgumentError(QStringLiteral("cannot map")); }});
    // An error thrown by mapTo reaches the caller with its own type, unlike a failing store, which
    // gives false. Nothing has been written by then.
    EXPECT_THROW(test::runTask(entry.write(1)), ArgumentError);
    EXPECT_EQ(store->writes(), 0);
}

}  // namespace
}  // namespace quil
