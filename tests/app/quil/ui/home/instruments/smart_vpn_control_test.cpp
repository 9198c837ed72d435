/*
 * Checks the switch with its caption: layout, motions, taps, keys, accessibility and repainting.
 * The fixture builds the control in a window, records what it asks for through its callback and
 * reaches its parts by object name. Tests then change the inputs, advance a fake clock and compare
 * the widget's pixels with a picture made directly by the switch painter from the same values. The
 * control only requests a change; its state moves when a test hands it new inputs.
 */
#include "app/quil/ui/home/instruments/smart_vpn_control.h"

#include "app/core/motion/motion.h"
#include "app/core/view/accessibility.h"
#include "app/quil/ui/home/instruments/smart_vpn_switch_painter.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_fonts.h"
#include "tests/support/counting_haptics.h"
#include "tests/support/golden_image.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/widget_events.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quil {
namespace {

using namespace std::chrono_literals;

// The window comes after the environment, the haptics and the requests, so it is destroyed first
// and takes the control with it while everything the control and its callback refer to still
// exists.
class SmartVpnControlTest : public ::testing::Test {
protected:
    // The caption's text affects the size hint and the golden image, so the fonts must be there
    // before a control is built.
    void SetUp() override { QuilFonts::ensureLoaded(); }

    // There is no separate enabled input: a control without a callback is a disabled one. Each
    // call makes a new callback object, so two results with the same arguments are equal only in
    // meaning.
    SmartVpnControlInputs inputs(bool selected, bool enabled = true, bool animate = true) {
        SmartVpnControlInputs result{.selected = selected, .animate = animate};
        if (enabled) {
            result.onChanged = [this](bool wanted) { requests.push_back(wanted); };
        }
        return result;
    }

    // Unlike a reset, this leaves an earlier control in the window, so a test that shows several
    // must delete the old one first. The window owns the new control.
    SmartVpnControl& show(SmartVpnControlInputs given) {
        window.resize(300, 160);
        control = new SmartVpnControl(view.environment, QuilHaptics(haptics), std::move(given), &window);
        control->resize(control->sizeHint());
        control->show();
        window.show();
        test::FakeClock::drain();
        return *control;
    }

    // This and the two lookups below return null when no child has the name. The area takes taps,
    // keys and focus, the layer shows the whole switch, and the inside shows the part of the track
    // where the flow moves.
    QWidget* area() const { return control->findChild<QWidget*>(QString::fromLatin1(SmartVpnControl::kSwitchKey)); }
    QWidget* layer() const { return control->findChild<QWidget*>(QString::fromLatin1(SmartVpnControl::kPaintKey)); }
    QWidget* inside() const { return control->findChild<QWidget*>(QString::fromLatin1(SmartVpnControl::kInsideKey)); }

