#include "app/core/preferences/preferences_entry.h"

#include "app/core/preferences/geometry_text.h"
#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::InMemoryKeyValueStore;
using test::LogCapture;

const QString kKey = QStringLiteral("k");

std::shared_ptr<InMemoryKeyValueStore> storeWith(std::optional<PreferenceValue> value) {
    if (!value) {
        return std::make_shared<InMemoryKeyValueStore>();
    }
    return std::make_shared<InMemoryKeyValueStore>(QMap<QString, PreferenceValue>{{kKey, *value}});
}

QStringList warnings(const LogCapture& capture) {
    QStringList out;
    for (const auto& record : capture.records()) {
        if (record.level == LogLevel::warning) {
            out << record.message;
        }
    }
    return out;
}

// Window position as the window keeps it: a point stored as "x,y", or nothing.
PreferencesEntry<std::optional<QPointF>, std::optional<QString>> positionEntry(std::shared_ptr<KeyValueStore> store) {
    return {std::move(store), kKey, std::nullopt,
            {.mapFrom = [](const std::optional<QString>& text) -> std::optional<QPointF> {
                 return text ? std::optional(GeometryText::toPoint(*text)) : std::nullopt;
             },
             .mapTo = [](const std::optional<QPointF>& point) -> std::optional<QString> {
                 return point ? std::optional(GeometryText::fromPoint(*point)) : std::nullopt;
             }}};
}

PreferencesEntry<QSizeF, QString> sizeEntry(std::shared_ptr<KeyValueStore> store) {
    return {std::move(store), kKey, QSizeF(1060, 760),
            {.mapFrom = &GeometryText::toSize, .mapTo = &GeometryText::fromSize}};
}

TEST(PreferencesEntryTest, ReadFallsBackToTheDefault) {
    struct Row {
        const char* name;
        std::optional<PreferenceValue> stored;
        bool expected;
        QString warning;  // empty: nothing logged
    };
    const auto isEven = [](const qint64& v) { return v % 2 == 0; };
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
        PreferencesEntry<bool> entry(storeWith(PreferenceValue(true)), kKey, false,
                                     {.validator = [](const bool&) -> bool { throw StateError(QStringLiteral("boom")); }});
        EXPECT_FALSE(entry.read());
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, QStringLiteral("error getting preference[k]: StateError: boom"));
        EXPECT_EQ(records[0].loggerName, QStringLiteral("PreferencesEntry<bool, bool>"));
        EXPECT_TRUE(records[0].error);
        EXPECT_FALSE(records[0].trace.empty());
    }
}

