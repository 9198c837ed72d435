/*
 * Checks the value, the end signals and the frames of a motion, which moves a number between 0 and
 * 1 along a fake clock. A run started by forward, reverse or animateTo ends by itself, while
 * repeat cycles until it is stopped. All motions of a test share one driver, which ticks at the
 * pace the busiest of them needs and stops when none moves. Expected times are exact, since the
 * clock moves only by the amounts given. The last test covers the easing curves and colour
 * blending on their own.
 */
#include "app/core/motion/motion.h"

#include "app/core/motion/curves.h"
#include "app/core/motion/motion_driver.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quil {
namespace {

using namespace std::chrono_literals;

class MotionTest : public ::testing::Test {
protected:
    // Records each end of a run with the time it came at, measured from the test's start.
    void record(Motion& motion) {
        // The motion is also the context object, so the connection goes away with it. The lambda
        // writes into the fixture, which outlives the motions of a test.
        QObject::connect(&motion, &Motion::runEnded, &motion, [this](bool completed) {
            ends.push_back({completed, std::chrono::duration_cast<Duration>(clock.monotonicNow() - start)});
        });
    }

    struct End {
        // True when the run reached its target, false when something cut it short.
        bool completed;
        Duration at;
        friend bool operator==(const End&, const End&) = default;
    };

