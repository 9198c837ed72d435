/*
 * Pins down what may go into a problem report: the form of a finished measurement, the snapshot of
 * the app's state and device, the zone offset, and the test for an unchanged route. The two
 * builders treat bad input differently. A measurement with one unacceptable field is refused
 * whole, while the report snapshot leaves out the failing member and keeps the rest. The tables
 * start from a valid sample, change one thing per row and compare the outcome. Results are mostly
 * compared as dumped text, because that also fixes the order of the keys and the way numbers are
 * written.
 */
#include "app/quil/domain/diagnostics.h"

#include "tests/support/problem_report_samples.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

// A finished measurement as the journal stores it, with one extra key the form must drop.
Json storedRecord() {
    // Built anew on each call, so a test can change its copy freely. The keys inside the first
    // "openai" result are deliberately in another order than the form's, and the second result has
    // only a status.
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

// Besides dropping "installation_id", the form puts each service result into the order status,
// http_code, latency_ms and fills the missing ones with null.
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
    // Comparing text tells 20 from 20.0, which compare equal as JSON values.
    EXPECT_EQ(form->dump(), expected.dump());
}

// A rate that was never stored and one stored as null come out alike.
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
    // All 14 keys of the form are there: an absent rate is written as null and not left out.
    EXPECT_EQ(form->size(), 14u);
}

// Each row changes one thing in a valid record, so a refusal can only come from that change. Pairs
// of rows on either side of a limit show that the limit itself is still accepted, as with 100000
// and 100000.5 for the download.
TEST(MeasurementReportSnapshotTest, EveryCheck) {
    using Change = std::function<void(Json&)>;
    // Adds the key if the record lacks it, which is how "_running" gets in. The key and the value
    // are captured by copy and outlive the call.
    const auto set = [](const char* key, Json value) -> Change {
        return [key, value](Json& record) { record[key] = value; };
    };
    const auto drop = [](const char* key) -> Change { return [key](Json& record) { record.erase(key); }; };
    // Replaces the whole first "openai" result, for rows where the entry has the wrong type or
    // lacks its status.
    const auto entry = [](Json value) -> Change {
        return [value](Json& record) { record["services"]["openai"][0] = value; };
    };
    // Changes one key of the first "openai" result and leaves the others valid.
    const auto entryKey = [](const char* key, Json value) -> Change {
        return [key, value](Json& record) { record["services"]["openai"][0][key] = value; };
    };
    // Comparisons with NaN are false, so a check that only asks whether a value is below 0 or
    // above the maximum would let it through.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Change change;
        bool accepted;
    };
    // Some rows differ only in kind. The 31st of February has the right shape but is no date, and
    // the id with a line break has 32 good digits before it. A duration of 180000.0 passes
    // although it is a floating-point number, while an HTTP code of 200.0 does not. Null is fine
    // for a result's latency but not for the duration. "openai" already holds two results, so one
    // more makes the refused third, whereas the empty "youtube" list is accepted.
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
    // Starts from a fresh record each time, so no change carries over to the next row.
    for (const auto& c : cases) {
        Json record = storedRecord();
        c.change(record);
        EXPECT_EQ(measurementReportSnapshot(record).has_value(), c.accepted) << c.name;
    }
    // A record that is not an object is refused as well, without an error being thrown.
    EXPECT_FALSE(measurementReportSnapshot(Json::array()).has_value());
}

using test::sampleDeviceSnapshot;
using test::sampleReportContext;

// The fixed text is the reference for the tests below, which derive their expectations from this
// same snapshot. It shows times with six fraction digits when there are microseconds and three
// otherwise, sizes and rates as floating-point numbers, and a battery at 0 percent kept as a real
// value.
TEST(ReportSnapshotTest, AFullContextInItsOrder) {
    const Json expected = Json::parse(
        R"({"schema":1,"captured_at":"2026-03-01T07:00:00.123456Z","platform":"macos",)"
        R"("timezone_offset_minutes":180,"vpn_state":"connected","selected_mode":"smart",)"
        R"("active_mode":"smart","session_started_at":"2026-03-01T06:30:00.000Z",)"
        R"("session_elapsed_seconds":1800,"screen":{"width":1280.0,"height":800.0},"pixel_ratio":2.0,)"
        R"("traffic_download_mbps":12.5,"traffic_upload_mbps":3.25,"catalog_updated_at":"2026-02-28T21:15:00.000Z",)"
        R"("server":{"host":"de1.quilvpn.example","port":8443,"transport_protocol":"vless"},)"
        R"("device":{"device_model":"MacBookPro18,3","manufacturer":"Apple","os_version":"macOS 14.4",)"
        R"("platform":"macos","connection_type":"wifi","device_status":"available","network_status":"available",)"
        R"("os_arch":"arm64","battery_state":"charging","cpu_count":8,"physical_memory_mb":16384,)"
        R"("battery_percent":0,"low_power_mode":false}})");
    EXPECT_EQ(reportSnapshot(sampleReportContext(), sampleDeviceSnapshot()).dump(),
              expected.dump());
}

