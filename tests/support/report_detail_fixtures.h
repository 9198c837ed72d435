#pragma once

#include "app/quil/domain/black_box.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <utility>
#include <vector>

namespace quil::test {

// Stored reports as an operator meets them on the report screen, with the diagnostics their
// senders store. Moments are 2026-03-05 06:07:41 UTC and minutes around it.

// 2026-03-05 06:07:41 UTC in seconds since the epoch.
inline constexpr long long kStoredMoment = 1'772'690'861;

// A section of `id` titled `title` over `data` (frozen as the client freezes a reply).
BlackBoxSection section(const char* id, const char* title, nlohmann::ordered_json data);

// A report of a user from the Mac app: a stored site check and a last speed measurement, the
// client's snapshot at sending and the device it ran on.
BlackBoxReportDetails clientReportDetails();
// The service's own report: its snapshot after the event with two units, three routes, named
// nodes and ten switches, and four route probes, "universal" and a skipped "telegram" among them.
BlackBoxReportDetails serverReportDetails();
// A feedback report whose sender stored no diagnostics.
BlackBoxReportDetails bareReportDetails();

// The report of each, as the list shows it.
BlackBoxReport clientReport();
BlackBoxReport serverReport();
BlackBoxReport bareReport();

}  // namespace quil::test
