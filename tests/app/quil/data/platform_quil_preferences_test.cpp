/*
 * Checks three stored preferences: a manual transport, automatic transport selection and the
 * display of technical modes. Loads are tried against an in-memory store that is empty, filled
 * with good values or filled with values of the wrong kind, and saves against one that refuses
 * writes. A last test runs the saves through a real file and reads them back with a second store.
 * The preferences object keeps no store of its own; one is passed to each call.
 */
#include "app/quil/data/platform_quil_preferences.h"

#include "app/core/preferences/json_file_store.h"
#include "app/core/preferences/type_error.h"
#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>

namespace quil {
namespace {

using test::InMemoryKeyValueStore;
using test::runTask;
using Keys = PlatformQuilPreferences;

TEST(PlatformQuilPreferencesTest, DefaultsWhenNothingIsStored) {
    const PlatformQuilPreferences preferences;
    const InMemoryKeyValueStore store;
    // A missing transport is reported as absent rather than replaced by a default, so the caller
    // can tell that no choice was made. The two switches do have defaults, on and off.
    EXPECT_EQ(preferences.loadTransport(store), std::nullopt);
    EXPECT_TRUE(preferences.loadAutomaticTransportSelection(store));
    EXPECT_FALSE(preferences.loadTechnicalModes(store));
}

TEST(PlatformQuilPreferencesTest, StoredValuesOverrideTheDefaults) {
    const PlatformQuilPreferences preferences;
    // Both switches are stored as the opposite of their defaults, so a load that ignored the store
    // would be noticed.
    const InMemoryKeyValueStore store(
        {{Keys::kManualTransportKey, QStringLiteral("not-a-transport")},
         {Keys::kAutomaticTransportSelectionKey, false},
         {Keys::kShowTechnicalModesKey, true}});
    // The content is the controller's to judge.
    EXPECT_EQ(preferences.loadTransport(store), QStringLiteral("not-a-transport"));
    EXPECT_FALSE(preferences.loadAutomaticTransportSelection(store));
    EXPECT_TRUE(preferences.loadTechnicalModes(store));
}

TEST(PlatformQuilPreferencesTest, AValueOfAnotherKindIsAFailedRead) {
    const PlatformQuilPreferences preferences;
    struct Case {
        QString key;
        PreferenceValue stored;
        std::function<void(const KeyValueStore&)> load;
    };
    // The wrong values are near misses: the text "true" and the number 1 could be taken for a
    // boolean by a lenient conversion. They must throw instead of being converted or giving way to
    // the default.
    const Case cases[] = {
        {Keys::kManualTransportKey, qint64(2),
         [&](const KeyValueStore& s) { (void)preferences.loadTransport(s); }},
        {Keys::kAutomaticTransportSelectionKey, QStringLiteral("true"),
         [&](const KeyValueStore& s) { (void)preferences.loadAutomaticTransportSelection(s); }},
        {Keys::kShowTechnicalModesKey, qint64(1),
         [&](const KeyValueStore& s) { (void)preferences.loadTechnicalModes(s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        const InMemoryKeyValueStore store({{c.key, c.stored}});
        EXPECT_THROW(c.load(store), TypeError);
    }
}

TEST(PlatformQuilPreferencesTest, ARefusedWriteFailsWithItsStateErrorAndKeepsTheStoredValue) {
    // The save lambdas below hold this object by reference, so it has to outlive the tasks they
    // return.
    const PlatformQuilPreferences preferences;
    using Save = std::function<QCoro::Task<void>(std::shared_ptr<KeyValueStore>)>;
    struct Case {
        QString key;
        PreferenceValue before;
        Save save;
        QString message;
    };
    // A row saves a value that differs from the one already stored, for example false over true;
    // otherwise the check for an unchanged value would pass even if the write had gone through.
    const Case cases[] = {
        {Keys::kManualTransportKey, QStringLiteral("ss2022"),
         [&](auto store) { return preferences.saveTransport(store, QStringLiteral("hysteria2")); },
         QStringLiteral("Transport preference could not be saved")},
        {Keys::kAutomaticTransportSelectionKey, true,
         [&](auto store) { return preferences.saveAutomaticTransportSelection(store, false); },
         QStringLiteral("Transport selection preference could not be saved")},
        {Keys::kShowTechnicalModesKey, false,
         [&](auto store) { return preferences.saveTechnicalModes(store, true); },
         QStringLiteral("Settings could not be saved")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        // A new store for each row starts the write count at zero and keeps one row's refusal away
        // from the next.
        const auto store = std::make_shared<InMemoryKeyValueStore>(
            QMap<QString, PreferenceValue>{{c.key, c.before}});
        // The starting value is given to the constructor above, so it is in place before writes
        // begin to fail.
        store->failAllWrites();
        try {
            runTask(c.save(store));
            ADD_FAILURE() << "the refused write succeeded";
        } catch (const StateError& error) {
            EXPECT_EQ(error.message(), c.message);
            // The store's own failure stays readable in the event log.
            ASSERT_TRUE(error.cause());
            EXPECT_EQ(error.cause()->kindName(), "FileSystemException");
        }
        EXPECT_EQ(store->get(c.key), c.before);
        // One attempt was made: the save reached the store and did not try again after the
        // refusal.
        EXPECT_EQ(store->writes(), 1);
    }
}

TEST(PlatformQuilPreferencesTest, AllThreeSurviveARestartOfTheFileStore) {
    // Declared before the stores, the folder is destroyed after them, so the file is not removed
    // under a store still in use.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("preferences.json"));
    const PlatformQuilPreferences preferences;
    {
        // The file does not exist yet, and loading must still succeed. The block ends the life of
        // both handles to this store before the second load, so the values read later come from
        // the file and not from memory.
        auto loaded = JsonFileStore::load(path);
        ASSERT_TRUE(loaded) << qPrintable(loaded.error()->toString());
        const std::shared_ptr<KeyValueStore> store = *loaded;
        runTask(preferences.saveTransport(store, QStringLiteral("hysteria2")));
        runTask(preferences.saveAutomaticTransportSelection(store, false));
        runTask(preferences.saveTechnicalModes(store, true));
    }
    auto reloaded = JsonFileStore::load(path);
    ASSERT_TRUE(reloaded) << qPrintable(reloaded.error()->toString());
    const KeyValueStore& store = **reloaded;
    // The three values differ from what an empty store gives (absent, true and false), so a file
    // that was lost or not written would show up here.
    EXPECT_EQ(preferences.loadTransport(store), QStringLiteral("hysteria2"));
    EXPECT_FALSE(preferences.loadAutomaticTransportSelection(store));
    EXPECT_TRUE(preferences.loadTechnicalModes(store));
}

}  // namespace
}  // namespace quil
