/*
 * Takes the on/off state from the loaded preferences and checks it before passing an impact on to
 * the engine.
 */
#include "app/core/haptic/haptic_service.h"

#include "app/core/preferences/shared_preferences_provider.h"

namespace quil {

bool HapticService::build(CellRef ref) {
    const auto stored = requireLoadedPreferences(ref)->get(QStringLiteral("haptic_feedback"));
    const bool* enabled = stored ? std::get_if<bool>(&*stored) : nullptr;
    return enabled ? *enabled : true;
}

QCoro::Task<void> HapticService::heavyImpact() {
    if (!state()) {
        co_return;
    }
    // The engine is looked up only when the switch is on.
    auto feedback = ref().read(hapticFeedbackProvider);
    co_await feedback->heavyImpact();
}

}  // namespace quil
