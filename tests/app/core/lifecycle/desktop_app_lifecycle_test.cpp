/*
 * Checks how the application state and the main window's visibility combine into one lifecycle
 * state. A table covers the pure derive function first, then a live DesktopAppLifecycle follows a
 * real QWidget. The live tests change the window, drain the pending events and only then read
 * state(), since window changes reach the application through the event loop. The last test covers
 * the fake used in place of the real class.
 */
#include "app/core/lifecycle/desktop_app_lifecycle.h"

#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace quil {
namespace {

using State = AppLifecycleState;

// Suspension outranks the window, so a suspended application is paused whether or not the window
// is shown. Otherwise a window that is not shown or is minimised gives hidden even while the
// application is active. Only a visible window lets active and inactive through as resumed and
// inactive.
TEST(DesktopAppLifecycleTest, DerivesTheStateFromApplicationAndWindow) {
    struct Case {
        Qt::ApplicationState application;
        bool shown;
        bool minimised;
        State expected;
    };
    const std::vector<Case> cases = {
        {Qt::ApplicationActive, true, false, State::resumed},
        {Qt::ApplicationInactive, true, false, State::inactive},
        {Qt::ApplicationInactive, true, true, State::hidden},
        {Qt::ApplicationActive, false, false, State::hidden},
        {Qt::ApplicationActive, true, true, State::hidden},
        {Qt::ApplicationInactive, false, false, State::hidden},
        {Qt::ApplicationHidden, true, false, State::hidden},
        {Qt::ApplicationSuspended, true, false, State::paused},
        {Qt::ApplicationSuspended, false, false, State::paused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.application << " shown=" << c.shown << " minimised=" << c.minimised);
        EXPECT_EQ(DesktopAppLifecycle::derive(c.application, c.shown, c.minimised), c.expected);
    }
}

TEST(DesktopAppLifecycleTest, FollowsTheMainWindow) {
    DesktopAppLifecycle lifecycle;
    std::vector<State> seen;
    // The callback writes to seen by reference, so seen is declared before sub and outlives it.
    auto sub = lifecycle.changes().listen([&seen](const State& s) { seen.push_back(s); });
    QWidget window;
    lifecycle.setMainWindow(&window);
    EXPECT_EQ(lifecycle.state(), State::hidden) << "a window not yet shown counts as hidden";

    window.show();
    test::FakeClock::drain();
    EXPECT_EQ(lifecycle.state(), State::resumed);
    window.showMinimized();
    test::FakeClock::drain();
    EXPECT_EQ(lifecycle.state(), State::hidden);
    window.showNormal();
    test::FakeClock::drain();
    // The step back to resumed has no check of its own here; it must appear as the third entry of
    // seen.
    window.hide();
    test::FakeClock::drain();
    EXPECT_EQ(lifecycle.state(), State::hidden);
    // A window being shown may pass through inactive until the system activates it.
    std::erase(seen, State::inactive);
    // The list starts with resumed, so attaching the unshown window must not have been reported as
    // a change to hidden.
    EXPECT_EQ(seen,
              (std::vector<State>{State::resumed, State::hidden, State::resumed, State::hidden}));
}

TEST(DesktopAppLifecycleTest, ClosedWindowLeavesTheAppHidden) {
    DesktopAppLifecycle lifecycle;
    auto window = std::make_unique<QWidget>();
    lifecycle.setMainWindow(window.get());
    window->show();
    test::FakeClock::drain();
    ASSERT_EQ(lifecycle.state(), State::resumed);
    // The window is destroyed without being hidden first. The lifecycle was given only a raw
    // pointer, so it has to notice the destruction and report hidden without touching the widget
    // again.
    window.reset();
    test::FakeClock::drain();
    EXPECT_EQ(lifecycle.state(), State::hidden);
}

TEST(FakeAppLifecycleTest, ReportsOnlyChanges) {
    test::FakeAppLifecycle lifecycle;
    std::vector<State> seen;
    auto sub = lifecycle.changes().listen([&seen](const State& s) { seen.push_back(s); });
    // Five calls give three events: resumed is the state the fake starts in, and the second paused
    // repeats the first.
    lifecycle.set(State::resumed);
    lifecycle.set(State::paused);
    lifecycle.set(State::paused);
    lifecycle.set(State::hidden);
    lifecycle.set(State::inactive);
    EXPECT_EQ(seen, (std::vector<State>{State::paused, State::hidden, State::inactive}));
}

}  // namespace
}  // namespace quil
