/*
 * Drives the rolling session timer through a fake clock and checks its labels, the digits that
 * roll, its repaints and its state after each change. A test shows the timer with one set of
 * inputs, hands it a second set through setInputs and advances the clock by hand, so each frame
 * falls on a known millisecond. The fixture's show() has to run before its other helpers, since
 * they all read the timer it creates. Pixel checks cut the drawing into one rectangle per
 * character and compare those with frames taken before and after the roll.
 */
#include "app/quil/ui/session_timer/rolling_session_timer.h"

#include "app/core/motion/motion.h"
#include "app/core/motion/motion_driver.h"
#include "app/core/view/accessibility.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"
#include "tests/support/golden_image.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QImage>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;

// The style the home gives the digits.
TextStyle timerStyle() {
    return TextStyle{.families = {QStringLiteral("Manrope"), QStringLiteral("QuilEmoji")},
                     .size = 40,
                     .weight = 700,
                     .letterSpacing = -2,
                     .color = QColor::fromRgba(colors::kAccent),
                     .tabularFigures = true};
}

// Connected for `seconds` and a bit more, as the home's tick hands it over.
SessionTimerInputs at(qint64 seconds, bool animate = true, bool connected = true) {
    // The extra 300 ms keep the time away from a second's edge: at(60) is 60300 ms and is labelled
    // 00:01:00, and adding 200 ms still leaves it in the same second.
    return {.elapsed = Duration(seconds * 1000 + 300), .connected = connected, .animate = animate, .style = timerStyle()};
}

// The window is the timer's parent and deletes it. The view environment is declared before the
// window, so it is destroyed after it and outlives the timer that uses it.
class RollingSessionTimerTest : public ::testing::Test {
protected:
    void SetUp() override { QuilFonts::ensureLoaded(); }

    // A timer shown in a window of its own, at its label's size.
    RollingSessionTimer& show(SessionTimerInputs inputs) {
        // The fixed size also undoes the resize made by an earlier case when a test calls show()
        // more than once.
        window.resize(400, 120);
        window.show();
        timer = new RollingSessionTimer(view.environment, std::move(inputs), &window);
        timer->resize(timer->sizeHint());
        // A child added to a window that is already visible stays hidden until it is shown itself.
        timer->show();
        test::FakeClock::drain();
        return *timer;
    }

