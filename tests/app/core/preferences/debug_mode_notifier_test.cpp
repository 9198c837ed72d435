/*
 * Checks that the debug switch follows the stored value when there is a usable one and otherwise
 * the environment's default, which is on for dev and off for prod. Each row builds its own
 * container with the environment and an in-memory store put in place of the real providers.
 */
#include "app/core/preferences/debug_mode_notifier.h"

#include "app/core/app_info/environment.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/in_memory_key_value_store.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(DebugModeNotifierTest, StoredSwitchOrTheEnvironmentsDefault) {
    struct Row {
        Environment environment;
        std::optional<PreferenceValue> stored;
        bool expected;
    };
    // The last row stores the text "false", not a boolean. It is ignored, so dev falls back to its
    // default of true.
    const Row rows[] = {
        {Environment::prod, std::nullopt, false},
        {Environment::dev, std::nullopt, true},
        {Environment::prod, PreferenceValue(true), true},
        {Environment::dev, PreferenceValue(false), false},
        {Environment::dev, PreferenceValue(QStringLiteral("false")), true},
    };
    for (const auto& row : rows) {
        QMap<QString, PreferenceValue> values;
        if (row.stored) {
            values.insert(DebugModeNotifier::kKey, *row.stored);
        }
        auto store = std::make_shared<test::InMemoryKeyValueStore>(values);
        Container container({.overrides = {environmentProvider.overrideWithValue(row.environment),
                                           sharedPreferencesProvider.overrideWithValue(store)}});
        // The store's provider is waited for first, so that the notifier finds the stored value
        // when it is read.
        test::waitReady(container.future(sharedPreferencesProvider));
        EXPECT_EQ(container.read(debugModeNotifierProvider), row.expected) << toString(row.environment).toStdString();
    }
}

}  // namespace
}  // namespace quil
