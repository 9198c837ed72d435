#include "app/core/haptic/haptic_service.h"

#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/counting_haptics.h"
#include "tests/support/fake_clock.h"
#include "tests/support/in_memory_key_value_store.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

// The store as start-up leaves it: loaded, holding `values`.
Override loadedStore(QMap<QString, PreferenceValue> values = {}) {
    return sharedPreferencesProvider.overrideWithValue(std::make_shared<test::InMemoryKeyValueStore>(std::move(values)));
}

using test::CountingHaptics;

TEST(HapticServiceTest, ImpactsOnlyWhileTheStoredSwitchIsOnOrAbsent) {
    const struct {
        std::optional<PreferenceValue> stored;
        int impacts;
        bool enabled;
    } cases[] = {
        {std::nullopt, 1, true},
        {PreferenceValue(true), 1, true},
        {PreferenceValue(false), 0, false},
        {PreferenceValue(QStringLiteral("false")), 1, true},
    };
    for (const auto& c : cases) {
        QMap<QString, PreferenceValue> values;
        if (c.stored) {
            values.insert(QStringLiteral("haptic_feedback"), *c.stored);
        }
        test::FakeClock clock;
        auto haptics = std::make_shared<CountingHaptics>();
        Container container({.overrides = {loadedStore(values), hapticFeedbackProvider.overrideWithValue(haptics)},
                             .scheduler = &clock});
        test::waitReady(container.future(sharedPreferencesProvider));
        test::runTask(container.notifier(hapticServiceProvider)->heavyImpact());
        const QString name = c.stored ? preferenceKindName(*c.stored) : QStringLiteral("absent");
        EXPECT_EQ(haptics->impacts, c.impacts) << qPrintable(name);
        EXPECT_EQ(container.read(hapticServiceProvider), c.enabled) << qPrintable(name);
    }
}

TEST(HapticServiceTest, ThePlatformsErrorReachesTheCaller) {
    auto broken = std::make_shared<CountingHaptics>();
    broken->fail = true;
    test::FakeClock clock;
    Container container({.overrides = {loadedStore(), hapticFeedbackProvider.overrideWithValue(broken)},
                         .scheduler = &clock});
    test::waitReady(container.future(sharedPreferencesProvider));
    EXPECT_THROW(test::runTask(container.notifier(hapticServiceProvider)->heavyImpact()), StateError);
}

}  // namespace
}  // namespace quil
