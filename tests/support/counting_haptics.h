#pragma once

#include "app/core/error/app_error.h"
#include "app/core/haptic/haptic_feedback.h"

namespace quil::test {

// A haptic engine that counts the effects asked of it; with `fail` set each call is still
// counted and then throws the way a broken platform engine would.
class CountingHaptics final : public HapticFeedback {
public:
    QCoro::Task<void> heavyImpact() override { return play(impacts); }
    QCoro::Task<void> lightImpact() override { return play(lightImpacts); }
    QCoro::Task<void> selectionClick() override { return play(selectionClicks); }

    int impacts = 0;
    int lightImpacts = 0;
    int selectionClicks = 0;
    bool fail = false;

private:
    QCoro::Task<void> play(int& counter) {
        ++counter;
        if (fail) {
            throw StateError(QStringLiteral("no haptic engine"));
        }
        co_return;
    }
};

}  // namespace quil::test
