#pragma once

#include "app/core/container/notifier_provider.h"
#include "app/core/container/provider.h"
#include "app/core/haptic/haptic_feedback.h"

#include <qcoro/qcorotask.h>

namespace quil {

// Whether haptic feedback is on (the stored "haptic_feedback" switch, read once from the loaded
// store; on when absent or not a boolean), and the impact it gates.
class HapticService : public Notifier<bool> {
public:
    bool build(CellRef ref) override;
    // One heavy impact when the switch is on; nothing otherwise.
    QCoro::Task<void> heavyImpact();
};

inline const NotifierProvider<HapticService> hapticServiceProvider{"hapticServiceProvider"};

}  // namespace quil
