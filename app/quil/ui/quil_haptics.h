#pragma once

#include "app/core/container/provider.h"
#include "app/core/haptic/haptic_feedback.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace quil {

// The product's entry point to haptic feedback: the power button's light impact and the
// selection click of the Smart switch and the settings page. It always asks the platform: the
// user's stored haptic switch (HapticService) governs the connection's heavy impact only.
// Callers drop the returned task; a failure of the platform call stays in it and goes no further.
class QuilHaptics {
public:
    explicit QuilHaptics(std::shared_ptr<HapticFeedback> platform);

    QCoro::Task<void> lightImpact() const;
    QCoro::Task<void> selectionClick() const;

private:
    using Effect = QCoro::Task<void> (HapticFeedback::*)();
    static QCoro::Task<void> perform(std::shared_ptr<HapticFeedback> platform, Effect effect);

    std::shared_ptr<HapticFeedback> m_platform;
};

inline const Provider<QuilHaptics> quilHapticsProvider{
    "quilHapticsProvider", [](CellRef ref) { return QuilHaptics(ref.read(hapticFeedbackProvider)); }};

}  // namespace quil
