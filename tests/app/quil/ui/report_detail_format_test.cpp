/*
 * Checks the functions that turn a stored diagnostic report into Russian text for display. Small
 * formatters translate a key, a value or a server time; the summary functions walk a report's
 * sections, choose among alternative sources and return label and value rows in a fixed order. A
 * last group names what a client report lacks and condenses server snapshots, probes and route
 * switches. The tests are mostly tables of input and expected text, and those with times run under
 * a fixed zone, because the output is local time.
 */
#include "app/quil/ui/report_detail_format.h"

#include "tests/support/qt_printers.h"
#include "tests/support/report_detail_fixtures.h"
#include "tests/support/zone_scope.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quil {

// GoogleTest finds this printer by argument-dependent lookup in the namespace of SummaryFact.
// Inside the unnamed namespace below it would not be found, and a failure would print raw bytes.
void PrintTo(const SummaryFact& fact, std::ostream* out) {
    *out << fact.label.toStdString() << " = " << fact.value.toStdString();
}

namespace {

using Json = nlohmann::ordered_json;
using test::kStoredMoment;
using test::section;

// Three hours east of UTC all year: 06:07:41 UTC is 09:07:41 here.
constexpr const char* kZone = "MSK-3";

QString u(const char* text) {
    return QString::fromUtf8(text);
}

// Keeps expected rows readable as pairs of literals. Order and repeats are kept, so comparing with
// the result also checks the order of the rows.
std::vector<SummaryFact> facts(std::initializer_list<std::pair<const char*, const char*>> rows) {
    std::vector<SummaryFact> out;
    for (const auto& [label, value] : rows) {
        out.push_back({u(label), u(value)});
    }
    return out;
}

// The report defaults to a client report. Tests of the server summary use that default too, as
// there the sections alone decide the result.
BlackBoxReportDetails detailsOf(std::vector<BlackBoxSection> sections,
                                BlackBoxReport report = test::clientReport()) {
    return BlackBoxReportDetails{.report = std::move(report), .sections = std::move(sections)};
}

// The lookup does no trimming and no case folding: "Id" is a service's name field and gets a
// label, while "id" comes back unchanged, and so does "public_ip " with its trailing space. Two
// keys may share a label, as processor_count and cpu_count do. An unknown key is its own label, so
// nothing stored disappears from the view.
TEST(ReportDetailFormatTest, LabelsKnownKeysByExactMatchAndLeavesOthersAsTheyAre) {
    const struct {
        const char* key;
        const char* label;
    } cases[] = {
        {"client_ip", "IP клиента"},
        {"public_ip", "Публичный IP клиента"},
        {"physical_memory_mb", "Оперативная память"},
        {"traffic_download_mbps", "Текущий трафик ↓ (не замер скорости)"},
        {"redirect_host", "Домен перенаправления (не проверялся)"},
        {"processor_count", "Логических процессоров"},
        {"cpu_count", "Логических процессоров"},
        {"started_at", "Время замера"},
        {"measured_at", "Время замера"},
        {"Id", "Служба"},
        {"ActiveState", "Состояние службы"},
        {"NRestarts", "Перезапусков"},
        // Case counts, and section titles, list positions and unknown keys are shown as given.
        {"id", "id"},
        {"activestate", "activestate"},
        {"Public_ip", "Public_ip"},
        {"public_ip ", "public_ip "},
        {"Замеры", "Замеры"},
        {"Запись 3", "Запись 3"},
        {"", ""},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(diagnosticLabel(u(row.key)), u(row.label)) << row.key;
    }
}

// The key decides how a value is read. "connected" is translated under "state" but stays as it is
// under "result", and a boolean or a null gets its word whatever the key. A value outside a key's
// known words is shown unchanged, as "quic" is for a stage.
TEST(ReportDetailFormatTest, ShowsLeafValuesByTheirKeys) {
    // In a POSIX zone string the offset counts westwards, hence the minus for a zone east of UTC.
    // Without the scope the expected times would depend on the machine.
    const test::ZoneScope zone(kZone);
    const long long moment = kStoredMoment * 1000;
    // Under the two time keys a number counts as a moment from 200,000,000,000 inclusive to
    // 200,000,000,000,000 exclusive, in milliseconds. The same moment in seconds, 1772690861,
    // falls below the range and is shown as a plain number, and so is a millisecond count under
    // "captured_at".
    const struct {
        // The mode keys translate known ids and otherwise make a name out of the id: "new_york"
        // becomes "New York". Case counts here as well, so "Smart" is not taken for the id "smart"
        // and passes through.
        const char* key;
        // A fractional moment is first rounded to whole milliseconds, then cut to seconds: 999.6
        // ms more becomes 1000 and moves 41 to 42, whereas 600 ms more stays at 41. A date-time
        // without a zone is taken as local time, so 09:07:41 there equals 06:07:41Z.
        Json value;
        // Mebibytes are multiplied by 1.048576 and given one decimal: 1024 becomes 1073.741824 and
        // is shown as 1073.7. Other numbers keep their JSON form with a unit added, so a stored
        // 12.0 keeps its ".0" and an integer 4 gets none. Arrays appear as compact JSON.
        const char* shown;
    } cases[] = {
        {"anything", nullptr, "Не передано"},
        {"success", true, "Да"},
        {"vpn_connected", false, "Нет"},
        {"status", true, "Да"},
        {"scope", "device", "Устройство пользователя"},
        {"scope", "server", "server"},
        {"stage", "dns", "DNS · поиск адреса"},
        {"stage", "http", "HTTPS · ответ сайта"},
        {"stage", "quic", "quic"},
        {"stage", 2, "2"},
        {"transition", "failure_repeat", "Сбой повторяется"},
        {"transition", "recovery", "Связь восстановлена"},
        {"response_kind", "empty", "Пустой ответ"},
        {"response_kind", "xml", "xml"},
        {"duration_scope", "sweep", "Полный цикл проверок"},
        {"duration_scope", "request", "request"},
        // Millisecond counts of a moment under the two time keys; the same moment in seconds and
        // the range's ends.
        {"started_at", moment, "05.03.2026 · 09:07:41"},
        {"completed_at", moment + 600, "05.03.2026 · 09:07:41"},
        {"completed_at", double(moment) + 999.6, "05.03.2026 · 09:07:42"},
        {"started_at", kStoredMoment, "1772690861"},
        {"started_at", 200'000'000'000LL, "03.05.1976 · 22:33:20"},
        {"started_at", 199'999'999'999LL, "199999999999"},
        {"started_at", 200'000'000'000'000LL, "200000000000000"},
        {"captured_at", moment, "1772690861000"},
        // Numbers with their units; mebibytes shown as megabytes with one decimal.
        {"physical_memory_mb", 1024, "1073.7 МБ"},
        {"disk_free_mb", 0.5, "0.5 МБ"},
        {"disk_free_mb", 100000, "104857.6 МБ"},
        {"battery_percent", 80, "80 %"},
        {"latency_ms", 35.5, "35.5 мс"},
        {"jitter_ms", 4, "4 мс"},
        {"download_mbps", 12.0, "12.0 Мбит/с"},
        {"traffic_upload_mbps", 0.25, "0.25 Мбит/с"},
        {"device_memory_gb", 8, "8 ГБ"},
        {"uptime_seconds", 86400, "86400 с"},
        {"os_error_code", -61, "-61"},
        {"load", 12.0, "12.0"},
        {"status", 3, "3"},
        // A date-time text under "started_at" alone, shown without seconds.
        {"started_at", "2026-03-05T06:07:41Z", "05.03.2026 · 09:07"},
        {"started_at", "2026-03-05T09:07:41", "05.03.2026 · 09:07"},
        {"started_at", "вчера", "вчера"},
        {"completed_at", "2026-03-05T06:07:41Z", "2026-03-05T06:07:41Z"},
        {"status", "interrupted", "Прерван"},
        {"status", "sent", "sent"},
        {"vpn_state", "disconnecting", "Отключение"},
        {"state", "failed", "Ошибка"},
        {"connection_type", "cellular", "Мобильная сеть"},
        {"connection_type", "none", "Нет сети"},
        {"mode", "new_york", "New York"},
        {"selected_mode", "direct", "Технический"},
        {"active_mode", "unknown", "Не определён"},
        {"active_mode", "Smart", "Smart"},
        {"state", "connected", "Подключён"},
        {"result", "connected", "connected"},
        {"description", "", ""},
        {"", "text", "text"},
        {"frames", Json::array({1, "a"}), "[1,\"a\"]"},
    };
    for (const auto& row : cases) {
        // The value goes in by pointer because a key may have no value at all.
        EXPECT_EQ(diagnosticValue(u(row.key), &row.value), u(row.shown))
            << row.key << " " << row.value.dump();
    }
    // An absent value reads the same as a stored null.
    EXPECT_EQ(diagnosticValue(u"latency_ms", nullptr), u("Не передано"));
}

// diagnosticValue() leaves an empty text empty, as a row of the table above shows. The leaf form
// puts words in its place, so that a line of the view is not blank. A single space is not empty
// and stays.
TEST(ReportDetailFormatTest, LeavesShowEmptyTextsAndMissingValuesInWords) {
    const Json empty = "";
    const Json blank = " ";
    EXPECT_EQ(diagnosticLeafText(u"description", &empty), u("Пустое значение"));
    EXPECT_EQ(diagnosticLeafText(u"description", &blank), u(" "));
    EXPECT_EQ(diagnosticLeafText(u"description", nullptr), u("Не передано"));
}

// Unlike the client's time keys, a server stamp is a number of seconds, accepted above 0 and below
// 20,000,000,000. A moment given in milliseconds is therefore out of range and counts as not saved
// instead of landing in a far year. Seconds are shown, the year is not.
TEST(ReportDetailFormatTest, ServerStampsAreSecondsOrDateTimes) {
    const test::ZoneScope zone(kZone);
    // Fractions follow the same rounding as client times: 0.4996 s is 500 ms and stays within
    // second 41, while 0.9996 s is 1000 ms and moves to 42. The value 1 is one second after the
    // epoch, which is 03:00:01 in this zone.
    const struct {
        Json value;
        const char* shown;
    } cases[] = {
        {kStoredMoment, "05.03 · 09:07:41"},
        {double(kStoredMoment) + 0.4996, "05.03 · 09:07:41"},
        {double(kStoredMoment) + 0.9996, "05.03 · 09:07:42"},
        {1, "01.01 · 03:00:01"},
        {19'999'999'999LL, "11.10 · 14:33:19"},
        {"2026-03-05T06:07:41.250Z", "05.03 · 09:07:41"},
        {"2026-03-05 09:07:41", "05.03 · 09:07:41"},
        {0, "Время не сохранено"},
        {-5, "Время не сохранено"},
        {20'000'000'000LL, "Время не сохранено"},
        {kStoredMoment * 1000, "Время не сохранено"},
        {"вчера вечером", "Время не сохранено"},
        {"", "Время не сохранено"},
        {true, "Время не сохранено"},
        {Json::object(), "Время не сохранено"},
        {nullptr, "Время не сохранено"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(stamp(&row.value), u(row.shown)) << row.value.dump();
    }
    // A missing pointer and a JSON null give the same words, so callers can pass the result of a
    // lookup without checking it.
    EXPECT_EQ(stamp(nullptr), u("Время не сохранено"));
}

// The comparison covers the full list, so a moved, added or lost row fails. Two rows show the same
// mode differently: the report's mode stays the raw "smart", while the active mode in the app is
// translated to "Smart Adaptive".
TEST(ReportDetailFormatTest, SummarisesAClientReportInItsFixedOrder) {
    const test::ZoneScope zone(kZone);
    EXPECT_EQ(summaryFacts(test::clientReportDetails()),
              facts({
                  {"Публичный IP клиента", "203.0.113.7"},
                  {"Локальный IP клиента", "192.168.1.20"},
                  {"Устройство", "MacBookPro18,3"},
                  {"Производитель", "Apple"},
                  {"ОС / платформа", "macos 14.4.1"},
                  {"Режим", "smart"},
                  {"Активный режим в приложении", "Smart Adaptive"},
                  {"Выбранный режим в приложении", "Dynamic"},
                  {"Снимок при отправке", "05.03.2026 · 09:07:41"},
                  {"Состояние VPN", "Подключён"},
                  {"Тип сети", "Wi-Fi"},
                  {"Длительность сессии", "754 с"},
                  {"Статус обращения", "sent"},
                  {"Тип ошибки", "timeout"},
                  {"Этап сбоя VPN", "coreStart"},
                  {"Причина ошибки", "TimeoutException"},
                  {"Код ошибки системы", "60"},
                  {"Код связи с VPN-службой", "4"},
                  {"Событие", "connectFailed"},
                  {"Проверяемый сайт", "chatgpt.com"},
                  {"Проверка с устройства", "05.03.2026 · 09:05"},
                  {"Результат проверки сайта", "Сайт ответил HTTP 403."},
                  {"Скачивание ↓", "87.4 Мбит/с"},
                  {"Отправка ↑", "12.0 Мбит/с"},
                  {"Задержка", "35.5 мс"},
                  {"Время замера", "05.03.2026 · 09:02:41"},
                  {"Режим замера", "smart"},
                  {"Статус замера", "Завершён"},
              }));
}

// Each case isolates one rule on which source feeds a row and when the row is dropped. Presence is
// decided before content: the snapshot's device model " " hides the usable "MacBookAir10,1" of the
// device section, and being blank it then gives no row.
TEST(ReportDetailFormatTest, SummaryFollowsItsFallbacksAndConditions) {
    const test::ZoneScope zone(kZone);
    // A platform that differs from the "macos" in the sections shows which source was used:
    // "linux" in a result means that the report's own field was the last resort.
    BlackBoxReport linuxReport = test::clientReport();
    linuxReport.platform = QStringLiteral("linux");
    const struct {
        const char* name;
        // Platform and version are picked separately and joined. With a platform stored as a map
        // and the version 14, the map is dropped and "14" stands alone; the section's "macOS" and
        // the report's "linux" are not tried, since the map was present.
        std::vector<BlackBoxSection> sections;
        BlackBoxReport report;
        // A measurement gives rows if it holds at least one real number. The text "87" is not a
        // number, so that measurement loses its time and status rows as well, while a latency of
        // 20 is enough to bring in a time row that says the time was not saved.
        std::vector<SummaryFact> expected;
    } cases[] = {
        {"the same selected and active mode gives the active one only",
         {section("client", "c",
                  {{"current_snapshot", {{"active_mode", "smart"}, {"selected_mode", "smart"}}}})},
         linuxReport,
         facts({{"ОС / платформа", "linux"}, {"Активный режим в приложении", "Smart Adaptive"}})},
        {"a selected mode without an active one",
         {section("client", "c", {{"current_snapshot", {{"selected_mode", "frankfurt"}}}})},
         linuxReport,
         facts({{"ОС / платформа", "linux"}, {"Выбранный режим в приложении", "Frankfurt"}})},
        {"the device section stands in for the snapshot's device, and the snapshot for a device it "
         "lacks",
         {section("client", "c",
                  {{"current_snapshot", {{"platform", "macos"}, {"connection_type", "ethernet"}}}}),
          section("device", "d",
                  {{"model", "iMac"}, {"manufacturer", "Apple"}, {"system_version", "13.6"}})},
         linuxReport,
         facts({{"Устройство", "iMac"},
                {"Производитель", "Apple"},
                {"ОС / платформа", "macos 13.6"},
                {"Тип сети", "Ethernet"}})},
        {"the first present source wins even when blank, and other types are left out",
         {section("client", "c",
                  {{"current_snapshot",
                    {{"device", {{"device_model", " "}, {"platform", {{"a", 1}}}}}}}}),
          section("device", "d",
                  {{"device_model", "MacBookAir10,1"}, {"os", "macOS"}, {"os_version", 14}}),
          section("network", "n",
                  {{"public_ip", Json::array({"1.1.1.1"})},
                   {"local_ip", ""},
                   {"connection_context", {{"mode", "dynamic"}}}})},
         linuxReport,
         facts({{"ОС / платформа", "14"}, {"Режим", "dynamic"}})},
        {"nothing stored leaves the report's own platform",
         {},
         linuxReport,
         facts({{"ОС / платформа", "linux"}})},
        {"a section of the wrong shape counts as empty",
         {section("network", "n", Json::array({{{"public_ip", "1.1.1.1"}}}))},
         test::bareReport(),
         {}},
        {"a measurement in the section itself: no mode or status rows, an unsaved time",
         {section("measurements", "m",
                  {{"download_mbps", "fast"}, {"latency_ms", 20}, {"mode", "smart"}})},
         test::bareReport(),
         facts({{"Задержка", "20 мс"}, {"Время замера", "Не сохранено"}})},
        {"a measurement without numbers is left out entirely",
         {section(
             "measurements", "m",
             {{"last_measurement",
               {{"download_mbps", "87"}, {"started_at", kStoredMoment}, {"status", "complete"}}}})},
         test::bareReport(),
         {}},
        {"a site check that is no map is left out",
         {section("measurements", "m",
                  {{"site_diagnostic", "chatgpt.com"}, {"target_host", "chatgpt.com"}})},
         test::bareReport(),
         {}},
        {"event codes and booleans",
         {section("events", "e",
                  {{"os_error_code", -61},
                   {"rpc_code", 0},
                   {"platform_code", true},
                   {"event", nullptr}})},
         test::bareReport(),
         facts({{"Код ошибки системы", "-61"},
                {"Код связи с VPN-службой", "0"},
                {"Код VPN-службы", "Да"}})},
    };
    for (const auto& row : cases) {
        // The case name is printed on failure, as the rows alone do not tell which rule broke.
        EXPECT_EQ(summaryFacts(detailsOf(row.sections, row.report)), row.expected) << row.name;
    }
}

// Three things can be missing: the app version, the device model and a connection measurement,
// named in this order. A server report is exempt even with no sections at all.
TEST(ReportDetailFormatTest, NamesWhatAClientReportLacks) {
    // A version made of spaces has to count as missing, so this report exercises both the trimming
    // and the fallback to the client section's app_version.
    BlackBoxReport unversioned = test::clientReport();
    unversioned.appVersion = QStringLiteral("  ");
    // For the measurement a real number suffices, even a latency of 0, and so does a filled speed
    // test map. Empty maps, the text "done" and a speed given as the text "9" do not count. A
    // model must be a non-empty text, so 7 and "" leave it missing.
    const struct {
        const char* name;
        std::vector<BlackBoxSection> sections;
        BlackBoxReport report;
        QStringList expected;
    } cases[] = {
        {"everything stored", test::clientReportDetails().sections, test::clientReport(), {}},
        {"nothing stored",
         {},
         unversioned,
         {u("версия приложения"), u("модель устройства"), u("замер связи")}},
        {"a server report lacks nothing", {}, test::serverReport(), {}},
        {"the version from the client section",
         {section("client", "c", {{"app_version", "1.4.0"}})},
         unversioned,
         {u("модель устройства"), u("замер связи")}},
        {"a blank version and a model that is no text",
         {section("client", "c",
                  {{"app_version", " "}, {"current_snapshot", {{"device_model", 7}}}}),
          section("device", "d", {{"model", ""}})},
         unversioned,
         {u("версия приложения"), u("модель устройства"), u("замер связи")}},
        {"a model on the snapshot itself and a latency alone",
         {section("client", "c", {{"current_snapshot", {{"device_model", "Mac14,2"}}}}),
          section("measurements", "m", {{"latency_ms", 0}})},
         test::clientReport(),
         {}},
        {"empty measurements do not count",
         {section("device", "d", {{"device_model", "Mac14,2"}}),
          section("measurements", "m",
                  {{"site_diagnostic", Json::object()},
                   {"last_measurement", Json::object()},
                   {"speed_test", "done"},
                   {"download_mbps", "9"}})},
         test::clientReport(),
         {u("замер связи")}},
        {"a stored speed test counts",
         {section("device", "d", {{"device_model", "Mac14,2"}}),
          section("measurements", "m", {{"speed_test", {{"x", 1}}}})},
         test::clientReport(),
         {}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(missingDiagnosticFields(detailsOf(row.sections, row.report)), row.expected)
            << row.name;
    }
}

// Rows come in blocks: the snapshot time, the services, the chosen routes, the probes and then the
// switches from newest to oldest. Node tags are replaced by node names where a node is known, and
// a state without a translation, such as "failed", is shown raw.
TEST(ReportDetailFormatTest, SummarisesTheServiceRoutesAndChecks) {
    const test::ZoneScope zone(kZone);
    const auto summary = serverSummary(test::serverReportDetails());
    // The summary is optional, so its presence has to be settled before it is dereferenced below.
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->rows, facts({
                                 {"Снимок состояния сервера", "05.03 · 09:07:41"},
                                 {"VPN-шлюз", "Работает"},
                                 {"Выбор маршрутов", "failed"},
                                 {"Остальной интернет", "Германия 1"},
                                 {"OpenAI", "Нидерланды 2"},
                                 {"Интернет", "direct"},
                                 {"Проверка: ChatGPT", "HTTP 200 · 412 мс"},
                                 {"Проверка: OpenAI", "timeout · 8000 мс"},
                                 {"Проверка: YouTube", "Не завершён"},
                                 {"05.03 · 09:07:41 · OpenAI", "Нидерланды 2"},
                                 {"05.03 · 09:06:41 · Остальной интернет", "Германия 1"},
                                 {"05.03 · 09:05:41 · OpenAI", "Нидерланды 2"},
                                 {"05.03 · 09:04:41 · Остальной интернет", "Германия 1"},
                                 {"05.03 · 09:03:41 · OpenAI", "Нидерланды 2"},
                                 {"05.03 · 09:02:41 · Остальной интернет", "Германия 1"},
                                 {"05.03 · 09:01:41 · OpenAI", "Нидерланды 2"},
                                 {"05.03 · 09:00:41 · Остальной интернет", "Германия 1"},
                             }));
    // Eight switches are listed, and the flag says that the stored history was longer, so the view
    // can note it.
    EXPECT_TRUE(summary->historyCut);
}

// Covers the choice of the snapshot, damaged entries and the two reasons for having no summary: a
// snapshot with nothing but its time, and fields of the wrong type. Probes alone are enough for a
// summary, whose time then reads as not saved.
TEST(ReportDetailFormatTest, ServerSummaryChoosesItsSnapshotAndReadsOddEntries) {
    const test::ZoneScope zone(kZone);
    // The first unit is a map without a state and gives a row saying there is no data. The second
    // is a bare string and gives no row.
    const Json units = Json::array({{{"Id", "route-gateway.service"}}, "route-controller.service"});
    // Nine elements, eight of them maps with nothing in them.
    Json eightSwitches = Json::array({"not a map"});
    // The expected rows grow together with the input below, starting from the time row that opens
    // a summary.
    std::vector<SummaryFact> eightRows =
        facts({{"Снимок состояния сервера", "Время не сохранено"}});
    for (int i = 0; i < 8; ++i) {
        // An empty map still takes a row, filled with words for the missing time, service and
        // node, whereas the text at the front of the array takes none.
        eightSwitches.push_back(Json::object());
        eightRows.push_back({u("Время не сохранено · Не указан"), u("Не указан")});
    }
    const struct {
        // An empty snapshot_after counts as absent and the earlier snapshot is read. When two
        // nodes share a tag the later one wins, so "dns-1" becomes "Второй". A route value of 5 is
        // not matched with the node whose tag is the number 5 and is shown as "5".
        const char* name;
        // In the probes case, an HTTP code of -1 is not shown as a status and the result 7 takes
        // its place. A total time that is text is left out, and the entry "junk" is skipped.
        std::vector<BlackBoxSection> sections;
        // The last case expects the note although all eight maps are shown: the limit is compared
        // with the nine stored elements, not with the rows they produce.
        std::optional<ServerSummary> expected;
    } cases[] = {
        {"nothing to show",
         {section("server", "s", {{"snapshot_after", {{"at", kStoredMoment}}}})},
         std::nullopt},
        {"routes of the wrong types show nothing",
         {section("server", "s",
                  {{"snapshot_after", {{"selected", Json::array()}, {"units", Json::object()}}}}),
          section("measurements", "m", {{"probes", Json::object()}})},
         std::nullopt},
        {"an empty later snapshot gives way to the earlier one",
         {section("server", "s",
                  {{"snapshot_before", {{"at", "2026-03-05T06:06:00Z"}, {"units", units}}},
                   {"snapshot_after", Json::object()}})},
         ServerSummary{facts(
             {{"Снимок состояния сервера", "05.03 · 09:06:00"}, {"VPN-шлюз", "Нет данных"}})}},
        {"probes alone, without a snapshot",
         {section(
             "measurements", "m",
             {{"probes", Json::array({{{"service", "telegram"}, {"timings_ms", {{"total", 9.5}}}},
                                      {{"service", "telegram"}, {"http_code", nullptr}},
                                      {{"http_code", 503}, {"timings_ms", {{"total", "slow"}}}},
                                      {{"service", "custom"}, {"http_code", -1}, {"result", 7}},
                                      "junk"})}})},
         ServerSummary{facts({{"Снимок состояния сервера", "Время не сохранено"},
                              {"Проверка: Telegram", "Не завершён · 9.5 мс"},
                              {"Проверка: Не указан", "HTTP 503"},
                              {"Проверка: custom", "7"}})}},
        {"routes: unknown keys, values that name no node, a later node of a tag",
         {section("server", "s",
                  {{"snapshot_after",
                    {{"at", 0},
                     {"selected",
                      {{"DNS шлюза", "dns-1"}, {"steam", 5}, {"youtube", Json::array({"x"})}}},
                     {"nodes", Json::array({{{"tag", "dns-1"}, {"name", "Первый"}},
                                            {{"tag", "dns-1"}, {"name", "Второй"}},
                                            {{"tag", 5}, {"name", 6}}})}}}})},
         ServerSummary{facts({{"Снимок состояния сервера", "Время не сохранено"},
                              {"DNS", "Второй"},
                              {"steam", "5"},
                              {"YouTube", "[\"x\"]"}})}},
        {"eight switches among nine elements: all shown, and the note",
         {section(
             "server", "s",
             {{"snapshot_after", {{"selected", Json::object()}, {"switches", eightSwitches}}}})},
         ServerSummary{eightRows, true}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(serverSummary(detailsOf(row.sections)), row.expected) << row.name;
    }
}

// The counterpart of the nine-element case: exactly eight elements are at the limit and must not
// set the flag.
TEST(ReportDetailFormatTest, EightSwitchesOrFewerNeedNoNote) {
    Json switches = Json::array();
    for (int i = 0; i < 8; ++i) {
        // No nodes are stored here, so the raw tag "de-1" has to appear in the rows.
        switches.push_back({{"node_tag", "de-1"}, {"service", "youtube"}});
    }
    const auto summary = serverSummary(detailsOf({section(
        "server", "s", {{"snapshot_after", {{"switches", switches}, {"units", Json::array()}}}})}));
    ASSERT_TRUE(summary);
    // Nine rows are the time row and the eight switches; the empty list of units adds nothing.
    EXPECT_EQ(summary->rows.size(), 9u);
    EXPECT_EQ(summary->rows.back(), (SummaryFact{u("Время не сохранено · YouTube"), u("de-1")}));
    EXPECT_FALSE(summary->historyCut);
}

}  // namespace
}  // namespace quil
