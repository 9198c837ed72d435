/*
 * Turns the outcome of a site check into JSON and reads it back, refusing input that does not have
 * the expected shape. Writing is nested: a record takes the JSON of its result, which takes that
 * of its stages, and adds the connection context. Reading checks the context first, then the
 * result, then each stage in its fixed position, and a broken rule ends in a FormatException. The
 * two directions are not mirror images, because the conclusion is written out but worked out
 * afresh from the stages on reading.
 */
#include "app/quil/domain/site_diagnostic_record.h"

#include "app/core/time/iso_time.h"

#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include <array>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// Three minutes. The limit applies to each stage and to the whole result separately; the sum of
// the stages is not compared with the total.
constexpr qint64 kMaxDurationMs = 180'000;
constexpr qint64 kMinHttpCode = 200;
constexpr qint64 kMaxHttpCode = 599;
constexpr qint64 kMaxAddressCount = 64;
// A result has exactly this many stages. The reading loop also indexes kSiteDiagnosticStageKinds
// with it, so the two must change together.
constexpr std::size_t kStageCount = 4;

// The mode names that may appear in written JSON. Another name is replaced when writing, so a new
// mode has to be added here to show up.
constexpr std::array<const char*, 5> kModeCodes{"smart", "dynamic", "frankfurt", "new_york", "direct"};

[[noreturn]] void invalidResult() {
    throw FormatException(QStringLiteral("Invalid site diagnostic result"));
}

// A member of an object, or null when absent (or when `object` is no object).
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member that is present and not null.
const Json* given(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && !value->is_null() ? value : nullptr;
}

// Gives nothing both for a missing member and for one of another type, so callers can refuse the
// two with a single test.
std::optional<QString> text(const Json* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(value->get<std::string>());
}

// A JSON integer (no fraction, no exponent) within [low, high].
std::optional<qint64> integerIn(const Json* value, qint64 low, qint64 high) {
    if (value == nullptr || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        // The parser stores non-negative integers as unsigned. Comparing before the cast matters:
        // 18446744073709551615 would turn into -1 as a qint64, but here it exceeds the limit and
        // is refused.
        if (number > static_cast<std::uint64_t>(high)) {
            return std::nullopt;
        }
        return static_cast<qint64>(number);
    }
    // Negative numbers from the parser arrive here, so -5 for a duration with a lower limit of 0
    // gives nothing.
    const auto number = value->get<std::int64_t>();
    if (number < low || number > high) {
        return std::nullopt;
    }
    return number;
}

bool matchesFully(const QString& pattern, const QString& subject) {
    // The pattern is anchored at both ends, so a valid piece inside a longer text does not count,
    // nor does a valid text followed by a line break.
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(subject).hasMatch();
}

// Whether `host` is already in normalised form; a refusal of the normaliser counts as no.
bool isNormalized(const QString& host) {
    try {
        return normalizeSiteDiagnosticHost(host) == host;
    } catch (const SiteDiagnosticInputException&) {
        return false;
    }
}

