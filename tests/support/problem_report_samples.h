#pragma once

#include "app/quil/domain/diagnostics.h"

#include <nlohmann/json.hpp>

namespace quil::test {

// Values a problem report is built from, each passing every check: the home screen's context
// captured at 07:00:00.123456 UTC on 1 March 2026 on a clock three hours ahead, a device
// snapshot with every entry, a finished measurement as the speed test hands it over, and a site
// check of example.com (id 0123456789abcdef0123456789abcdef) that ended in HTTP 403.
ReportContext sampleReportContext();
nlohmann::ordered_json sampleDeviceSnapshot();
nlohmann::ordered_json sampleMeasurement();
SiteDiagnosticRecord sampleSiteRecord();

}  // namespace quil::test
