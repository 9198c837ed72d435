/*
 * Completes each effect at once without doing anything, so callers can await it unconditionally.
 */
#include "app/core/haptic/haptic_feedback.h"

namespace quil {

QCoro::Task<void> NoHapticFeedback::heavyImpact() {
    co_return;
}

QCoro::Task<void> NoHapticFeedback::lightImpact() {
    co_return;
}

QCoro::Task<void> NoHapticFeedback::selectionClick() {
    co_return;
}

}  // namespace quil
