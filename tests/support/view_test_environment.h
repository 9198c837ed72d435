#pragma once

#include "app/core/container/container.h"
#include "app/core/view/view_environment.h"
#include "app/core/view/view_settings.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_clock.h"

#include <memory>

namespace quil::test {

// The view settings cell with settings a test sets.
class FakeViewSettings final : public ViewSettingsNotifier {
public:
    explicit FakeViewSettings(ViewSettings initial) : m_initial(initial) {}
    ViewSettings build(CellRef) override { return m_initial; }
    void set(const ViewSettings& settings) { publish(settings); }

private:
    ViewSettings m_initial;
};

// What widget tests give their views: a container over a FakeClock (clock and scheduler), a
// FakeAppLifecycle and FakeViewSettings, the motion driver installed over that clock, and the
// ViewEnvironment made from them the way the app makes it. Declare it before the widgets.
class ViewTestEnvironment {
public:
    explicit ViewTestEnvironment(ViewSettings settings = {});

    void setAnimationsDisabled(bool disabled);
    void setTextScale(double scale);
    void setLifecycle(AppLifecycleState state) { lifecycle->set(state); }
    // Moves the clock on by `length` one motion-driver frame at a time, running what each frame
    // posts, as the running app's frames would come.
    void runFrames(Duration length);

    FakeClock clock;
    std::shared_ptr<FakeAppLifecycle> lifecycle = std::make_shared<FakeAppLifecycle>();
    std::shared_ptr<FakeViewSettings> settings;
    Container container;
    std::shared_ptr<ViewEnvironment> environment;
};

}  // namespace quil::test
