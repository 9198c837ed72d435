#pragma once

#include "app/quil/domain/black_box.h"

#include <QString>

namespace quil {

// A preliminary, rule-based cause of the problem behind a stored report, as one Russian sentence
// starting with "Предварительно: ", for the report screen's hypothesis card. A site check stored
// in a "measurements" section answers first; otherwise the first rule that the report's texts
// and diagnostic values support. `details` may be null (not loaded yet): the report's title,
// description and kind alone are then the evidence. Pure; reads nothing else.
QString blackBoxHypothesis(const BlackBoxReport& report, const BlackBoxReportDetails* details);

}  // namespace quil
