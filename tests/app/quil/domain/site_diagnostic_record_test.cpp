/*
 * Pins down how a site diagnostic is written to JSON and read back, both as a bare result and as a
 * record that adds connection context. A small chain of builders turns four stages into a result
 * and then a record, and a hand-written text gives the JSON expected for that same record. The
 * tests compare the two, send varied records through a write and a read, and edit single members
 * of the parsed text to see which are refused. Conclusions are never passed in by hand: they are
 * derived from the stages, so a change to that derivation shows up here too.
 */
#include "app/quil/domain/site_diagnostic_record.h"

#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace quil {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using Kind = SiteDiagnosticStageKind;
using Status = SiteDiagnosticStatus;
using Error = SiteDiagnosticErrorKind;
using Conclusion = SiteDiagnosticConclusionKind;

// Ends the expected conclusion text. It starts with a space because it is joined directly onto a
// sentence such as kForbidden.
const QString S = QStringLiteral(" Проверено через текущую сеть устройства; правило маршрута и выходной IP не определялись.");
const QString kForbidden = QStringLiteral(
    "Сайт ответил HTTP 403: возможны защита от автоматических запросов или ограничение доступа. Это само по себе не "
    "означает сбой VPN.");
// Falls on a whole second, so its written form ends in ".000Z"; tests add milliseconds or
// microseconds to reach the other forms.
const WallTime kStarted = WallTime(sys_days(2026y / March / 1) + 7h);

// Leaves the address count, HTTP code and redirect host unset; callers fill in what suits the kind
// of stage.
SiteDiagnosticStage stage(Kind kind, Status status, qint64 ms, std::optional<Error> error = std::nullopt) {
    return {.stage = kind, .status = status, .durationMs = ms, .errorKind = error};
}

// The order dns, tcp, tls, http matters: reading refuses a document with tcp before dns, and the
// tests below reach the stages by index, with http at 3.
std::vector<SiteDiagnosticStage> forbiddenStages() {
    auto dns = stage(Kind::dns, Status::ok, 120);
    dns.dnsAddressCount = 2;
    auto http = stage(Kind::http, Status::error, 200, Error::httpStatus);
    http.httpCode = 403;
    return {dns, stage(Kind::tcp, Status::ok, 80), stage(Kind::tls, Status::ok, 150), http};
}

// The conclusion has to be computed in its own statement, before stages is moved into the result.
// The total of 842 ms is a fixed value, not the sum of the stages, which for forbiddenStages would
// be 120 + 80 + 150 + 200 = 550.
SiteDiagnosticResult resultOf(std::vector<SiteDiagnosticStage> stages, WallTime started = kStarted) {
    SiteDiagnosticConclusion conclusion = conclude(stages);
    return SiteDiagnosticResult(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("example.com"),
                                started, 842, std::move(stages), std::move(conclusion));
}

SiteDiagnosticRecord forbiddenRecord() {
    return SiteDiagnosticRecord(resultOf(forbiddenStages()), QStringLiteral("smart"), true, false,
                                QStringLiteral("1.4.0+27"));
}

// The stored text of forbiddenRecord, members in their written order.
QString forbiddenText() {
    // Written out by hand rather than produced by the writer, so that a change in member order,
    // spacing or number format makes the comparison fail. It must be kept in step with
    // forbiddenStages, resultOf and forbiddenRecord.
    return QStringLiteral(
               R"({"schema":1,"id":"0123456789abcdef0123456789abcdef","target_host":"example.com",)"
               R"("started_at":"2026-03-01T07:00:00.000Z","duration_ms":842,"stages":[)"
               R"({"stage":"dns","status":"ok","duration_ms":120,"dns_address_count":2},)"
               R"({"stage":"tcp","status":"ok","duration_ms":80},{"stage":"tls","status":"ok","duration_ms":150},)"
               R"({"stage":"http","status":"error","duration_ms":200,"error_kind":"http_status","http_code":403}],)"
               R"("conclusion":")") +
           kForbidden + S +
           QStringLiteral(R"(","conclusion_kind":"http_error","scope":"device",)"
                          R"("connection":{"mode":"smart","vpn_connected":true,"route_changed":false,)"
                          R"("app_version":"1.4.0+27"}})");
}

