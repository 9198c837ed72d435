#pragma once

#include "app/core/container/notifier_provider.h"

namespace quil {

// The analytics switch. There is no analytics back end, so it is off and stays off.
class AnalyticsController : public Notifier<bool> {
public:
    bool build(CellRef ref) override;
    void enableAnalytics();
};

inline const NotifierProvider<AnalyticsController> analyticsControllerProvider{"analyticsControllerProvider"};

}  // namespace quil