// Each row changes one field of the context and makes the matching edit to the full snapshot.
// Comparing the two texts then shows both that the bad member is gone and that nothing else moved.
TEST(ReportSnapshotTest, EachFailedCheckLeavesOutOnlyItsOwnMember) {
    using namespace std::chrono_literals;
    const auto drop = [](const char* key) {
        return [key](Json& snapshot) { snapshot.erase(key); };
    };
    // For members that can be missing while the rest of "server" stays: a bad port or scheme costs
    // only itself. A bad host takes the whole "server" with it, so those rows use `drop`.
    const auto dropServer = [](const char* key) {
        return [key](Json& snapshot) { snapshot["server"].erase(key); };
    };
    const auto keep = [](Json&) {};
    // Covers a screen width for which both range comparisons would be false.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The host rows turn on the total length: 249 letters and ".com" make 253 characters and pass,
    // 250 make 254 and do not. A single name part of 249 letters is no obstacle. An IPv6 literal
    // is accepted only if it is well formed, so the one with ":::" fails. Width and height stand
    // or fall together, since one bad value removes "screen". A session may start at the very
    // moment of the capture but not a microsecond later. States are matched with their case, so
    // "Connected" is unknown.
    const struct {
        const char* name;
        std::function<void(ReportContext&)> change;
        std::function<void(Json&)> expected;  // applied to the full context's snapshot
    } cases[] = {
        {"a host with two dots in a row",
         [](auto& c) { c.host = QStringLiteral("de1..quilvpn.example"); }, drop("server")},
        {"a host with a percent sign", [](auto& c) { c.host = QStringLiteral("fe80::1%25en0"); },
         drop("server")},
        {"a host of 254 characters",
         [](auto& c) { c.host = QString(250, QLatin1Char('a')) + QStringLiteral(".com"); },
         drop("server")},
        {"a host of 253 characters",
         [](auto& c) { c.host = QString(249, QLatin1Char('a')) + QStringLiteral(".com"); },
         [](Json& s) { s["server"]["host"] = std::string(249, 'a') + ".com"; }},
        {"a host that ends in a dot", [](auto& c) { c.host = QStringLiteral("quilvpn.example."); },
         drop("server")},
        {"a host with a user", [](auto& c) { c.host = QStringLiteral("user@quilvpn.example"); },
         drop("server")},
        {"an empty host", [](auto& c) { c.host = QString(); }, drop("server")},
        {"no host", [](auto& c) { c.host.reset(); }, drop("server")},
        {"an IPv6 literal", [](auto& c) { c.host = QStringLiteral("2001:db8::1"); },
         [](Json& s) { s["server"]["host"] = "2001:db8::1"; }},
        {"something like an IPv6 literal", [](auto& c) { c.host = QStringLiteral("2001:db8:::1"); },
         drop("server")},
        {"port 0", [](auto& c) { c.port = 0; }, dropServer("port")},
        {"port 65536", [](auto& c) { c.port = 65536; }, dropServer("port")},
        {"port 65535", [](auto& c) { c.port = 65535; },
         [](Json& s) { s["server"]["port"] = 65535; }},
        {"no port", [](auto& c) { c.port.reset(); }, dropServer("port")},
        {"a scheme off the list", [](auto& c) { c.transportProtocol = QStringLiteral("https"); },
         dropServer("transport_protocol")},
        {"screen height 0", [](auto& c) { c.screenHeight = 0; }, drop("screen")},
        {"screen height 40000", [](auto& c) { c.screenHeight = 40000; }, drop("screen")},
        {"screen width not a number", [](auto& c) { c.screenWidth = nan; }, drop("screen")},
        {"screen of 32768", [](auto& c) { c.screenWidth = 32768; },
         [](Json& s) { s["screen"]["width"] = 32768.0; }},
        {"pixel ratio 25", [](auto& c) { c.pixelRatio = 25; }, drop("pixel_ratio")},
        {"pixel ratio 0", [](auto& c) { c.pixelRatio = 0; }, drop("pixel_ratio")},
        {"a negative download rate", [](auto& c) { c.trafficDownloadMbps = -0.5; },
         drop("traffic_download_mbps")},
        {"an infinite upload rate",
         [](auto& c) { c.trafficUploadMbps = std::numeric_limits<double>::infinity(); },
         drop("traffic_upload_mbps")},
        {"an upload rate of 100001", [](auto& c) { c.trafficUploadMbps = 100001; },
         drop("traffic_upload_mbps")},
        {"a session start after the capture",
         [](auto& c) { c.sessionStartedAt = c.capturedAt + 1us; }, drop("session_started_at")},
        {"a session start at the capture", [](auto& c) { c.sessionStartedAt = c.capturedAt; },
         [](Json& s) { s["session_started_at"] = "2026-03-01T07:00:00.123456Z"; }},
        {"elapsed 31622401 s", [](auto& c) { c.sessionElapsedSeconds = 31'622'401; },
         drop("session_elapsed_seconds")},
        {"elapsed 31622400 s", [](auto& c) { c.sessionElapsedSeconds = 31'622'400; },
         [](Json& s) { s["session_elapsed_seconds"] = 31'622'400; }},
        {"elapsed -1 s", [](auto& c) { c.sessionElapsedSeconds = -1; },
         drop("session_elapsed_seconds")},
        {"an unknown tunnel state", [](auto& c) { c.vpnState = QStringLiteral("Connected"); },
         drop("vpn_state")},
        {"an unknown selected mode", [](auto& c) { c.selectedMode = QStringLiteral("new york"); },
         drop("selected_mode")},
        {"no active mode", [](auto& c) { c.activeMode.reset(); }, drop("active_mode")},
        {"active mode new_york", [](auto& c) { c.activeMode = QStringLiteral("new_york"); },
         [](Json& s) { s["active_mode"] = "new_york"; }},
        {"an upload rate of 0", [](auto& c) { c.trafficUploadMbps = 0; },
         [](Json& s) { s["traffic_upload_mbps"] = 0.0; }},
        {"no catalogue time", [](auto& c) { c.catalogUpdatedAt.reset(); },
         drop("catalog_updated_at")},
        {"nothing changed", [](auto&) {}, keep},
    };
    // Computed once and copied for each row. If the full snapshot itself were wrong, this test
    // would not notice, because its expectations come from it; the fixed text above guards against
    // that.
    const Json full = reportSnapshot(sampleReportContext(), sampleDeviceSnapshot());
    for (const auto& c : cases) {
        ReportContext context = sampleReportContext();
        c.change(context);
        Json expected = full;
        // Assigning to an existing key keeps its place in an ordered object, so the edited copy
        // still has the order that the dump comparison needs.
        c.expected(expected);
        EXPECT_EQ(reportSnapshot(context, sampleDeviceSnapshot()).dump(), expected.dump())
            << c.name;
    }
}

