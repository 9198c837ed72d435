/*
 * Reads and updates the cells of Preferences through a Container whose store is replaced by an
 * in-memory one. The fixture's load() comes first: it fills the store, builds the container and
 * waits until the store is ready, because cells read it without waiting. Tests then compare three
 * things that have to agree: the state of the cell, the stored value and the log. The last test
 * leaves the fixture aside to show what a read does while the store is still loading.
 */
#include "app/core/preferences/preferences.h"

#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::InMemoryKeyValueStore;
using test::LogCapture;
using Values = QMap<QString, PreferenceValue>;

// A container whose store has loaded, as it is once start-up's "preferences" step is done.
class PreferencesTest : public ::testing::Test {
protected:
    // Each call replaces both the store and the container, so a test can load several times and no
    // cell keeps state from the earlier values.
    void load(Values values = {}) {
        m_store = std::make_shared<InMemoryKeyValueStore>(std::move(values));
        m_container = std::make_unique<Container>(ContainerOptions{
            .overrides = {sharedPreferencesProvider.overrideWithValue(m_store)}});
        test::waitReady(m_container->future(sharedPreferencesProvider));
    }

    // Kept beside the container so that tests can look at what was written and make writes fail
    // behind the cells.
    std::shared_ptr<InMemoryKeyValueStore> m_store;
    std::unique_ptr<Container> m_container;
};

TEST_F(PreferencesTest, GeneralCellsStartWithTheirDefaults) {
    load();
    EXPECT_FALSE(m_container->read(Preferences::silentStart));
    EXPECT_FALSE(m_container->read(Preferences::startedByUser));
    EXPECT_TRUE(m_container->read(Preferences::disableMemoryLimit));
    EXPECT_FALSE(m_container->read(Preferences::windowMaximized));
    EXPECT_EQ(m_container->read(Preferences::windowSize), QSizeF(1060, 760));
    EXPECT_EQ(m_container->read(Preferences::windowPosition), std::nullopt);
}

TEST_F(PreferencesTest, CellsReadTheirKeys) {
    // Each value is the opposite of its default or differs from it, so a cell that reads the wrong
    // key shows up. Size and position are kept as two numbers in one text, with signs and
    // fractions allowed: "-3.5,12.0".
    load({{QStringLiteral("silent_start"), true},
          {QStringLiteral("started_by_user"), true},
          {QStringLiteral("disable_memory_limit"), false},
          {QStringLiteral("window_maximized"), true},
          {QStringLiteral("window_size"), QStringLiteral("800.0,600.0")},
          {QStringLiteral("window_position"), QStringLiteral("-3.5,12.0")}});
    EXPECT_TRUE(m_container->read(Preferences::silentStart));
    EXPECT_TRUE(m_container->read(Preferences::startedByUser));
    EXPECT_FALSE(m_container->read(Preferences::disableMemoryLimit));
    EXPECT_TRUE(m_container->read(Preferences::windowMaximized));
    EXPECT_EQ(m_container->read(Preferences::windowSize), QSizeF(800, 600));
    EXPECT_EQ(m_container->read(Preferences::windowPosition), QPointF(-3.5, 12));
}

TEST_F(PreferencesTest, DamagedWindowSizeFallsBackWithAWarning) {
    // The first text lacks the second number, the second has a word in its place. Both give the
    // whole default of 1060 by 760; the readable 800 is not kept.
    for (const char* text : {"800", "800,wide"}) {
        load({{QStringLiteral("window_size"), QString::fromLatin1(text)}});
        // Starts after load(), so anything logged while loading does not count towards the one
        // expected record.
        LogCapture capture;
        EXPECT_EQ(m_container->read(Preferences::windowSize), QSizeF(1060, 760)) << text;
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << text;
        EXPECT_EQ(records[0].level, LogLevel::warning);
        EXPECT_TRUE(records[0].message.startsWith(QStringLiteral("error getting preference[window_size]: FormatException")));
    }
}

