/*
 * Checks that haptic effects go straight to the platform implementation, whatever the stored
 * haptic switch says, and that a platform failure surfaces when the returned task is run. One test
 * resolves the object through the provider container, the other builds it directly; both count
 * calls on a fake platform.
 */
#include "app/quil/ui/quil_haptics.h"

#include "app/core/preferences/shared_preferences_provider.h"
#include "tests/support/async_test_util.h"
#include "tests/support/counting_haptics.h"
#include "tests/support/fake_clock.h"
#include "tests/support/in_memory_key_value_store.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(QuilHapticsTest, EachEffectReachesThePlatformEvenWithTheHapticSwitchOff) {
    test::FakeClock clock;
    auto platform = std::make_shared<test::CountingHaptics>();
    QMap<QString, PreferenceValue> stored{{QStringLiteral("haptic_feedback"), PreferenceValue(false)}};
    Container container(
        {.overrides = {sharedPreferencesProvider.overrideWithValue(
                           std::make_shared<test::InMemoryKeyValueStore>(std::move(stored))),
                       hapticFeedbackProvider.overrideWithValue(platform)},
         .scheduler = &clock});
    // The preferences arrive asynchronously, so the stored "off" has to be loaded before the
    // effects run; otherwise the test would not prove that it is disregarded.
    test::waitReady(container.future(sharedPreferencesProvider));
    const QuilHaptics haptics = container.read(quilHapticsProvider);
    test::runTask(haptics.lightImpact());
    test::runTask(haptics.selectionClick());
    test::runTask(haptics.selectionClick());
    EXPECT_EQ(platform->lightImpacts, 1);
    EXPECT_EQ(platform->selectionClicks, 2);
    EXPECT_EQ(platform->impacts, 0);
}

TEST(QuilHapticsTest, APlatformFailureStaysInTheReturnedTask) {
    auto platform = std::make_shared<test::CountingHaptics>();
    platform->fail = true;
    const QuilHaptics haptics(platform);
    // The count is already 1 although this task is never run: the platform is reached during the
    // call, and its failure stays in the task.
    auto dropped = haptics.lightImpact();  // what callers do: the call itself does not throw
    EXPECT_EQ(platform->lightImpacts, 1);
    EXPECT_THROW(test::runTask(haptics.selectionClick()), StateError);
}

}  // namespace
}  // namespace quil
