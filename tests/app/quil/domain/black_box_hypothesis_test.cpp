/*
 * Checks which sentence blackBoxHypothesis gives for a report and its stored sections. Small
 * builders turn a kind, two texts and a JSON map into the arguments of the call, and tables of
 * RuleCase rows pair such input with the full expected sentence. Where evidence for several rules
 * is present, rows fix which rule wins; others fix how deep and how far the sections are read. A
 * valid stored site check is answered from its own content before those rules apply, which the
 * last test covers.
 */
#include "app/quil/domain/black_box_hypothesis.h"

#include "app/quil/domain/site_diagnostic_record.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quil {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using Kind = BlackBoxReportKind;

// The sentences as the hypothesis card shows them; U+2011 and U+2014 are spelled out.
const QString kRecovered = QStringLiteral(
    "Предварительно: сбой был временным. Последующая проверка показала, что связь с сервером восстановилась.");
const QString kOffline = QStringLiteral(
    "Предварительно: в момент сбоя само устройство не видело доступа в интернет. Сначала стоит проверить "
    "Wi\u2011Fi или мобильную сеть, а затем VPN.");
const QString kVpnNotUp = QStringLiteral(
    "Предварительно: действие произошло, когда VPN ещё не был подключён или уже отключался. Трафик мог не "
    "успеть попасть в туннель.");
// Server reports have their own wording for DNS failures, time-outs and unclear evidence; the
// other kinds tested get the client sentence for the same evidence.
const QString kServerDns = QStringLiteral(
    "Предварительно: Velmor не получил корректный DNS\u2011ответ через проверяемый VPN\u2011маршрут. Возможен "
    "временный сбой DNS или самого выходного узла.");
const QString kClientDns = QStringLiteral(
    "Предварительно: VPN мог подключиться, но имена сайтов не разрешались. Похоже на сбой DNS внутри маршрута, "
    "а не на проблему самого сайта.");
// Wins over kRejected when OpenAI is named anywhere in the evidence. The two signs may come from
// different places: a 403 in the checks and OpenAI in the title are enough together.
const QString kOpenAiRejected = QStringLiteral(
    "Предварительно: маршрут до OpenAI дошёл до сервиса, но сервис отклонил запрос. Чаще всего так проявляется "
    "ограничение выходного IP или защита сайта.");
const QString kRejected = QStringLiteral(
    "Предварительно: соединение дошло до сервиса, но он отклонил запрос. Вероятна защита сайта или ограничение "
    "выходного IP, а не полный обрыв интернета.");
const QString kServerTimeout = QStringLiteral(
    "Предварительно: Velmor не смог вовремя установить соединение через выбранный VPN\u2011узел. Сервер или "
    "путь до него могли быть временно недоступны.");
const QString kClientTimeout = QStringLiteral(
    "Предварительно: запрос не успел пройти через VPN\u2011маршрут. Возможны потеря связи с выходным сервером "
    "или слишком долгий ответ.");
const QString kServerError = QStringLiteral(
    "Предварительно: связь до сервиса была, но он ответил серверной ошибкой. Вероятнее временная проблема "
    "сервиса или выходного узла, чем устройства.");
const QString kRouteChanged = QStringLiteral(
    "Предварительно: во время действия менялся VPN\u2011маршрут. Короткий обрыв при переключении мог прервать "
    "запрос.");
// The answer when OpenAI is named but nothing stronger, such as a refusing status, was found.
const QString kOpenAiRoute = QStringLiteral(
    "Предварительно: проблема похожа на маршрут именно до OpenAI. Для точного вывода не хватает сохранённого "
    "ответа контрольной проверки.");
const QString kServerUnclear = QStringLiteral(
    "Предварительно: одна из быстрых проверок Velmor зафиксировала отклонение. Сохранённых признаков пока "
    "недостаточно, чтобы отделить сбой узла от сбоя сервиса.");
// This is the fallback for kinds other than server, so a row that expects it shows that its
// evidence did not count.
const QString kClientUnclear = QStringLiteral(
    "Предварительно: по сохранённым данным нельзя надёжно отделить сбой VPN от ошибки самого сервиса. Нужно "
    "сверить событие с проверками маршрута и DNS.");
const QString kSiteRouteChanged = QStringLiteral(
    "Предварительно: во время проверки сайта подключение изменилось или приложение ушло в фон. Результат не "
    "описывает один маршрут \u2014 повторите проверку.");
// What a stored check of a site answering 403 concludes, read as the card shows it.
const QString kSiteForbidden = QStringLiteral(
    "Предварительно: Сайт ответил HTTP 403: возможны защита от автоматических запросов или ограничение доступа. "
    "Это само по себе не означает сбой VPN. Проверено через текущую сеть устройства; правило маршрута и выходной "
    "IP не определялись. Это результат с устройства на момент замера, а не текущая проверка Velmor.");

