/*
 * Builds the parts of a problem report from whitelisted values, under two different policies. A
 * measurement record is all or nothing: one bad value refuses the whole record. The state snapshot
 * is lenient: each value is tested alone, and one that fails is left out while the rest go on. In
 * both, the output is a new object filled key by key, so an unlisted key in the input does not
 * reach the report. The small predicates at the top test one JSON value or field each, and the
 * builders below combine them.
 */
#include "app/quil/domain/diagnostics.h"

#include "app/core/time/iso_time.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string_view>

#include <arpa/inet.h>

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
// The three limits below are inclusive; rates are in Mbit/s, latency and duration in milliseconds,
// so a measurement may last up to 180 s.
constexpr std::size_t kMostProbesPerService = 2;
constexpr double kMostRate = 100'000;
constexpr double kMostLatency = 120'000;
constexpr double kMostDuration = 180'000;

// The type test must come first, because get_ref throws when the value is not a string. Null,
// which stands for a missing field, is simply refused.
template <std::size_t N>
bool isOneOf(const Json& value, const std::array<std::string_view, N>& allowed) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return std::ranges::find(allowed, std::string_view(text)) != allowed.end();
}

// The pattern must be anchored by the caller; hasMatch alone would accept a text that merely
// contains a match.
bool matchesWhole(const Json& value, const QRegularExpression& pattern) {
    return value.is_string() && pattern.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

// Both ends are allowed, and integers pass as well as fractions. NaN and infinity are refused
// before the range is tested.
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

// Makes an absent key and an explicit null look alike. It uses find because operator[] on a const
// object must not be given a missing key.
Json valueOrNull(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

// The pattern fixes the layout and the closing Z; the time part "10:20:30" is the shortest it
// takes, at 8 characters. Digits alone do not make a time, so the parser has the last word.
bool isStartTime(const Json& value) {
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{8,20}Z")));
    return matchesWhole(value, shape) && parseIsoUtc(QString::fromStdString(value.get<std::string>())).has_value();
}

// The status is required, while the code and the latency may be absent or null. A code written as
// a fraction, such as 200.0, is refused.
bool isProbeResult(const Json& entry) {
    if (!entry.is_object() || !entry.contains("status") || !isOneOf(entry["status"], kProbeStatuses)) {
        return false;
    }
    const auto code = entry.find("http_code");
    if (code != entry.end() && !code->is_null()) {
        if (!code->is_number_integer()) {
            return false;
        }
        // An unsigned number too large for int64 turns negative here, so the lower bound refuses
        // it.
        const auto value = code->get<std::int64_t>();
        if (value < 100 || value > 599) {
            return false;
        }
    }
    return isOptionalNumberWithin(entry, "latency_ms", kMostLatency);
}

// The services in report form, or none when one of them breaks the whitelist.
std::optional<Json> reportServices(const Json& services) {
    // A record without "services" arrives here as null and is refused, whereas an empty object
    // passes and gives an empty object.
    if (!services.is_object()) {
        return std::nullopt;
    }
    Json out = Json::object();
    // An empty result list passes, since all_of holds for no elements, and the service stays in
    // the form with an empty list.
    for (const auto& [key, results] : services.items()) {
        if (!isOneOf(Json(key), kServices) || !results.is_array() || results.size() > kMostProbesPerService ||
            !std::ranges::all_of(results, isProbeResult)) {
            return std::nullopt;
        }
        Json list = Json::array();
        for (const auto& entry : results) {
            // The entry is rebuilt with the same three keys each time: a missing code or latency
            // becomes null, and extra keys are dropped.
            list.push_back(Json{{"status", entry["status"]},
                                {"http_code", valueOrNull(entry, "http_code")},
                                {"latency_ms", valueOrNull(entry, "latency_ms")}});
        }
        out[key] = std::move(list);
    }
    return out;
}

// The report's whitelists.
constexpr std::array<std::string_view, 5> kTunnelStates = {"disconnected", "connecting",
                                                           "connected", "disconnecting", "failed"};
// Wider than kModes by "new_york": the snapshot may name that mode, while a measurement record
// with it is refused.
constexpr std::array<std::string_view, 6> kReportModes = {"smart",  "dynamic",  "frankfurt",
                                                          "direct", "new_york", "unknown"};
constexpr std::array<std::string_view, 14> kTransportProtocols = {
    "ss",        "ss2022", "shadowsocks", "vless", "vmess", "trojan", "wireguard",
    "hysteria2", "tuic",   "tcp",         "ws",    "grpc",  "quic",   "unknown"};
constexpr std::array<std::string_view, 6> kDevicePlatforms = {"android", "ios",   "macos",
                                                              "windows", "linux", "unknown"};
constexpr std::array<std::string_view, 4> kConnectionTypes = {"wifi", "cellular", "ethernet",
                                                              "unknown"};
constexpr std::array<std::string_view, 3> kDeviceStatuses = {"available", "unavailable",
                                                             "unsupported"};
constexpr std::array<std::string_view, 6> kNetworkStatuses = {
    "available", "offline", "unknown", "timeout", "unavailable", "unsupported"};
constexpr std::array<std::string_view, 5> kArchitectures = {"arm64", "arm", "x86_64", "x86",
                                                            "unknown"};
constexpr std::array<std::string_view, 5> kBatteryStates = {"charging", "full", "discharging",
                                                            "not_charging", "unknown"};
// 31,622,400 seconds are 366 days of 86,400 seconds.
constexpr qint64 kMostSessionSeconds = 31'622'400;
constexpr double kMostScreenSide = 32'768;
constexpr double kMostPixelRatio = 20;
constexpr qsizetype kMostHostLength = 253;

// The temporary string behind the view lives until the end of the whole expression, so the search
// must stay within this one statement.
bool isListed(const QString& value, const auto& allowed) {
    return std::ranges::find(allowed, std::string_view(value.toStdString())) != allowed.end();
}

// Both bounds are inclusive, so a caller that must exclude zero tests for that itself.
bool isWithin(double value, double least, double most) {
    return std::isfinite(value) && value >= least && value <= most;
}

// The JSON library keeps unsigned and signed integers apart. An unsigned value is compared as
// unsigned first, because 18446744073709551615 read as signed would be -1. This needs `most` to be
// non-negative. Fractions are refused, even 50.0.
bool isIntegerWithin(const Json& value, std::int64_t least, std::int64_t most) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(most) &&
               static_cast<std::int64_t>(value.get<std::uint64_t>()) >= least;
    }
    return value.is_number_integer() && value.get<std::int64_t>() >= least &&
           value.get<std::int64_t>() <= most;
}