    // Renders the layer afresh into a transparent image, so it tells what the layer would draw
    // now, not what is on screen. Format and scale match those of painted(), so the two can be
    // compared.
    QImage grabLayer() const {
        QImage image(layer()->size(), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(1.0);
        image.fill(Qt::transparent);
        layer()->render(&image);
        return image.convertToFormat(QImage::Format_ARGB32);
    }

    // The reference picture: the painter called directly with plain numbers, without widget, clock
    // or backing store.
    static QImage painted(double selection, double flow, bool enabled, bool focused) {
        QImage image(SmartVpnControl::kSwitchSize, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        SmartVpnSwitchPainter::paint(painter, QSizeF(SmartVpnControl::kSwitchSize), selection, flow, enabled, focused);
        painter.end();
        return image.convertToFormat(QImage::Format_ARGB32);
    }

    test::ViewTestEnvironment view;
    std::shared_ptr<test::CountingHaptics> haptics = std::make_shared<test::CountingHaptics>();
    std::vector<bool> requests;
    QWidget window;
    SmartVpnControl* control = nullptr;
};

TEST_F(SmartVpnControlTest, LaysOutTheSwitchThenTheCaptionNineBelow) {
    show(inputs(false));
    // The box of 112 by 54 is centred in the control's width and stands at its top; the size hint
    // must then leave more than 10 for the caption under the gap of 9.
    EXPECT_EQ(area()->geometry(), QRect(QPoint((control->width() - 112) / 2, 0), QSize(112, 54)));
    EXPECT_EQ(layer()->geometry(), QRect(0, 0, 112, 54));
    EXPECT_GT(control->sizeHint().height(), 54 + 9 + 10);
    EXPECT_TRUE(test::matchesGolden(test::renderWidget(*control, control->sizeHint()),
                                    QStringLiteral("smart_vpn_control_off")));
}

TEST_F(SmartVpnControlTest, SwitchingOnSlidesTheKnobAlongTheCubicCurveAndStartsTheFlow) {
    show(inputs(false));
    EXPECT_EQ(control->selection().value(), 0.0);
    EXPECT_FALSE(control->flow().isAnimating());
    control->setInputs(inputs(true));
    EXPECT_TRUE(control->flow().isCycling()) << "the flow starts at once";
    // Half of the 360 ms slide. The curve is symmetrical, so half the time gives exactly half the
    // way.
    view.clock.advance(180ms);
    EXPECT_DOUBLE_EQ(control->selection().value(), 0.5);
    EXPECT_TRUE(test::looksAlike(grabLayer(), painted(control->selection().value(), control->flow().value(), true, false)));
    const QColor midCaption = control->captionColor();
    // Half way between 0xF4 (244) and 0x9A (154) the green channel is 199, and the two bounds on
    // it admit 195 to 203. Blue hardly changes between the two colours, so it only has a lower
    // bound.
    EXPECT_GT(midCaption.blue(), 0xF4 - 10);
    EXPECT_LT(midCaption.green(), 0xF4 - 40) << "the caption is half way to violet";
    EXPECT_GT(midCaption.green(), 0x9A + 40) << "the caption is half way to violet";
    view.clock.advance(180ms);
    EXPECT_EQ(control->selection().value(), 1.0);
    EXPECT_FALSE(control->selection().isAnimating());
    EXPECT_EQ(control->captionColor(), QColor::fromRgba(0xFFC09AFF));
    EXPECT_TRUE(control->flow().isCycling());
}

// Turning back at 0.5 leaves half the way to go, so it takes 180 ms, not the full 360. The steps
// of 179 ms and 1 ms show that it ends neither early nor late.
TEST_F(SmartVpnControlTest, APartOfTheWayTakesItsShareOfTheTime) {
    show(inputs(false));
    control->setInputs(inputs(true));
    view.clock.advance(180ms);
    control->setInputs(inputs(false));
    EXPECT_FALSE(control->flow().isAnimating()) << "no flow while off";
    view.clock.advance(179ms);
    EXPECT_GT(control->selection().value(), 0.0);
    view.clock.advance(1ms);
    EXPECT_EQ(control->selection().value(), 0.0);
    EXPECT_FALSE(control->selection().isAnimating());
}

TEST_F(SmartVpnControlTest, TapsSpaceAndEnterAskForTheOppositeStateWithASelectionClick) {
    show(inputs(true));
    EXPECT_EQ(area()->cursor().shape(), Qt::PointingHandCursor);
    // A point near the bottom right corner of the 112 by 54 box, far from the knob and the middle
    // of the track.
    const QPoint inBox = area()->mapTo(&window, QPoint(100, 50));
    EXPECT_EQ(test::clickAt(window, inBox), area()) << "a tap anywhere in the box";
    test::pressKey(area(), Qt::Key_Space);
    test::pressKey(area(), Qt::Key_Return);
    test::pressKey(area(), Qt::Key_Enter);
    // One tap and three keys, and each asks for false because the inputs still say selected. A
    // control that changed itself would alternate between false and true.
    EXPECT_EQ(requests, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(haptics->selectionClicks, 4);
    EXPECT_EQ(control->selection().value(), 1.0) << "the switch never changes itself";
    EXPECT_TRUE(control->inputs().selected);
}

TEST_F(SmartVpnControlTest, WithoutOnChangedItIsDimmedAndDoesNothing) {
    show(inputs(true, false));
    // Time enough for a flow to show: in an 8000 ms cycle it would stand at 0.125 by now instead
    // of 0.
    view.clock.advance(1000ms);
    EXPECT_FALSE(control->enabled());
    EXPECT_FALSE(control->flow().isAnimating()) << "no flow even when selected";
    EXPECT_EQ(control->flow().value(), 0.0);
    EXPECT_TRUE(test::looksAlike(grabLayer(), painted(1.0, 0.0, false, false)));
    EXPECT_EQ(area()->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(area()->focusPolicy(), Qt::NoFocus);
    test::clickAt(window, area()->mapTo(&window, QPoint(56, 27)));
    test::pressKey(area(), Qt::Key_Space);
    test::pressKey(area(), Qt::Key_Enter);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(haptics->selectionClicks, 0);
}

TEST_F(SmartVpnControlTest, KeyboardFocusShowsTheRing) {
    show(inputs(false));
    EXPECT_EQ(area()->focusPolicy(), Qt::TabFocus);
    // A widget has focus only in the active window, so without this hasFocus() below would be
    // false.
    window.activateWindow();
    area()->setFocus(Qt::OtherFocusReason);
    EXPECT_FALSE(control->focused()) << "focus not given by the keyboard shows no ring";
    // Focus must be given up first: setting it on a widget that already has it sends no new focus
    // event, and the keyboard reason would never arrive.
    area()->clearFocus();
    area()->setFocus(Qt::TabFocusReason);
    test::FakeClock::drain();
    ASSERT_TRUE(area()->hasFocus());
    EXPECT_TRUE(control->focused());
    EXPECT_TRUE(test::looksAlike(grabLayer(), painted(0.0, 0.0, true, true)));
    area()->clearFocus();
    EXPECT_FALSE(control->focused());
    EXPECT_TRUE(test::looksAlike(grabLayer(), painted(0.0, 0.0, true, false)));
}

TEST_F(SmartVpnControlTest, AssistiveTechnologiesSeeACheckBoxNamedSmart) {
    show(inputs(true));
    QAccessibleInterface* item = QAccessible::queryAccessibleInterface(area());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->role(), QAccessible::CheckBox);
    EXPECT_EQ(item->text(QAccessible::Name), QStringLiteral("Smart"));
    EXPECT_TRUE(item->state().checkable);
    EXPECT_TRUE(item->state().checked);
    EXPECT_FALSE(item->state().disabled);
    ASSERT_NE(item->actionInterface(), nullptr);
    EXPECT_EQ(item->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(requests, std::vector<bool>{false});

    // The same accessible interface is read again after the change, so it must report the
    // control's present state rather than a copy taken when it was made. Disabled, it offers no
    // press action either.
    control->setInputs(inputs(false, false));
    EXPECT_FALSE(item->state().checked);
    EXPECT_TRUE(item->state().disabled);
    EXPECT_TRUE(item->actionInterface()->actionNames().isEmpty());
    EXPECT_TRUE(isHiddenFromAccessibility(layer()));
    // The switch already carries the name, so the other direct children must be hidden or a screen
    // reader would meet the control twice.
    for (QWidget* child : control->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child != area()) {
            EXPECT_TRUE(isHiddenFromAccessibility(child)) << "the caption";
        }
    }
}

TEST_F(SmartVpnControlTest, OutsideTheForegroundTheKnobJumpsAndOnlyTheFlowResumes) {
    show(inputs(false));
    view.setLifecycle(AppLifecycleState::inactive);
    // With the app inactive no slide can run, so the selection must land on its end value at once
    // instead of waiting at 0.
    control->setInputs(inputs(true));
    EXPECT_EQ(control->selection().value(), 1.0);
    EXPECT_FALSE(control->selection().isAnimating());
    EXPECT_FALSE(control->flow().isAnimating());
    EXPECT_EQ(control->captionColor(), QColor::fromRgba(0xFFC09AFF)) << "the caption changes at once too";
    // Resuming must not replay the missed slide; only the flow, which has no end to reach, starts.
    view.setLifecycle(AppLifecycleState::resumed);
    EXPECT_FALSE(control->selection().isAnimating());
    EXPECT_TRUE(control->flow().isCycling());
}

// The flow takes 8000 ms a cycle: 2000 ms bring it to 0.25, the 2000 ms while stopped add nothing,
// and another 1000 ms after resuming make 0.375.
TEST_F(SmartVpnControlTest, WhatStopsTheFlowFreezesItWhereItStands) {
    const struct {
        const char* name;
        std::function<void(bool)> set;
    } cases[] = {
        {"animate off", [this](bool stop) { control->setInputs(inputs(true, true, !stop)); }},
        {"not resumed",
         [this](bool stop) { view.setLifecycle(stop ? AppLifecycleState::hidden : AppLifecycleState::resumed); }},
        {"animations disabled", [this](bool stop) { view.setAnimationsDisabled(stop); }},
        {"a page over it", [this](bool stop) { control->setVisible(!stop); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // show() does not remove the previous control. On the first pass the pointer is null and
        // this does nothing.
        delete control;
        show(inputs(true));
        ASSERT_TRUE(control->flow().isCycling());
        view.clock.advance(2000ms);
        c.set(true);
        EXPECT_FALSE(control->flow().isAnimating());
        EXPECT_DOUBLE_EQ(control->flow().value(), 0.25);
        view.clock.advance(2000ms);
        EXPECT_DOUBLE_EQ(control->flow().value(), 0.25);
        // Also restores the lifecycle and the animation setting for the next case, which shares
        // the environment.
        c.set(false);
        EXPECT_TRUE(control->flow().isCycling());
        view.clock.advance(1000ms);
        EXPECT_DOUBLE_EQ(control->flow().value(), 0.375) << "resumes from where it stood";
    }
}

TEST_F(SmartVpnControlTest, TheSlideRepaintsEveryFrameAndTheFlowOnlyTheTracksInsideTwentyFiveTimesASecond) {
    show(inputs(false));
    // The counter lives only for one call, so each count covers just the given stretch of time.
    const auto paintsOver = [this](Duration length) {
        test::PaintCounter paints(layer());
        view.runFrames(length);
        return paints.count();
    };
    control->setInputs(inputs(true));
    EXPECT_GE(paintsOver(SmartVpnControl::kSelectionDuration), 20) << "the knob slides at the frame rate";
    ASSERT_TRUE(control->flow().isCycling());
    // Three counters watch the same second: the window, the whole switch and the track's inside.
    // About 25 repaints must reach the inside and none the other two.
    test::PaintCounter under(&window);
    test::PaintCounter whole(layer());
    test::PaintCounter flowing(inside());
    view.runFrames(1000ms);
    EXPECT_GE(flowing.count(), 20);
    EXPECT_LE(flowing.count(), 26);
    EXPECT_EQ(whole.count(), 0) << "the track's rim and the halo do not move";
    // This depends on the inside being an opaque widget: Qt can then repaint it without first
    // painting what lies under it.
    EXPECT_EQ(under.count(), 0) << "nothing under the switch repaints for the flow";
    EXPECT_TRUE(test::looksAlike(grabLayer(), painted(1.0, control->flow().value(), true, false)));
}

TEST_F(SmartVpnControlTest, TheTracksInsideIsOpaqueWhileTheTrackIs) {
    show(inputs(true));
    ASSERT_NE(inside(), nullptr);
    EXPECT_TRUE(inside()->isVisible());
    EXPECT_TRUE(inside()->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_TRUE(inside()->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(isHiddenFromAccessibility(inside()));
    // The mask is in the inside widget's own coordinates, so it is moved by the widget's position
    // before being compared with the region in the switch's box.
    EXPECT_EQ(inside()->mask().translated(inside()->pos()),
              SmartVpnSwitchPainter::trackInside(QSizeF(SmartVpnControl::kSwitchSize)));
    EXPECT_EQ(test::clickAt(window, control->mapTo(&window, area()->geometry().center())), area())
        << "a tap on the track still reaches the switch";
    // A disabled track is translucent, which would break the promise of opaque painting, so the
    // inside widget hides and the layer must draw the track with its flow frozen.
    control->setInputs(inputs(true, false));
    test::FakeClock::drain();
    EXPECT_FALSE(inside()->isVisible()) << "a disabled track lets what lies under it through";
    EXPECT_TRUE(test::looksAlike(grabLayer(), painted(1.0, control->flow().value(), false, false)));
    control->setInputs(inputs(true));
    test::FakeClock::drain();
    EXPECT_TRUE(inside()->isVisible());
}

// What the window shows of the track's inside (its backing store, not a fresh rendering) against
// the painter's picture: the inside repaints for its own reasons only, so a change of the whole
// switch that missed it would leave it stale on screen.
TEST_F(SmartVpnControlTest, TheInsideOnScreenFollowsEveryChangeOfTheWholeSwitch) {
    show(inputs(true));
    // Counts pixels that differ between the screen and the painter's picture. Draining first lets
    // pending repaints reach the backing store, since a pixel read too early would look stale
    // without being so.
    const auto shownMatches = [this](double selection, bool focused) {
        test::FakeClock::drain();
        const QImage screen = test::screenPicture(window).convertToFormat(QImage::Format_ARGB32);
        const QImage expected = painted(selection, control->flow().value(), true, focused);
        const QPoint origin = layer()->mapTo(&window, QPoint(0, 0));
        int differing = 0;
        for (const QRect& row : SmartVpnSwitchPainter::trackInside(QSizeF(SmartVpnControl::kSwitchSize))) {
            for (int x = row.left(); x <= row.right(); ++x) {
                // The screen picture covers the whole window, so the switch's origin is added; the
                // expected picture starts at the switch itself.
                const QRgb shown = screen.pixel(origin + QPoint(x, row.top()));
                const QRgb wanted = expected.pixel(x, row.top());
                const int worst = std::max({std::abs(qRed(shown) - qRed(wanted)), std::abs(qGreen(shown) - qGreen(wanted)),
                                            std::abs(qBlue(shown) - qBlue(wanted))});
                // A difference of up to 12 in the worst channel passes, which leaves room for
                // blending and rounding but not for a knob or track in the wrong state.
                differing += worst > 12 ? 1 : 0;
            }
        }
        return differing;
    };
    EXPECT_EQ(shownMatches(1.0, false), 0);
    control->setInputs(inputs(false));
    // Runs 40 ms beyond the slide, so the knob has reached its end and its last frame is painted.
    view.runFrames(SmartVpnControl::kSelectionDuration + 40ms);
    ASSERT_EQ(control->selection().value(), 0.0);
    EXPECT_EQ(shownMatches(0.0, false), 0) << "the knob slid off";
    // Both changes come before any event is processed, so the inside hides and returns between two
    // paints and must still show the right picture.
    control->setInputs(inputs(false, false));
    control->setInputs(inputs(false));
    EXPECT_EQ(shownMatches(0.0, false), 0) << "disabled and enabled again";
}

TEST_F(SmartVpnControlTest, ARebuildRepaintsOnlyWhenAnInputDiffers) {
    show(inputs(false));
    test::PaintCounter paints(layer());
    test::FakeClock::drain();
    const int before = paints.count();
    // These inputs carry new callback objects, so the control must not take a different callback
    // for a visible change.
    control->setInputs(inputs(false));
    control->setInputs(inputs(false));
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), before) << "equal inputs";
    // Dropping the callback disables the switch, which changes its look, and must cost exactly one
    // repaint.
    control->setInputs(inputs(false, false));
    test::FakeClock::drain();
    EXPECT_EQ(paints.count(), before + 1) << "disabled";
}

}  // namespace
}  // namespace quil