// The default title matches no rule, so a row that leaves it out is judged by its sections alone.
BlackBoxReport report(Kind kind, const char* title = "Проблема", const char* description = "") {
    BlackBoxReport out;
    out.id = QStringLiteral("e:0123456789abcdef0123456789abcdef");
    out.kind = kind;
    out.title = QString::fromUtf8(title);
    out.description = QString::fromUtf8(description);
    return out;
}

// Details with one section per member of `sections` (id: data), in order.
BlackBoxReportDetails details(const BlackBoxReport& of, const Json& sections) {
    BlackBoxReportDetails out{.report = of};
    for (const auto& [id, data] : sections.items()) {
        // The data is copied into shared ownership, so the details do not depend on the caller's
        // JSON staying alive. Section order matters to the tests: a long section can use up the
        // reading limit before the ones after it.
        out.sections.emplace_back(QString::fromStdString(id), QStringLiteral("Раздел"), std::make_shared<const Json>(data));
    }
    return out;
}

// The same report is passed directly and inside the details, so both agree on kind and texts. An
// empty map for the sections gives details without sections, which is not the same input as a null
// pointer.
QString hypothesis(Kind kind, const Json& sections, const char* title = "Проблема", const char* description = "") {
    const auto of = report(kind, title, description);
    const auto held = details(of, sections);
    return blackBoxHypothesis(of, &held);
}

// `leaf` below `levels` maps under a section's root map.
Json nested(int levels, Json leaf) {
    // Wraps from the inside out: nested(2, dns3) gives {"level":{"level":{"dns_rcode":3}}}, and 0
    // levels returns the leaf unchanged. Used as section data, the outermost map is the root, so
    // with 8 levels the leaf map lies 8 maps below it.
    for (int i = 0; i < levels; ++i) {
        leaf = Json{{"level", std::move(leaf)}};
    }
    return leaf;
}

// A list of `count` items where only the last holds `last`.
Json listEndingWith(std::size_t count, Json last) {
    // Starting at 1 leaves room for the last item: a count of 256 gives 255 empty maps and then
    // `last` as the 256th. A count of 0 would still give one item.
    Json items = Json::array();
    for (std::size_t i = 1; i < count; ++i) {
        items.push_back(Json::object());
    }
    items.push_back(std::move(last));
    return items;
}

// One row of a table: the input for hypothesis() and the sentence it must return. The default
// texts repeat those of report(), so a row names a title or description only when the wording is
// part of the evidence.
struct RuleCase {
    const char* name;
    Kind kind;
    Json sections;
    QString expected;
    const char* title = "Проблема";
    const char* description = "";
};

