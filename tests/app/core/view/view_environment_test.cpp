/*
 * Drives a view environment through its test wrapper and checks that settings, lifecycle, clock
 * and motion driver come through. Both change signals are recorded from the start, so the final
 * counts cover the whole test.
 */
#include "app/core/view/view_environment.h"

#include "app/core/motion/motion_driver.h"
#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(ViewEnvironmentTest, CarriesTheSettingsCellTheLifecycleAndTheDriverOnTheClock) {
    test::ViewTestEnvironment view({.animationsDisabled = false, .textScale = 1.0});
    auto& environment = *view.environment;
    int settingsChanges = 0;
    std::vector<AppLifecycleState> lifecycle;
    QObject::connect(&environment, &ViewEnvironment::settingsChanged, &environment,
                     [&settingsChanges]() { ++settingsChanges; });
    QObject::connect(&environment, &ViewEnvironment::lifecycleChanged, &environment,
                     [&lifecycle](AppLifecycleState state) { lifecycle.push_back(state); });

    EXPECT_EQ(&environment.clock(), &view.clock);
    EXPECT_TRUE(environment.motionDriver()->installed());
    EXPECT_EQ(environment.scaledText(14), 14);

    view.setTextScale(1.5);
    EXPECT_EQ(environment.textScale(), 1.5);
    // 14 scaled by 1.5 is 21.
    EXPECT_EQ(environment.scaledText(14), 21);
    view.setAnimationsDisabled(true);
    EXPECT_TRUE(environment.animationsDisabled());
    // Repeats the value just set: the text scale and the first disabling make the two signals
    // expected below, and this call adds none.
    view.setAnimationsDisabled(true);
    EXPECT_EQ(settingsChanges, 2) << "an unchanged setting is no change";

    view.setLifecycle(AppLifecycleState::inactive);
    view.setLifecycle(AppLifecycleState::resumed);
    test::FakeClock::drain();
    EXPECT_EQ(lifecycle, (std::vector<AppLifecycleState>{AppLifecycleState::inactive, AppLifecycleState::resumed}));
    EXPECT_TRUE(environment.resumed());
}

}  // namespace
}  // namespace quil