    // The timer as drawn now, at a pixel ratio of 1.
    QImage grab() const {
        // The image starts transparent and has one pixel per logical unit, so the rectangles from
        // cells() can be used on it without scaling.
        QImage image(timer->size(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(1.0);
        image.fill(Qt::transparent);
        timer->render(&image);
        return image;
    }

    // Gives one rectangle per character of the label, colons included, so an index is a position
    // in the text: in 00:01:00 position 4 is the 1. The style and the scale of 1.0 must match
    // those of the shown timer, or the rectangles miss its digits.
    std::vector<QRect> cells(const QString& label) const {
        std::vector<QRect> rects;
        for (const QRectF& piece : RollingTimerPainter::pieces(label, timerStyle(), 1.0)) {
            rects.push_back(piece.toRect());
        }
        return rects;
    }

    // At rest the motion stands at exactly 1.0, and the label before the last change is still kept
    // as the previous one.
    void expectAtRest(const QString& label, const QString& previous) const {
        EXPECT_EQ(timer->label(), label);
        EXPECT_EQ(timer->previous(), previous);
        EXPECT_EQ(timer->motion().value(), 1.0);
        EXPECT_FALSE(timer->motion().isAnimating());
    }

    test::ViewTestEnvironment view;
    QWidget window;
    RollingSessionTimer* timer = nullptr;
};

// The time is cut down to whole seconds, so 3725.999 s reads as 3725 s, which is 1 h, 2 min and 5
// s. Hours are not wrapped into days: 360000 s gives 100 hours and a ninth character. Negative
// times and a missing connection both give zero.
TEST_F(RollingSessionTimerTest, LabelsAreHoursMinutesAndSecondsOfTheConnectedTime) {
    const struct {
        Duration elapsed;
        bool connected;
        const char* label;
    } cases[] = {
        {0ms, true, "00:00:00"},
        {3725s, true, "01:02:05"},
        {3725s + 999ms, true, "01:02:05"},
        {360000s, true, "100:00:00"},
        {-5s, true, "00:00:00"},
        {-500ms, true, "00:00:00"},
        {99999s, false, "00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RollingSessionTimer::label(RollingSessionTimer::seconds(c.elapsed, c.connected)),
                  QString::fromLatin1(c.label))
            << c.elapsed.count() << " ms, connected " << c.connected;
    }
}

// Going from 00:00:59 to 00:01:00 changes positions 4, 6 and 7 and leaves the other five alone.
// The accessible name takes the new label at once, while the digits are still moving.
TEST_F(RollingSessionTimerTest, ASecondLaterOnlyTheChangedDigitsRoll) {
    show(at(59));
    const QImage before = grab();
    timer->setInputs(at(60));
    ASSERT_TRUE(timer->motion().isAnimating());
    EXPECT_EQ(timer->previous(), QStringLiteral("00:00:59"));
    EXPECT_EQ(timer->accessibleName(), QStringLiteral("00:01:00"));

    std::vector<QImage> frames;
    Duration now{0};
    // The steps are times since the start of the roll, so the clock moves by the difference: 115,
    // 115 and 129 ms. The last frame lies 101 ms before the end of the 460 ms roll.
    for (const Duration step : {115ms, 230ms, 359ms}) {
        view.clock.advance(step - now);
        now = step;
        frames.push_back(grab());
    }
    // This brings the clock to 589 ms, past the end of the roll, so the next grab shows the label
    // at rest.
    view.clock.advance(230ms);
    const QImage after = grab();
    EXPECT_FALSE(timer->motion().isAnimating());

    const auto rects = cells(QStringLiteral("00:01:00"));
    const std::vector<std::size_t> still{0, 1, 2, 3, 5};
    const std::vector<std::size_t> rolling{4, 6, 7};
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        // A still character must match both the old and the new label in every frame. A rolling
        // one must match neither, which also rules out a digit that jumps early or starts late.
        for (const std::size_t i : still) {
            EXPECT_TRUE(test::samePixels(frames[f], after, rects[i])) << "position " << i << " stands still";
            EXPECT_TRUE(test::samePixels(frames[f], before, rects[i])) << "position " << i << " stands still";
        }
        for (const std::size_t i : rolling) {
            EXPECT_FALSE(test::samePixels(frames[f], after, rects[i])) << "position " << i << " rolls";
            EXPECT_FALSE(test::samePixels(frames[f], before, rects[i])) << "position " << i << " rolls";
        }
    }
    // The golden image for the roll is the frame at 230 ms, exactly halfway.
    EXPECT_TRUE(test::matchesGolden(frames[1], QStringLiteral("session_timer_mid_roll")));
    EXPECT_TRUE(test::matchesGolden(after, QStringLiteral("session_timer_at_rest")));
}

// Counts the paint events of the layer that draws the digits and collects the area they cover.
// That shows both how often a roll paints and how little of the label it touches.
TEST_F(RollingSessionTimerTest, ARollRepaintsOnlyTheRollingDigitsAtTheHomesPace) {
    show(at(59));
    auto* layer = timer->findChild<QWidget*>(QString::fromLatin1(RollingSessionTimer::kRollLayerKey));
    ASSERT_NE(layer, nullptr);
    // The counter is attached after show() and before the change, so the first drawing of the
    // label is kept out of the count.
    test::PaintCounter paints(layer);
    timer->setInputs(at(60));
    // Beside a cycle of the same pace the driver keeps one pace and both frames share its ticks.
    Motion orbit(view.environment->motionDriver(), 60000ms);
    orbit.setCycleFrameInterval(RollingSessionTimer::kRollFrameInterval);
    orbit.repeat();
    EXPECT_EQ(view.environment->motionDriver()->tickInterval(), RollingSessionTimer::kRollFrameInterval);
    view.runFrames(500ms);
    EXPECT_FALSE(timer->motion().isAnimating());
    // At 40 ms a frame, a roll of 460 ms has about 11 frames and its end. At 16 ms it would have
    // about 28, far above the upper limit.
    EXPECT_GE(paints.count(), 10);
    EXPECT_LE(paints.count(), 13) << "a frame every 40 ms and the end, not every 16 ms";
    EXPECT_EQ(view.environment->motionDriver()->tickInterval(), RollingSessionTimer::kRollFrameInterval);

    const auto rects = cells(QStringLiteral("00:01:00"));
    // Positions 3 and 5 are left out because the letter spacing of -2 makes neighbouring cells
    // overlap, so repainting the digits at 4 and 6 reaches into them. Positions 0 to 2 have no
    // rolling neighbour.
    for (const std::size_t i : {0, 1, 2}) {
        EXPECT_FALSE(paints.region().intersects(rects[i])) << "position " << i << " stands still";
    }
    for (const std::size_t i : {4, 6, 7}) {
        // The cell is first cut to the layer, as nothing outside it can be painted. What is left
        // after taking away the painted area must be empty, so the whole cell was repainted and
        // not just a part of it.
        EXPECT_TRUE(((QRegion(rects[i]) & layer->rect()) - paints.region()).isEmpty()) << "position " << i << " rolls";
    }
}

// Fixes the length of the roll at 460 ms: 230 ms is exactly half, at 459 ms it still runs and at
// 460 ms it is over.
TEST_F(RollingSessionTimerTest, TheRollIsExactOnTheClock) {
    show(at(59));
    timer->setInputs(at(60));
    view.clock.advance(230ms);
    EXPECT_EQ(timer->motion().value(), 0.5);
    view.clock.advance(229ms);
    EXPECT_TRUE(timer->motion().isAnimating());
    view.clock.advance(1ms);
    EXPECT_FALSE(timer->motion().isAnimating());
}

// A roll needs a step of one second forward, labels of equal length, animation allowed before and
// after, and a connection on both sides. Each case breaks one of these conditions. From 359999 s
// to 360000 s is a single second, but 99:59:59 becomes 100:00:00 and the digits no longer line up.
TEST_F(RollingSessionTimerTest, OtherChangesShowTheNewLabelAtOnce) {
    const struct {
        const char* name;
        SessionTimerInputs from;
        SessionTimerInputs to;
        bool animationsDisabled;
    } cases[] = {
        {"a step of two seconds", at(59), at(61), false},
        {"more hour digits", at(359999), at(360000), false},
        {"animate off before", at(59, false), at(60), false},
        {"animate off after", at(59), at(60, false), false},
        {"connected only after", at(59, true, false), at(1), false},
        {"animations disabled", at(59), at(60), true},
        {"a step back", at(60), at(59), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has an environment of its own, so switching animations off in one cannot
        // reach the next.
        test::ViewTestEnvironment local;
        local.setAnimationsDisabled(c.animationsDisabled);
        RollingSessionTimer subject(local.environment, c.from);
        const QString previous = subject.label();
        subject.setInputs(c.to);
        // The previous label is updated even when nothing rolls, and a change without a roll does
        // not count as a snap.
        EXPECT_EQ(subject.previous(), previous);
        EXPECT_EQ(subject.motion().value(), 1.0);
        EXPECT_FALSE(subject.motion().isAnimating());
        EXPECT_FALSE(subject.snapped());
    }
}

// The step from 60 to 61 would roll from rest, but it arrives 100 ms into another roll. The
// running roll is ended instead of being queued or restarted, and the timer is then ready to roll
// again at 62.
TEST_F(RollingSessionTimerTest, AChangeDuringARollEndsItAndShowsTheNewLabel) {
    show(at(59));
    timer->setInputs(at(60));
    view.clock.advance(100ms);
    timer->setInputs(at(61));
    expectAtRest(QStringLiteral("00:01:01"), QStringLiteral("00:01:00"));
    timer->setInputs(at(62));
    EXPECT_TRUE(timer->motion().isAnimating()) << "the next second rolls again";
}

TEST_F(RollingSessionTimerTest, AnUnchangedLabelKeepsARollOnlyInIdleForeground) {
    show(at(59));
    timer->setInputs(at(60));
    view.clock.advance(100ms);
    SessionTimerInputs same = at(60);
    // This gives 60500 ms, still 00:01:00, so the input differs while the label does not.
    same.elapsed += 200ms;
    timer->setInputs(same);
    EXPECT_TRUE(timer->motion().isAnimating());
    // The label is the same again, but animation is now off, and that alone ends the roll. The
    // previous label stays 00:00:59 because no new one was shown.
    timer->setInputs(at(60, false));
    expectAtRest(QStringLiteral("00:01:00"), QStringLiteral("00:00:59"));
}

// A snap finishes the roll and leaves a mark. The next label change uses up the mark by showing at
// once, so only the change after it rolls.
TEST_F(RollingSessionTimerTest, AfterASnapTheNextChangeIsAtOnceAndTheOneAfterRolls) {
    show(at(59));
    timer->setInputs(at(60));
    view.clock.advance(100ms);
    timer->snap();
    EXPECT_TRUE(timer->snapped());
    expectAtRest(QStringLiteral("00:01:00"), QStringLiteral("00:00:59"));
    timer->setInputs(at(61));
    EXPECT_FALSE(timer->motion().isAnimating());
    EXPECT_FALSE(timer->snapped());
    timer->setInputs(at(62));
    EXPECT_TRUE(timer->motion().isAnimating());
}

// Each act ends a roll that is 100 ms old. Losing the foreground or resizing the window also
// leaves the snapped mark, so the next change will not roll; the other causes only finish the
// current one.
TEST_F(RollingSessionTimerTest, WhatStopsARollAndWhetherItSnaps) {
    const struct {
        const char* name;
        std::function<void()> act;
        bool snapped;
    } cases[] = {
        {"inactive", [this] { view.setLifecycle(AppLifecycleState::inactive); }, true},
        {"hidden", [this] { view.setLifecycle(AppLifecycleState::hidden); }, true},
        {"paused", [this] { view.setLifecycle(AppLifecycleState::paused); }, true},
        {"a resized window", [this] { window.resize(500, 140); }, true},
        {"animations disabled", [this] { view.setAnimationsDisabled(true); }, false},
        {"a larger text scale", [this] { view.setTextScale(1.3); }, false},
        {"a page over it", [this] { timer->hide(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one environment and window, so what an earlier case changed is put back
        // first. The old timer is deleted here because show() replaces the pointer without freeing
        // it. In the first round the pointer is null and the delete does nothing.
        view.setLifecycle(AppLifecycleState::resumed);
        view.setAnimationsDisabled(false);
        view.setTextScale(1.0);
        delete timer;
        show(at(59));
        ASSERT_FALSE(timer->snapped());
        timer->setInputs(at(60));
        view.clock.advance(100ms);
        ASSERT_TRUE(timer->motion().isAnimating());
        c.act();
        test::FakeClock::drain();
        EXPECT_EQ(timer->motion().value(), 1.0);
        EXPECT_FALSE(timer->motion().isAnimating());
        EXPECT_EQ(timer->snapped(), c.snapped);
    }
}

TEST_F(RollingSessionTimerTest, TheTextScaleSizesTheLabel) {
    show(at(59));
    const QSize normal = timer->sizeHint();
    view.setTextScale(1.5);
    const QSize larger = timer->sizeHint();
    // The factor is 1.4 for a scale of 1.5, which leaves room for font metrics and sizes that are
    // rounded to whole pixels.
    EXPECT_GT(larger.height(), normal.height() * 1.4);
    EXPECT_GT(larger.width(), normal.width() * 1.4);
    timer->setInputs(at(360000));
    EXPECT_GT(timer->sizeHint().width(), larger.width()) << "a third hour digit";
}

TEST_F(RollingSessionTimerTest, TheLabelIsTheAccessibleNameAndTheDrawingIsHidden) {
    show(at(3725));
    EXPECT_EQ(timer->accessibleName(), QStringLiteral("01:02:05"));
    auto* layer = timer->findChild<QWidget*>(QString::fromLatin1(RollingSessionTimer::kRollLayerKey));
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(isHiddenFromAccessibility(layer));
    // The layer fills the timer exactly, so the cell rectangles are valid in the layer's own
    // coordinates too.
    EXPECT_EQ(layer->geometry(), timer->rect());
}

}  // namespace
}  // namespace quil
