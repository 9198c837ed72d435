#pragma once

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

// Values and rules of the support functions: what a speed measurement record may carry into a
// problem report, and the service probes a measurement runs.

namespace quil {

// The service probes of a measurement: probe key ("youtube", "openai", …) to its probe URLs, in
// the order they run.
using ProbeUrls = std::map<QString, QStringList>;

// The report form of a measurement record: a new object with exactly "schema", "id",
// "started_at", "platform", "app_version", "mode", "vpn_connected", "route_changed", "status",
// "download_mbps", "upload_mbps", "latency_ms", "duration_ms" and "services" (each service entry
// reduced to "status", "http_code", "latency_ms"), or none when any value fails its whitelist or
// range. Values are checked as given, never rounded or clamped; the installation id never goes
// into the form. Running records have none.
std::optional<nlohmann::ordered_json> measurementReportSnapshot(const nlohmann::ordered_json& record);

}  // namespace quil
