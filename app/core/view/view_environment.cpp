/*
 * Gathers the motion driver, the app's lifecycle and the view settings in one object and turns
 * their changes into Qt signals. Lifecycle states arrive through a stream subscription the
 * environment holds; new settings arrive through the cell listener that makeViewEnvironment
 * installs, which calls setSettings.
 */
#include "app/core/view/view_environment.h"

#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/motion/motion_driver.h"

namespace quil {

ViewEnvironment::ViewEnvironment(std::shared_ptr<MotionDriver> driver, std::shared_ptr<AppLifecycle> lifecycle,
                                 ViewSettings settings)
    : m_driver(std::move(driver)), m_lifecycle(std::move(lifecycle)), m_settings(settings) {
    // Goes through the member, since the parameter has already been moved from.
    m_lifecycleChanges = m_lifecycle->changes().listen(
        [this](const AppLifecycleState& state) { Q_EMIT lifecycleChanged(state); });
}

ViewEnvironment::~ViewEnvironment() = default;

Clock& ViewEnvironment::clock() const {
    return m_driver->clock();
}

void ViewEnvironment::setSettings(const ViewSettings& settings) {
    // Equal settings emit nothing, so listeners do no work for a repeat.
    if (settings == m_settings) {
        return;
    }
    // Stored before the signal, so that slots reading the environment see the new values.
    m_settings = settings;
    Q_EMIT settingsChanged();
}

std::shared_ptr<ViewEnvironment> makeViewEnvironment(CellRef ref) {
    auto environment = std::make_shared<ViewEnvironment>(ref.read(motionDriverProvider), ref.read(appLifecycleProvider),
                                                         ref.read(viewSettingsProvider));
    // The listener holds a weak reference, as a shared one would keep the environment alive for as
    // long as the listener exists.
    std::weak_ptr<ViewEnvironment> weak = environment;
    ref.listen(viewSettingsProvider, [weak](const ViewSettings*, const ViewSettings& next) {
        if (auto live = weak.lock()) {
            live->setSettings(next);
        }
    });
    return environment;
}

}  // namespace quil
