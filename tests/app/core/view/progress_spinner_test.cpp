/*
 * Checks when a progress spinner turns: one is shown, a case's action is applied, and turning() is
 * compared with the expected state. Events are drained after the show and again after the action,
 * so that posted changes have arrived before the check.
 */
#include "app/core/view/progress_spinner.h"

#include "tests/support/view_test_environment.h"

#include <gtest/gtest.h>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono_literals;

TEST(ProgressSpinnerTest, TurnsOnlyWhileShownResumedAndAllowedToMove) {
    const struct {
        const char* name;
        std::function<void(test::ViewTestEnvironment&, ProgressSpinner&)> act;
        bool spinning;
    } cases[] = {
        {"shown", [](auto&, auto&) {}, true},
        {"hidden", [](auto&, ProgressSpinner& spinner) { spinner.hide(); }, false},
        {"in the background", [](auto& view, auto&) { view.setLifecycle(AppLifecycleState::hidden); }, false},
        {"animations disabled", [](auto& view, auto&) { view.setAnimationsDisabled(true); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ViewTestEnvironment view;
        ProgressSpinner spinner(view.environment, Qt::red);
        EXPECT_FALSE(spinner.turning()) << "not before it is shown";
        // Qt treats the widget as visible although no real window appears on the screen.
        spinner.setAttribute(Qt::WA_DontShowOnScreen);
        spinner.show();
        test::FakeClock::drain();
        c.act(view, spinner);
        test::FakeClock::drain();
        EXPECT_EQ(spinner.turning(), c.spinning);
    }
}

}  // namespace
}  // namespace quil
