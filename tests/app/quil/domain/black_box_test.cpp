/*
 * Checks how Black Box grants, report ids, reports, report details and report pages are read from
 * JSON, and which input is refused. Most tables start from a valid value built by the helpers
 * below and change one thing in it, so a failing row points at that change. A refusal is compared
 * by the exact text of its FormatException, which shows the layer that refused: a broken details
 * reply, section, value and report each have their own message. Accepted values are then checked
 * field by field in separate tests.
 */
#include "app/quil/domain/black_box.h"

#include "app/core/time/iso_time.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// 43 characters: 26 letters, 10 digits, '-', '_' and 5 more letters, so the valid case covers both
// punctuation marks. The grant table cuts or adds one character to get 42 and 44, so a change in
// length here breaks those rows.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
// 32 lower-case hex digits. The reporter table drops the first one to get an id of 31.
const std::string kReporter = "0123456789abcdef0123456789abcdef";
const std::string kReportId = "e:fedcba9876543210fedcba9876543210";

// The text of the FormatException `read` throws, or "accepted".
template <typename Read>
std::string refusal(Read read) {
    try {
        // Only FormatException counts as a refusal. Another exception type leaves this function
        // and fails the test, so the tables pin the type as well as the message.
        read();
    } catch (const FormatException& error) {
        return error.message().toStdString();
    }
    // Says only that nothing was thrown. The callers that need the value read keep it themselves,
    // as the page test does.
    return "accepted";
}

// A report that passes every check, built anew on each call so that one row's change can't leak
// into another. nlohmann turns a braced list into an object when each element is a pair starting
// with a string, which is also how the nested reporter becomes a map.
Json reportJson() {
    return {{"id", kReportId},
            {"received_at", "2026-03-01T07:00:00.250Z"},
            {"title", "Нет связи"},
            {"description", "Пропадает интернет"},
            {"platform", "macos"},
            {"app_version", "1.4.0+88"},
            {"kind", "error"},
            {"reporter", {{"id", kReporter}, {"name", "Анна"}, {"note", "из чата"}}}};
}

// Replaces the value under a top-level key, or adds the key if it is absent. For a field inside
// the reporter use reporterWith.
Json reportWith(const char* key, Json value) {
    Json report = reportJson();
    report[key] = std::move(value);
    return report;
}

// Makes the key absent, which is a different case from a key holding null.
Json reportWithout(const char* key) {
    Json report = reportJson();
    report.erase(key);
    return report;
}

// Changes several fields at once by JSON merge patch. In a merge patch a null removes the key, so
// a null value can't be set this way; reportWith can do that.
Json patched(Json entry, const Json& patch) {
    entry.merge_patch(patch);
    return entry;
}

// Changes one field of the nested reporter and leaves the report around it valid.
Json reporterWith(const char* key, Json value) {
    Json report = reportJson();
    report["reporter"][key] = std::move(value);
    return report;
}

// The two flags have opposite values, so a reader that mixed them up would fail the test that
// checks both.
Json detailReply(Json sections) {
    return {{"report", reportJson()}, {"sections", std::move(sections)}, {"redacted", true}, {"truncated", false}};
}

Json sectionJson(std::string id, Json data) {
    return {{"id", std::move(id)}, {"title", "Устройство"}, {"data", std::move(data)}};
}

// Repeats `unit`, so the count is in repeats and not in bytes: 160 of "ж" are 320 bytes of UTF-8
// but 160 UTF-16 units, and 80 emoji are 320 bytes and also 160 units.
std::string text(std::size_t units, const std::string& unit = "x") {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        out += unit;
    }
    return out;
}

