/*
 * Keeps the state false, both when built and when enabling is requested.
 */
#include "app/core/analytics/analytics_controller.h"

namespace quil {

bool AnalyticsController::build(CellRef) {
    return false;
}

void AnalyticsController::enableAnalytics() {
    setState(false);
}

}  // namespace quil