// Parses afresh on each call, so a test can edit its copy without affecting another. The ordered
// JSON type keeps members in their textual order.
Json document() {
    return Json::parse(forbiddenText().toStdString());
}

// The error message of reading `json` as a record, or empty when it was accepted.
QString readingError(const Json& json) {
    try {
        // The record itself is dropped, as only acceptance matters here. An exception of another
        // type is not caught below and fails the test.
        SiteDiagnosticRecord::fromJson(json);
        return {};
    } catch (const FormatException& error) {
        return error.message();
    }
}

TEST(SiteDiagnosticRecordTest, WritesTheDocumentInItsOrder) {
    EXPECT_EQ(forbiddenRecord().compactJson(), forbiddenText());
    EXPECT_EQ(forbiddenRecord().toJson(), document());
    // A bare result writes the same members as a record except for the connection object.
    Json bare = document();
    bare.erase("connection");
    EXPECT_EQ(forbiddenRecord().result().toJson(), bare);

    // Microseconds appear only when they are there.
    const auto precise = resultOf(forbiddenStages(), kStarted + 4ms + 56us);
    // 4 ms + 56 µs is 4056 µs, hence six digits, ".004056", instead of the three used for whole
    // milliseconds.
    EXPECT_EQ(precise.toJson()["started_at"], "2026-03-01T07:00:00.004056Z");
}

TEST(SiteDiagnosticRecordTest, RecordsOfEveryConclusionReadBackEqual) {
    // Swaps just the http stage for a successful one; dns, tcp and tls are already ok in
    // forbiddenStages.
    const auto allOk = [](qint64 code, std::optional<QString> redirect) {
        auto stages = forbiddenStages();
        stages[3] = stage(Kind::http, Status::ok, 200);
        stages[3].httpCode = code;
        stages[3].redirectHost = std::move(redirect);
        return stages;
    };
    // Builds a run that breaks off at one stage. With tcp and cancelled, dns stays ok, tcp gets
    // the matching status and 31 ms, and tls and http become skipped with 0 ms and
    // dependencyFailed.
    const auto failedAt = [](Kind kind, Error error) {
        auto stages = forbiddenStages();
        // Uses the enum value as an index, which relies on the kinds being numbered from 0 in the
        // same order as the stages.
        const auto at = static_cast<std::size_t>(kind);
        stages[at] = stage(kind, siteStatusOf(error), 31, error);
        for (std::size_t i = at + 1; i < stages.size(); ++i) {
            stages[i] = stage(stages[i].stage, Status::skipped, 0, Error::dependencyFailed);
        }
        if (kind == Kind::dns) {
            stages[0].dnsAddressCount.reset();
        }
        return stages;
    };
    // The second member is the conclusion expected from the stages alone. A 301 with a redirect
    // host still counts as reachable, while the 403 is an HTTP error although the server did
    // answer.
    const std::vector<std::pair<std::vector<SiteDiagnosticStage>, Conclusion>> cases{
        {allOk(301, QStringLiteral("www.example.org")), Conclusion::reachable},
        {allOk(200, std::nullopt), Conclusion::reachable},
        {forbiddenStages(), Conclusion::httpError},
        {failedAt(Kind::dns, Error::proxyAddressUnverifiable), Conclusion::unsupported},
        {failedAt(Kind::dns, Error::unsupportedPlatform), Conclusion::unsupported},
        {failedAt(Kind::tcp, Error::cancelled), Conclusion::cancelled},
        {failedAt(Kind::tls, Error::timeout), Conclusion::timeout},
        {failedAt(Kind::tls, Error::tlsVerificationOrHandshakeFailed), Conclusion::tlsError},
        {failedAt(Kind::http, Error::connectionClosed), Conclusion::inconclusive},
    };
    // There are nine cases and six modes, so each mode is used at least once and the last three
    // cases start again from "smart".
    const char* modes[] = {"smart", "dynamic", "frankfurt", "new_york", "direct", "unknown"};
    int turn = 0;
    for (const auto& [stages, kind] : cases) {
        SCOPED_TRACE(turn);
        // Each turn adds 1 ms and 1 µs together: turn 0 has no fraction and turn 8 adds 8.008 ms,
        // so both timestamp lengths are read back.
        const auto result = resultOf(stages, kStarted + microseconds(turn * 1001));
        ASSERT_EQ(result.conclusionKind(), kind);
        // Parity sets vpn_connected and divisibility by three sets route_changed, so turns 0 to 3
        // already cover all four combinations of the flags. Odd turns carry no app version.
        const SiteDiagnosticRecord record(result, QString::fromLatin1(modes[turn % 6]), turn % 2 == 0, turn % 3 == 0,
                                          turn % 2 == 0 ? std::optional(QStringLiteral("2.0.1-beta_3")) : std::nullopt);
        // Equality is checked by three routes: the record's JSON value, the bare result's JSON
        // value, and the compact text put through a parser.
        EXPECT_EQ(SiteDiagnosticRecord::fromJson(record.toJson()), record);
        EXPECT_EQ(SiteDiagnosticResult::fromJson(result.toJson()), result);
        EXPECT_EQ(SiteDiagnosticRecord::fromJson(Json::parse(record.compactJson().toStdString())), record);
        ++turn;
    }
}

