#pragma once

#include "app/core/time/clock.h"
#include "app/quil/domain/site_diagnostic_record.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <map>
#include <optional>

// Values and rules of the support functions: what a speed measurement record may carry into a
// problem report, the service probes a measurement runs, and the picture of the app's state that
// a problem report carries.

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

// The home screen's state at the moment a problem report is sent, as the screen captured it.
// Nothing is checked here: building the report tests every value and leaves out what fails,
// so a strange value never stops a report.
struct ReportContext {
    // "disconnected", "connecting", "connected", "disconnecting" or "failed".
    QString vpnState;
    // The report's time.
    WallTime capturedAt;
    // The zone the user's clock showed `capturedAt` in; the report carries its offset then.
    QTimeZone timeZone = QTimeZone::systemTimeZone();
    std::optional<WallTime> sessionStartedAt;
    // Whole seconds from `sessionStartedAt` to `capturedAt`.
    std::optional<qint64> sessionElapsedSeconds;
    // Report codes: "smart", "dynamic", "frankfurt", "direct", "new_york" or "unknown".
    QString selectedMode;
    std::optional<QString> activeMode;
    // The window's logical size and its device pixel ratio.
    double screenWidth = 0;
    double screenHeight = 0;
    double pixelRatio = 0;
    // Current traffic in Mbit/s.
    std::optional<double> trafficDownloadMbps;
    std::optional<double> trafficUploadMbps;
    // The link of the active mode (else the selected one): its host, explicit port and scheme.
    std::optional<QString> host;
    std::optional<qint64> port;
    std::optional<QString> transportProtocol;
    // When the service's subscription was last updated.
    std::optional<WallTime> catalogUpdatedAt;
    // The site check the user reports, when the report comes from the site check.
    std::optional<SiteDiagnosticRecord> siteDiagnostic;
};

// The report's "current_snapshot": the context's values that pass their checks, with "server"
// only for an acceptable host and "device" rebuilt from the device snapshot entry by entry
// (left out when no entry passes, or when there is no snapshot).
nlohmann::ordered_json reportSnapshot(const ReportContext& context,
                                      const std::optional<nlohmann::ordered_json>& device);

// The local zone's offset from UTC at `time`, in whole minutes truncated toward zero.
int zoneOffsetMinutes(const QTimeZone& zone, WallTime time);

}  // namespace quil
