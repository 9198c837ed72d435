/*
 * Turns the console's JSON replies into checked domain values, and a grant back into JSON. Apart
 * from a report's kind, text fields pass through textWithin, which answers nothing for a missing,
 * mistyped or overlong value; its caller then refuses the reply or, for a reporter, drops it. List
 * and detail replies both read reports through BlackBoxReport::fromJson, so one bad report ends
 * the whole reading. In a detail reply the report comes first, then each section is checked in
 * full before its data moves into a shared immutable tree.
 */
#include "app/quil/domain/black_box.h"

#include "app/core/time/iso_time.h"
#include "app/quil/domain/access_rules.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

constexpr qsizetype kMostBuildTail = 79;

// Being noreturn, it lets callers dereference an optional or iterator right after the check that
// guards it.
[[noreturn]] void refuse(const char* reason) {
    throw FormatException(QString::fromLatin1(reason));
}

// By itself this finds a match anywhere in the text; it covers the whole text because the callers
// build their patterns with anchoredPattern. An unanchored pattern would accept a longer text that
// merely contains a match.
bool matchesWhole(const QRegularExpression& pattern, QStringView text) {
    return pattern.match(text).hasMatch();
}

bool isBuildCharacter(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'.' ||
           c == u'_' || c == u'+' || c == u'-';
}

