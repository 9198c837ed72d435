#pragma once

#include "app/core/container/provider.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace quil {

// The platform's haptic engine. Each call asks for one effect; a platform error is thrown to
// the caller.
class HapticFeedback {
public:
    virtual ~HapticFeedback() = default;
    virtual QCoro::Task<void> heavyImpact() = 0;
    virtual QCoro::Task<void> lightImpact() = 0;
    virtual QCoro::Task<void> selectionClick() = 0;
};

// Desktop Linux has no haptic engine: every effect is a no-op.
class NoHapticFeedback final : public HapticFeedback {
public:
    QCoro::Task<void> heavyImpact() override;
    QCoro::Task<void> lightImpact() override;
    QCoro::Task<void> selectionClick() override;
};

inline const Provider<std::shared_ptr<HapticFeedback>> hapticFeedbackProvider{
    "hapticFeedbackProvider", [](CellRef) -> std::shared_ptr<HapticFeedback> {
        return std::make_shared<NoHapticFeedback>();
    }};

}  // namespace quil
