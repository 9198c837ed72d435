/*
 * Plays the subscription wave over a small window with a button and a field, and checks what the
 * user can reach before, during and after it. A fake clock drives the wave, so time passes when a
 * test advances it, and queued work is drained before results are read. Each call to playFrom is
 * held as a task, which has to complete without an error whether the wave runs out, is stopped, is
 * replaced or never starts. The painter tests at the end need no widget and sample single pixels
 * of a wave painted at a fixed progress.
 */
#include "app/quil/ui/home/instruments/subscription_pulse.h"

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "tests/support/async_test_util.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;

class SubscriptionPulseTest : public ::testing::Test {
protected:
    void SetUp() override { build(); }
    // Waits still pending hear the wave end when the element goes; let them finish.
    void TearDown() override {
        delete pulse;
        pulse = nullptr;
        test::FakeClock::drain();
    }

    // May run several times in one test, so the earlier pulse goes first and the button and field
    // pointers are then replaced. The click count is not reset, which is why checks on it compare
    // with an earlier count.
    void build() {
        delete pulse;
        auto* content = new QWidget;
        button = new QPushButton(QStringLiteral("power"), content);
        button->setGeometry(170, 120, 60, 60);
        field = new QLineEdit(content);
        field->setGeometry(20, 20, 120, 24);
        QObject::connect(button, &QPushButton::clicked, button, [this] { ++clicks; });
        window.resize(400, 300);
        pulse = new SubscriptionPulse(view.environment, content, &window);
        pulse->setGeometry(window.rect());
        // The pulse and its window must be shown and laid out before a wave is asked for: a hidden
        // or empty pulse completes the call without playing.
        pulse->show();
        window.show();
        test::FakeClock::drain();
    }

    // playFrom takes its source in global coordinates and turns it into the pulse's own, so tests
    // map their rectangles to the screen first.
    QRectF buttonOnScreen() const { return QRectF(button->mapToGlobal(QPoint(0, 0)), QSizeF(button->size())); }
    QWidget* shield() const { return pulse->findChild<QWidget*>(QString::fromLatin1(SubscriptionPulse::kShieldKey)); }
    QWidget* layer() const { return pulse->findChild<QWidget*>(QString::fromLatin1(SubscriptionPulse::kLayerKey)); }

    // Looks through the direct accessible children of the pulse for the content. During a wave it
    // must be missing there, so a screen reader cannot enter what the shield covers.
    bool contentReachable() const {
        QAccessibleInterface* item = QAccessible::queryAccessibleInterface(pulse);
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->object() == pulse->child()) {
                return true;
            }
        }
        return false;
    }

    // The state each ended wave must restore: shield and layer hidden, both focus policies back to
    // strong, the content accessible again. The click at (200, 150) hits the middle of the button,
    // which spans 170..230 by 120..180.
    void expectUsable() {
        EXPECT_FALSE(pulse->running());
        EXPECT_FALSE(shield()->isVisible());
        EXPECT_FALSE(layer()->isVisible()) << "between waves the layer is out of the way";
        EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
        EXPECT_EQ(field->focusPolicy(), Qt::StrongFocus);
        EXPECT_TRUE(contentReachable());
        const int before = clicks;
        EXPECT_EQ(test::clickAt(window, QPoint(200, 150)), button);
        EXPECT_EQ(clicks, before + 1);
    }

    // Declared before the window and therefore destroyed after it, so the environment outlives the
    // widgets.
    test::ViewTestEnvironment view;
    QWidget window;
    SubscriptionPulse* pulse = nullptr;
    QPushButton* button = nullptr;
    QLineEdit* field = nullptr;
    int clicks = 0;
};

TEST_F(SubscriptionPulseTest, TheWaveShieldsTheContentUntilItEnds) {
    window.activateWindow();
    // The field takes the focus first, so that the wave has a focus to take away.
    field->setFocus(Qt::TabFocusReason);
    auto wave = test::startTask(pulse->playFrom(buttonOnScreen()));
    EXPECT_TRUE(pulse->running());
    EXPECT_TRUE(shield()->isVisible());
    EXPECT_TRUE(layer()->isVisible());
    EXPECT_EQ(test::clickAt(window, QPoint(200, 150)), shield()) << "a click reaches the shield";
    // This point lies within the field, so the shield must cover more than the button the wave
    // starts from.
    EXPECT_EQ(test::clickAt(window, QPoint(60, 30)), shield());
    EXPECT_EQ(clicks, 0);
    EXPECT_FALSE(field->hasFocus()) << "the focus leaves the content";
    test::pressKey(&window, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), nullptr) << "Tab cannot enter the content";
    EXPECT_FALSE(contentReachable());
    EXPECT_TRUE(isHiddenFromAccessibility(shield()));
    EXPECT_TRUE(isHiddenFromAccessibility(layer()));

    // The wave lasts 2400 ms: one millisecond before that it still runs, and the last one ends it.
    view.clock.advance(2399ms);
    EXPECT_TRUE(pulse->running());
    EXPECT_FALSE(wave.isReady());
    view.clock.advance(1ms);
    // The waiting task resumes from queued work, so it is read after a drain.
    test::FakeClock::drain();
    EXPECT_TRUE(wave.isReady());
    expectUsable();
}

