#pragma once

#include "app/core/container/provider.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace quil {

// The platform's haptic engine.
class HapticFeedback {
public:
    virtual ~HapticFeedback() = default;
    // One heavy impact; a platform error is thrown to the caller.
    virtual QCoro::Task<void> heavyImpact() = 0;
};

// Desktop Linux has no haptic engine: the impact is a no-op.
class NoHapticFeedback final : public HapticFeedback {
public:
    QCoro::Task<void> heavyImpact() override;
};

inline const Provider<std::shared_ptr<HapticFeedback>> hapticFeedbackProvider{
    "hapticFeedbackProvider", [](CellRef) -> std::shared_ptr<HapticFeedback> {
        return std::make_shared<NoHapticFeedback>();
    }};

}  // namespace quil
