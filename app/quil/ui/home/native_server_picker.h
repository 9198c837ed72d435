#pragma once

#include "app/quil/domain/vpn_mode.h"

#include <vector>

namespace quil {

// Which modes a server picker lists, and in which order. The desktop controls panel and the
// tray's server menu both list exactly these, so the two always agree.
class NativeServerPicker {
public:
    static inline const QString kAutomaticName = QStringLiteral("Автоматически");

    // `modes` are the controller's visible modes. The Smart mode is never listed (it has a switch
    // of its own) and technical modes only while they are shown. The last Dynamic mode comes
    // first, named "Автоматически" and otherwise unchanged, so choosing it selects the Dynamic
    // mode; then the owned modes, then the external ones, each in the given order. Modes are
    // recognised by id alone, whatever their origin.
    static std::vector<VpnMode> choices(const std::vector<VpnMode>& modes, bool showTechnicalModes);
};

}  // namespace quil
