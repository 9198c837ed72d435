#include "app/core/haptic/haptic_feedback.h"

namespace quil {

QCoro::Task<void> NoHapticFeedback::heavyImpact() {
    co_return;
}

}  // namespace quil