bool isAddressLiteral(const QString& host) {
    // Only the characters of address literals reach the parser, so no NUL or other byte can cut
    // the text short there.
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F:.]+")));
    if (!shape.match(host).hasMatch()) {
        return false;
    }
    const QByteArray text = host.toLatin1();
    // The larger IPv6 structure serves as the buffer for both parses, as an IPv4 address needs 4
    // of its 16 bytes. The parsed bytes are not used, just the result code.
    in6_addr address{};
    return inet_pton(AF_INET, text.constData(), &address) == 1 ||
           inet_pton(AF_INET6, text.constData(), &address) == 1;
}

bool isAcceptableHost(const QString& host) {
    // A first and a last character around at most 251 others make 253, the same as
    // kMostHostLength. The ends must be letters or digits, so a leading hyphen or a trailing dot
    // fails; a single character passes. Dots in a row fit the pattern, hence the separate test for
    // ".." below.
    static const QRegularExpression name(QRegularExpression::anchoredPattern(
        QStringLiteral("[a-zA-Z0-9](?:[a-zA-Z0-9.-]{0,251}[a-zA-Z0-9])?")));
    if (host.size() > kMostHostLength || host.contains(QLatin1Char('%'))) {
        return false;
    }
    return isAddressLiteral(host) ||
           (name.match(host).hasMatch() && !host.contains(QStringLiteral("..")));
}