TEST_F(PreferencesTest, UpdateChangesStateOnlyWhenTheStoreTookIt) {
    load();
    std::vector<QSizeF> heard;
    // Listening does not report the current value: after the first update, heard holds just 800 by
    // 600 and not the default before it.
    auto subscription = m_container->listen(Preferences::windowSize,
                                            [&heard](const QSizeF*, const QSizeF& next) { heard.push_back(next); });
    auto notifier = m_container->notifier(Preferences::windowSize);

    EXPECT_TRUE(test::runTask(notifier->update(QSizeF(800, 600))));
    EXPECT_EQ(m_container->read(Preferences::windowSize), QSizeF(800, 600));
    EXPECT_EQ(m_store->get(QStringLiteral("window_size")), PreferenceValue(QStringLiteral("800.0,600.0")));
    EXPECT_EQ(heard, std::vector<QSizeF>{QSizeF(800, 600)});

    m_store->failAllWrites();
    // The store refuses the write, so the update answers false, the cell keeps 800 by 600 and
    // listeners are not called a second time.
    EXPECT_FALSE(test::runTask(notifier->update(QSizeF(1, 1))));
    EXPECT_EQ(m_container->read(Preferences::windowSize), QSizeF(800, 600));
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(PreferencesTest, NoWindowPositionCannotBeStored) {
    load({{QStringLiteral("window_position"), QStringLiteral("5.0,6.0")}});
    LogCapture capture;
    // The cell can be empty when the key is absent, but it cannot be set back to empty. The
    // attempt is logged first, then fails with a warning instead of an exception, and both cell
    // and store keep 5,6.
    test::runTask(m_container->notifier(Preferences::windowPosition)->update(std::nullopt));
    EXPECT_EQ(m_container->read(Preferences::windowPosition), QPointF(5, 6));
    EXPECT_EQ(m_store->get(QStringLiteral("window_position")), PreferenceValue(QStringLiteral("5.0,6.0")));
    EXPECT_EQ(capture.lines(),
              (QStringList{"Debug|PreferencesEntry<Offset?, String?>|updating preference [window_position](Offset?) "
                           "to [null]",
                           "Warning|PreferencesEntry<Offset?, String?>|error updating "
                           "preference[window_position]: FormatException: Invalid Type"}));
}

TEST_F(PreferencesTest, ValidatorRejectedUpdateLeavesStoreAndState) {
    // The cell is created before there is a container, since it only describes the value; the
    // state lives in the container that reads it.
    const auto cell = PreferencesNotifier<qint64>::create(
        QStringLiteral("evenCell"), QStringLiteral("even"), 0,
        {.validator = [](const qint64& value) { return value % 2 == 0; }});
    load({{QStringLiteral("even"), qint64(4)}});
    LogCapture capture;
    test::runTask(m_container->notifier(cell)->update(7));
    EXPECT_EQ(m_container->read(cell), 4);
    EXPECT_EQ(m_store->writes(), 0);
    EXPECT_TRUE(capture.contains(QStringLiteral("invalid value [7] for preference [even](int)")));
}

TEST_F(PreferencesTest, DefaultValueFunctionMayReadOtherCells) {
    // The fixed default is false while disableMemoryLimit defaults to true, so reading true proves
    // that the function's answer wins.
    const auto computed = PreferencesNotifier<bool>::create(
        QStringLiteral("computed"), QStringLiteral("computed"), false,
        {.defaultValueFunction = [](CellRef ref) -> std::optional<bool> {
            return ref.read(Preferences::disableMemoryLimit);
        }});
    // Answering nullopt declines, and the fixed default, true, is used.
    const auto declined = PreferencesNotifier<bool>::create(
        QStringLiteral("declined"), QStringLiteral("declined"), true,
        {.defaultValueFunction = [](CellRef) -> std::optional<bool> { return std::nullopt; }});
    load();
    EXPECT_TRUE(m_container->read(computed));
    EXPECT_TRUE(m_container->read(declined));
    EXPECT_TRUE(m_container->notifier(computed)->entry().defaultValue());
}

TEST_F(PreferencesTest, CellBeforeTheStoreLoadedFails) {
    Completer<std::shared_ptr<KeyValueStore>> never;
    Container container({.overrides = {sharedPreferencesProvider.overrideWith(
                             [never](CellRef) -> QCoro::Task<std::shared_ptr<KeyValueStore>> {
                                 // The coroutine reads never from the closure and not from its own
                                 // frame, so the closure must live until the load ends. The
                                 // captured copy shares its state with the completer outside,
                                 // which is why completing that one ends this wait.
                                 co_return co_await never.future();
                             })}});
    // A read while the store is loading throws instead of waiting or quietly giving the default,
    // which could hide a stored value.
    EXPECT_THROW(container.read(Preferences::silentStart), StateError);
    // Let the pending load end, so its coroutine does not outlive the test.
    never.complete(std::make_shared<InMemoryKeyValueStore>());
    test::waitReady(container.future(sharedPreferencesProvider));
}

}  // namespace
}  // namespace quil
