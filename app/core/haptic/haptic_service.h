#pragma once

#include "app/core/container/notifier_provider.h"
#include "app/core/container/provider.h"
#include "app/core/haptic/haptic_feedback.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace quil {

// The stored "haptic_feedback" switch, or none when it was never stored. A stand-in until the
// preference store exists: it reads as absent, and the preference cells replace it.
inline const Provider<std::optional<bool>> hapticFeedbackPreferenceProvider{
    "hapticFeedbackPreferenceProvider", [](CellRef) { return std::optional<bool>(); }};

// Whether haptic feedback is on (the stored switch, on when absent), and the impact it gates.
class HapticService : public Notifier<bool> {
public:
    bool build(CellRef ref) override;
    // One heavy impact when the switch is on; nothing otherwise.
    QCoro::Task<void> heavyImpact();
};

inline const NotifierProvider<HapticService> hapticServiceProvider{"hapticServiceProvider"};

}  // namespace quil
