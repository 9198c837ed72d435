#include "app/quil/domain/diagnostics.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// A finished measurement as the journal stores it, with one extra key the form must drop.
Json storedRecord() {
    return Json{{"schema", 1},
                {"id", "0123456789abcdef0123456789abcdef"},
                {"started_at", "2026-03-01T07:00:00.123Z"},
                {"platform", "macos"},
                {"app_version", "1.4.0+52"},
                {"mode", "smart"},
                {"vpn_connected", true},
                {"route_changed", false},
                {"status", "complete"},
                {"download_mbps", 81.5},
                {"upload_mbps", 20},
                {"latency_ms", 33.25},
                {"duration_ms", 9120},
                {"services",
                 {{"openai", Json::array({{{"latency_ms", 210.5}, {"http_code", 401}, {"status", "ok"}},
                                          {{"status", "timeout"}}})},
                  {"youtube", Json::array()}}},
                {"installation_id", "fedcba9876543210fedcba9876543210"}};
}

TEST(MeasurementReportSnapshotTest, FormKeepsTheWhitelistedKeysInTheirOrder) {
    const auto form = measurementReportSnapshot(storedRecord());
    ASSERT_TRUE(form.has_value());
    const Json expected = Json::parse(R"({"schema":1,"id":"0123456789abcdef0123456789abcdef",)"
                                      R"("started_at":"2026-03-01T07:00:00.123Z","platform":"macos",)"
                                      R"("app_version":"1.4.0+52","mode":"smart","vpn_connected":true,)"
                                      R"("route_changed":false,"status":"complete","download_mbps":81.5,)"
                                      R"("upload_mbps":20,"latency_ms":33.25,"duration_ms":9120,"services":)"
                                      R"({"openai":[{"status":"ok","http_code":401,"latency_ms":210.5},)"
                                      R"({"status":"timeout","http_code":null,"latency_ms":null}],"youtube":[]}})");
    EXPECT_EQ(form->dump(), expected.dump());
}

TEST(MeasurementReportSnapshotTest, AbsentRatesBecomeNull) {
    Json record = storedRecord();
    record.erase("download_mbps");
    record["upload_mbps"] = nullptr;
    record.erase("latency_ms");
    const auto form = measurementReportSnapshot(record);
    ASSERT_TRUE(form.has_value());
    EXPECT_TRUE((*form)["download_mbps"].is_null());
    EXPECT_TRUE((*form)["upload_mbps"].is_null());
    EXPECT_TRUE((*form)["latency_ms"].is_null());
    EXPECT_EQ(form->size(), 14u);
}

TEST(MeasurementReportSnapshotTest, EveryCheck) {
    using Change = std::function<void(Json&)>;
    const auto set = [](const char* key, Json value) -> Change {
        return [key, value](Json& record) { record[key] = value; };
    };
    const auto drop = [](const char* key) -> Change { return [key](Json& record) { record.erase(key); }; };
    const auto entry = [](Json value) -> Change {
        return [value](Json& record) { record["services"]["openai"][0] = value; };
    };
    const auto entryKey = [](const char* key, Json value) -> Change {
        return [key, value](Json& record) { record["services"]["openai"][0][key] = value; };
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Change change;
        bool accepted;
    };
    const Case cases[] = {
        {"as stored", [](Json&) {}, true},
        {"running", set("_running", true), false},
        {"running false", set("_running", false), true},
        {"schema 2", set("schema", 2), false},
        {"schema as text", set("schema", "1"), false},
        {"id of 31 digits", set("id", "0123456789abcdef0123456789abcde"), false},
        {"id in capitals", set("id", "0123456789ABCDEF0123456789abcdef"), false},
        {"id with a line break", set("id", "0123456789abcdef0123456789abcdef\n"), false},
        {"start with six fraction digits", set("started_at", "2026-03-01T07:00:00.123456Z"), true},
        {"start without Z", set("started_at", "2026-03-01T07:00:00.123"), false},
        {"start on the 31st of February", set("started_at", "2026-02-31T07:00:00.000Z"), false},
        {"start at hour 25", set("started_at", "2026-03-01T25:00:00.000Z"), false},
        {"start with an offset", set("started_at", "2026-03-01T07:00:00+01:00"), false},
        {"version of 40 characters", set("app_version", "1" + std::string(39, 'a')), true},
        {"version of 41 characters", set("app_version", "1" + std::string(40, 'a')), false},
        {"version starting with a letter", set("app_version", "v1.0"), false},
        {"platform linux", set("platform", "linux"), true},
        {"platform unknown", set("platform", "beos"), false},
        {"mode new_york", set("mode", "new_york"), false},
        {"status interrupted", set("status", "interrupted"), true},
        {"status running", set("status", "running"), false},
        {"vpn_connected as text", set("vpn_connected", "true"), false},
        {"route_changed missing", drop("route_changed"), false},
        {"download of 100000", set("download_mbps", 100000), true},
        {"download over 100000", set("download_mbps", 100000.5), false},
        {"negative upload", set("upload_mbps", -1), false},
        {"upload not a number", set("upload_mbps", nan), false},
        {"latency over 120000", set("latency_ms", 120001), false},
        {"latency as text", set("latency_ms", "5"), false},
        {"no duration", drop("duration_ms"), false},
        {"null duration", set("duration_ms", nullptr), false},
        {"duration of 180000.0", set("duration_ms", 180000.0), true},
        {"duration over 180000", set("duration_ms", 180001), false},
        {"no services", drop("services"), false},
        {"service outside the four", [](Json& r) { r["services"]["netflix"] = Json::array(); }, false},
        {"three results", [](Json& r) { r["services"]["openai"].push_back({{"status", "ok"}}); }, false},
        {"results not a list", [](Json& r) { r["services"]["openai"] = Json::object(); }, false},
        {"entry not an object", entry("ok"), false},
        {"entry status unknown", entryKey("status", "blocked"), false},
        {"entry without status", entry(Json{{"http_code", 200}}), false},
        {"http code 99", entryKey("http_code", 99), false},
        {"http code 599", entryKey("http_code", 599), true},
        {"http code 600", entryKey("http_code", 600), false},
        {"http code 200.0", entryKey("http_code", 200.0), false},
        {"entry latency over 120000", entryKey("latency_ms", 120000.5), false},
        {"entry latency null", entryKey("latency_ms", nullptr), true},
    };
    for (const auto& c : cases) {
        Json record = storedRecord();
        c.change(record);
        EXPECT_EQ(measurementReportSnapshot(record).has_value(), c.accepted) << c.name;
    }
    EXPECT_FALSE(measurementReportSnapshot(Json::array()).has_value());
}

}  // namespace
}  // namespace quil