TEST(SiteDiagnosticRecordTest, WritingFiltersModeAndAppVersion) {
    // A mode outside the known names is written as "unknown", and case counts, so "Smart" is not
    // "smart". A version that does not pass is left out rather than shortened: "1" plus 39 letters
    // makes 40 characters and is kept, while 41 is too long. A leading "v", a space, a trailing
    // line break and an empty string also drop it.
    const struct {
        QString mode;
        std::optional<QString> version;
        const char* writtenMode;
        bool versionWritten;
    } cases[] = {
        {QStringLiteral("external"), QStringLiteral("1.4.0+27"), "unknown", true},
        {QString(), QStringLiteral("v1.4"), "unknown", false},
        {QStringLiteral("Smart"), QString(), "unknown", false},
        {QStringLiteral("new_york"), QStringLiteral("1") + QString(39, QLatin1Char('a')), "new_york", true},
        {QStringLiteral("direct"), QStringLiteral("1") + QString(40, QLatin1Char('a')), "direct", false},
        {QStringLiteral("frankfurt"), QStringLiteral("1.4\n"), "frankfurt", false},
        {QStringLiteral("dynamic"), QStringLiteral("1.4 beta"), "dynamic", false},
        {QStringLiteral("smart"), std::nullopt, "smart", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.mode.toStdString() + " / " + row.version.value_or(QStringLiteral("none")).toStdString());
        const SiteDiagnosticRecord record(resultOf(forbiddenStages()), row.mode, false, true, row.version);
        const Json connection = record.toJson()["connection"];
        EXPECT_EQ(connection["mode"], row.writtenMode);
        EXPECT_EQ(connection.contains("app_version"), row.versionWritten);
        // Reading back gives what was written, not what the record was built with: "external"
        // returns as "unknown", and a dropped version returns as no version.
        const auto read = SiteDiagnosticRecord::fromJson(record.toJson());
        EXPECT_EQ(read.mode(), QString::fromLatin1(row.writtenMode));
        EXPECT_EQ(read.appVersion(), row.versionWritten ? row.version : std::nullopt);
    }
}

