#include "tests/support/view_test_environment.h"

#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/time/clock_provider.h"

namespace quil::test {

ViewTestEnvironment::ViewTestEnvironment(ViewSettings initial)
    : settings(std::make_shared<FakeViewSettings>(initial)),
      container({.overrides = {clockProvider.overrideWithValue(&clock),
                               appLifecycleProvider.overrideWithValue(lifecycle),
                               viewSettingsProvider.overrideWith([s = settings](CellRef) { return s; })},
                 .scheduler = &clock}),
      environment(container.read(viewEnvironmentProvider)) {}

void ViewTestEnvironment::setAnimationsDisabled(bool disabled) {
    ViewSettings next = environment->settings();
    next.animationsDisabled = disabled;
    settings->set(next);
}

void ViewTestEnvironment::setTextScale(double scale) {
    ViewSettings next = environment->settings();
    next.textScale = scale;
    settings->set(next);
}

}  // namespace quil::test
