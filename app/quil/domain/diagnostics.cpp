#include "app/quil/domain/diagnostics.h"

#include "app/core/time/iso_time.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kPlatforms = {"android", "ios", "macos", "windows", "linux"};
constexpr std::array<std::string_view, 5> kModes = {"smart", "dynamic", "frankfurt", "direct", "unknown"};
constexpr std::array<std::string_view, 5> kStatuses = {"complete", "partial", "cancelled", "failed", "interrupted"};
constexpr std::array<std::string_view, 4> kServices = {"youtube", "instagram", "telegram", "openai"};
constexpr std::array<std::string_view, 11> kProbeStatuses = {
    "ok",          "restricted",    "region_restricted", "http_error", "timeout",   "dns_error",
    "tls_error",   "network_error", "cancelled",         "not_run",    "unexpected"};
constexpr std::size_t kMostProbesPerService = 2;
constexpr double kMostRate = 100'000;
constexpr double kMostLatency = 120'000;
constexpr double kMostDuration = 180'000;

template <std::size_t N>
bool isOneOf(const Json& value, const std::array<std::string_view, N>& allowed) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return std::ranges::find(allowed, std::string_view(text)) != allowed.end();
}

bool matchesWhole(const Json& value, const QRegularExpression& pattern) {
    return value.is_string() && pattern.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

bool isNumberWithin(const Json& value, double most) {
    if (!value.is_number()) {
        return false;
    }
    const double number = value.get<double>();
    return std::isfinite(number) && number >= 0 && number <= most;
}

// Absent, null, or a finite number from 0 to `most`.
bool isOptionalNumberWithin(const Json& object, const char* key, double most) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() || isNumberWithin(*found, most);
}

Json valueOrNull(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

bool isStartTime(const Json& value) {
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{8,20}Z")));
    return matchesWhole(value, shape) && parseIsoUtc(QString::fromStdString(value.get<std::string>())).has_value();
}

bool isProbeResult(const Json& entry) {
    if (!entry.is_object() || !entry.contains("status") || !isOneOf(entry["status"], kProbeStatuses)) {
        return false;
    }
    const auto code = entry.find("http_code");
    if (code != entry.end() && !code->is_null()) {
        if (!code->is_number_integer()) {
            return false;
        }
        const auto value = code->get<std::int64_t>();
        if (value < 100 || value > 599) {
            return false;
        }
    }
    return isOptionalNumberWithin(entry, "latency_ms", kMostLatency);
}

// The services in report form, or none when one of them breaks the whitelist.
std::optional<Json> reportServices(const Json& services) {
    if (!services.is_object()) {
        return std::nullopt;
    }
    Json out = Json::object();
    for (const auto& [key, results] : services.items()) {
        if (!isOneOf(Json(key), kServices) || !results.is_array() || results.size() > kMostProbesPerService ||
            !std::ranges::all_of(results, isProbeResult)) {
            return std::nullopt;
        }
        Json list = Json::array();
        for (const auto& entry : results) {
            list.push_back(Json{{"status", entry["status"]},
                                {"http_code", valueOrNull(entry, "http_code")},
                                {"latency_ms", valueOrNull(entry, "latency_ms")}});
        }
        out[key] = std::move(list);
    }
    return out;
}

}  // namespace

std::optional<Json> measurementReportSnapshot(const Json& record) {
    static const QRegularExpression idShape(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{32}")));
    static const QRegularExpression versionShape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9][0-9.a-zA-Z+_-]{0,39}")));
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto field = [&record](const char* key) { return valueOrNull(record, key); };
    const auto duration = record.find("duration_ms");
    if (field("_running") == true || !field("schema").is_number() || field("schema") != 1 ||
        !matchesWhole(field("id"), idShape) || !isStartTime(field("started_at")) ||
        !matchesWhole(field("app_version"), versionShape) || !isOneOf(field("platform"), kPlatforms) ||
        !isOneOf(field("mode"), kModes) || !isOneOf(field("status"), kStatuses) ||
        !field("vpn_connected").is_boolean() || !field("route_changed").is_boolean() ||
        !isOptionalNumberWithin(record, "download_mbps", kMostRate) ||
        !isOptionalNumberWithin(record, "upload_mbps", kMostRate) ||
        !isOptionalNumberWithin(record, "latency_ms", kMostLatency) || duration == record.end() ||
        !isNumberWithin(*duration, kMostDuration)) {
        return std::nullopt;
    }
    auto services = reportServices(field("services"));
    if (!services) {
        return std::nullopt;
    }
    Json form = Json::object();
    for (const char* key : {"schema", "id", "started_at", "platform", "app_version", "mode", "vpn_connected",
                            "route_changed", "status", "download_mbps", "upload_mbps", "latency_ms", "duration_ms"}) {
        form[key] = field(key);
    }
    form["services"] = std::move(*services);
    return form;
}

}  // namespace quil
