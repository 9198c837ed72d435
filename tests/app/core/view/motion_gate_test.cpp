/*
 * Checks a gate that tells whether a widget may animate, judged from its own switch, the
 * platform's setting, the app's lifecycle and the widget's visibility. The last two count only
 * when the caller asks to follow them. Each case starts from a gate that allows motion, changes
 * one input, and then compares both the answer and whether a change was signalled.
 */
#include "app/core/view/motion_gate.h"

#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace quil {
namespace {

using Follow = MotionGate::Follow;

TEST(MotionGateTest, AllowsMotionOnlyWhileEveryFollowedInputAgrees) {
    enum class Change { none, animateOff, animationsDisabled, inactive, hidden, parentHidden };
    // The two rows with empty follows show that the gate's own switch and the platform's setting
    // count in any case. Hiding the parent leaves the widget itself unhidden, yet it is no longer
    // visible, and that is what must stop the motion.
    const struct {
        const char* name;
        MotionGate::Follows follows;
        Change change;
        bool allowed;
    } cases[] = {
        {"everything agrees", Follow::lifecycle | Follow::visibility, Change::none, true},
        {"animate off", {}, Change::animateOff, false},
        {"the platform disables animations", {}, Change::animationsDisabled, false},
        {"inactive, lifecycle followed", Follow::lifecycle, Change::inactive, false},
        {"inactive, lifecycle not followed", Follow::visibility, Change::inactive, true},
        {"hidden, visibility followed", Follow::visibility, Change::hidden, false},
        {"a covered part of the tree, visibility followed", Follow::visibility, Change::parentHidden, false},
        {"hidden, visibility not followed", Follow::lifecycle, Change::hidden, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ViewTestEnvironment view;
        QWidget window;
        auto* widget = new QWidget(&window);
        window.show();
        // The window is shown before the gate is made, so even a gate that follows visibility
        // starts out allowed.
        MotionGate gate(view.environment, widget, c.follows);
        ASSERT_TRUE(gate.allowed());
        int changes = 0;
        QObject::connect(&gate, &MotionGate::changed, &gate, [&changes]() { ++changes; });
        switch (c.change) {
            case Change::none:
                break;
            case Change::animateOff:
                gate.setAnimate(false);
                break;
            case Change::animationsDisabled:
                view.setAnimationsDisabled(true);
                break;
            case Change::inactive:
                view.setLifecycle(AppLifecycleState::inactive);
                break;
            case Change::hidden:
                widget->hide();
                break;
            case Change::parentHidden:
                window.hide();
                break;
        }
        test::FakeClock::drain();
        EXPECT_EQ(gate.allowed(), c.allowed);
        // This works both ways: a blocked gate must have signalled, and an input that is not
        // followed must not cause a signal.
        EXPECT_EQ(changes > 0, !c.allowed) << "each change that matters is told";
    }
}

TEST(MotionGateTest, ShowingTheWidgetAgainAllowsMotionAgain) {
    test::ViewTestEnvironment view;
    QWidget window;
    auto* widget = new QWidget(&window);
    window.show();
    MotionGate gate(view.environment, widget, Follow::visibility);
    std::vector<bool> seen;
    // Records the gate's answer at the moment of the signal, so the new state has to be in place
    // before changed is emitted.
    QObject::connect(&gate, &MotionGate::changed, &gate, [&]() { seen.push_back(gate.allowed()); });
    // No events are drained between or after these calls, so the gate must react to hiding and
    // showing directly, with one signal for each.
    window.hide();
    window.show();
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace quil
