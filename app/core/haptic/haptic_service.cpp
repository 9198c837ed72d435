#include "app/core/haptic/haptic_service.h"

namespace quil {

bool HapticService::build(CellRef ref) {
    return ref.read(hapticFeedbackPreferenceProvider).value_or(true);
}

QCoro::Task<void> HapticService::heavyImpact() {
    if (!state()) {
        co_return;
    }
    auto feedback = ref().read(hapticFeedbackProvider);
    co_await feedback->heavyImpact();
}

}  // namespace quil