// Evidence from the title, the description and the sections is judged together, and the earliest
// matching rule decides. For example, 503 beside "timeout" gives the time-out sentence, not the
// server error. The vpn rule is skipped for server reports, so there a disconnected VPN with DNS
// code 2 is a DNS failure.
TEST(BlackBoxHypothesisTest, AnswersByTheFirstRuleTheEvidenceSupports) {
    // A failing DNS code in its smallest form, used both as the data of a section and as a leaf
    // inside deeper values.
    const Json dns3 = {{"dns_rcode", 3}};
    // The limits are tested on both sides. A DNS code 8 maps below the root is read and one 9
    // below is not; a list around the 8-level value adds a level and hides it. The 256th list item
    // is read, the 257th is not. A text of 64000 characters placed first leaves no room for the
    // DNS code after it, while 63900 does. Code 30 holds the digit 0 but is not code 0, so it
    // still counts as a failure.
    const std::vector<RuleCase> cases{
        // One row per rule and kind variant.
        {"recovery", Kind::error, {{"events", {{"transition", "recovery"}}}}, kRecovered},
        {"recovery in Cyrillic", Kind::feedback, Json::object(), kRecovered, "Связь Восстановлена"},
        {"offline", Kind::error, {{"network", {{"online", false}}}}, kOffline},
        {"no connection type", Kind::error, {{"device", {{"connection_type", "NONE"}}}}, kOffline},
        {"vpn disconnected", Kind::feedback, {{"client", {{"vpn_state", "disconnected"}}}}, kVpnNotUp},
        {"dns, server", Kind::server, {{"checks", dns3}}, kServerDns},
        {"dns, other kinds", Kind::error, {{"events", {{"error", "NXDOMAIN"}}}}, kClientDns},
        {"rejected by openai", Kind::error, {{"checks", {{"http_status", 403}, {"target", "api.openai.com"}}}},
         kOpenAiRejected},
        {"rejected", Kind::error, {{"checks", {{"http_status", 401}}}}, kRejected},
        {"unreachable, server", Kind::server, {{"checks", {{"result", "connect_error"}}}}, kServerTimeout},
        {"time-out, other kinds", Kind::feedback, Json::object(), kClientTimeout, "Тайм-аут"},
        {"server error", Kind::error, {{"checks", {{"http_status", 503}}}}, kServerError},
        {"route changed", Kind::error, {{"measurements", {{"connection", {{"route_changed", true}}}}}}, kRouteChanged},
        {"openai", Kind::feedback, Json::object(), kOpenAiRoute, "Проблема", "Не открывается ChatGPT"},
        {"nothing, server", Kind::server, {{"server", {{"load", 0.5}}}}, kServerUnclear},
        {"nothing, other kinds", Kind::error, {{"client", {{"status", "complete"}}}}, kClientUnclear},

        // Precedence.
        {"recovery over offline", Kind::error, {{"network", {{"online", false}, {"transition", "recovery"}}}},
         kRecovered},
        {"disconnected before dns", Kind::error, {{"client", {{"state", "disconnected"}, {"dns_rcode", 2}}}},
         kVpnNotUp},
        {"server report skips the vpn rule", Kind::server,
         {{"client", {{"vpn_connected", false}, {"dns_rcode", 2}}}}, kServerDns},
        {"server report, vpn alone", Kind::server, {{"client", {{"vpn_connected", false}}}}, kServerUnclear},
        {"timeout over server error", Kind::error, {{"checks", {{"http_status", 503}, {"error", "timeout"}}}},
         kClientTimeout},
        {"403 with openai anywhere", Kind::feedback, {{"checks", {{"http_status", 403}}}}, kOpenAiRejected,
         "OpenAI не работает"},

        // The DNS code: 0 or none anywhere clears it.
        {"dns code 0", Kind::error, {{"checks", {{"dns_rcode", 0}}}}, kClientUnclear},
        {"dns code null", Kind::error, {{"checks", {{"dns_rcode", nullptr}}}}, kClientUnclear},
        {"dns codes 0 and 3", Kind::error, {{"checks", {{"a", {{"dns_rcode", 0}}}, {"b", dns3}}}}, kClientUnclear},
        {"dns codes 3 and 0 in two sections", Kind::error, {{"checks", dns3}, {"events", {{"dns_rcode", 0}}}},
         kClientUnclear},
        {"dns code 30", Kind::error, {{"checks", {{"dns_rcode", 30}}}}, kClientDns},

        // The status needs "http" a few non-digits before it.
        {"status far from http", Kind::error, {{"checks", {{"http", "ответ получен после 403"}}}}, kClientUnclear},
        {"status in a sentence", Kind::error, Json::object(), kRejected, "HTTP ошибка 403"},

        // What the walk reads.
        {"texts of a list add nothing", Kind::error, {{"events", {{"errors", Json::array({"timeout", "offline"})}}}},
         kClientUnclear},
        {"maps in a list are read", Kind::error, {{"events", {{"errors", Json::array({Json{{"result", "timeout"}}})}}}},
         kClientTimeout},
        {"8 maps below the root", Kind::error, {{"deep", nested(8, dns3)}}, kClientDns},
        {"9 maps below the root", Kind::error, {{"deep", nested(9, dns3)}}, kClientUnclear},
        {"a list is a level too", Kind::error, {{"deep", Json::array({nested(8, dns3)})}}, kClientUnclear},
        {"256th list item", Kind::error, {{"checks", {{"items", listEndingWith(256, dns3)}}}}, kClientDns},
        {"257th list item", Kind::error, {{"checks", {{"items", listEndingWith(257, dns3)}}}}, kClientUnclear},
        {"past 64000 characters", Kind::error, {{"note", {{"text", std::string(64'000, 'x')}}}, {"checks", dns3}},
         kClientUnclear},
        {"within 64000 characters", Kind::error, {{"note", {{"text", std::string(63'900, 'x')}}}, {"checks", dns3}},
         kClientDns},
    };
    // EXPECT lets the loop go on after a failed row, and the trace names the row, since failures
    // in the loop share one source line.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hypothesis(row.kind, row.sections, row.title, row.description), row.expected);
    }
}

// A null details pointer is a valid input: the title and description are then the evidence, and
// the kind still picks between the server and client wording. "Нет связи" in the description is
// too vague to match a rule and ends in the fallback.
TEST(BlackBoxHypothesisTest, WithoutDetailsReadsTheReportAlone) {
    EXPECT_EQ(blackBoxHypothesis(report(Kind::feedback, "Timeout"), nullptr), kClientTimeout);
    EXPECT_EQ(blackBoxHypothesis(report(Kind::server, "Timeout"), nullptr), kServerTimeout);
    EXPECT_EQ(blackBoxHypothesis(report(Kind::error, "Не грузится", "нет связи"), nullptr), kClientUnclear);
    // The report's own texts count in any letter case.
    EXPECT_EQ(blackBoxHypothesis(report(Kind::unknown, "Open AI"), nullptr), kOpenAiRoute);
}

// A stored site check of a site answering 403, as the device sent it.
Json siteCheck(bool routeChanged) {
    // The JSON is built through the same record types and toJson rather than by hand, so it
    // follows their format when that changes. DNS, TCP and TLS succeed and HTTP fails, which means
    // the site was reached and then refused the request.
    auto dns = SiteDiagnosticStage{.stage = SiteDiagnosticStageKind::dns, .status = SiteDiagnosticStatus::ok,
                                   .durationMs = 120};
    dns.dnsAddressCount = 2;
    auto http = SiteDiagnosticStage{.stage = SiteDiagnosticStageKind::http,
                                    .status = SiteDiagnosticStatus::error,
                                    .durationMs = 200,
                                    .errorKind = SiteDiagnosticErrorKind::httpStatus};
    // This code leads to the HTTP 403 wording of kSiteForbidden. When the check is not accepted,
    // the general rules see the same number and give kRejected.
    http.httpCode = 403;
    std::vector<SiteDiagnosticStage> stages{
        dns,
        {.stage = SiteDiagnosticStageKind::tcp, .status = SiteDiagnosticStatus::ok, .durationMs = 80},
        {.stage = SiteDiagnosticStageKind::tls, .status = SiteDiagnosticStatus::ok, .durationMs = 150},
        http};
    // The conclusion must be drawn before the stages are moved into the result below, because the
    // vector has no dependable content afterwards.
    auto conclusion = conclude(stages);
    SiteDiagnosticResult result(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("example.com"),
                                WallTime(sys_days(2026y / March / 1) + 7h), 842, std::move(stages),
                                std::move(conclusion));
    return SiteDiagnosticRecord(std::move(result), QStringLiteral("smart"), true, routeChanged, std::nullopt).toJson();
}

// Changes nothing but the schema number of an otherwise valid check, so a different answer can
// come from that number alone.
Json refusedSiteCheck() {
    Json check = siteCheck(false);
    check["schema"] = 2;
    return check;
}

// Takes any JSON value so that a wrong type can be stored. The text "true" is not the boolean
// true: the check is still accepted, but its route does not count as changed.
Json withRouteChanged(Json value) {
    Json check = siteCheck(false);
    check["connection"]["route_changed"] = std::move(value);
    return check;
}

// The stored check is looked up under "site_diagnostic" in the "measurements" section. In another
// section it is ordinary evidence, so even a check with a changed route gives the rejection
// sentence there. A value that is not a map is passed over without an error, and "ok" matches no
// rule, which leaves the fallback.
TEST(BlackBoxHypothesisTest, AStoredSiteCheckAnswersFirst) {
    // The check's own "http_code: 403" line, and the first row's other sections, would otherwise
    // give the rejection or the time-out sentence.
    const std::vector<RuleCase> cases{
        {"valid check", Kind::error, {{"events", {{"error", "timeout"}, {"http_status", 403}}},
          {"measurements", {{"site_diagnostic", siteCheck(false)}}}},
         kSiteForbidden, "Timeout"},
        {"route changed during the check", Kind::error,
         {{"measurements", {{"site_diagnostic", siteCheck(true)}}}}, kSiteRouteChanged},
        {"route change given as a text", Kind::error,
         {{"measurements", {{"site_diagnostic", withRouteChanged("true")}}}}, kSiteForbidden},
        {"a server report reads it too", Kind::server, {{"measurements", {{"site_diagnostic", siteCheck(false)}}}},
         kSiteForbidden},
        // A refused check leaves the rules, which read its "http_code: 403" line.
        {"refused check alone", Kind::error, {{"measurements", {{"site_diagnostic", refusedSiteCheck()}}}},
         kRejected},
        {"check outside measurements", Kind::error, {{"network", {{"site_diagnostic", siteCheck(true)}}}},
         kRejected},
        {"check that is no map", Kind::error, {{"measurements", {{"site_diagnostic", "ok"}}}}, kClientUnclear},
    };
    // The first row also carries a time-out in its title and events; without the check's priority
    // it would not reach kSiteForbidden.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hypothesis(row.kind, row.sections, row.title, row.description), row.expected);
    }
}

}  // namespace
}  // namespace quil