TEST(PreferencesEntryTest, GeometryTextsReadAndFallBack) {
    struct Row {
        QString stored;
        std::optional<QSizeF> size;  // nullopt: falls back with a warning
    };
    const Row rows[] = {
        {QStringLiteral("800.0,600.0"), QSizeF(800, 600)},
        {QStringLiteral(" 1.5 , 2 "), QSizeF(1.5, 2)},
        {QStringLiteral("1,2,3"), QSizeF(1, 2)},
        {QStringLiteral("800"), std::nullopt},
        {QStringLiteral("800,wide"), std::nullopt},
        {QStringLiteral("nan,600"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
    };
    for (const auto& row : rows) {
        LogCapture capture;
        auto entry = sizeEntry(storeWith(PreferenceValue(row.stored)));
        EXPECT_EQ(entry.read(), row.size.value_or(QSizeF(1060, 760))) << qPrintable(row.stored);
        EXPECT_EQ(warnings(capture).size(), row.size ? 0 : 1) << qPrintable(row.stored);
    }

    EXPECT_EQ(positionEntry(storeWith(std::nullopt)).read(), std::nullopt);
    EXPECT_EQ(positionEntry(storeWith(PreferenceValue(QStringLiteral("-3.5,12.0")))).read(), QPointF(-3.5, 12));
}

TEST(PreferencesEntryTest, WriteStoresEachKindAndLogsItsStoredForm) {
    auto store = std::make_shared<InMemoryKeyValueStore>();
    LogCapture capture;

    EXPECT_TRUE(test::runTask(PreferencesEntry<bool>(store, QStringLiteral("b"), false).write(true)));
    EXPECT_TRUE(test::runTask(PreferencesEntry<qint64>(store, QStringLiteral("i"), 0).write(853)));
    EXPECT_TRUE(test::runTask(PreferencesEntry<double>(store, QStringLiteral("d"), 0).write(1060)));
    EXPECT_TRUE(test::runTask(PreferencesEntry<QString>(store, QStringLiteral("s"), {}).write(QStringLiteral("x"))));
    EXPECT_TRUE(test::runTask(sizeEntry(store).write(QSizeF(1060, 760))));
    EXPECT_TRUE(test::runTask(positionEntry(store).write(QPointF(0.1, -2))));

    EXPECT_EQ(store->get(QStringLiteral("b")), PreferenceValue(true));
    EXPECT_EQ(store->get(QStringLiteral("i")), PreferenceValue(qint64(853)));
    EXPECT_EQ(store->get(QStringLiteral("d")), PreferenceValue(1060.0));
    EXPECT_EQ(store->get(QStringLiteral("s")), PreferenceValue(QStringLiteral("x")));
    EXPECT_EQ(store->get(kKey), PreferenceValue(QStringLiteral("0.1,-2.0")));
    EXPECT_EQ(positionEntry(store).read(), QPointF(0.1, -2));

    const QStringList lines = capture.lines();
    EXPECT_TRUE(lines.contains(
        QStringLiteral("Debug|PreferencesEntry<bool, bool>|updating preference [b](bool) to [true]")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("Debug|PreferencesEntry<double, double>|updating preference [d](double) to [1060.0]")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("Debug|PreferencesEntry<Size, String>|updating preference [k](Size) to [1060.0,760.0]")));
    EXPECT_TRUE(warnings(capture).isEmpty());
}

TEST(PreferencesEntryTest, ListsAreStoredAsOneText) {
    auto store = std::make_shared<InMemoryKeyValueStore>();
    PreferencesEntry<QStringList> entry(store, kKey, {QStringLiteral("default")});
    for (const QStringList& items : {QStringList{QStringLiteral("a"), QStringLiteral("b")}, QStringList{}}) {
        ASSERT_TRUE(test::runTask(entry.write(items)));
        EXPECT_EQ(store->get(kKey), PreferenceValue(items.join(QLatin1Char(';'))));
        EXPECT_EQ(entry.read(), items);
    }
}

TEST(PreferencesEntryTest, WriteRefusalsAnswerFalseAndKeepTheStore) {
    const auto isEven = [](const qint64& v) { return v % 2 == 0; };
    {
        auto store = storeWith(PreferenceValue(qint64(4)));
        LogCapture capture;
        PreferencesEntry<qint64> entry(store, kKey, 0, {.validator = isEven});
        EXPECT_FALSE(test::runTask(entry.write(7)));
        EXPECT_EQ(store->get(kKey), PreferenceValue(qint64(4)));
        EXPECT_EQ(store->writes(), 0);
        EXPECT_EQ(warnings(capture), QStringList{QStringLiteral("invalid value [7] for preference [k](int)")});
    }
    {
        auto store = storeWith(PreferenceValue(QStringLiteral("5.0,6.0")));
        LogCapture capture;
        EXPECT_FALSE(test::runTask(positionEntry(store).write(std::nullopt)));
        EXPECT_EQ(store->get(kKey), PreferenceValue(QStringLiteral("5.0,6.0")));
        EXPECT_EQ(warnings(capture),
                  QStringList{QStringLiteral("error updating preference[k]: FormatException: Invalid Type")});
        EXPECT_TRUE(capture.lines().contains(QStringLiteral(
            "Debug|PreferencesEntry<Offset?, String?>|updating preference [k](Offset?) to [null]")));
    }
    {
        auto store = storeWith(PreferenceValue(true));
        store->failAllWrites();
        LogCapture capture;
        EXPECT_FALSE(test::runTask(PreferencesEntry<bool>(store, kKey, false).write(false)));
        EXPECT_EQ(store->get(kKey), PreferenceValue(true));
        const auto lines = warnings(capture);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("error updating preference[k]: FileSystemException:")));
    }
}

TEST(PreferencesEntryTest, ErrorFromMapToFailsTheWrite) {
    auto store = std::make_shared<InMemoryKeyValueStore>();
    PreferencesEntry<qint64, QString> entry(
        store, kKey, 0,
        {.mapFrom = [](const QString& s) { return s.toLongLong(); },
         .mapTo = [](const qint64&) -> QString { throw ArgumentError(QStringLiteral("cannot map")); }});
    EXPECT_THROW(test::runTask(entry.write(1)), ArgumentError);
    EXPECT_EQ(store->writes(), 0);
}

TEST(GeometryTextTest, WritesShortestNumbersWithAWholeMark) {
    EXPECT_EQ(GeometryText::fromSize(QSizeF(1060, 760)), QStringLiteral("1060.0,760.0"));
    EXPECT_EQ(GeometryText::fromPoint(QPointF(0.1, -1e-7)), QStringLiteral("0.1,-1e-07"));
    for (const QPointF& point : {QPointF(0.1, 1.0 / 3), QPointF(-1e21, 123456.789)}) {
        EXPECT_EQ(GeometryText::toPoint(GeometryText::fromPoint(point)), point);
    }
}

}  // namespace
}  // namespace quil
