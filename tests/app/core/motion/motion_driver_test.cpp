/*
 * Checks the driver that hands out animation frames from an injected clock, so that time moves
 * only when a test advances it. Installed for a thread, it also drives Qt's own animations;
 * motions given the driver directly run without that. One driver at a time can be installed on a
 * thread, and it ticks only while something needs frames.
 */
#include "app/core/motion/motion_driver.h"

#include "app/core/motion/motion.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QVariantAnimation>

namespace quil {
namespace {

using namespace std::chrono_literals;

TEST(MotionDriverTest, QtsOwnAnimationsFollowTheInjectedClock) {
    test::FakeClock clock;
    MotionDriver driver(clock, clock);
    ASSERT_TRUE(driver.installForThread());
    QVariantAnimation animation;
    animation.setStartValue(0.0);
    animation.setEndValue(1.0);
    animation.setDuration(1000);
    animation.start();
    clock.advance(500ms);
    // Qt sums its time frame by frame: within a frame of the clock.
    EXPECT_NEAR(animation.currentTime(), 500, MotionDriver::kFrameInterval.count());
    EXPECT_EQ(animation.state(), QAbstractAnimation::Running);
    // 1020 ms in all. The 20 ms past the end are more than a frame, so a last frame surely falls
    // after the end.
    clock.advance(520ms);
    EXPECT_EQ(animation.state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(animation.currentValue().toDouble(), 1.0);
    // Lets queued work run first, as Qt may stop its timer only through a queued call.
    test::FakeClock::drain();
    EXPECT_FALSE(driver.ticking()) << "Qt stopped asking for frames";
}

TEST(MotionDriverTest, OneDriverServesAThreadUntilItGoes) {
    test::FakeClock clock;
    {
        MotionDriver first(clock, clock);
        MotionDriver second(clock, clock);
        EXPECT_TRUE(first.installForThread());
        // The refusal leaves the first driver in place.
        EXPECT_FALSE(second.installForThread());
        EXPECT_TRUE(first.installed());
        EXPECT_FALSE(second.installed());
    }
    MotionDriver next(clock, clock);
    EXPECT_TRUE(next.installForThread()) << "the first one left the thread when it went";
}

TEST(MotionDriverTest, MotionsRunWithoutInstallingTheDriver) {
    test::FakeClock clock;
    auto driver = std::make_shared<MotionDriver>(clock, clock);
    Motion motion(driver, 200ms);
    motion.forward();
    EXPECT_TRUE(driver->ticking());
    clock.advance(50ms);
    // 50 of 200 ms is a quarter of the way; the next 150 ms complete the run exactly.
    EXPECT_DOUBLE_EQ(motion.value(), 0.25);
    clock.advance(150ms);
    EXPECT_FALSE(driver->ticking());
}

}  // namespace
}  // namespace quil