// The host decides over the whole object: without an acceptable one, even a valid port is not
// reported. A bad port or protocol costs just its own key, so port 0 leaves the host standing.
std::optional<Json> reportServer(const ReportContext& context) {
    if (!context.host || !isAcceptableHost(*context.host)) {
        return std::nullopt;
    }
    Json server{{"host", context.host->toStdString()}};
    if (context.port && *context.port >= 1 && *context.port <= 65535) {
        server["port"] = *context.port;
    }
    if (context.transportProtocol && isListed(*context.transportProtocol, kTransportProtocols)) {
        server["transport_protocol"] = context.transportProtocol->toStdString();
    }
    return server;
}

// A device text the service may keep: no control character, no address, no user name, no
// key-value pair, no long hexadecimal run that could be an identifier.
bool isDeviceText(const Json& value, qsizetype most) {
    // Unanchored on purpose of the search: a match anywhere refuses the text. A run of 24
    // hexadecimal digits is refused, one of 23 is not.
    static const QRegularExpression forbidden(
        QStringLiteral("[\\x00-\\x1f\\x7f]|://|@|=|[a-fA-F0-9]{24,}"));
    if (!value.is_string()) {
        return false;
    }
    // The length is counted in UTF-16 units, so a character outside the basic plane counts as two.
    const QString text = QString::fromStdString(value.get<std::string>());
    return !text.isEmpty() && text.size() <= most && !forbidden.match(text).hasMatch();
}

// Works from a table of key and check pairs; to report another device value, add its row there.
// The snapshot is looked up by these keys and not walked, so unknown keys are ignored.
std::optional<Json> reportDevice(const Json& snapshot) {
    if (!snapshot.is_object()) {
        return std::nullopt;
    }
    using Check = std::function<bool(const Json&)>;
    const auto oneOf = [](const auto& allowed) -> Check {
        // Captures the list by reference in a function that outlives this call, so `oneOf` must be
        // given lists with static storage, such as the constants above.
        return [&allowed](const Json& value) { return isOneOf(value, allowed); };
    };
    const auto text = [](qsizetype most) -> Check {
        return [most](const Json& value) { return isDeviceText(value, most); };
    };
    const auto integer = [](std::int64_t least, std::int64_t most) -> Check {
        return [least, most](const Json& value) { return isIntegerWithin(value, least, most); };
    };
    // The rows also set the key order of the result, since the ordered JSON type keeps the order
    // of insertion.
    const std::pair<const char*, Check> entries[] = {
        {"device_model", text(120)},
        {"manufacturer", text(80)},
        {"os_version", text(80)},
        {"platform", oneOf(kDevicePlatforms)},
        {"connection_type", oneOf(kConnectionTypes)},
        {"device_status", oneOf(kDeviceStatuses)},
        {"network_status", oneOf(kNetworkStatuses)},
        {"os_arch", oneOf(kArchitectures)},
        {"battery_state", oneOf(kBatteryStates)},
        {"cpu_count", integer(1, 4096)},
        {"physical_memory_mb", integer(1, 16'777'216)},
        {"battery_percent", integer(0, 100)},
        {"low_power_mode", [](const Json& value) { return value.is_boolean(); }},
    };
    Json device = Json::object();
    for (const auto& [key, check] : entries) {
        if (const auto found = snapshot.find(key); found != snapshot.end() && check(*found)) {
            device[key] = *found;
        }
    }
    // With no entry passed there is no device at all, which keeps an empty object out of the
    // report.
    if (device.empty()) {
        return std::nullopt;
    }
    return device;
}

}  // namespace

std::optional<Json> measurementReportSnapshot(const Json& record) {
    static const QRegularExpression idShape(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{32}")));
    static const QRegularExpression versionShape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9][0-9.a-zA-Z+_-]{0,39}")));
    if (!record.is_object()) {
        return std::nullopt;
    }
    // A missing field reads as null, which fails the type tests below, so required fields need no
    // separate presence test.
    const auto field = [&record](const char* key) { return valueOrNull(record, key); };
    const auto duration = record.find("duration_ms");
    // Only a literal true in "_running" refuses the record; an absent one is null and differs from
    // true. Numbers compare by value, so a schema of 1.0 passes. The rates and the latency may be
    // absent or null, but the duration may not, and its presence is tested before the iterator is
    // read.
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
    // These thirteen keys, in this order, and then "services" make up the form. A rate or latency
    // missing from the record is written as null, so the set of keys does not vary.
    for (const char* key : {"schema", "id", "started_at", "platform", "app_version", "mode", "vpn_connected",
                            "route_changed", "status", "download_mbps", "upload_mbps", "latency_ms", "duration_ms"}) {
        form[key] = field(key);
    }
    form["services"] = std::move(*services);
    return form;
}