// The caller fixes which kind belongs at this position, so stages that are swapped, repeated or
// missing are refused. For the optional members null equals absence, but a value of the wrong type
// rejects the whole result instead of being dropped.
SiteDiagnosticStage readStage(const Json& element, SiteDiagnosticStageKind expected) {
    if (!element.is_object() || text(member(element, "stage")) != siteStageKindName(expected)) {
        invalidResult();
    }
    const auto statusName = text(member(element, "status"));
    const auto status = statusName ? siteStatusByName(*statusName) : std::nullopt;
    const auto duration = integerIn(member(element, "duration_ms"), 0, kMaxDurationMs);
    if (!status || !duration) {
        invalidResult();
    }
    SiteDiagnosticStage stage{.stage = expected, .status = *status, .durationMs = *duration};
    if (const Json* kind = given(element, "error_kind")) {
        const auto name = text(kind);
        stage.errorKind = name ? siteErrorKindByName(*name) : std::nullopt;
        // An error name this build does not know ends up empty here and is refused like a value
        // that is no text.
        if (!stage.errorKind) {
            invalidResult();
        }
    }
    if (const Json* code = given(element, "http_code")) {
        stage.httpCode = integerIn(code, kMinHttpCode, kMaxHttpCode);
        if (expected != SiteDiagnosticStageKind::http || !stage.httpCode) {
            invalidResult();
        }
    }
    if (const Json* host = given(element, "redirect_host")) {
        stage.redirectHost = text(host);
        // A redirect belongs to the http stage alone. The host is compared with its normalised
        // form and not corrected, so a differently written host is refused.
        if (expected != SiteDiagnosticStageKind::http || !stage.redirectHost || !isNormalized(*stage.redirectHost)) {
            invalidResult();
        }
    }
    if (const Json* count = given(element, "dns_address_count")) {
        stage.dnsAddressCount = integerIn(count, 0, kMaxAddressCount);
        // Zero addresses is a valid count and differs from no count at all, which is why the test
        // is on the optional and not on its value.
        if (expected != SiteDiagnosticStageKind::dns || !stage.dnsAddressCount) {
            invalidResult();
        }
    }
    return stage;
}

std::string utf8(const QString& value) {
    return value.toStdString();
}