// The same idea for the device part, whose entries are judged one by one against rules of their
// own: free text, fixed word lists, whole numbers in a range, and a boolean.
TEST(ReportSnapshotTest, EachFailedDeviceEntryLeavesOutOnlyItself) {
    // Free text is refused for characters such as "@", "=", a tab or the delete character, for a
    // web address, when empty and when too long, with 120 characters allowed for the model. A run
    // of 24 hexadecimal digits is refused too, while 23 pass; "M" is not such a digit, so 120 of
    // them are fine. The serial number in the "os_version" row is 16 + 8 = 24 digits long. Letters
    // outside ASCII are accepted. Numbers must be integers, which is why a battery level of 50.0
    // is left out.
    const struct {
        const char* key;
        Json value;
        bool kept;
    } cases[] = {
        {"device_model", "Mac@home", false},
        {"device_model", "model=MacBook", false},
        {"device_model", "see https://example.com", false},
        {"device_model", "Mac\tBook", false},
        {"device_model", "MacBook\u007f", false},
        {"device_model", "", false},
        {"device_model", std::string(121, 'M'), false},
        {"device_model", std::string(120, 'M'), true},
        {"device_model", "Mac " + std::string(24, 'a'), false},
        {"device_model", "Mac " + std::string(23, 'a'), true},
        {"device_model", 42, false},
        {"manufacturer", std::string(81, 'A'), false},
        {"manufacturer", "Яблоко", true},
        {"os_version", "serial 0123456789ABCDEF01234567", false},
        {"platform", "beos", false},
        {"connection_type", "satellite", false},
        {"device_status", "ok", false},
        {"network_status", "timeout", true},
        {"os_arch", "ppc", false},
        {"battery_state", "draining", false},
        {"cpu_count", 0, false},
        {"cpu_count", 4096, true},
        {"cpu_count", 4097, false},
        {"physical_memory_mb", 16'777'217, false},
        {"battery_percent", 101, false},
        {"battery_percent", 50.0, false},
        {"battery_percent", -1, false},
        {"low_power_mode", "true", false},
        {"low_power_mode", true, true},
    };
    for (const auto& c : cases) {
        Json device = sampleDeviceSnapshot();
        // Replaces the sample's value in its place, so the order of the entries stays comparable.
        device[c.key] = c.value;
        // Taken from the unchanged sample, in which all entries are accepted; the row then edits
        // just the one key.
        Json expected = reportSnapshot(sampleReportContext(), sampleDeviceSnapshot())["device"];
        if (c.kept) {
            // The value has to come through as it was given. The last row sets `true` where the
            // sample has `false`, so an entry that was ignored would show.
            expected[c.key] = c.value;
        } else {
            expected.erase(c.key);
        }
        EXPECT_EQ(reportSnapshot(sampleReportContext(), device)["device"].dump(), expected.dump())
            << c.key << " " << c.value;
    }
}

