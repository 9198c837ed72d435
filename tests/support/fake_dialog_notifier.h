#pragma once

#include "app/features/dialogs/dialog_notifier.h"

#include <vector>

namespace quil::test {

// Stands in for the user at the dialogs: the WARP terms are answered with `warpAnswer`, alerts
// close at once; every request is recorded.
class FakeDialogNotifier final : public DialogNotifier {
public:
    FakeDialogNotifier() : DialogNotifier({}, nullptr) {}

    QCoro::Task<bool> showWarpLicense() override {
        ++warpLicenseShown;
        co_return warpAnswer;
    }
    QCoro::Task<void> showCustomAlertFromErr(FailurePresentation presentation) override {
        alerts.push_back(std::move(presentation));
        co_return;
    }

    bool warpAnswer = false;
    int warpLicenseShown = 0;
    std::vector<FailurePresentation> alerts;
};

}  // namespace quil::test