TEST(BlackBoxTest, GrantMapsAndTheirForms) {
    const Json stored = {{"token", kToken}, {"build", "1.4.0+88"}};
    const BlackBoxSession read = session(stored);
    EXPECT_EQ(read, BlackBoxSession(QString::fromStdString(kToken), QStringLiteral("1.4.0+88")));
    // The dumps are compared as text, and ordered_json writes keys in the order they were
    // inserted, so this also pins the key order of the written grant.
    EXPECT_EQ(grant(read).dump(), stored.dump()) << "token first, then build";
    // Printing a session must not reveal its token, while the build stays readable.
    EXPECT_FALSE(read.toString().contains(QString::fromStdString(kToken)));
    EXPECT_TRUE(read.toString().contains(QStringLiteral("1.4.0+88")));

    const auto with = [&](const char* key, Json value) {
        Json map = stored;
        map[key] = std::move(value);
        return map;
    };
    const std::string refused = "Invalid Black Box grant";
    // The build starts with a digit and holds at most 80 characters: "9" with 79 letters is 80 and
    // passes, with 80 letters it is 81 and fails. The token has exactly 43. The row with a line
    // break matters because '$' in a PCRE pattern also matches just before a final line break, so
    // a pattern ended that way would let it through.
    const struct {
        const char* name;
        Json map;
        std::string expected;
    } cases[] = {
        {"a build of 80 characters", with("build", "9" + text(79, "a")), "accepted"},
        {"a build of one digit", with("build", "7"), "accepted"},
        {"extra keys", with("extra", 1), "accepted"},
        {"a build of 81 characters", with("build", "9" + text(80, "a")), refused},
        {"a build starting with a letter", with("build", "v1.4"), refused},
        {"a build with a space", with("build", "1.4 beta"), refused},
        {"an empty build", with("build", ""), refused},
        {"a build that is a number", with("build", 14), refused},
        {"a token of 42 characters", with("token", kToken.substr(1)), refused},
        {"a token of 44 characters", with("token", kToken + "a"), refused},
        {"a token with '+'", with("token", "+" + kToken.substr(1)), refused},
        {"a token with a line break after it", with("token", kToken + "\n"), refused},
        {"no token", Json{{"build", "1"}}, refused},
        {"null", Json(), refused},
        {"a list", Json::array({kToken, "1"}), refused},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(refusal([&] { session(row.map); }), row.expected) << row.name;
    }
}

TEST(BlackBoxTest, ReportIdentifiers) {
    // The accepted rows have "e:" or "s:" with 32 lower-case hex digits, or "f:" with 12; one
    // digit more or less after "f:" is refused. This check is stricter than reading a report,
    // where an empty id or 100 times "x" is accepted.
    const struct {
        std::string id;
        bool accepted;
    } cases[] = {
        {"e:" + text(32, "a"), true},
        {"s:0123456789abcdef0123456789abcdef", true},
        {"f:0123456789ab", true},
        {"F:0123456789ab", false},
        {"f:0123456789abc", false},
        {"f:0123456789a", false},
        {"e:0123456789abcdef", false},
        {"f:0123456789AB", false},
        {"x:0123456789abcdef0123456789abcdef", false},
        {"f:0123456789ab\n", false},
        {"f:0123456789ab/..", false},
        {"", false},
    };
    for (const auto& row : cases) {
        // The whole text has to match: a valid id followed by a line break or "/.." is refused.
        EXPECT_EQ(isBlackBoxReportId(QString::fromStdString(row.id)), row.accepted) << row.id;
    }
}

TEST(BlackBoxTest, ReadsAWholeReport) {
    const BlackBoxReport report = BlackBoxReport::fromJson(reportJson());
    EXPECT_EQ(report.id.toStdString(), kReportId);
    // Midnight UTC plus 7 h and 250 ms, so the fraction of a second must survive the reading.
    EXPECT_EQ(report.receivedAt, WallTime(sys_days(2026y / March / 1) + 7h + 250ms));
    EXPECT_EQ(report.title, QStringLiteral("Нет связи"));
    EXPECT_EQ(report.description, QStringLiteral("Пропадает интернет"));
    EXPECT_EQ(report.platform, QStringLiteral("macos"));
    EXPECT_EQ(report.appVersion, QStringLiteral("1.4.0+88"));
    EXPECT_EQ(report.kind, BlackBoxReportKind::error);
    EXPECT_EQ(report.reporterId.toStdString(), kReporter);
    EXPECT_EQ(report.reporterName, QStringLiteral("Анна"));
    EXPECT_EQ(report.reporterNote, QStringLiteral("из чата"));

    // 10:00:00.250 at +03:00 is 07:00:00.250 UTC, the same moment as above. The offset itself is
    // not kept.
    const Json offset = reportWith("received_at", "2026-03-01T10:00:00.250+03:00");
    EXPECT_EQ(BlackBoxReport::fromJson(offset).receivedAt, report.receivedAt) << "held as a point in time";
}

