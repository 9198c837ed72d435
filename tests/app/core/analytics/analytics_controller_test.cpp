/*
 * Checks that the analytics switch reads false both before and after enableAnalytics is called on
 * its notifier, so that call must not turn it on.
 */
#include "app/core/analytics/analytics_controller.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(AnalyticsControllerTest, TheSwitchIsOffAndEnablingLeavesItOff) {
    test::FakeClock clock;
    Container container({.scheduler = &clock});
    EXPECT_FALSE(container.read(analyticsControllerProvider));
    container.notifier(analyticsControllerProvider)->enableAnalytics();
    EXPECT_FALSE(container.read(analyticsControllerProvider));
}

}  // namespace
}  // namespace quil
