/*
 * Derives the view settings from the desktop's interface settings, at build and again on each
 * change the desktop object reports.
 */
#include "app/core/view/view_settings.h"

#include <algorithm>

namespace quil {

ViewSettings ViewSettingsNotifier::build(CellRef) {
    // Made once, so a repeated build reuses the object and does not connect a second handler.
    if (!m_desktop) {
        m_desktop = std::make_unique<DesktopInterfaceSettings>(m_source);
        QObject::connect(m_desktop.get(), &DesktopInterfaceSettings::changed, m_desktop.get(), [this]() {
            if (isAttached()) {
                publish(fromDesktop(*m_desktop));
            }
        });
    }
    return fromDesktop(*m_desktop);
}

ViewSettings ViewSettingsNotifier::fromDesktop(const DesktopInterfaceSettings& desktop) {
    return {.animationsDisabled = !desktop.animationsEnabled(),
            .textScale = std::max(1.0, desktop.textScalingFactor())};
}

}  // namespace quil