    test::FakeClock clock;
    // Needs the clock above it to be constructed first, as does the driver below.
    MonoTime start = clock.monotonicNow();
    std::shared_ptr<MotionDriver> driver = std::make_shared<MotionDriver>(clock, clock);
    std::vector<End> ends;
};

TEST_F(MotionTest, ARunIsExactAtAnyTimeOfTheClockAndEndsOnTime) {
    Motion motion(driver, 460ms, 1.0);
    record(motion);
    // The motion stands at 1, so the run is told to begin at 0.
    motion.forward(0.0);
    const struct {
        // Counted from the start of the run, not from the case before: the loop advances by the
        // difference, which for 115 ms is 114.
        Duration at;
        double value;
    } cases[] = {{1ms, 1.0 / 460}, {115ms, 0.25}, {230ms, 0.5}, {359ms, 359.0 / 460}, {459ms, 459.0 / 460}};
    Duration now{0};
    for (const auto& c : cases) {
        clock.advance(c.at - now);
        now = c.at;
        EXPECT_DOUBLE_EQ(motion.value(), c.value) << c.at.count() << " ms";
        EXPECT_TRUE(motion.isAnimating());
    }
    // From 459 to 460 ms, exactly the end. The run must finish here and not on the next frame.
    clock.advance(1ms);
    EXPECT_EQ(motion.value(), 1.0);
    EXPECT_FALSE(motion.isAnimating());
    EXPECT_EQ(ends, (std::vector<End>{{true, 460ms}}));
    EXPECT_FALSE(driver->ticking()) << "no frames once nothing moves";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(MotionTest, FramesRepaintOnlyWhileARunLasts) {
    Motion motion(driver, 100ms);
    int frames = 0;
    QObject::connect(&motion, &Motion::changed, &motion, [&frames]() { ++frames; });
    clock.advance(50ms);
    EXPECT_EQ(frames, 0);
    motion.forward();
    // Frames at 16, 32, 48 and 64 ms.
    clock.advance(64ms);
    EXPECT_EQ(frames, 4) << "one change per 16 ms frame";
    // Frames at 80 and 96 ms, then the end at 100 ms, which lies between two frames and still
    // gives a change.
    clock.advance(36ms);
    EXPECT_EQ(frames, 7) << "two more frames, then the end";
    clock.advance(200ms);
    EXPECT_EQ(frames, 7);
}

TEST_F(MotionTest, RunsTakeTheirShareOfTheDurationAlongTheirCurve) {
    // Without a given length, a run takes the part of 460 ms that matches its distance. From 0.5
    // to 1 that is 230 ms, so after 115 ms it stands at 0.75. A given length replaces this: 230 ms
    // is a quarter of 920 ms, where the cubic curve gives 4 * 0.25^3 = 0.0625.
    const struct {
        const char* name;
        double from;
        std::function<void(Motion&)> run;
        Duration half;
        double atHalf;
        double end;
    } cases[] = {
        {"forward from 0", 0.0, [](Motion& m) { m.forward(); }, 230ms, 0.5, 1.0},
        {"forward from 0.5", 0.5, [](Motion& m) { m.forward(); }, 115ms, 0.75, 1.0},
        {"reverse from 1", 1.0, [](Motion& m) { m.reverse(); }, 230ms, 0.5, 0.0},
        {"animateTo 0.5", 0.0, [](Motion& m) { m.animateTo(0.5); }, 115ms, 0.25, 0.5},
        {"animateTo 1 ease-in-out cubic", 0.0, [](Motion& m) { m.animateTo(1.0, curves::easeInOutCubic()); }, 230ms,
         0.5, 1.0},
        {"animateTo 1 ease-in-out cubic, a quarter", 0.0,
         [](Motion& m) { m.animateTo(1.0, curves::easeInOutCubic(), 920ms); }, 230ms, 4 * 0.25 * 0.25 * 0.25, 1.0},
        {"animateTo 1 over a given length", 0.0, [](Motion& m) { m.animateTo(1.0, QEasingCurve(), 1000ms); }, 500ms,
         0.5, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Motion motion(driver, 460ms, c.from);
        c.run(motion);
        clock.advance(c.half);
        EXPECT_DOUBLE_EQ(motion.value(), c.atHalf);
        // Longer than the longest run in the table, which takes 1000 ms, so each has ended. The
        // end value is compared exactly.
        clock.advance(2000ms);
        EXPECT_EQ(motion.value(), c.end);
        EXPECT_FALSE(motion.isAnimating());
    }
}

TEST_F(MotionTest, InterruptionsEndTheRunOnceAndLeaveTheValueWhereTheySay) {
    const struct {
        const char* name;
        std::function<void(Motion&)> interrupt;
        double value;
        bool stillRunning;
    } cases[] = {
        {"stop freezes", [](Motion& m) { m.stop(); }, 0.25, false},
        {"a jump to the end", [](Motion& m) { m.setValue(1.0); }, 1.0, false},
        {"a reset", [](Motion& m) { m.setValue(0.0); }, 0.0, false},
        {"a newer run from 0", [](Motion& m) { m.forward(0.0); }, 0.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ends.clear();
        // The clock runs on from case to case, so the zero point is set anew to keep the recorded
        // times comparable.
        start = clock.monotonicNow();
        Motion motion(driver, 400ms);
        record(motion);
        motion.forward();
        // A quarter of the 400 ms run, so the value is 0.25 when the interruption comes.
        clock.advance(100ms);
        c.interrupt(motion);
        EXPECT_DOUBLE_EQ(motion.value(), c.value);
        EXPECT_EQ(motion.isAnimating(), c.stillRunning);
        clock.advance(50ms);
        EXPECT_EQ(motion.isAnimating(), c.stillRunning);
        clock.advance(1000ms);
        // The interrupted run reports its end once, at 100 ms. Only the newer run adds a second
        // entry: it starts at 100 ms, takes the full 400 ms and completes at 500 ms.
        std::vector<End> expected{{false, 100ms}};
        if (c.stillRunning) {
            expected.push_back({true, 500ms});
        }
        EXPECT_EQ(ends, expected);
    }
}

TEST_F(MotionTest, CyclesFreezeWhereTheyStandAndGoOnFromThere) {
    Motion motion(driver, 1000ms, 0.25);
    record(motion);
    // Cycling starts from the current value. From 0.25, 500 ms lead to 0.75, and 500 ms more to
    // 1.25, which wraps to 0.25.
    motion.repeat();
    clock.advance(500ms);
    EXPECT_DOUBLE_EQ(motion.value(), 0.75);
    clock.advance(500ms);
    EXPECT_DOUBLE_EQ(motion.value(), 0.25) << "wrapped after 1";
    motion.repeat();  // already cycling: goes on undisturbed
    clock.advance(125ms);
    EXPECT_DOUBLE_EQ(motion.value(), 0.375);
    motion.stop();
    // Time that passes while stopped does not count: the next cycle goes on from 0.375 and reaches
    // 0.625 after 250 ms.
    clock.advance(300ms);
    EXPECT_DOUBLE_EQ(motion.value(), 0.375);
    EXPECT_FALSE(driver->ticking());
    motion.repeat();
    clock.advance(250ms);
    EXPECT_DOUBLE_EQ(motion.value(), 0.625);
    EXPECT_TRUE(motion.isCycling());
    // One entry only, from stop() at 500 + 500 + 125 ms. Neither wrapping nor the second repeat()
    // ends a run, and the cycle started last is still going.
    EXPECT_EQ(ends, (std::vector<End>{{false, 1125ms}}));
}

TEST_F(MotionTest, ASlowCycleTakesAFramePerIntervalAndTheDriverWakesOnlyAsOftenAsNeeded) {
    // The times of each Motion's frames over `length`, from the test's start.
    const auto framesOf = [this](Motion& motion) {
        // Shared between the connection and the caller, so the list stays valid after this lambda
        // returns.
        auto times = std::make_shared<std::vector<Duration>>();
        QObject::connect(&motion, &Motion::changed, &motion, [this, times]() {
            times->push_back(std::chrono::duration_cast<Duration>(clock.monotonicNow() - start));
        });
        return times;
    };
    Motion slow(driver, 8000ms);
    Motion slower(driver, 16000ms);
    Motion slide(driver, 100ms);
    slow.setCycleFrameInterval(40ms);
    slower.setCycleFrameInterval(200ms);
    const auto slowFrames = framesOf(slow);
    const auto slowerFrames = framesOf(slower);
    const auto slideFrames = framesOf(slide);

    slower.repeat();
    EXPECT_EQ(driver->tickInterval(), 200ms) << "alone, the slowest cycle sets the pace";
    slow.repeat();
    // The shorter interval of the two wins. 200 is a multiple of 40, so the slower cycle finds its
    // frames among these ticks.
    EXPECT_EQ(driver->tickInterval(), 40ms);
    clock.advance(400ms);
    EXPECT_EQ(*slowFrames, (std::vector<Duration>{40ms, 80ms, 120ms, 160ms, 200ms, 240ms, 280ms, 320ms, 360ms, 400ms}));
    EXPECT_EQ(*slowerFrames, (std::vector<Duration>{200ms, 400ms})) << "on the faster cycle's ticks";

    // A run that does not cycle takes every frame, and the cycles keep their spacing meanwhile
    // (at most half a tick early).
    slowFrames->clear();
    slide.forward();
    EXPECT_EQ(driver->tickInterval(), MotionDriver::kFrameInterval);
    // The slide's frames come every 16 ms from 16 to 96 ms of its run, which makes six, and its
    // end at 100 ms is the seventh.
    clock.advance(100ms);
    EXPECT_EQ(slideFrames->size(), 7u) << "six frames and the end";
    EXPECT_FALSE(slide.isAnimating());
    EXPECT_EQ(driver->tickInterval(), 40ms) << "back to the cycles' pace";
    ASSERT_FALSE(slowFrames->empty());
    for (std::size_t i = 1; i < slowFrames->size(); ++i) {
        // Ticks now come every 16 ms, and 40 is not a multiple of that. A cycle's frame falls on
        // the second or third tick, 32 or 48 ms after the last, so the spacing may be off by 8 ms.
        EXPECT_GE((*slowFrames)[i] - (*slowFrames)[i - 1], 32ms);
        EXPECT_LE((*slowFrames)[i] - (*slowFrames)[i - 1], 48ms);
    }

    // A freeze between frames shows where it stopped; one right on a frame adds nothing.
    clock.advance(10ms);
    slowerFrames->clear();
    slower.stop();
    // The clock has moved 10 ms since the last tick, so stopping has a newer value to show and
    // gives one change.
    EXPECT_EQ(slowerFrames->size(), 1u);
    slowFrames->clear();
    // Brings the time since the slide's end to 40 ms, where the slow cycle has its frame. stop()
    // then finds that value already shown.
    clock.advance(30ms);
    ASSERT_EQ(slowFrames->size(), 1u);
    slow.stop();
    EXPECT_EQ(slowFrames->size(), 1u);
    EXPECT_FALSE(driver->ticking());
}

TEST_F(MotionTest, APacedRunTakesTheCyclesTicksAndEndsOnTime) {
    Motion cycle(driver, 8000ms);
    Motion roll(driver, 460ms);
    cycle.setCycleFrameInterval(40ms);
    // Lets a run that is not a cycle settle for fewer frames; otherwise it would pull the driver
    // to its full rate.
    roll.setRunFrameInterval(40ms);
    record(roll);
    std::vector<Duration> cycleFrames;
    std::vector<Duration> rollFrames;
    const auto at = [this]() { return std::chrono::duration_cast<Duration>(clock.monotonicNow() - start); };
    QObject::connect(&cycle, &Motion::changed, &cycle, [&]() { cycleFrames.push_back(at()); });
    QObject::connect(&roll, &Motion::changed, &roll, [&]() { rollFrames.push_back(at()); });
    cycle.repeat();
    clock.advance(100ms);
    // Starts at 100 ms, between the cycle's ticks at 80 and 120 ms, and is due to end at 560 ms.
    // The tick at 120 ms comes only 20 ms into the run and gives it no frame.
    roll.forward(0.0);
    EXPECT_EQ(driver->tickInterval(), 40ms) << "the run keeps the driver's pace";
    clock.advance(500ms);
    EXPECT_EQ(ends, (std::vector<End>{{true, 560ms}}));
    ASSERT_FALSE(rollFrames.empty());
    EXPECT_EQ(rollFrames.back(), 560ms) << "the end shows on time";
    // The end is taken off so that only the paced frames are counted and matched with the cycle's
    // ticks.
    rollFrames.pop_back();
    EXPECT_EQ(rollFrames.size(), 10u) << "at 160 ms and every 40 ms up to 520 ms";
    for (const Duration frame : rollFrames) {
        EXPECT_NE(std::find(cycleFrames.begin(), cycleFrames.end(), frame), cycleFrames.end())
            << "a frame of the run at " << frame.count() << " ms comes on a tick of the cycle";
    }
    EXPECT_EQ(driver->tickInterval(), 40ms);

    // Alone, the run sets the pace.
    cycle.stop();
    roll.forward(0.0);
    // Cleared after the start, so a change from the jump back to 0 is not counted.
    rollFrames.clear();
    EXPECT_EQ(driver->tickInterval(), 40ms);
    clock.advance(460ms);
    // Frames from 40 to 440 ms of the run, then the end at 460 ms, which does not wait for the
    // tick at 480 ms.
    EXPECT_EQ(rollFrames.size(), 12u) << "eleven frames and the end";
    EXPECT_FALSE(driver->ticking());
}

TEST_F(MotionTest, ARunOfNoLengthEndsWithinTheCall) {
    Motion motion(driver, 460ms);
    record(motion);
    motion.animateTo(0.7, QEasingCurve(), 0ms);
    EXPECT_DOUBLE_EQ(motion.value(), 0.7);
    EXPECT_FALSE(motion.isAnimating());
    // Starting at the target leaves no distance, so this run has no length either. It still
    // reports a completed end, and both ends come without the clock moving.
    motion.forward(1.0);
    EXPECT_EQ(ends, (std::vector<End>{{true, 0ms}, {true, 0ms}}));
    EXPECT_FALSE(driver->ticking());
}

TEST_F(MotionTest, AMotionDestroyedMidRunLeavesTheDriver) {
    auto first = std::make_unique<Motion>(driver, 300ms);
    Motion second(driver, 300ms);
    second.forward();
    first->forward();  // joins after `second`, whose frame listener destroys it
    int secondFrames = 0;
    QObject::connect(&second, &Motion::changed, &second, [&]() {
        ++secondFrames;
        // Runs while the driver is handing out a frame to its motions, with the destroyed one
        // still to come. Later frames reset an empty pointer, which does nothing.
        first.reset();  // a frame's listener may destroy another motion
    });
    // Enough for the first frame at 16 ms, whose listener destroys the other motion.
    clock.advance(20ms);
    EXPECT_EQ(first, nullptr);
    clock.advance(400ms);
    EXPECT_EQ(second.value(), 1.0);
    // A 300 ms run has about 19 changes. More than ten shows that the second motion kept its
    // frames after the first was gone.
    EXPECT_GT(secondFrames, 10);
    EXPECT_FALSE(driver->ticking());
}

TEST(CurvesTest, EaseInOutCurvesAndColourBlends) {
    const QEasingCurve cubic = curves::easeInOutCubic();
    // The first half is 4t^3, so 0.25 gives 0.0625. The second half mirrors it: 0.75 gives 1 -
    // 0.0625 = 0.9375.
    EXPECT_DOUBLE_EQ(cubic.valueForProgress(0.25), 0.0625);
    EXPECT_DOUBLE_EQ(cubic.valueForProgress(0.5), 0.5);
    EXPECT_DOUBLE_EQ(cubic.valueForProgress(0.75), 0.9375);
    const QEasingCurve standard = curves::easeInOut();
    EXPECT_NEAR(standard.valueForProgress(0.5), 0.5, 1e-3);
    EXPECT_NEAR(standard.valueForProgress(0.25), 0.1291, 2e-3) << "the Bézier (0.42, 0), (0.58, 1)";
    EXPECT_DOUBLE_EQ(standard.valueForProgress(1.0), 1.0);

    // The channels are blended separately and not weighted by alpha. The second colour is fully
    // transparent, yet its red counts in full: (41 + 151) / 2 = 96.
    const QColor blend = blendColors(QColor::fromRgba(0xFF29292B), QColor::fromRgba(0x009747FF), 0.5);
    EXPECT_NEAR(blend.redF(), (0x29 + 0x97) / 2.0 / 255, 1e-3);
    EXPECT_NEAR(blend.blueF(), (0x2B + 0xFF) / 2.0 / 255, 1e-3);
    EXPECT_NEAR(blend.alphaF(), 0.5, 1e-3);
    // 7 is treated as 1, which gives the second colour unchanged.
    EXPECT_EQ(blendColors(Qt::red, Qt::blue, 7.0).rgba(), QColor(Qt::blue).rgba()) << "t is clamped";
}

}  // namespace
}  // namespace quil