TEST_F(SubscriptionPulseTest, WhatEndsTheWaveAtOnce) {
    const struct {
        const char* name;
        std::function<void()> act;
    } cases[] = {
        {"stop", [this] { pulse->stop(); }},
        {"a resized window", [this] { window.resize(420, 320); }},
        {"inactive", [this] { view.setLifecycle(AppLifecycleState::inactive); }},
        {"hidden", [this] { view.setLifecycle(AppLifecycleState::hidden); }},
        {"animations disabled", [this] { view.setAnimationsDisabled(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case changed, since the environment and the window are shared
        // by the whole loop. This has to come before the new wave, which disabled animations would
        // keep from starting.
        view.setLifecycle(AppLifecycleState::resumed);
        view.setAnimationsDisabled(false);
        window.resize(400, 300);
        build();
        auto wave = test::startTask(pulse->playFrom(buttonOnScreen()));
        // At 900 of 2400 ms the wave is well under way, so the end seen below comes from the
        // action and not from the clock.
        view.clock.advance(900ms);
        ASSERT_TRUE(pulse->running());
        c.act();
        test::FakeClock::drain();
        // An early end also puts the progress back to 0 instead of leaving it where it stopped.
        EXPECT_EQ(pulse->motion().value(), 0.0);
        EXPECT_TRUE(wave.isReady()) << "the wait ends normally";
        EXPECT_FALSE(wave.hasError());
        expectUsable();
    }
}

// The counterpart of the disabled animations above: a settings change by itself must not end a
// wave.
TEST_F(SubscriptionPulseTest, ASettingsChangeWithAnimationsOnLeavesTheWave) {
    auto wave = test::startTask(pulse->playFrom(buttonOnScreen()));
    view.setTextScale(1.2);
    EXPECT_TRUE(pulse->running());
}

TEST_F(SubscriptionPulseTest, NoWaveWithoutMotionOrALaidOutBox) {
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"animations disabled", [this] { view.setAnimationsDisabled(true); }},
        {"not shown", [this] { pulse->hide(); }},
        {"no width", [this] { pulse->resize(0, 300); }},
        {"no height", [this] { pulse->resize(400, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view.setAnimationsDisabled(false);
        build();
        // Follows build(), which shows the pulse and gives it the window's size and would
        // otherwise undo the case.
        c.arrange();
        auto wave = test::startTask(pulse->playFrom(buttonOnScreen()));
        test::FakeClock::drain();
        // The caller is not left waiting for a wave that never began.
        EXPECT_TRUE(wave.isReady());
        EXPECT_FALSE(pulse->running());
        EXPECT_FALSE(pulse->motion().isAnimating());
    }
}

TEST_F(SubscriptionPulseTest, ALaterPlayRestartsFromItsRectangleAndTheEarlierCallCompletes) {
    auto first = test::startTask(pulse->playFrom(buttonOnScreen()));
    view.clock.advance(1000ms);
    // In the window this is (40, 200) with size 40 x 20. Its centre (60, 210) gives the origin
    // 60/400 = 0.15 and 210/300 = 0.7.
    const QRectF other(window.mapToGlobal(QPointF(40, 200)), QSizeF(40, 20));
    auto second = test::startTask(pulse->playFrom(other));
    test::FakeClock::drain();
    EXPECT_TRUE(first.isReady());
    EXPECT_FALSE(first.hasError());
    EXPECT_FALSE(second.isReady());
    EXPECT_TRUE(pulse->running());
    // The second wave starts over from 0 and does not carry on at the first one's 1000 ms; it
    // needs its own full 2400 ms below.
    EXPECT_EQ(pulse->motion().value(), 0.0);
    EXPECT_EQ(pulse->origin(), QPointF(60.0 / 400, 210.0 / 300));
    EXPECT_EQ(pulse->source(), QRectF(40, 200, 40, 20));
    view.clock.advance(2400ms);
    test::FakeClock::drain();
    EXPECT_TRUE(second.isReady());
}

TEST_F(SubscriptionPulseTest, ASourceOutsideStartsTheRingsAtTheNearestEdgePoint) {
    // The centre is (-50, 340) in a 400 x 300 window, or -0.125 and 1.13 as shares. Held to 0..1
    // that is the lower left corner.
    const QRectF outside(window.mapToGlobal(QPointF(-80, 320)), QSizeF(60, 40));
    auto wave = test::startTask(pulse->playFrom(outside));
    EXPECT_EQ(pulse->origin(), QPointF(0.0, 1.0));
    EXPECT_EQ(pulse->source(), QRectF(-80, 320, 60, 40)) << "the uncovered oval stays where the source is";
}

TEST_F(SubscriptionPulseTest, TheWaveLayerRepaintsOnEveryFrameWithoutANewPainter) {
    test::PaintCounter wave(layer());
    auto play = test::startTask(pulse->playFrom(buttonOnScreen()));
    test::FakeClock::drain();
    const int atStart = wave.count();
    for (int frame = 0; frame < 10; ++frame) {
        view.clock.advance(50ms);
        // Qt merges pending updates of a widget into one paint, so each frame is drained before
        // the next for the frames to be counted apart. The ten frames take 500 ms, well within the
        // wave.
        test::FakeClock::drain();
    }
    EXPECT_GE(wave.count(), atStart + 10);
}

TEST(SubscriptionPulsePainterTest, RingWidthStaysWithin42And88) {
    // The widths fit 0.17 of the shorter side, held to 42..88: 300 gives 51, 100 would give 17 and
    // is raised to 42, 600 would give 102 and is cut to 88.
    const struct {
        QSizeF size;
        double width;
    } cases[] = {{{100, 2000}, 42}, {{20, 900}, 42}, {{300, 1000}, 51}, {{1000, 600}, 88}, {{3000, 4000}, 88}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(SubscriptionPulsePainter::ringWidth(c.size), c.width) << c.size.width();
    }
}

TEST(SubscriptionPulsePainterTest, TheBackdropRisesHoldsAndFalls) {
    // The opacity climbs over the first tenth, stays at 1 until 0.82 and falls over the last 0.18:
    // at 0.91 half of that fall is done.
    const struct {
        double v;
        double opacity;
    } cases[] = {{0.0, 0.0}, {0.05, 0.5}, {0.1, 1.0}, {0.5, 1.0}, {0.82, 1.0}, {0.91, 0.5}, {1.0, 0.0}};
    for (const auto& c : cases) {
        EXPECT_NEAR(SubscriptionPulse::backdropOpacity(c.v), c.opacity, 1e-6) << c.v;
    }
}

QImage paintWave(double v) {
    QImage image(400, 300, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The origin (0.25, 0.5) is the pixel (100, 150), which is also the centre of the source's
    // rectangle.
    SubscriptionPulsePainter::paint(painter, QSizeF(400, 300), v, QPointF(0.25, 0.5), QRectF(70, 120, 60, 60));
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

TEST(SubscriptionPulsePainterTest, HalfwayARingStandsAtItsRadiusAroundTheUncoveredSource) {
    const QImage half = paintWave(0.5);
    // Origin (100, 150): the farthest corner is 335.4 away, the ring 51 wide; ring 0 has grown
    // 0.5946 of the way and its accent edge stands about 254 from the origin.
    const QColor rim = QColor::fromRgba(half.pixel(354, 150));
    EXPECT_GT(rim.red(), rim.green() + 50) << "red at the ring's rim";
    const QColor inside = QColor::fromRgba(half.pixel(220, 150));
    EXPECT_EQ(inside.alpha(), 255) << "the backdrop covers the content";
    EXPECT_LT(inside.red(), 0x30) << "inside the ring only the dark backdrop";
    EXPECT_EQ(qAlpha(half.pixel(100, 150)), 0) << "the source's oval is uncovered";
    // 25 above the centre is still inside the oval, whose radius is 30. The corner point (72, 122)
    // is about 39.6 from the centre, outside the oval but inside the box.
    EXPECT_EQ(qAlpha(half.pixel(100, 125)), 0);
    EXPECT_EQ(qAlpha(half.pixel(72, 122)), 255) << "the oval, not the source's box";
    // At both ends of the wave neither the ring nor the backdrop may leave anything on these
    // points.
    for (const double v : {0.0, 1.0}) {
        const QImage nothing = paintWave(v);
        EXPECT_EQ(qAlpha(nothing.pixel(354, 150)), 0) << v;
        EXPECT_EQ(qAlpha(nothing.pixel(220, 150)), 0) << v;
    }
}

}  // namespace
}  // namespace quil
