/*
 * Builds three fixed reports and the diagnostic sections that belong to them: a full client
 * report, a server report and a feedback report with no sections. Each details function embeds the
 * matching plain report, so the list and the detail screen agree on the same values. Times derive
 * from kStoredMoment or are written as UTC text near it, which keeps results independent of the
 * real clock. The payloads deliberately differ in shape, with absent fields, empty text and mixed
 * time formats.
 */
#include "tests/support/report_detail_fixtures.h"

#include <memory>

namespace quil::test {

namespace {

using Json = nlohmann::ordered_json;

// Milliseconds of the stored moment moved by `seconds`.
long long millisecondsAt(long long seconds) {
    // Shifts in seconds first and scales afterwards: -300 gives 1,772,690,561,000, five minutes
    // before the stored moment.
    return (kStoredMoment + seconds) * 1000;
}

// Entries run newest first, one minute apart, and alternate between the two services. Entry 0 is
// openai on nl-2 at the stored moment; entry 9 is universal on de-1, 540 seconds earlier.
Json switches() {
    Json list = Json::array();
    for (int i = 0; i < 10; ++i) {
        const bool openai = i % 2 == 0;
        list.push_back({{"created_at", kStoredMoment - 60 * i},
                        {"service", openai ? "openai" : "universal"},
                        {"node_tag", openai ? "nl-2" : "de-1"},
                        {"node_name", openai ? "Нидерланды 2" : "Германия 1"}});
    }
    return list;
}

}  // namespace

// The titles hold Cyrillic text, hence the UTF-8 conversion. The data is moved into a shared const
// value, so copies of a section can share it without changing it.
BlackBoxSection section(const char* id, const char* title, Json data) {
    return BlackBoxSection(QString::fromUtf8(id), QString::fromUtf8(title),
                           std::make_shared<const Json>(std::move(data)));
}

BlackBoxReport clientReport() {
    return BlackBoxReport{.id = QStringLiteral("e:0123456789abcdef0123456789abcdef"),
                          .receivedAt = WallTime(std::chrono::seconds(kStoredMoment + 20)),
                          .title = QStringLiteral("Не открывается ChatGPT"),
                          .description = QStringLiteral("С утра не грузится, остальное работает."),
                          .platform = QStringLiteral("macos"),
                          .appVersion = QStringLiteral("1.4.0+88"),
                          .kind = BlackBoxReportKind::error,
                          .reporterId = QStringLiteral("00112233445566778899aabbccddeeff"),
                          .reporterName = QStringLiteral("Анна"),
                          .reporterNote = QStringLiteral("из чата поддержки")};
}

// Description, app version and the reporter fields are left at their defaults, unlike in
// clientReport(). It arrives 5 seconds after the moment its later snapshot carries.
BlackBoxReport serverReport() {
    return BlackBoxReport{.id = QStringLiteral("s:fedcba9876543210fedcba9876543210"),
                          .receivedAt = WallTime(std::chrono::seconds(kStoredMoment + 5)),
                          .title = QStringLiteral("Отказ проверки OpenAI"),
                          .platform = QStringLiteral("server"),
                          .kind = BlackBoxReportKind::server};
}

// Received exactly one hour before the stored moment, at 05:07:41 UTC, so it is the oldest of the
// three reports. It names no platform or reporter.
BlackBoxReport bareReport() {
    return BlackBoxReport{.id = QStringLiteral("f:0123456789ab"),
                          .receivedAt = WallTime(std::chrono::seconds(kStoredMoment - 3600)),
                          .title = QStringLiteral("Пожелание"),
                          .description = QStringLiteral("Добавьте тёмную иконку."),
                          .kind = BlackBoxReportKind::feedback};
}

BlackBoxReportDetails clientReportDetails() {
    // The snapshot time is a number of milliseconds while the event times are ISO text, so a
    // reader has to handle both. The failed connect at 06:07:30 lies 11 seconds before the
    // snapshot, and the session length of 754 seconds is 12 minutes 34 seconds.
    const Json client = {{"status", "sent"},
                         {"app_version", "1.4.0+88"},
                         {"current_snapshot",
                          {{"captured_at", millisecondsAt(0)},
                           {"active_mode", "smart"},
                           {"selected_mode", "dynamic"},
                           {"vpn_state", "connected"},
                           {"session_elapsed_seconds", 754},
                           {"platform", "macos"},
                           {"device",
                            {{"device_model", "MacBookPro18,3"},
                             {"manufacturer", "Apple"},
                             {"platform", "macos"},
                             {"os_version", "14.4.1"},
                             {"connection_type", "wifi"},
                             {"physical_memory_mb", 16384},
                             {"battery_percent", 80},
                             {"low_power_mode", false}}}}},
                         {"recent_app_events",
                          Json::array({{{"event", "connect"}, {"at", "2026-03-05T06:01:02.000Z"}},
                                       {{"event", "connectFailed"},
                                        {"at", "2026-03-05T06:07:30.000Z"},
                                        {"failure_stage", "coreStart"}}})}};
    const Json network = {{"public_ip", "203.0.113.7"},
                          {"local_ip", "192.168.1.20"},
                          {"mode", "smart"},
                          {"online", true},
                          {"connection_context", {{"mode", "smart"}, {"vpn_connected", true}}}};
    // Repeats the model and system version from the client snapshot's device, but under a partly
    // different set of keys: "os" here against "platform" there, and a processor count that the
    // snapshot lacks.
    const Json device = {{"device_model", "MacBookPro18,3"},
                         {"os", "macOS"},
                         {"os_version", "14.4.1"},
                         {"processor_count", 10}};
    // One object rather than an array, with the same failure stage as the last app event above.
    // Its description is present but empty, which is a different case from a missing key.
    const Json events = {{"event", "connectFailed"},
                         {"error_kind", "timeout"},
                         {"failure_stage", "coreStart"},
                         {"cause_type", "TimeoutException"},
                         {"os_error_code", 60},
                         {"rpc_code", 4},
                         {"description", ""}};
    // Start times again come in two forms: ISO text for the site check, and milliseconds for the
    // speed measurement, which falls at 06:02:41 UTC. Durations mix the whole number 12 with the
    // fraction 35.5.
    const Json measurements = {
        {"site_diagnostic",
         {{"target_host", "chatgpt.com"},
          {"started_at", "2026-03-05T06:05:12Z"},
          {"scope", "device"},
          {"conclusion", "Сайт ответил HTTP 403."},
          {"stages",
           Json::array({{{"stage", "dns"}, {"status", "complete"}, {"duration_ms", 12}},
                        {{"stage", "http"}, {"status", "failed"}, {"duration_ms", 35.5}}})}}},
        {"last_measurement",
         {{"download_mbps", 87.4},
          {"upload_mbps", 12.0},
          {"latency_ms", 35.5},
          {"started_at", millisecondsAt(-300)},
          {"mode", "smart"},
          {"status", "complete"}}}};
    return BlackBoxReportDetails{
        .report = clientReport(),
        .sections = {section("client", "Приложение", client), section("network", "Сеть", network),
                     section("device", "Устройство", device), section("events", "События", events),
                     section("measurements", "Замеры", measurements)},
        .redacted = true};
}

BlackBoxReportDetails serverReportDetails() {
    // A brace list whose elements are all pairs starting with a string becomes a JSON object, so
    // the real lists are spelled with Json::array. The second and third units omit SubState and
    // NRestarts. The third route selects "direct", which has no entry in nodes, so no display name
    // can be found for that tag.
    const Json after = {
        {"at", kStoredMoment},
        {"units", Json::array({{{"Id", "route-gateway.service"},
                                {"ActiveState", "active"},
                                {"SubState", "running"},
                                {"NRestarts", 0}},
                               {{"Id", "route-controller.service"}, {"ActiveState", "failed"}},
                               {{"Id", "sshd.service"}, {"ActiveState", "active"}}})},
        {"selected", {{"universal", "de-1"}, {"openai", "nl-2"}, {"Прямой интернет", "direct"}}},
        {"nodes", Json::array({{{"tag", "de-1"}, {"name", "Германия 1"}},
                               {{"tag", "nl-2"}, {"name", "Нидерланды 2"}}})},
        {"switches", switches()},
        {"load", Json::array({0.4, 0.3, 0.2})},
        {"uptime_seconds", 86400}};
    // The earlier snapshot holds nothing but its time, one minute before the later one, so a
    // comparison finds no units or routes on that side.
    const Json server = {{"snapshot_before", {{"at", kStoredMoment - 60}}},
                         {"snapshot_after", after}};
    // Each probe has a different shape: a success with two timings, a skip without code or
    // timings, a timeout with code 0 and only a total of 8000 ms, and one that carries just its
    // service name.
    const Json measurements = {
        {"probes", Json::array({{{"service", "universal"},
                                 {"http_code", 200},
                                 {"timings_ms", {{"total", 412}, {"connect", 80}}}},
                                {{"service", "telegram"}, {"result", "skipped"}},
                                {{"service", "openai"},
                                 {"http_code", 0},
                                 {"result", "timeout"},
                                 {"timings_ms", {{"total", 8000}}}},
                                {{"service", "youtube"}}})}};
    // Sets truncated and leaves redacted at its default, the reverse of clientReportDetails(), so
    // each flag can be checked alone.
    return BlackBoxReportDetails{
        .report = serverReport(),
        .sections = {section("server", "Состояние сервера", server),
                     section("measurements", "Проверки маршрутов", measurements)},
        .truncated = true};
}

BlackBoxReportDetails bareReportDetails() {
    return BlackBoxReportDetails{.report = bareReport()};
}

}  // namespace quil::test