TEST(SiteDiagnosticRecordTest, ReadingChecksEveryMember) {
    // Errors in the connection object have their own message, so the expected text also shows
    // which part of the reader refused the document.
    const QString context = QStringLiteral("Invalid diagnostic context");
    const QString invalid = QStringLiteral("Invalid site diagnostic result");
    using Edit = std::function<void(Json&)>;
    // The key and value are captured by copy because the edit runs later, from the table, after
    // this call has returned.
    const auto set = [](const char* key, Json value) { return Edit([=](Json& json) { json[key] = value; }); };
    // The index follows the stage order, so 0 is dns and 3 is http. Assigning adds the member if
    // the stage lacks it, which is how a code ends up on the tls stage.
    const auto inStage = [](int index, const char* key, Json value) {
        return Edit([=](Json& json) { json["stages"][index][key] = value; });
    };
    const auto inConnection = [](const char* key, Json value) {
        return Edit([=](Json& json) { json["connection"][key] = value; });
    };
    // Rows sit on both sides of each limit: durations pass at 180000 and fail at 180001 and -1,
    // HTTP codes fail at 199 and 600, and address counts pass at 64 and fail at 65. Number type
    // matters as well, so 1500.0 is refused although it is whole. A null optional member counts as
    // absent, even on a stage where a value would be refused. The time with +03:00 names the same
    // instant as the original but is refused for its form.
    const struct {
        const char* name;
        Edit edit;
        // Empty means the edited document must be accepted.
        QString error;
    } cases[] = {
        {"as written", [](Json&) {}, {}},
        {"route_changed as text", inConnection("route_changed", "true"), context},
        {"vpn_connected missing", [](Json& json) { json["connection"].erase("vpn_connected"); }, context},
        {"connection missing", [](Json& json) { json.erase("connection"); }, context},
        {"connection an array", set("connection", Json::array({true, false})), context},
        {"context is checked before the result",
         [](Json& json) {
             // Breaks both parts at once; getting the context message shows that the connection is
             // examined first.
             json["schema"] = 2;
             json["connection"]["vpn_connected"] = nullptr;
         },
         context},
        {"mode a number", inConnection("mode", 7), {}},
        {"app_version a number", inConnection("app_version", 5), {}},
        {"stale stored conclusion",
         [](Json& json) {
             // Contradicts the 403 in the stages, yet is accepted, because the stored conclusion
             // is not what the reader relies on.
             json["conclusion"] = "Сайт доступен.";
             json["conclusion_kind"] = "reachable";
         },
         {}},
        {"schema 2", set("schema", 2), invalid},
        {"schema as text", set("schema", "1"), invalid},
        {"scope server", set("scope", "server"), invalid},
        {"id with capitals", set("id", "0123456789ABCDEF0123456789abcdef"), invalid},
        {"id of 31 digits", set("id", "0123456789abcdef0123456789abcde"), invalid},
        {"id with a line break", set("id", "0123456789abcdef0123456789abcdef\n"), invalid},
        {"duration 180000", set("duration_ms", 180000), {}},
        {"duration 180001", set("duration_ms", 180001), invalid},
        {"duration -1", set("duration_ms", -1), invalid},
        {"duration 1500.0", set("duration_ms", 1500.0), invalid},
        {"duration as text", set("duration_ms", "1500"), invalid},
        {"stage duration 180001", inStage(1, "duration_ms", 180001), invalid},
        {"stage duration 1500.0", inStage(1, "duration_ms", 1500.0), invalid},
        {"http_code 302", inStage(3, "http_code", 302), {}},
        {"http_code 199", inStage(3, "http_code", 199), invalid},
        {"http_code 600", inStage(3, "http_code", 600), invalid},
        {"http_code on the tls stage", inStage(2, "http_code", 200), invalid},
        {"null http_code on the tls stage", inStage(2, "http_code", nullptr), {}},
        {"dns_address_count 64", inStage(0, "dns_address_count", 64), {}},
        {"dns_address_count 65", inStage(0, "dns_address_count", 65), invalid},
        {"dns_address_count on the tcp stage", inStage(1, "dns_address_count", 1), invalid},
        {"redirect_host on the dns stage", inStage(0, "redirect_host", "www.example.org"), invalid},
        {"redirect_host not normalised", inStage(3, "redirect_host", "WWW.example.org"), invalid},
        {"redirect_host an address", inStage(3, "redirect_host", "10.0.0.1"), invalid},
        {"redirect_host normalised", inStage(3, "redirect_host", "www.example.org"), {}},
        {"unknown error kind", inStage(3, "error_kind", "http_teapot"), invalid},
        {"unknown status", inStage(3, "status", "failed"), invalid},
        {"null error kind", inStage(3, "error_kind", nullptr), {}},
        {"target_host Example.com", set("target_host", "Example.com"), invalid},
        {"target_host localhost", set("target_host", "localhost"), invalid},
        {"target_host a number", set("target_host", 7), invalid},
        {"started_at with +03:00", set("started_at", "2026-03-01T10:00:00.000+03:00"), invalid},
        {"started_at not a date", set("started_at", "yesterdayZ"), invalid},
        {"three stages", [](Json& json) { json["stages"].erase(3); }, invalid},
        {"tcp before dns", [](Json& json) { std::swap(json["stages"][0], json["stages"][1]); }, invalid},
        {"a stage without its name", inStage(2, "stage", Json()), invalid},
        {"a stage not an object", [](Json& json) { json["stages"][2] = "tls"; }, invalid},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Starts from an unedited document, so a row's outcome depends on its own edit alone.
        Json json = document();
        row.edit(json);
        EXPECT_EQ(readingError(json), row.error);
    }
}