// The "device" key must be missing altogether, not present with an empty object. The three inputs
// are no snapshot at all, an object whose entries all fail, and a list around an otherwise good
// object.
TEST(ReportSnapshotTest, NoDeviceWithoutAnAcceptableEntry) {
    const Json nothingUsable{{"platform", "beos"}, {"cpu_count", 0}, {"device_model", "a@b"}};
    for (const auto& device : {std::optional<Json>(), std::optional<Json>(nothingUsable),
                               std::optional<Json>(Json::array({sampleDeviceSnapshot()}))}) {
        EXPECT_FALSE(reportSnapshot(sampleReportContext(), device).contains("device"))
            << (device ? device->dump() : "none");
    }
    // One acceptable entry is enough for the part to appear, and the entries that were not given
    // are not filled in with null.
    EXPECT_EQ(
        reportSnapshot(sampleReportContext(), Json{{"low_power_mode", true}})["device"].dump(),
        R"({"low_power_mode":true})");
}

// Truncation shows only with offsets that are not whole minutes: 2670 s are 44.5 minutes and give
// 44, and -2670 s give -44, where rounding down would give -45. The others divide evenly, such as
// 19800 / 60 = 330.
TEST(ReportSnapshotTest, TheZoneOffsetInWholeMinutesTruncatedTowardZero) {
    using namespace std::chrono;
    // The moment matters only for zones whose offset changes; the fixed offsets in the table give
    // the same answer at any time.
    const WallTime at = WallTime(sys_days(2026y / March / 1) + 7h);
    const struct {
        int offsetSeconds;
        int minutes;
    } cases[] = {{0, 0}, {19'800, 330}, {-12'600, -210}, {2'670, 44}, {-2'670, -44}, {50'400, 840}};
    for (const auto& c : cases) {
        EXPECT_EQ(zoneOffsetMinutes(QTimeZone(c.offsetSeconds), at), c.minutes) << c.offsetSeconds;
    }
    // A zone with summer time answers for the moment given.
    const QTimeZone berlin("Europe/Berlin");
    // The named zone needs the system's time zone data, so these two checks are passed over where
    // it is not available.
    if (berlin.isValid()) {
        // On the 1st of March Berlin is on winter time, one hour ahead of UTC; in July it is two
        // hours ahead.
        EXPECT_EQ(zoneOffsetMinutes(berlin, at), 60);
        EXPECT_EQ(zoneOffsetMinutes(berlin, WallTime(sys_days(2026y / July / 1))), 120);
    }
}

// Each row but the first differs from the base in a single field, so each of the three is shown to
// decide on its own. The route key carries the time of the connection, which makes a reconnect in
// the same mode five minutes later another route.
TEST(MeasurementContextTest, SameRouteOnlyWhenModeConnectionAndRouteKeyAllAgree) {
    const MeasurementContext base{QStringLiteral("smart"), true,
                                  QStringLiteral("connected:2026-03-01T07:00:00.000Z")};
    const struct {
        const char* name;
        MeasurementContext other;
        bool same;
    } cases[] = {
        {"identical", base, true},
        {"another mode", {QStringLiteral("dynamic"), true, base.routeKey}, false},
        {"disconnected", {base.mode, false, base.routeKey}, false},
        {"a new connection",
         {base.mode, true, QStringLiteral("connected:2026-03-01T07:05:00.000Z")},
         false},
        {"no connection time", {base.mode, true, QStringLiteral("connected:")}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base.sameRoute(c.other), c.same) << c.name;
        // Asked the other way round as well, since the answer must not depend on which of the two
        // measurements is the base.
        EXPECT_EQ(c.other.sameRoute(base), c.same) << c.name;
    }
}

}  // namespace
}  // namespace quil
