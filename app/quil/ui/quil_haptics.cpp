/*
 * Forwards both haptic effects to the platform through one shared coroutine.
 */
#include "app/quil/ui/quil_haptics.h"

namespace quil {

QuilHaptics::QuilHaptics(std::shared_ptr<HapticFeedback> platform) : m_platform(std::move(platform)) {}

QCoro::Task<void> QuilHaptics::lightImpact() const {
    return perform(m_platform, &HapticFeedback::lightImpact);
}

QCoro::Task<void> QuilHaptics::selectionClick() const {
    return perform(m_platform, &HapticFeedback::selectionClick);
}

// Static, with the pointer taken by value: the coroutine frame holds its own share of the
// platform, so a suspended call does not depend on the QuilHaptics object still existing.
QCoro::Task<void> QuilHaptics::perform(std::shared_ptr<HapticFeedback> platform, Effect effect) {
    co_await ((*platform).*effect)();
}

}  // namespace quil
