#pragma once

#include "app/quil/domain/black_box.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

namespace quil {

// How the report detail screen writes a stored report's diagnostic data for an operator: labels
// of the keys the clients and the service store, display forms of their values, the short
// summary of the facts that matter most, the items a client report lacks and the service's own
// routes and checks. Pure functions over the frozen detail tree; malformed data never fails them
// (values of unexpected types fall through to their text form, summary sources of the wrong type
// are skipped). Times are shown in the system's local zone.

// One labelled line of a summary.
struct SummaryFact {
    QString label;
    QString value;

    friend bool operator==(const SummaryFact&, const SummaryFact&) = default;
};

// The service's routes and checks at the time of a report.
struct ServerSummary {
    std::vector<SummaryFact> rows;
    // The switch history held more than the rows show; the full one is in its section.
    bool historyCut = false;

    friend bool operator==(const ServerSummary&, const ServerSummary&) = default;
};

// A value's plain text form: a text as it is, a number in the console's one form
// (black_box_number.h), "true" or "false", "null", and a map or a list as compact JSON.
QString diagnosticText(const nlohmann::ordered_json& value);

// The display label of a key: the known keys of the clients' and the service's diagnostics by
// exact match (case included), any other key (section titles, list positions) as it is.
QString diagnosticLabel(QStringView key);

// The display text of a leaf value under `key`; `value` null means the key was absent. Dates,
// units and the closed vocabularies (stages, states, modes…) get their Russian forms.
QString diagnosticValue(QStringView key, const nlohmann::ordered_json* value);

// What a leaf node shows: diagnosticValue, or "Пустое значение" when that is empty.
QString diagnosticLeafText(QStringView key, const nlohmann::ordered_json* value);

// A server time stamp (seconds since the epoch, or a date-time text) as "05.03 · 09:07:41" in
// local time; "Время не сохранено" for anything else, an absent value (null) included.
QString stamp(const nlohmann::ordered_json* value);

// The facts an operator looks at first, in their fixed order, each shown only when its source
// holds a non-blank value that is neither a map nor a list.
std::vector<SummaryFact> summaryFacts(const BlackBoxReportDetails& details);

// What a client report lacks that the operator usually needs ("версия приложения", "модель
// устройства", "замер связи"), in this order; nothing for a server report.
QStringList missingDiagnosticFields(const BlackBoxReportDetails& details);

// The service's routes, units, probes and the first switches of its snapshot; none when the
// details carry no routes map, no units list and no probes list.
std::optional<ServerSummary> serverSummary(const BlackBoxReportDetails& details);

}  // namespace quil
