/*
 * Filters the modes in one pass, then builds the list from pointers to the kept ones, with the
 * renamed Dynamic mode in front.
 */
#include "app/quil/ui/home/native_server_picker.h"

#include <optional>

namespace quil {

namespace {

VpnMode renamed(const VpnMode& mode, const QString& name) {
    return VpnMode(mode.id(), name, mode.uri(), mode.technical(), mode.storedDescription(), mode.transports(),
                   mode.origin(), mode.automaticCandidates(), mode.transport());
}

}  // namespace

std::vector<VpnMode> NativeServerPicker::choices(const std::vector<VpnMode>& modes, bool showTechnicalModes) {
    std::vector<const VpnMode*> collected;
    const VpnMode* dynamic = nullptr;
    for (const VpnMode& mode : modes) {
        // This test comes before the Dynamic one, so a technical Dynamic mode is left out too
        // while technical modes are hidden.
        if (QuilLogicalModes::isSmartId(mode.id()) || (mode.technical() && !showTechnicalModes)) {
            continue;
        }
        if (QuilLogicalModes::isDynamicId(mode.id())) {
            // A later Dynamic mode replaces an earlier one.
            dynamic = &mode;
            continue;
        }
        collected.push_back(&mode);
    }
    std::vector<VpnMode> result;
    if (dynamic) {
        result.push_back(renamed(*dynamic, kAutomaticName));
    }
    // One pass per origin groups the modes and keeps their given order within a group.
    for (const VpnModeOrigin origin : {VpnModeOrigin::owned, VpnModeOrigin::external}) {
        for (const VpnMode* mode : collected) {
            if (mode->origin() == origin) {
                result.push_back(*mode);
            }
        }
    }
    return result;
}

}  // namespace quil