TEST(BlackBoxTest, ReportFieldsAndTheirCaps) {
    const std::string invalid = "Invalid report";
    // Given when the time is a text of allowed length that names no real moment, such as 30
    // February. A time of 41 characters gets the general message instead.
    const std::string date = "Invalid date format";
    // An emoji is two UTF-16 units: 80 of them fill a title's 160.
    const std::string emoji = "\xF0\x9F\x98\x80";
    // Caps count UTF-16 units, the units of QString: 81 emoji make 162 and are refused, though
    // they are fewer than 160 characters. Empty texts pass, so a field must be present and be a
    // string but need not say anything.
    const struct {
        const char* name;
        Json entry;
        std::string expected;
    } cases[] = {
        {"empty texts", patched(reportJson(), {{"title", ""}, {"description", ""}, {"id", ""}}), "accepted"},
        {"id of 100", reportWith("id", text(100)), "accepted"},
        {"id of 101", reportWith("id", text(101)), invalid},
        {"title of 160 Cyrillic letters", reportWith("title", text(160, "ж")), "accepted"},
        {"title of 80 emoji", reportWith("title", text(80, emoji)), "accepted"},
        {"title of 81 emoji", reportWith("title", text(81, emoji)), invalid},
        {"title of 161", reportWith("title", text(161)), invalid},
        {"description of 8000", reportWith("description", text(8000)), "accepted"},
        {"description of 8001", reportWith("description", text(8001)), invalid},
        {"platform of 81", reportWith("platform", text(81)), invalid},
        {"app version of 81", reportWith("app_version", text(81)), invalid},
        {"a number as title", reportWith("title", 5), invalid},
        {"no platform", reportWithout("platform"), invalid},
        {"time of 40 characters", reportWith("received_at", "2026-03-01T07:00:00.2500000000000000000Z"), "accepted"},
        {"time of 41 characters", reportWith("received_at", "2026-03-01T07:00:00.25000000000000000000Z"), invalid},
        {"time that is no date", reportWith("received_at", "вчера"), date},
        {"time of 30 February", reportWith("received_at", "2026-02-30T07:00:00Z"), date},
        // The time is read right after the id, before the fields that follow it.
        {"no id and a bad time", patched(reportWithout("id"), {{"received_at", "x"}}), invalid},
        {"no title and a bad time", patched(reportWithout("title"), {{"received_at", "x"}}), date},
        {"a list", Json::array({reportJson()}), invalid},
        {"null", Json(), invalid},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(refusal([&] { BlackBoxReport::fromJson(row.entry); }), row.expected) << row.name;
    }
}

