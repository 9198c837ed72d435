#pragma once

#include "app/core/time/clock.h"
#include "app/quil/domain/diagnostics.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// What a problem report puts on the wire: the client information built from the context and
// its sources, the "description" field, the report's identity, and the support form's body.

namespace quil {

// What the client information gathers before it is built; each part is none when its source
// failed or was late, and then only that part is left out.
struct ReportSources {
    std::optional<QString> version;                         // the installed "version+build"
    std::optional<nlohmann::ordered_json> lastMeasurement;  // the journal's newest valid record
    std::optional<std::vector<nlohmann::ordered_json>> recentEvents;  // oldest first
    std::optional<nlohmann::ordered_json> device;                     // the device snapshot
};

inline constexpr qsizetype kLeastReportText = 3;
inline constexpr qsizetype kMostReportText = 300;
inline constexpr qsizetype kMostModeLabel = 80;
inline constexpr std::size_t kMostReportEvents = 20;
inline constexpr std::size_t kMostClientInformationBytes = 16'384;
inline constexpr qsizetype kMostReportBodyBytes = 61'440;

// "platform", "browser_time", "current_snapshot", then "app_version" and "last_measurement"
// when they pass their checks, then "recent_app_events": the events' report forms, oldest first,
// dropped from the oldest end while there are more than 20 or the whole object's JSON is longer
// than 16384 bytes.
nlohmann::ordered_json reportClientInformation(const ReportContext& context,
                                               const ReportSources& sources);

// What the report carries when building the client information failed as a whole.
nlohmann::ordered_json fallbackClientInformation(WallTime capturedAt);

// The client information's JSON text as the form carries it: compact, UTF-8.
QString clientInformationText(const nlohmann::ordered_json& information);

// "Режим: ", the mode label (its first 80 UTF-16 code units, never half a surrogate pair, each
// CR and LF a space), a line feed, and the already trimmed description.
QString reportDescriptionField(const QString& modeLabel, const QString& trimmedText);

// The identity that keeps a resent report on its first request key: the description field, or
// with a site check the trimmed text, a line feed and the check's id.
QString reportIdentity(const QString& descriptionField, const QString& trimmedText,
                       const std::optional<SiteDiagnosticRecord>& siteDiagnostic);

// Fields as "application/x-www-form-urlencoded": UTF-8 percent-encoded with letters, digits and
// "-", ".", "_", "~" kept and a space as "+"; a field with an empty value is its name alone.
QByteArray encodeForm(const std::vector<std::pair<QString, QString>>& fields);

// The support form of one report attempt.
struct ReportForm {
    QString csrf;  // a session secret: it goes into this attempt's request only
    QString requestKey;
    QString startedAt;
    QString description;
    nlohmann::ordered_json clientInformation;
    std::optional<QString> siteDiagnostic;  // the record's compact JSON
};

// The form's body, shrunk while it is longer than 61440 bytes: recent events go from the oldest
// end, then "recent_app_events", "last_measurement" and "current_snapshot" go together; that last
// body is the one, whatever its length.
QByteArray reportFormBody(ReportForm form);

}  // namespace quil
