#pragma once

#include "app/core/container/notifier_provider.h"
#include "app/core/view/desktop_interface_settings.h"

#include <memory>

namespace quil {

// What the platform asks of every view: whether animations are to be disabled, and the factor by
// which text sizes grow.
struct ViewSettings {
    bool animationsDisabled = false;
    // 1 unless the desktop asks for larger text; never below 1.
    double textScale = 1.0;

    friend bool operator==(const ViewSettings&, const ViewSettings&) = default;
};

// The platform's view settings as a cell, following the desktop's interface settings live: an
// unknown setting counts as animations on and text at its normal size. Tests override the cell
// (a subclass may build any state and set it later through `publish`).
class ViewSettingsNotifier : public Notifier<ViewSettings> {
public:
    ViewSettingsNotifier() = default;
    explicit ViewSettingsNotifier(DesktopInterfaceSettings::Source source) : m_source(std::move(source)) {}

    ViewSettings build(CellRef ref) override;

    static ViewSettings fromDesktop(const DesktopInterfaceSettings& desktop);

protected:
    void publish(const ViewSettings& settings) {
        if (!(settings == state())) {
            setState(settings);
        }
    }

private:
    DesktopInterfaceSettings::Source m_source;
    std::unique_ptr<DesktopInterfaceSettings> m_desktop;
};

inline const NotifierProvider<ViewSettingsNotifier> viewSettingsProvider{"viewSettingsProvider"};

}  // namespace quil
