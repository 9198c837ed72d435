/*
 * Pins the JSON text that exportBlackBoxDiagnostics produces, so a change in key order,
 * indentation, escaping or number format fails here. A fixed report goes in with a fake clock,
 * which supplies the export time, and the result is compared with a golden document. That text is
 * then parsed back to show that section values survive, and a smaller case covers a report with no
 * sections.
 */
#include "app/quil/domain/black_box_export.h"

#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace quil {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// The reporter fields hold distinctive values so that a leak into the export can be found by
// searching the text.
BlackBoxReport reportWithReporter() {
    BlackBoxReport report;
    report.id = QStringLiteral("e:0123456789abcdef0123456789abcdef");
    // Whole milliseconds are written with three digits, .250Z; the first test's clock, which has
    // microseconds, gives six.
    report.receivedAt = WallTime(sys_days(2026y / February / 28) + 23h + 59min + 59s + 250ms);
    report.title = QStringLiteral("Нет связи");
    report.description = QStringLiteral("Пропадает \"интернет\"\nвечером");
    report.platform = QStringLiteral("macos");
    report.appVersion = QStringLiteral("1.4.0+88");
    report.kind = BlackBoxReportKind::error;
    report.reporterId = QStringLiteral("fedcba9876543210fedcba9876543210");
    report.reporterName = QStringLiteral("Анна");
    report.reporterNote = QStringLiteral("из чата");
    return report;
}

// Malformed data makes Json::parse throw, which fails the test. The id is read as Latin-1, so keep
// it ASCII. Ordered JSON keeps the keys as written, and the golden text relies on that order.
BlackBoxSection section(const char* id, const char* title, const char* data) {
    return BlackBoxSection(QString::fromLatin1(id), QString::fromUtf8(title),
                           std::make_shared<const Json>(Json::parse(data)));
}

// The numbers cover how reals are written: 12.0 keeps its .0, 1e3 becomes 1000.0 and 1e16 is
// spelled out in full, but 1.5e-7 keeps its exponent.
BlackBoxReportDetails storedDetails() {
    return BlackBoxReportDetails{
        .report = reportWithReporter(),
        .sections = {section("client", "Приложение",
                             R"({"app_version":"1.4.0","count":42,"whole":12.0,"tenth":0.1,"thousand":1e3,)"
                             R"("big":1e16,"tiny":1.5e-7,"text":"Пропадает интернет","none":null,"ok":true,)"
                             R"("nested":{"list":[1,2.5,{"deep":false}],"empty_map":{},"empty_list":[]}})"),
                     section("events", "События", R"([{"event":"connect"},"строка"])")},
        .redacted = true,
        .truncated = false,
    };
}

// Backslashes are literal in a raw string, so \" and \n here are the two-character escapes of the
// output. Whitespace counts, and no line break follows the last brace.
const char* const kGolden = R"({
  "format": "quilmar.black-box.diagnostic",
  "schema_version": 1,
  "exported_at": "2026-03-01T07:00:00.123456Z",
  "data_scope": "stored_snapshot_of_selected_report",
  "report": {
    "id": "e:0123456789abcdef0123456789abcdef",
    "kind": "error",
    "title": "Нет связи",
    "description": "Пропадает \"интернет\"\nвечером",
    "received_at": "2026-02-28T23:59:59.250Z",
    "platform": "macos",
    "app_version": "1.4.0+88"
  },
  "sections": [
    {
      "id": "client",
      "title": "Приложение",
      "data": {
        "app_version": "1.4.0",
        "count": 42,
        "whole": 12.0,
        "tenth": 0.1,
        "thousand": 1000.0,
        "big": 10000000000000000.0,
        "tiny": 1.5e-7,
        "text": "Пропадает интернет",
        "none": null,
        "ok": true,
        "nested": {
          "list": [
            1,
            2.5,
            {
              "deep": false
            }
          ],
          "empty_map": {},
          "empty_list": []
        }
      }
    },
    {
      "id": "events",
      "title": "События",
      "data": [
        {
          "event": "connect"
        },
        "строка"
      ]
    }
  ],
  "redacted": true,
  "truncated": false
})";

TEST(BlackBoxExportTest, WritesTheStoredReportAsTheDocument) {
    test::FakeClock clock(WallTime(sys_days(2026y / March / 1) + 7h + 123456us));
    const auto details = storedDetails();
    const QString text = exportBlackBoxDiagnostics(details, clock);
    EXPECT_EQ(text, QString::fromUtf8(kGolden));

    // Nothing of the reporter travels.
    EXPECT_FALSE(text.contains(details.report.reporterId));
    EXPECT_FALSE(text.contains(QStringLiteral("Анна")));
    EXPECT_FALSE(text.contains(QStringLiteral("reporter")));

    // The text reads back to the same values, integers as integers and reals as reals.
    const Json back = Json::parse(text.toStdString());
    // ASSERT stops the test before the loop could index past a shorter list.
    ASSERT_EQ(back["sections"].size(), details.sections.size());
    for (std::size_t i = 0; i < details.sections.size(); ++i) {
        EXPECT_EQ(back["sections"][i]["data"], details.sections[i].data());
    }
    const Json& client = back["sections"][0]["data"];
    // The comparison above treats 12 and 12.0 as equal, so the number types need checks of their
    // own.
    EXPECT_TRUE(client["count"].is_number_integer());
    EXPECT_TRUE(client["whole"].is_number_float());
    EXPECT_TRUE(client["thousand"].is_number_float());
    EXPECT_TRUE(client["big"].is_number_float());
}

TEST(BlackBoxExportTest, WritesAReportWithoutSections) {
    test::FakeClock clock(WallTime(sys_days(2026y / March / 1) + 7h));
    BlackBoxReportDetails details{.report = reportWithReporter(), .redacted = false, .truncated = true};
    details.report.kind = BlackBoxReportKind::server;
    const QString text = exportBlackBoxDiagnostics(details, clock);
    // The line breaks and spaces in the fragment tie the key to its nesting level. A time on the
    // whole second still gets three zeros.
    EXPECT_TRUE(text.contains(QStringLiteral("\n  \"exported_at\": \"2026-03-01T07:00:00.000Z\",\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\n    \"kind\": \"server\",\n"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n  \"sections\": [],\n  \"redacted\": false,\n  \"truncated\": true\n}")))
        << text.toStdString();
}

}  // namespace
}  // namespace quil