TEST(BlackBoxTest, KindsAndReportersThatDoNotFit) {
    // Unlike the fields above, a kind or reporter that doesn't fit never refuses the report in
    // these rows. The kind becomes unknown, whether it is absent, misspelt or not a text. The
    // reporter is taken whole or not at all: a name of 81 characters also drops the valid id and
    // note.
    const struct {
        const char* name;
        Json entry;
        BlackBoxReportKind kind;
        bool reporter;
    } cases[] = {
        {"feedback", reportWith("kind", "feedback"), BlackBoxReportKind::feedback, true},
        {"server", reportWith("kind", "server"), BlackBoxReportKind::server, true},
        {"a capital letter", reportWith("kind", "Server"), BlackBoxReportKind::unknown, true},
        {"another kind", reportWith("kind", "crash"), BlackBoxReportKind::unknown, true},
        {"a number", reportWith("kind", 1), BlackBoxReportKind::unknown, true},
        {"no kind", reportWithout("kind"), BlackBoxReportKind::unknown, true},
        {"reporter without a note", [] {
             // reportWithout reaches only top-level keys, so the nested note is erased here by
             // hand.
             Json entry = reportJson();
             entry["reporter"].erase("note");
             return entry;
         }(), BlackBoxReportKind::error, false},
        {"reporter id in upper case", reporterWith("id", "0123456789ABCDEF0123456789ABCDEF"), BlackBoxReportKind::error,
         false},
        {"reporter id of 31 digits", reporterWith("id", kReporter.substr(1)), BlackBoxReportKind::error, false},
        {"reporter name of 80", reporterWith("name", text(80)), BlackBoxReportKind::error, true},
        {"reporter name of 81", reporterWith("name", text(81)), BlackBoxReportKind::error, false},
        {"reporter note of 200", reporterWith("note", text(200)), BlackBoxReportKind::error, true},
        {"reporter note of 201", reporterWith("note", text(201)), BlackBoxReportKind::error, false},
        {"reporter note null", reporterWith("note", nullptr), BlackBoxReportKind::error, false},
        {"reporter as a text", reportWith("reporter", kReporter), BlackBoxReportKind::error, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Called without refusal(), so an exception for any row fails the test.
        const BlackBoxReport report = BlackBoxReport::fromJson(row.entry);
        EXPECT_EQ(report.kind, row.kind);
        // The three fields are held to one flag, so a reporter read halfway fails here.
        EXPECT_EQ(report.reporterId.isEmpty(), !row.reporter);
        EXPECT_EQ(report.reporterName.isEmpty(), !row.reporter);
        EXPECT_EQ(report.reporterNote.isEmpty(), !row.reporter);
    }
    // Unknown has a name of its own that reads back to unknown, so turning a kind into its name
    // and back loses nothing for it.
    EXPECT_EQ(blackBoxReportKindName(BlackBoxReportKind::unknown), QStringLiteral("unknown"));
    EXPECT_EQ(blackBoxReportKindNamed(u"unknown"), BlackBoxReportKind::unknown);
    EXPECT_EQ(blackBoxReportKindNamed(blackBoxReportKindName(BlackBoxReportKind::server)), BlackBoxReportKind::server);
}

TEST(BlackBoxTest, FrozenDataKeepsOrderNumberFormsAndIsShared) {
    // Covers the number forms that a rewrite could lose: a whole real (2.0), an exponent (1e2,
    // written back as 100.0) and 18446744073709551615, the largest unsigned 64-bit value, which
    // fits no signed integer. The keys are out of alphabetical order to show that they aren't
    // sorted.
    const Json data = Json::parse(R"({"z": 1, "a": 2.0, "m": [3, -4, 1e2, 18446744073709551615, "x", true, null]})");
    auto details = BlackBoxReportDetails::fromJson(detailReply(Json::array({sectionJson("device", data)})),
                                                   QString::fromStdString(kReportId));
    // Stops the test here if the count is wrong, since the next line indexes the list.
    ASSERT_EQ(details.sections.size(), 1u);
    const BlackBoxSection& section = details.sections[0];
    EXPECT_EQ(section.id(), QStringLiteral("device"));
    EXPECT_EQ(section.title(), QStringLiteral("Устройство"));
    EXPECT_EQ(section.data().dump(), R"({"z":1,"a":2.0,"m":[3,-4,100.0,18446744073709551615,"x",true,null]})");
    EXPECT_TRUE(section.data()["z"].is_number_integer());
    EXPECT_TRUE(section.data()["a"].is_number_float()) << "a fraction stays a fraction";
    EXPECT_TRUE(details.redacted);
    EXPECT_FALSE(details.truncated);

    const BlackBoxReportDetails copy = details;
    // Comparing addresses, not contents: a deep copy would have equal data at another address and
    // fail.
    EXPECT_EQ(&copy.sections[0].data(), &section.data()) << "copies share the one tree";
}

TEST(BlackBoxTest, DetailRepliesThatBreakTheRules) {
    // The same id that reportJson carries, so no row here is refused for a mismatch between the
    // two.
    const QString id = QString::fromStdString(kReportId);
    const auto section = [](Json data) { return Json::array({sectionJson("one", std::move(data))}); };
    const auto with = [](const char* key, Json value) {
        Json reply = detailReply(Json::array());
        reply[key] = std::move(value);
        return reply;
    };
    Json untitled = Json::array({sectionJson("one", Json::object())});
    // The section without a title is refused with "Invalid report" and not with the section's
    // message, as is a section id of 65 characters.
    untitled[0].erase("title");
    // The message follows the depth of the fault: the reply itself, then the section's shape, then
    // a value inside its data. Data must be a map or a list, where empty ones pass and null is
    // refused. A text may hold 65536 characters and not one more.
    const struct {
        const char* name;
        Json reply;
        std::string expected;
    } cases[] = {
        {"no sections", detailReply(Json::array()), "accepted"},
        {"an empty map and an empty list", detailReply(Json::array({sectionJson("a", Json::object()),
                                                                     sectionJson("b", Json::array())})),
         "accepted"},
        {"a text of 65536", detailReply(section({{"k", text(65536)}})), "accepted"},
        {"a text of 65537", detailReply(section({{"k", text(65537)}})), "Invalid diagnostic value"},
        {"a key of 256", detailReply(section({{text(256), 1}})), "accepted"},
        // The JSON parser refuses these already; a tree built another way is held to the rule too.
        {"an infinite number", detailReply(section({{"k", std::numeric_limits<double>::infinity()}})),
         "Invalid diagnostic value"},
        {"not a number", detailReply(section(Json::array({std::numeric_limits<double>::quiet_NaN()}))),
         "Invalid diagnostic value"},
        {"sections as a map", with("sections", Json::object()), "Invalid report details"},
        {"redacted missing", [] {
             Json reply = detailReply(Json::array());
             reply.erase("redacted");
             return reply;
         }(), "Invalid report details"},
        {"truncated as a text", with("truncated", "false"), "Invalid report details"},
        {"no report", with("report", nullptr), "Invalid report"},
        {"a section that is a list", with("sections", Json::array({Json::array()})), "Invalid diagnostic section"},
        {"a section without data", with("sections", Json::array({Json{{"id", "a"}, {"title", "t"}}})),
         "Invalid diagnostic section"},
        {"data of null", detailReply(section(nullptr)), "Invalid diagnostic section"},
        {"an id of 65", detailReply(Json::array({sectionJson(text(65), Json::object())})), "Invalid report"},
        {"an id of 64", detailReply(Json::array({sectionJson(text(64), Json::object())})), "accepted"},
        {"no title", detailReply(untitled), "Invalid report"},
        {"a list reply", Json::array(), "Invalid report details"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(refusal([&] { BlackBoxReportDetails::fromJson(row.reply, id); }), row.expected) << row.name;
    }
}

TEST(BlackBoxTest, PageCursorsAgainstTheCursorSent) {
    // std::nullopt leaves the key out, while nullptr writes a JSON null. Both are read as no
    // further page.
    const auto page = [](std::optional<Json> cursor) {
        Json reply = {{"reports", Json::array({reportJson()})}};
        if (cursor) {
            reply["next_cursor"] = std::move(*cursor);
        }
        return reply;
    };
    const std::optional<QString> sent = QStringLiteral("c1");
    const std::string invalid = "Invalid report page";
    // A cursor equal to the one sent is refused, since following it would ask for the same page
    // again. With no cursor sent, "c1" is as good as any. An empty cursor is an error and not a
    // sign of the last page.
    const struct {
        const char* name;
        Json reply;
        std::optional<QString> sentCursor;
        std::string expected;
        std::optional<QString> next;
    } cases[] = {
        {"a new cursor", page("c2"), sent, "accepted", QStringLiteral("c2")},
        {"the first page's cursor", page("c1"), std::nullopt, "accepted", QStringLiteral("c1")},
        {"a cursor of 4096", page(text(4096)), sent, "accepted", QString::fromStdString(text(4096))},
        {"null", page(nullptr), sent, "accepted", std::nullopt},
        {"absent", page(std::nullopt), sent, "accepted", std::nullopt},
        {"the cursor sent", page("c1"), sent, invalid, std::nullopt},
        {"empty", page(""), sent, invalid, std::nullopt},
        {"a cursor of 4097", page(text(4097)), sent, invalid, std::nullopt},
        {"a number", page(2), sent, invalid, std::nullopt},
        {"reports as a map", Json{{"reports", Json::object()}}, sent, invalid, std::nullopt},
        {"no reports", Json{{"next_cursor", "c2"}}, sent, invalid, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Stays empty when the reading is refused, so the page is checked for accepted rows only
        // and `next` has no effect in the others.
        std::optional<BlackBoxReportPage> read;
        EXPECT_EQ(refusal([&] { read = BlackBoxReportPage::fromJson(row.reply, row.sentCursor); }), row.expected);
        if (read) {
            EXPECT_EQ(read->nextCursor, row.next);
            EXPECT_EQ(read->reports.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace quil
