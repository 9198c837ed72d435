#pragma once

#include "app/core/haptic/haptic_feedback.h"

namespace quil::test {

// A haptic engine that counts the impacts asked of it.
class CountingHaptics final : public HapticFeedback {
public:
    QCoro::Task<void> heavyImpact() override {
        ++impacts;
        co_return;
    }
    int impacts = 0;
};

}  // namespace quil::test
