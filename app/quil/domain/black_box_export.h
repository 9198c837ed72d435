#pragma once

#include "app/core/time/clock.h"
#include "app/quil/domain/black_box.h"

#include <QString>

namespace quil {

// The export document of one report's details, for the operator to pass on: the format and
// schema, when it was made (`clock`'s now), the report's own fields, every section with its data
// as stored, and whether the service redacted or shortened them. Indented by two spaces, one
// member or item per line, non-ASCII characters written as themselves, numbers in the console's
// one text form (black_box_number.h), times as UTC ISO 8601 with milliseconds. Nothing of the
// reporter, the grant or the device is written.
QString exportBlackBoxDiagnostics(const BlackBoxReportDetails& details, const Clock& clock);

}  // namespace quil
