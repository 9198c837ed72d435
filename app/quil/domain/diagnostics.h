#pragma once

#include "app/core/time/clock.h"
#include "app/quil/domain/openai_probe.h"
#include "app/quil/domain/site_diagnostic_record.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <optional>

// Values and rules of the support functions: what a speed measurement record may carry into a
// problem report, the service probes a measurement runs, what a speed measurement reports, and
// the picture of the app's state that a problem report carries.

namespace quil {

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

// The connection a measurement runs over, as the home screen samples it at a moment: results
// taken over different routes are not compared.
struct MeasurementContext {
    // "smart", "dynamic", "frankfurt", "direct" or "unknown" (the site check also "new_york").
    QString mode;
    bool vpnConnected = false;
    // The tunnel state's name, ":", and the ISO 8601 start of the current connection (empty
    // when there is none).
    QString routeKey;

    // True when all three values are equal.
    bool sameRoute(const MeasurementContext& other) const;
};

// The phase of a speed measurement. `ping` to `services` are reported while it runs; `done`,
// `partial` and `stopped` end it; `idle` is a screen's state before the first measurement and
// never reported by one.
enum class CheckPhase { idle, ping, download, upload, services, done, partial, stopped };

// One progress report of a speed measurement, or its final result.
struct SpeedReading {
    CheckPhase phase = CheckPhase::idle;
    // Mbit/s: the running rate while its direction runs, afterwards the result.
    std::optional<double> downloadMbps;
    std::optional<double> uploadMbps;
    // The round trip to the support server, fractional.
    std::optional<double> latencyMs;
    // Why the measurement fell short, as the screen shows it; none in progress reports.
    std::optional<QString> error;
    // The probe results so far (a copy: later results never change it).
    ProbeResults services;
    // Where the result stands in the journal and the upload; empty in progress reports.
    QString savedStatus;
    // The measurement record's id: 32 lower-case hexadecimal digits.
    QString id;
    // The connection changed at some point of the measurement.
    bool routeChanged = false;
};

}  // namespace quil