// The UTF-16 length of valid UTF-8: one unit per lead byte, two for a four-byte sequence.
qsizetype utf16Length(const std::string& text) {
    qsizetype units = 0;
    for (const char c : text) {
        // Plain char may be signed: 0xF0 would then be negative, fail the comparison below and
        // count a four-byte sequence as one unit.
        const auto byte = static_cast<unsigned char>(c);
        // Continuation bytes start with the bits 10 and add nothing. "é" is C3 A9: C3 adds 1 and
        // A9 is skipped. F0 9F 98 80, an emoji, adds 2 for its F0, matching the surrogate pair a
        // QString holds.
        if ((byte & 0xC0) != 0x80) {
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

// The text at `key` when it is a text of at most `most` characters.
std::optional<QString> textWithin(const Json& map, const char* key, qsizetype most) {
    // On a value that is not an object, find answers end(), so it reads like a missing key.
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string()) {
        return std::nullopt;
    }
    const auto& text = found->get_ref<const std::string&>();
    // Measured on the UTF-8 bytes, so an overlong text is turned away before a QString is made of
    // it.
    if (utf16Length(text) > most) {
        return std::nullopt;
    }
    return QString::fromStdString(text);
}

// A report field: a text within its cap, else the whole report is refused.
QString field(const Json& map, const char* key, qsizetype most) {
    auto text = textWithin(map, key, most);
    if (!text) {
        refuse("Invalid report");
    }
    return std::move(*text);
}

// Fills the reporter only when every one of its rules holds.
void readReporter(const Json& entry, BlackBoxReport& report) {
    const auto reporter = entry.find("reporter");
    if (reporter == entry.end() || !reporter->is_object()) {
        return;
    }
    auto id = textWithin(*reporter, "id", BlackBoxReport::kMostIdLength);
    auto name = textWithin(*reporter, "name", BlackBoxReport::kMostReporterNameLength);
    auto note = textWithin(*reporter, "note", BlackBoxReport::kMostReporterNoteLength);
    // All three are checked before the first is stored, so a partly filled reporter cannot arise.
    // An empty name or note passes, but a missing one drops the id as well.
    if (!id || !isAccessId(*id) || !name || !note) {
        return;
    }
    report.reporterId = std::move(*id);
    report.reporterName = std::move(*name);
    report.reporterNote = std::move(*note);
}

// Checks one reply's section data against the tree's rules, counting every value of the reply.
class TreeCheck {
public:
    void check(const Json& value, int depth) {
        // Tested on entry, before any child is visited, so the recursion stops at the depth cap
        // however deep the reply nests. The 16384th value passes and the next is refused; map keys
        // are not counted.
        if (++m_values > BlackBoxReportDetails::kMostValues || depth > BlackBoxReportDetails::kMostDepth) {
            refuse("Oversized diagnostic structure");
        }
        switch (value.type()) {
            case Json::value_t::null:
            case Json::value_t::boolean:
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
                return;
            case Json::value_t::number_float:
                if (!std::isfinite(value.get<double>())) {
                    refuse("Invalid diagnostic value");
                }
                return;
            case Json::value_t::string:
                if (utf16Length(value.get_ref<const std::string&>()) > BlackBoxReportDetails::kMostTextLength) {
                    refuse("Invalid diagnostic value");
                }
                return;
            case Json::value_t::array:
                for (const Json& item : value) {
                    check(item, depth + 1);
                }
                return;
            case Json::value_t::object:
                // Every key of this map is checked before the walk descends into its values.
                for (const auto& [key, item] : value.items()) {
                    if (utf16Length(key) > BlackBoxReportDetails::kMostKeyLength) {
                        refuse("Invalid diagnostic value");
                    }
                }
                for (const Json& item : value) {
                    check(item, depth + 1);
                }
                return;
            // Binary and discarded values, which have no JSON text form, end here.
            default:
                refuse("Invalid diagnostic value");
        }
    }

private:
    std::size_t m_values = 0;
};

}  // namespace

QString BlackBoxSession::toString() const {
    return QStringLiteral("BlackBoxSession(build: %1)").arg(m_build);
}

bool isBlackBoxToken(QStringView text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
    return matchesWhole(pattern, text);
}

bool isBlackBoxBuild(QStringView text) {
    // The emptiness test must come first, since text[0] needs a character. "1.4-rc2" passes;
    // "v1.4" fails on its first character.
    if (text.isEmpty() || text.size() > 1 + kMostBuildTail || text[0] < u'0' || text[0] > u'9') {
        return false;
    }
    return std::all_of(text.begin(), text.end(), isBuildCharacter);
}

bool isBlackBoxDeviceId(QStringView text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
    return matchesWhole(pattern, text);
}

bool isBlackBoxReportId(QStringView text) {
    // anchoredPattern groups the alternatives before anchoring them, so both ends bind each one:
    // 34 characters for "e:" or "s:", 14 for "f:".
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[es]:[a-f0-9]{32}|f:[a-f0-9]{12}")));
    return matchesWhole(pattern, text);
}

BlackBoxSession session(const Json& map) {
    if (!map.is_object()) {
        refuse("Invalid Black Box grant");
    }
    const auto token = textWithin(map, "token", 43);
    const auto build = textWithin(map, "build", 1 + kMostBuildTail);
    if (!token || !isBlackBoxToken(*token) || !build || !isBlackBoxBuild(*build)) {
        refuse("Invalid Black Box grant");
    }
    return BlackBoxSession(*token, *build);
}

Json grant(const BlackBoxSession& session) {
    return Json{{"token", session.token().toStdString()}, {"build", session.build().toStdString()}};
}

QString blackBoxReportKindName(BlackBoxReportKind kind) {
    switch (kind) {
        case BlackBoxReportKind::feedback:
            return QStringLiteral("feedback");
        case BlackBoxReportKind::error:
            return QStringLiteral("error");
        case BlackBoxReportKind::server:
            return QStringLiteral("server");
        case BlackBoxReportKind::unknown:
            break;
    }
    return QStringLiteral("unknown");
}

BlackBoxReportKind blackBoxReportKindNamed(QStringView name) {
    // Comparing with blackBoxReportKindName keeps the spellings in one place. A new kind must also
    // join this list, or its name reads as unknown. Case matters: "Error" is unknown.
    for (const auto kind : {BlackBoxReportKind::feedback, BlackBoxReportKind::error, BlackBoxReportKind::server}) {
        if (name == blackBoxReportKindName(kind)) {
            return kind;
        }
    }
    return BlackBoxReportKind::unknown;
}

BlackBoxReport BlackBoxReport::fromJson(const Json& entry) {
    if (!entry.is_object()) {
        refuse("Invalid report");
    }
    BlackBoxReport report;
    readReporter(entry, report);
    report.id = field(entry, "id", kMostIdLength);
    const auto receivedAt = parseIsoInstant(field(entry, "received_at", kMostReceivedAtLength));
    if (!receivedAt) {
        refuse("Invalid date format");
    }
    report.receivedAt = *receivedAt;
    report.title = field(entry, "title", kMostTitleLength);
    report.description = field(entry, "description", kMostDescriptionLength);
    report.platform = field(entry, "platform", kMostPlatformLength);
    report.appVersion = field(entry, "app_version", kMostAppVersionLength);
    // A missing or non-text kind keeps the default, unknown, and does not refuse the report.
    const auto kind = entry.find("kind");
    if (kind != entry.end() && kind->is_string()) {
        report.kind = blackBoxReportKindNamed(QString::fromStdString(kind->get_ref<const std::string&>()));
    }
    return report;
}

BlackBoxReportPage BlackBoxReportPage::fromJson(const Json& reply, const std::optional<QString>& sentCursor) {
    const auto reports = reply.find("reports");
    if (reports == reply.end() || !reports->is_array() || reports->size() > kMostReports) {
        refuse("Invalid report page");
    }
    BlackBoxReportPage page;
    if (const auto cursor = reply.find("next_cursor"); cursor != reply.end() && !cursor->is_null()) {
        page.nextCursor = textWithin(reply, "next_cursor", kMostCursorLength);
        // A cursor that is present but mistyped or overlong came back empty from textWithin and is
        // refused, not taken for the last page. One equal to the cursor sent would make a reader
        // that follows it fetch the same page again and again.
        if (!page.nextCursor || page.nextCursor->isEmpty() || page.nextCursor == sentCursor) {
            refuse("Invalid report page");
        }
    }
    page.reports.reserve(reports->size());
    for (const Json& entry : *reports) {
        page.reports.push_back(BlackBoxReport::fromJson(entry));
    }
    return page;
}

BlackBoxReportDetails BlackBoxReportDetails::fromJson(Json reply, const QString& requestedId) {
    if (!reply.is_object()) {
        refuse("Invalid report details");
    }
    // A null value standing in for an absent report, so BlackBoxReport::fromJson refuses it with
    // "Invalid report".
    static const Json missing;
    const auto report = reply.find("report");
    BlackBoxReportDetails details{.report = BlackBoxReport::fromJson(report == reply.end() ? missing : *report)};
    const auto sections = reply.find("sections");
    const auto redacted = reply.find("redacted");
    const auto truncated = reply.find("truncated");
    if (sections == reply.end() || !sections->is_array() || sections->size() > kMostSections ||
        redacted == reply.end() || !redacted->is_boolean() || truncated == reply.end() || !truncated->is_boolean() ||
        details.report.id != requestedId) {
        refuse("Invalid report details");
    }
    details.redacted = redacted->get<bool>();
    details.truncated = truncated->get<bool>();

    // One checker serves all sections, so its value count runs on from one to the next; a checker
    // per section would give each the full allowance.
    TreeCheck tree;
    std::set<QString> seen;
    details.sections.reserve(sections->size());
    for (Json& section : *sections) {
        if (!section.is_object()) {
            refuse("Invalid diagnostic section");
        }
        const auto data = section.find("data");
        if (data == section.end() || !(data->is_object() || data->is_array())) {
            refuse("Invalid diagnostic section");
        }
        QString id = field(section, "id", BlackBoxSection::kMostIdLength);
        // An empty id is refused with the same text as a repeated one. The set keeps its own copy,
        // as id is moved from below.
        if (id.isEmpty() || !seen.insert(id).second) {
            refuse("Duplicate diagnostic section");
        }
        QString title = field(section, "title", BlackBoxSection::kMostTitleLength);
        tree.check(*data, 0);
        // Moves the checked data out of the reply, so the check must come before it; the section's
        // "data" entry must not be read afterwards.
        details.sections.emplace_back(std::move(id), std::move(title), std::make_shared<const Json>(std::move(*data)));
    }
    return details;
}

}  // namespace quil