// An indent of -1 gives a single line, and zero or more gives line breaks. Characters outside
// ASCII stay as UTF-8 instead of being escaped.
QString dump(const Json& document, int indent) {
    // Strings are always valid UTF-8 here (they come from QString); "replace" only keeps a
    // broken one from aborting the write.
    return QString::fromStdString(document.dump(indent, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// --- writing --------------------------------------------------------------------------------

Json SiteDiagnosticStage::toJson() const {
    // Keys keep the order in which they are added, because Json is the ordered variant. Optional
    // values that are not set leave their key out rather than writing null.
    Json out = Json::object();
    out["stage"] = utf8(siteStageKindName(stage));
    out["status"] = utf8(siteStatusName(status));
    out["duration_ms"] = durationMs;
    if (errorKind) {
        out["error_kind"] = utf8(siteErrorKindName(*errorKind));
    }
    if (httpCode) {
        out["http_code"] = *httpCode;
    }
    if (redirectHost) {
        out["redirect_host"] = utf8(*redirectHost);
    }
    if (dnsAddressCount) {
        out["dns_address_count"] = *dnsAddressCount;
    }
    return out;
}

Json SiteDiagnosticResult::toJson() const {
    Json stages = Json::array();
    for (const auto& stage : m_stages) {
        stages.push_back(stage.toJson());
    }
    Json out = Json::object();
    // The schema number and the scope below are fixed, and fromJson accepts no other values for
    // them.
    out["schema"] = 1;
    out["id"] = utf8(m_id);
    out["target_host"] = utf8(m_targetHost);
    out["started_at"] = utf8(formatIsoUtc(m_startedAt));
    out["duration_ms"] = m_durationMs;
    out["stages"] = std::move(stages);
    out["conclusion"] = utf8(m_conclusion.text);
    out["conclusion_kind"] = utf8(siteConclusionKindName(m_conclusion.kind));
    out["scope"] = "device";
    return out;
}

// Takes the mode and app version as they come. They are checked when the record is written, so the
// object can hold values that do not appear in its JSON.
SiteDiagnosticRecord::SiteDiagnosticRecord(SiteDiagnosticResult result, QString mode, bool vpnConnected,
                                           bool routeChanged, std::optional<QString> appVersion)
    : m_result(std::move(result)),
      m_mode(std::move(mode)),
      m_vpnConnected(vpnConnected),
      m_routeChanged(routeChanged),
      m_appVersion(std::move(appVersion)) {}

Json SiteDiagnosticRecord::toJson() const {
    const bool knownMode =
        std::ranges::any_of(kModeCodes, [this](const char* code) { return m_mode == QLatin1String(code); });
    Json connection = Json::object();
    // A name outside the list, such as "paris", is written as "unknown", while m_mode itself keeps
    // it.
    connection["mode"] = knownMode ? utf8(m_mode) : std::string("unknown");
    connection["vpn_connected"] = m_vpnConnected;
    connection["route_changed"] = m_routeChanged;
    // At most 40 characters, beginning with a digit: "1.4.2+7" is written, whereas "v1.4.2" is
    // left out without an error.
    if (m_appVersion && matchesFully(QStringLiteral("[0-9][0-9.a-zA-Z+_-]{0,39}"), *m_appVersion)) {
        connection["app_version"] = utf8(*m_appVersion);
    }
    Json out = m_result.toJson();
    out["connection"] = std::move(connection);
    return out;
}

QString SiteDiagnosticRecord::compactJson() const {
    return dump(toJson(), -1);
}

QString SiteDiagnosticRecord::exportJson() const {
    return dump(toJson(), 2);
}

// --- reading --------------------------------------------------------------------------------

SiteDiagnosticResult SiteDiagnosticResult::fromJson(const Json& json) {
    const Json* schema = member(json, "schema");
    // Any number equal to 1 passes, so 1.0 is accepted as well, but the text "1" is not.
    if (schema == nullptr || !schema->is_number() || *schema != 1 || text(member(json, "scope")) != QStringLiteral("device")) {
        invalidResult();
    }
    const auto id = text(member(json, "id"));
    const auto targetHost = text(member(json, "target_host"));
    const auto startedAtText = text(member(json, "started_at"));
    // The id must be 32 lowercase hex digits, and the time must end in Z, so one given with an
    // offset is refused even if it names the same moment.
    if (!id || !matchesFully(QStringLiteral("[a-f0-9]{32}"), *id) || !targetHost || !startedAtText ||
        !startedAtText->endsWith(QLatin1Char('Z'))) {
        invalidResult();
    }
    const auto durationMs = integerIn(member(json, "duration_ms"), 0, kMaxDurationMs);
    const Json* stages = member(json, "stages");
    // The size is checked before the loop below indexes the array.
    if (!durationMs || stages == nullptr || !stages->is_array() || stages->size() != kStageCount) {
        invalidResult();
    }
    if (!isNormalized(*targetHost)) {
        invalidResult();
    }
    const auto startedAt = parseIsoUtc(*startedAtText);
    if (!startedAt) {
        invalidResult();
    }
    std::vector<SiteDiagnosticStage> read;
    for (std::size_t i = 0; i < kStageCount; ++i) {
        read.push_back(readStage((*stages)[i], kSiteDiagnosticStageKinds[i]));
    }
    // The stored conclusion and its kind are not read, so they cannot contradict the stages, and
    // an old record gets the wording that conclude() gives now.
    SiteDiagnosticConclusion conclusion = conclude(read);
    return SiteDiagnosticResult(*id, *targetHost, *startedAt, *durationMs, std::move(read), std::move(conclusion));
}

// The context is checked before the result and has its own message. Both flags must be real
// booleans, while a missing mode becomes "unknown" and a missing app version stays empty.
SiteDiagnosticRecord SiteDiagnosticRecord::fromJson(const Json& json) {
    const Json* connection = member(json, "connection");
    const Json* vpnConnected = connection != nullptr ? member(*connection, "vpn_connected") : nullptr;
    const Json* routeChanged = connection != nullptr ? member(*connection, "route_changed") : nullptr;
    if (vpnConnected == nullptr || !vpnConnected->is_boolean() || routeChanged == nullptr ||
        !routeChanged->is_boolean()) {
        throw FormatException(QStringLiteral("Invalid diagnostic context"));
    }
    SiteDiagnosticResult result = SiteDiagnosticResult::fromJson(json);
    // The mode is taken over without comparing it with the known codes; that happens when the
    // record is written again.
    return SiteDiagnosticRecord(std::move(result), text(member(*connection, "mode")).value_or(QStringLiteral("unknown")),
                                vpnConnected->get<bool>(), routeChanged->get<bool>(),
                                text(member(*connection, "app_version")));
}

}  // namespace quil
