/*
 * Builds the bytes of a problem report from client facts gathered elsewhere. The client
 * information becomes a JSON object first, then one text field of a percent-encoded form. Size is
 * limited twice, because escaping lengthens the JSON: events are trimmed against the object's
 * JSON, then the object is trimmed again against the encoded body. The functions share no mutable
 * state, so each result depends on its arguments alone.
 */
#include "app/quil/data/diagnostics_report.h"

#include "app/core/events/app_log_journal.h"
#include "app/core/time/iso_time.h"

#include <QRegularExpression>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// Uses the same dump settings as clientInformationText, so the limit measures the text that is
// sent. The replace handler matters: the default one throws on invalid UTF-8.
std::size_t utf8Size(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// Accepts 1 to 40 characters starting with a digit: "1.2.3+45" passes, while "v1.2" and an empty
// string fail.
bool isReportVersion(const QString& version) {
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9][0-9.a-zA-Z+_-]{0,39}")));
    return shape.match(version).hasMatch();
}

// Must run after the other keys are set, because the byte limit covers the whole object and not
// the events alone.
void addRecentEvents(Json& information, const std::vector<Json>& recent) {
    Json events = Json::array();
    for (const auto& event : recent) {
        if (!event.is_object()) {
            continue;
        }
        if (auto form = reportEventSnapshot(event)) {
            events.push_back(std::move(*form));
        }
    }
    information["recent_app_events"] = std::move(events);
    // The loop has to erase through a reference into the object: utf8Size measures information, so
    // trimming a separate array would never bring the size down.
    Json& kept = information["recent_app_events"];
    // The count is tested first, so 25 events lose five before anything is serialized. An emptied
    // list ends the loop even if the rest is still too long, and the key stays with an empty
    // array.
    while (!kept.empty() && (kept.size() > kMostReportEvents ||
                             utf8Size(information) > kMostClientInformationBytes)) {
        kept.erase(kept.begin());
    }
}

void appendEncoded(QByteArray& out, const QString& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text.toUtf8()) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could give a negative
        // index into kHex. Cyrillic "Р" is the bytes D0 A0 and comes out as "%D0%A0".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
            byte == '~') {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
}

QByteArray encodeReportForm(const ReportForm& form) {
    std::vector<std::pair<QString, QString>> fields = {
        {QStringLiteral("csrf"), form.csrf},
        {QStringLiteral("request_key"), form.requestKey},
        {QStringLiteral("started_at"), form.startedAt},
        {QStringLiteral("description"), form.description},
        {QStringLiteral("website"), QString()},
        {QStringLiteral("mode_proof"), QString()},
        {QStringLiteral("client_info"), clientInformationText(form.clientInformation)},
    };
    // The field is left out entirely without a diagnostic, unlike the two empty fields above,
    // whose names are still sent.
    if (form.siteDiagnostic) {
        fields.emplace_back(QStringLiteral("site_diagnostic"), *form.siteDiagnostic);
    }
    return encodeForm(fields);
}

}  // namespace

Json reportClientInformation(const ReportContext& context, const ReportSources& sources) {
    Json information{{"platform", "macos"},
                     {"browser_time", formatIsoUtc(context.capturedAt).toStdString()},
                     {"current_snapshot", reportSnapshot(context, sources.device)}};
    if (sources.version && isReportVersion(*sources.version)) {
        information["app_version"] = sources.version->toStdString();
    }
    if (sources.lastMeasurement && sources.lastMeasurement->is_object()) {
        if (auto form = measurementReportSnapshot(*sources.lastMeasurement)) {
            information["last_measurement"] = std::move(*form);
        }
    }
    // With no events the key is absent; if there are events but none yields a form, it is present
    // as an empty array.
    if (sources.recentEvents && !sources.recentEvents->empty()) {
        addRecentEvents(information, *sources.recentEvents);
    }
    return information;
}

Json fallbackClientInformation(WallTime capturedAt) {
    return Json{{"platform", "macos"}, {"browser_time", formatIsoUtc(capturedAt).toStdString()}};
}

QString clientInformationText(const Json& information) {
    // Every text in it came from valid UTF-8; replacing stays a guard, never a failure.
    return QString::fromStdString(information.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString reportDescriptionField(const QString& modeLabel, const QString& trimmedText) {
    QString label = modeLabel.left(kMostModeLabel);
    // A cut through a surrogate pair would send its lone first half, which the wire turns into
    // U+FFFD; the whole character goes instead.
    if (!label.isEmpty() && label.back().isHighSurrogate() && modeLabel.size() > label.size()) {
        label.chop(1);
    }
    // Keeps the label on one line, so the first line feed in the field always ends it. CR LF
    // becomes two spaces.
    label.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("Режим: ") + label + QLatin1Char('\n') + trimmedText;
}

QString reportIdentity(const QString& descriptionField, const QString& trimmedText,
                       const std::optional<SiteDiagnosticRecord>& siteDiagnostic) {
    if (!siteDiagnostic) {
        return descriptionField;
    }
    // The mode label is not part of this form, so changing the mode alone keeps the identity the
    // same.
    return trimmedText + QLatin1Char('\n') + siteDiagnostic->result().id();
}

QByteArray encodeForm(const std::vector<std::pair<QString, QString>>& fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty()) {
            out += '&';
        }
        appendEncoded(out, name);
        if (!value.isEmpty()) {
            out += '=';
            appendEncoded(out, value);
        }
    }
    return out;
}

// Takes the form by value: trimming edits this copy, and information refers into it so that each
// new encoding sees the removals. The client information must be an object, since erasing a key
// from another JSON type throws.
QByteArray reportFormBody(ReportForm form) {
    QByteArray body = encodeReportForm(form);
    Json& information = form.clientInformation;
    // Measures the escaped length. A byte can grow to three, so 16384 bytes of JSON may take up to
    // 49152 here, before the other fields are added.
    while (body.size() > kMostReportBodyBytes && information.contains("recent_app_events")) {
        Json& events = information["recent_app_events"];
        if (!events.is_array() || events.empty()) {
            break;
        }
        events.erase(events.begin());
        body = encodeReportForm(form);
    }
    if (body.size() > kMostReportBodyBytes) {
        for (const char* key : {"recent_app_events", "last_measurement", "current_snapshot"}) {
            information.erase(key);
        }
        body = encodeReportForm(form);
    }
    return body;
}

}  // namespace quil
