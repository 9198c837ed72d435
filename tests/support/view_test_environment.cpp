/*
 * Wires fake time, lifecycle and settings into a container and reads the view environment from it.
 * Setters publish through the fake settings, so views see changes by the normal path.
 */
#include "tests/support/view_test_environment.h"

#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/motion/motion_driver.h"
#include "app/core/time/clock_provider.h"

namespace quil::test {

// Members are built in declaration order: the container needs the clock, lifecycle and settings
// before it.
ViewTestEnvironment::ViewTestEnvironment(ViewSettings initial)
    : settings(std::make_shared<FakeViewSettings>(initial)),
      container({.overrides = {clockProvider.overrideWithValue(&clock),
                               appLifecycleProvider.overrideWithValue(lifecycle),
                               viewSettingsProvider.overrideWith([s = settings](CellRef) { return s; })},
                 .scheduler = &clock}),
      environment(container.read(viewEnvironmentProvider)) {}

void ViewTestEnvironment::setAnimationsDisabled(bool disabled) {
    // Starts from the settings in force, so an earlier text scale survives.
    ViewSettings next = environment->settings();
    next.animationsDisabled = disabled;
    settings->set(next);
}

void ViewTestEnvironment::runFrames(Duration length) {
    // Part frames round up: with 16 ms frames, 40 ms would run three and advance 48 ms.
    for (Duration passed{0}; passed < length; passed += MotionDriver::kFrameInterval) {
        clock.advance(MotionDriver::kFrameInterval);
        FakeClock::drain();
    }
}

void ViewTestEnvironment::setTextScale(double scale) {
    ViewSettings next = environment->settings();
    next.textScale = scale;
    settings->set(next);
}

}  // namespace quil::test
