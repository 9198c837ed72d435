#pragma once

#include "app/core/async/stream.h"
#include "app/core/container/provider.h"
#include "app/core/lifecycle/app_lifecycle.h"
#include "app/core/view/view_settings.h"

#include <QObject>

#include <memory>

namespace quil {

class Clock;
class MotionDriver;

// What every view of the product reads around it: the motion driver and its clock, the app's
// lifecycle, whether the platform asks for animations to be disabled, and the text scale. Views
// take it at construction and listen to its signals; it outlives them through their shared_ptr.
// Lives on the event loop's thread.
class ViewEnvironment final : public QObject {
    Q_OBJECT
public:
    ViewEnvironment(std::shared_ptr<MotionDriver> driver, std::shared_ptr<AppLifecycle> lifecycle,
                    ViewSettings settings);
    ~ViewEnvironment() override;

    const std::shared_ptr<MotionDriver>& motionDriver() const { return m_driver; }
    Clock& clock() const;
    AppLifecycleState lifecycle() const { return m_lifecycle->state(); }
    bool resumed() const { return lifecycle() == AppLifecycleState::resumed; }

    bool animationsDisabled() const { return m_settings.animationsDisabled; }
    double textScale() const { return m_settings.textScale; }
    // A text size (in logical pixels) under the text scale.
    double scaledText(double size) const { return size * m_settings.textScale; }
    const ViewSettings& settings() const { return m_settings; }
    // Takes the platform's settings; the wiring hands over every change of the settings cell.
    void setSettings(const ViewSettings& settings);

Q_SIGNALS:
    // The animation setting or the text scale changed (what views depend on around them).
    void settingsChanged();
    // The app's lifecycle moved to `state`.
    void lifecycleChanged(quil::AppLifecycleState state);

private:
    std::shared_ptr<MotionDriver> m_driver;
    std::shared_ptr<AppLifecycle> m_lifecycle;
    ViewSettings m_settings;
    Subscription m_lifecycleChanges;
};

// The run's environment, over the motion driver, the lifecycle and the view settings cells.
std::shared_ptr<ViewEnvironment> makeViewEnvironment(CellRef ref);
inline const Provider<std::shared_ptr<ViewEnvironment>> viewEnvironmentProvider{"viewEnvironmentProvider",
                                                                                &makeViewEnvironment};

}  // namespace quil