// Takes the offset in force at `time`, daylight saving included. An offset of 19,800 seconds gives
// 330 and one of -12,600 gives -210.
int zoneOffsetMinutes(const QTimeZone& zone, WallTime time) {
    // Rounds down to the millisecond, also for times before 1970, where a plain cast would round
    // towards the later one.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    // Integer division truncates toward zero, as the offset's whole minutes must.
    return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)) / 60;
}

// The first four keys are written without a test; each later block adds its key when its value
// passes. An empty state or mode is in no list and so leaves no key.
Json reportSnapshot(const ReportContext& context, const std::optional<Json>& device) {
    Json snapshot{
        {"schema", 1},
        {"captured_at", formatIsoUtc(context.capturedAt).toStdString()},
        {"platform", "macos"},
        {"timezone_offset_minutes", zoneOffsetMinutes(context.timeZone, context.capturedAt)}};
    if (isListed(context.vpnState, kTunnelStates)) {
        snapshot["vpn_state"] = context.vpnState.toStdString();
    }
    if (isListed(context.selectedMode, kReportModes)) {
        snapshot["selected_mode"] = context.selectedMode.toStdString();
    }
    if (context.activeMode && isListed(*context.activeMode, kReportModes)) {
        snapshot["active_mode"] = context.activeMode->toStdString();
    }
    // A start later than the report's own time is left out, while an equal one is kept. The
    // elapsed seconds below are judged on their own and are not compared with this start.
    if (context.sessionStartedAt && *context.sessionStartedAt <= context.capturedAt) {
        snapshot["session_started_at"] = formatIsoUtc(*context.sessionStartedAt).toStdString();
    }
    if (context.sessionElapsedSeconds && *context.sessionElapsedSeconds >= 0 &&
        *context.sessionElapsedSeconds <= kMostSessionSeconds) {
        snapshot["session_elapsed_seconds"] = *context.sessionElapsedSeconds;
    }
    // The range includes zero, so the second test shuts it out. Both sides must pass, which means
    // the context's default size of 0 by 0 gives no "screen" rather than half of one.
    const auto isScreenSide = [](double side) {
        return isWithin(side, 0, kMostScreenSide) && side > 0;
    };
    if (isScreenSide(context.screenWidth) && isScreenSide(context.screenHeight)) {
        snapshot["screen"] = Json{{"width", context.screenWidth}, {"height", context.screenHeight}};
    }
    if (isWithin(context.pixelRatio, 0, kMostPixelRatio) && context.pixelRatio > 0) {
        snapshot["pixel_ratio"] = context.pixelRatio;
    }
    // Zero is a real reading and is reported; a missing one leaves the key out.
    if (context.trafficDownloadMbps && isWithin(*context.trafficDownloadMbps, 0, kMostRate)) {
        snapshot["traffic_download_mbps"] = *context.trafficDownloadMbps;
    }
    if (context.trafficUploadMbps && isWithin(*context.trafficUploadMbps, 0, kMostRate)) {
        snapshot["traffic_upload_mbps"] = *context.trafficUploadMbps;
    }
    if (context.catalogUpdatedAt) {
        snapshot["catalog_updated_at"] = formatIsoUtc(*context.catalogUpdatedAt).toStdString();
    }
    if (auto server = reportServer(context)) {
        snapshot["server"] = std::move(*server);
    }
    // Two ways lead to no "device" key: no snapshot was given, or none of its entries passed.
    if (device) {
        if (auto entries = reportDevice(*device)) {
            snapshot["device"] = std::move(*entries);
        }
    }
    return snapshot;
}

// Because the route key holds the start of the connection, a reconnect in the same mode with a new
// start counts as another route.
bool MeasurementContext::sameRoute(const MeasurementContext& other) const {
    return mode == other.mode && vpnConnected == other.vpnConnected && routeKey == other.routeKey;
}

}  // namespace quil
