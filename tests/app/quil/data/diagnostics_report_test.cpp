/*
 * Checks how the text of a problem report is put together and kept within its limits: the encoded
 * form body, the description field, the client information JSON and the identity string. The tests
 * share one fixed capture time and context, so expected timestamps can be written out as literals.
 * Numbered sample events go through `reportClientInformation`, and the survivors are recognised by
 * the number each carries as its duration. Some expectations are literals, while others come from
 * the snapshot functions themselves, so those only prove that the snapshots are embedded
 * unchanged. No test depends on another having run.
 */
#include "app/quil/data/diagnostics_report.h"

#include "app/core/events/app_log_journal.h"

#include "tests/support/problem_report_samples.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QUrl>

namespace quil {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

const WallTime kCaptured = WallTime(sys_days(2026y / March / 1) + 7h);

ReportContext context() {
    return ReportContext{.vpnState = QStringLiteral("connected"),
                         .capturedAt = kCaptured,
                         .timeZone = QTimeZone(0),
                         .selectedMode = QStringLiteral("smart")};
}

// A stored product event that passes the report's checks; `frames` long source frames make it
// large.
Json event(int n, int frames = 0) {
    // `n` goes into both the id, as hex padded with zeros to 32 digits, and `duration_ms`. Event
    // 25 thus has an id ending in 19 and a duration of 25, which is how `durationsOf` tells which
    // events survived.
    Json record{{"schema", 1},
                {"id", QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')).toStdString()},
                {"installation_id", "fedcba9876543210fedcba9876543210"},
                {"app_version", "1.4.0+52"},
                {"platform", "macos"},
                {"at", "2026-03-01T06:59:00.000Z"},
                {"event", "appStart"},
                {"dropped", 0},
                {"duration_ms", n}};
    if (frames > 0) {
        Json list = Json::array();
        for (int i = 0; i < frames; ++i) {
            // Each frame is 158 characters: 9 of path, 140 of filler, 5 for the suffix and a
            // 4-digit number. Five frames therefore add 790 characters to an event, before quotes
            // and commas.
            list.push_back("app/quil/" + std::string(140, 'f') +
                           ".cpp:" + std::to_string(1000 + i));
        }
        record["frames"] = list;
    }
    return record;
}

std::vector<int> durationsOf(const Json& events) {
    std::vector<int> durations;
    for (const auto& e : events) {
        durations.push_back(e["duration_ms"].get<int>());
    }
    return durations;
}

// Both ends are included, so `range(6, 25)` holds 20 numbers; `from` above `to` gives an empty
// list.
std::vector<int> range(int from, int to) {
    std::vector<int> numbers;
    for (int n = from; n <= to; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

TEST(EncodeFormTest, PercentEncodesUtf8AndWritesEmptyFieldsAsTheirNames) {
    // Letters, digits and `-._~` stay as they are, a space becomes `+`, and other characters
    // become uppercase percent codes of their UTF-8 bytes. A literal plus must turn into `%2B`, or
    // it would read back as a space.
    const struct {
        QString value;
        QByteArray encoded;
    } cases[] = {
        {QStringLiteral("AZaz09-._~"), "AZaz09-._~"},
        {QStringLiteral("a b"), "a+b"},
        {QStringLiteral("1+1=2&x"), "1%2B1%3D2%26x"},
        {QStringLiteral("*!'()/:?#"), "%2A%21%27%28%29%2F%3A%3F%23"},
        {QStringLiteral("Режим\n"), "%D0%A0%D0%B5%D0%B6%D0%B8%D0%BC%0A"},
        {QStringLiteral("{\"a\":1}"), "%7B%22a%22%3A1%7D"},
        {QString::fromUtf16(u"\U0001F600"), "%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeForm({{QStringLiteral("f"), c.value}}), "f=" + c.encoded)
            << c.value.toStdString();
    }
    // An empty value drops the equals sign along with the value, whereas a single space still
    // counts as a value and gives `z=+`. Names are encoded like values, and fields keep their
    // order.
    EXPECT_EQ(encodeForm({{QStringLiteral("a b"), QStringLiteral("1")},
                          {QStringLiteral("website"), QString()},
                          {QStringLiteral("mode_proof"), QString()},
                          {QStringLiteral("z"), QStringLiteral(" ")}}),
              "a+b=1&website&mode_proof&z=+");
}

TEST(ReportDescriptionFieldTest, TheLabelIsCutAndKeptOnOneLine) {
    const QString emoji = QString::fromUtf16(u"\U0001F680");
    // The limit is 80 UTF-16 units, and the emoji takes two. After 79 letters it would end at unit
    // 81, so the whole pair goes and 79 units remain; after 78 letters it ends exactly at 80 and
    // stays. Each line break character becomes one space, so `\r\n` leaves two.
    const struct {
        const char* name;
        QString label;
        QString shown;
    } cases[] = {
        {"a short label", QStringLiteral("Smart Adaptive"), QStringLiteral("Smart Adaptive")},
        {"100 characters", QString(60, QLatin1Char('a')) + QString(40, QLatin1Char('b')),
         QString(60, QLatin1Char('a')) + QString(20, QLatin1Char('b'))},
        {"80 characters", QString(80, QLatin1Char('a')), QString(80, QLatin1Char('a'))},
        {"line breaks", QStringLiteral("New\nYork\r\nCity\r"), QStringLiteral("New York  City ")},
        {"a pair across the cut", QString(79, QLatin1Char('a')) + emoji + QStringLiteral("z"),
         QString(79, QLatin1Char('a'))},
        {"a pair before the cut", QString(78, QLatin1Char('a')) + emoji + QStringLiteral("z"),
         QString(78, QLatin1Char('a')) + emoji},
        {"empty", QString(), QString()},
    };
    for (const auto& c : cases) {
        // Only the label is flattened: the line break inside the description survives. An empty
        // label still leaves the prefix line in place.
        EXPECT_EQ(reportDescriptionField(c.label, QStringLiteral("Не грузит\nвидео")),
                  QStringLiteral("Режим: ") + c.shown + QStringLiteral("\nНе грузит\nвидео"))
            << c.name;
    }
}

TEST(ReportClientInformationTest, OptionalMembersUnderTheirConditions) {
    const Json measurement = test::sampleMeasurement();
    Json unfinished = measurement;
    unfinished["status"] = "running";
    // A member that is missing or fails its checks is left out altogether, not written as null.
    // The version cases pin the limit at 40 characters and refuse a trailing line break, which a
    // loosely anchored pattern could let through.
    const struct {
        const char* name;
        ReportSources sources;
        std::vector<std::string> keys;
    } cases[] = {
        {"nothing", {}, {"platform", "browser_time", "current_snapshot"}},
        {"a version",
         {.version = QStringLiteral("1.4.0+52")},
         {"platform", "browser_time", "current_snapshot", "app_version"}},
        {"a version of 40 characters",
         {.version = QStringLiteral("1") + QString(39, QLatin1Char('a'))},
         {"platform", "browser_time", "current_snapshot", "app_version"}},
        {"a version of 41 characters",
         {.version = QStringLiteral("1") + QString(40, QLatin1Char('a'))},
         {"platform", "browser_time", "current_snapshot"}},
        {"a version with a prefix",
         {.version = QStringLiteral("v1.4.0")},
         {"platform", "browser_time", "current_snapshot"}},
        {"a version with a line break",
         {.version = QStringLiteral("1.4.0\n")},
         {"platform", "browser_time", "current_snapshot"}},
        {"a measurement",
         {.lastMeasurement = measurement},
         {"platform", "browser_time", "current_snapshot", "last_measurement"}},
        {"a measurement that fails its checks",
         {.lastMeasurement = unfinished},
         {"platform", "browser_time", "current_snapshot"}},
        {"a measurement that is a list",
         {.lastMeasurement = Json::array({measurement})},
         {"platform", "browser_time", "current_snapshot"}},
        {"no events",
         {.recentEvents = std::vector<Json>{}},
         {"platform", "browser_time", "current_snapshot"}},
        {"everything",
         {.version = QStringLiteral("1.4.0+52"),
          .lastMeasurement = measurement,
          .recentEvents = std::vector{event(1)}},
         {"platform", "browser_time", "current_snapshot", "app_version", "last_measurement",
          "recent_app_events"}},
    };
    for (const auto& c : cases) {
        const Json information = reportClientInformation(context(), c.sources);
        // `ordered_json` iterates in insertion order, so comparing the lists checks the order of
        // the members as well as their presence.
        std::vector<std::string> keys;
        for (const auto& [key, value] : information.items()) {
            keys.push_back(key);
        }
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_EQ(information["platform"], "macos") << c.name;
        EXPECT_EQ(information["browser_time"], "2026-03-01T07:00:00.000Z") << c.name;
    }
    const Json everything = reportClientInformation(
        context(), {.version = QStringLiteral("1.4.0+52"), .lastMeasurement = measurement});
    EXPECT_EQ(everything["app_version"], "1.4.0+52");
    EXPECT_EQ(everything["last_measurement"], *measurementReportSnapshot(measurement));
    EXPECT_EQ(everything["current_snapshot"], reportSnapshot(context(), std::nullopt));
    // Fractions of a second widen only when needed: a whole millisecond prints three digits, and 5
    // microseconds more prints six.
    EXPECT_EQ(fallbackClientInformation(kCaptured + 5us).dump(),
              R"({"platform":"macos","browser_time":"2026-03-01T07:00:00.000005Z"})");
}

TEST(ReportClientInformationTest, RecentEventsAreFilteredAndTrimmedFromTheOldestEnd) {
    Json stored = event(3);
    stored["sent"] = true;
    stored["installation_id"] = "not an id";
    // An unknown member does not disqualify a record; it is merely absent from the report form.
    Json extra = event(4);
    extra["note"] = "left behind";
    const auto eventsOf = [](const ReportSources& sources) {
        return reportClientInformation(context(), sources)["recent_app_events"];
    };

    // Records that are not objects or fail their checks go; the others go as their report forms.
    const Json kept =
        eventsOf({.recentEvents = std::vector<Json>{event(1), Json::array(), stored, "x", extra}});
    EXPECT_EQ(durationsOf(kept), (std::vector{1, 4}));
    EXPECT_EQ(kept[1], *reportEventSnapshot(extra));
    EXPECT_FALSE(kept[1].contains("note"));
    // A list whose records all fail still yields an empty array, unlike a list that was empty to
    // begin with, which yields no member.
    EXPECT_EQ(eventsOf({.recentEvents = std::vector<Json>{stored}}), Json::array())
        << "none left of a list";

    // At most the newest 20.
    std::vector<Json> many;
    for (int n = 1; n <= 25; ++n) {
        many.push_back(event(n));
    }
    EXPECT_EQ(durationsOf(eventsOf({.recentEvents = many})), range(6, 25));

    // Large events: the newest that keep the whole object within 16384 bytes, and not one fewer.
    std::vector<Json> large;
    // Exactly 20 events, so the count limit removes nothing and any loss comes from the size
    // limit.
    for (int n = 1; n <= 20; ++n) {
        large.push_back(event(n, 5));
    }
    const ReportSources sources{.version = QStringLiteral("1.4.0+52"), .recentEvents = large};
    const Json information = reportClientInformation(context(), sources);
    const std::vector<int> durations = durationsOf(information["recent_app_events"]);
    // Has to stop the test here, because `front()` on an empty vector is undefined.
    ASSERT_FALSE(durations.empty());
    EXPECT_LT(durations.size(), 20u);
    // The survivors must be an unbroken run ending at the newest event, so nothing is skipped in
    // the middle to fit a smaller one.
    EXPECT_EQ(durations, range(durations.front(), 20));
    EXPECT_LE(information.dump().size(), kMostClientInformationBytes);
    Json oneMore = information;
    auto& events = oneMore["recent_app_events"];
    // Event n sits at index n - 1, so the newest dropped event, `front() - 1`, is at index
    // `front() - 2`. If the run began at 6, this would put back event 5 from index 4. Going over
    // the limit with it proves that no more was trimmed than necessary.
    events.insert(events.begin(), *reportEventSnapshot(large[durations.front() - 2]));
    EXPECT_GT(oneMore.dump().size(), kMostClientInformationBytes);
}

TEST(ReportIdentityTest, TheSiteCheckIdStandsInForTheLabel) {
    const QString field =
        reportDescriptionField(QStringLiteral("Dynamic"), QStringLiteral("не открывается"));
    // Without a site check the identity is the whole description field, label included.
    EXPECT_EQ(reportIdentity(field, QStringLiteral("не открывается"), std::nullopt), field);
    const SiteDiagnosticRecord record(
        SiteDiagnosticResult(QStringLiteral("0123456789abcdef0123456789abcdef"),
                             QStringLiteral("example.com"), kCaptured, 100, {},
                             SiteDiagnosticConclusion{}),
        QStringLiteral("dynamic"), true, false, std::nullopt);
    // With a record, the label line disappears and the check's id follows the bare description on
    // a new line, so the chosen label no longer affects the identity.
    EXPECT_EQ(reportIdentity(field, QStringLiteral("не открывается"), record),
              QStringLiteral("не открывается\n0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace quil
