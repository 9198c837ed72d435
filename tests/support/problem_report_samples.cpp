/*
 * Builds fixed inputs for problem report tests: a screen context, a device snapshot, a speed
 * measurement and a site check. Their times belong together around 07:00 UTC on 1 March 2026, so a
 * change to one may need changes in the others. No clock or device is read, which keeps results
 * the same on each run. The JSON samples use the ordered type, so their keys are written out in
 * the order listed here.
 */
#include "tests/support/problem_report_samples.h"

namespace quil::test {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

ReportContext sampleReportContext() {
    const WallTime morning = WallTime(sys_days(2026y / March / 1) + 7h);
    // The times are chosen to show conversion mistakes. The zone is 3 * 3600 = 10800 seconds east,
    // so 07:00 UTC reads 10:00 locally. The session began at 06:30, which agrees with 1800 elapsed
    // seconds. The catalog time is 9 h 45 min earlier, 21:15 UTC on 28 February, yet 00:15 on 1
    // March in the local zone. The extra 123456 microseconds tell whether a format cuts fractions.
    return ReportContext{
        .vpnState = QStringLiteral("connected"),
        .capturedAt = morning + 123456us,
        .timeZone = QTimeZone(3 * 3600),
        .sessionStartedAt = morning - 30min,
        .sessionElapsedSeconds = 1800,
        .selectedMode = QStringLiteral("smart"),
        .activeMode = QStringLiteral("smart"),
        .screenWidth = 1280,
        .screenHeight = 800,
        .pixelRatio = 2,
        .trafficDownloadMbps = 12.5,
        .trafficUploadMbps = 3.25,
        .host = QStringLiteral("de1.quilvpn.example"),
        .port = 8443,
        .transportProtocol = QStringLiteral("vless"),
        .catalogUpdatedAt = morning - 9h - 45min,
    };
}

Json sampleDeviceSnapshot() {
    // A battery level of 0 and a false low power mode are real values here; code that treats them
    // as absent would lose two entries.
    return Json{{"platform", "macos"},
                {"connection_type", "wifi"},
                {"device_status", "available"},
                {"network_status", "available"},
                {"device_model", "MacBookPro18,3"},
                {"manufacturer", "Apple"},
                {"os_version", "macOS 14.4"},
                {"cpu_count", 8},
                {"physical_memory_mb", 16384},
                {"battery_percent", 0},
                {"low_power_mode", false},
                {"os_arch", "arm64"},
                {"battery_state", "charging"}};
}

Json sampleMeasurement() {
    // The run starts at 06:50, inside the sample session, and its 9120 ms end before the context
    // is captured. Json::array is spelled out because nlohmann turns a braced list of name and
    // value pairs into an object, while each service holds a list of results.
    return Json{{"schema", 1},
                {"id", "0123456789abcdef0123456789abcdef"},
                {"started_at", "2026-03-01T06:50:00.000Z"},
                {"platform", "macos"},
                {"app_version", "1.4.0+52"},
                {"mode", "smart"},
                {"vpn_connected", true},
                {"route_changed", false},
                {"status", "complete"},
                {"download_mbps", 81.5},
                {"upload_mbps", 20.25},
                {"latency_ms", 33},
                {"duration_ms", 9120},
                {"services",
                 {{"openai",
                   Json::array({{{"status", "ok"}, {"http_code", 401}, {"latency_ms", 210.5}}})}}}};
}

// The record goes through SiteDiagnosticRecord::fromJson rather than being filled in field by
// field, so the sample has to be acceptable to that parser. The stages add up to 120 + 80 + 150 +
// 200 = 550 ms, less than the 842 ms of the whole check.
SiteDiagnosticRecord sampleSiteRecord() {
    const QString conclusion = QStringLiteral(
        "Сайт ответил HTTP 403: возможны защита от автоматических запросов или ограничение "
        "доступа. Это само по себе не означает сбой VPN. Проверено через текущую сеть устройства; "
        "правило маршрута и выходной IP не определялись.");
    // The conclusion is joined into the JSON text unescaped, so it must stay free of double
    // quotes, backslashes and line breaks, or parsing throws.
    const QString text =
        QStringLiteral(
            R"({"schema":1,"id":"0123456789abcdef0123456789abcdef","target_host":"example.com",)"
            R"("started_at":"2026-03-01T07:00:00.000Z","duration_ms":842,"stages":[)"
            R"({"stage":"dns","status":"ok","duration_ms":120,"dns_address_count":2},)"
            R"({"stage":"tcp","status":"ok","duration_ms":80},)"
            R"({"stage":"tls","status":"ok","duration_ms":150},)"
            R"({"stage":"http","status":"error","duration_ms":200,"error_kind":"http_status",)"
            R"("http_code":403}],"conclusion":")") +
        conclusion +
        QStringLiteral(R"(","conclusion_kind":"http_error","scope":"device",)"
                       R"("connection":{"mode":"smart","vpn_connected":true,"route_changed":false,)"
                       R"("app_version":"1.4.0+27"}})");
    return SiteDiagnosticRecord::fromJson(Json::parse(text.toStdString()));
}

}  // namespace quil::test