TEST(SiteDiagnosticRecordTest, ReadValuesComeFromTheDocumentAndTheStages) {
    Json json = document();
    json["conclusion"] = "Сайт доступен.";
    json["conclusion_kind"] = "reachable";
    json["started_at"] = "2026-03-01T07:00:00.250Z";
    json["connection"]["mode"] = "external";
    json["connection"]["app_version"] = 5;
    auto record = SiteDiagnosticRecord::fromJson(json);
    // Both the kind and the text are worked out again from the stages, so the stored "reachable"
    // has no effect.
    EXPECT_EQ(record.result().conclusionKind(), Conclusion::httpError);
    EXPECT_EQ(record.result().conclusion(), kForbidden + S);
    EXPECT_EQ(record.result().startedAt(), kStarted + 250ms);
    // Unlike writing, reading keeps a textual mode it does not know. A version of the wrong type
    // is treated as missing.
    EXPECT_EQ(record.mode(), QStringLiteral("external"));
    EXPECT_EQ(record.appVersion(), std::nullopt);

    // A mode that is not text becomes "unknown" instead of an error.
    json["connection"]["mode"] = 7;
    EXPECT_EQ(SiteDiagnosticRecord::fromJson(json).mode(), QStringLiteral("unknown"));

    // A bare result ignores the context, and an array is no result at all.
    json.erase("connection");
    EXPECT_EQ(SiteDiagnosticResult::fromJson(json).stages(), forbiddenStages());
    // The array holds a valid document, so it is the outer type that gets refused.
    EXPECT_THROW(SiteDiagnosticResult::fromJson(Json::array({document()})), FormatException);

    // Four good stages without a code prove no header block was read.
    for (int i = 0; i < 4; ++i) {
        // Replaces the whole stage object, which also removes the earlier address count, HTTP code
        // and error kind. Taking the names from the kinds array keeps the order the reader
        // requires.
        json["stages"][i] = {{"stage", siteStageKindName(kSiteDiagnosticStageKinds[i]).toStdString()},
                             {"status", "ok"},
                             {"duration_ms", 5}};
    }
    EXPECT_EQ(SiteDiagnosticResult::fromJson(json).conclusionKind(), Conclusion::inconclusive);
}

TEST(SiteDiagnosticRecordTest, ExportIsIndentedUnescapedAndDecodesToTheDocument) {
    const QString exported = forbiddenRecord().exportJson();
    // Covers the middle of the export, which the two text checks below do not reach.
    EXPECT_EQ(Json::parse(exported.toStdString()), forbiddenRecord().toJson());
    EXPECT_TRUE(exported.contains(kForbidden)) << "Cyrillic is written as itself";
    // Looks for a literal backslash followed by "u", the start of a JSON escape.
    EXPECT_FALSE(exported.contains(QStringLiteral("\\u")));
    // Fixes the two-space indent and the member order down to the end of the dns stage.
    const QString expectedStart = QStringLiteral(
        "{\n"
        "  \"schema\": 1,\n"
        "  \"id\": \"0123456789abcdef0123456789abcdef\",\n"
        "  \"target_host\": \"example.com\",\n"
        "  \"started_at\": \"2026-03-01T07:00:00.000Z\",\n"
        "  \"duration_ms\": 842,\n"
        "  \"stages\": [\n"
        "    {\n"
        "      \"stage\": \"dns\",\n"
        "      \"status\": \"ok\",\n"
        "      \"duration_ms\": 120,\n"
        "      \"dns_address_count\": 2\n"
        "    },\n");
    EXPECT_TRUE(exported.startsWith(expectedStart)) << exported.toStdString();
    const QString expectedEnd = QStringLiteral(
        "  \"scope\": \"device\",\n"
        "  \"connection\": {\n"
        "    \"mode\": \"smart\",\n"
        "    \"vpn_connected\": true,\n"
        "    \"route_changed\": false,\n"
        "    \"app_version\": \"1.4.0+27\"\n"
        "  }\n"
        "}");
    // The match ends at the closing brace, so the export has no line break after it.
    EXPECT_TRUE(exported.endsWith(expectedEnd)) << exported.toStdString();
}

}  // namespace
}  // namespace quil
