#pragma once

#include "app/core/error/app_error.h"
#include "app/core/time/clock.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringView>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace quil {

// The values of the support-report console: its grant, the stored reports the service lists and
// the diagnostic detail of one report, each read from a reply by strict rules. A reply that
// breaks any rule is refused whole with a FormatException whose short English text is for logs
// only; the console's own sentences travel in BlackBoxException.

// The console grant: a bearer token issued at activation and the installed build it was issued
// for. An immutable value built unchecked (`session` is the checked reader). The token never
// reaches a text form: `toString` names the build alone.
class BlackBoxSession {
public:
    BlackBoxSession(QString token, QString build) : m_token(std::move(token)), m_build(std::move(build)) {}

    const QString& token() const { return m_token; }
    const QString& build() const { return m_build; }

    QString toString() const;

    friend bool operator==(const BlackBoxSession&, const BlackBoxSession&) = default;

private:
    QString m_token;
    QString m_build;
};

// A token: exactly 43 characters of A-Z, a-z, 0-9, "_" and "-". The device secret has the form.
bool isBlackBoxToken(QStringView text);
// A build: a digit, then at most 79 characters of 0-9, A-Z, a-z, ".", "_", "+" and "-".
bool isBlackBoxBuild(QStringView text);
// A device id: 64 lower-case hex digits. The first 16, in upper case, are the device code shown.
bool isBlackBoxDeviceId(QStringView text);
// A report id the detail endpoint accepts: "e:" or "s:" and 32 lower-case hex digits, or "f:" and
// 12 such digits.
bool isBlackBoxReportId(QStringView text);

// The grant of a map whose "token" and "build" are texts of their forms; anything else throws
// FormatException "Invalid Black Box grant". Reads activation replies and the native store.
BlackBoxSession session(const nlohmann::ordered_json& map);
// {"token", "build"}, in this order: the form the native store keeps.
nlohmann::ordered_json grant(const BlackBoxSession& session);

// What a stored report is about. Any other kind the service names reads as `unknown`.
enum class BlackBoxReportKind { feedback, error, server, unknown };

// "feedback", "error", "server" or "unknown".
QString blackBoxReportKindName(BlackBoxReportKind kind);
// The kind of that name; `unknown` for any other text.
BlackBoxReportKind blackBoxReportKindNamed(QStringView name);

// One stored support report. The three reporter fields are all set or all empty.
struct BlackBoxReport {
    static constexpr qsizetype kMostIdLength = 100;
    static constexpr qsizetype kMostReceivedAtLength = 40;
    static constexpr qsizetype kMostTitleLength = 160;
    static constexpr qsizetype kMostDescriptionLength = 8000;
    static constexpr qsizetype kMostPlatformLength = 80;
    static constexpr qsizetype kMostAppVersionLength = 80;
    static constexpr qsizetype kMostReporterNameLength = 80;
    static constexpr qsizetype kMostReporterNoteLength = 200;

    QString id;
    WallTime receivedAt;
    QString title;
    QString description;
    QString platform;
    QString appVersion;
    BlackBoxReportKind kind = BlackBoxReportKind::unknown;
    QString reporterId;  // 32 lower-case hex digits, or empty
    QString reporterName;
    QString reporterNote;

    // Reads one report object of a reply. Throws FormatException: "Invalid report" for an entry
    // that is not a map or a field that is not a text within its cap (characters are UTF-16
    // units), "Invalid date format" for a "received_at" that is no ISO 8601 time (without a zone
    // it is local time). A reporter that breaks its rules is dropped, never refused.
    static BlackBoxReport fromJson(const nlohmann::ordered_json& entry);

    friend bool operator==(const BlackBoxReport&, const BlackBoxReport&) = default;
};

// One page of the report list: the reports in the service's order and the cursor of the next page
// (none on the last).
struct BlackBoxReportPage {
    static constexpr std::size_t kMostReports = 100;
    static constexpr qsizetype kMostCursorLength = 4096;

    std::vector<BlackBoxReport> reports;
    std::optional<QString> nextCursor;

    // Reads a list reply answering `sentCursor`. "reports" must be a list of at most 100 reports
    // and "next_cursor" absent, null or a text of 1 to 4096 characters other than the cursor
    // sent, else FormatException "Invalid report page"; one bad report refuses the page.
    static BlackBoxReportPage fromJson(const nlohmann::ordered_json& reply, const std::optional<QString>& sentCursor);

    friend bool operator==(const BlackBoxReportPage&, const BlackBoxReportPage&) = default;
};

// A section's diagnostic data after freezing: maps (text keys of at most 256 characters, in the
// reply's order), lists, texts of at most 65536 characters, finite numbers (an integer stays an
// integer, a fraction a floating-point number), booleans and null, no deeper than 20 below the
// root. Immutable and shared: the detail cache, the screens, the hypothesis and the export all
// read the one tree the reply made.
using BlackBoxTree = std::shared_ptr<const nlohmann::ordered_json>;

// One titled diagnostic section of a report's detail.
class BlackBoxSection {
public:
    static constexpr qsizetype kMostIdLength = 64;
    static constexpr qsizetype kMostTitleLength = 160;

    // `data` must not be null.
    BlackBoxSection(QString id, QString title, BlackBoxTree data)
        : m_id(std::move(id)), m_title(std::move(title)), m_data(std::move(data)) {}

    const QString& id() const { return m_id; }
    const QString& title() const { return m_title; }
    // A map or a list, valid while any copy of the section (or `tree()`) lives.
    const nlohmann::ordered_json& data() const { return *m_data; }
    const BlackBoxTree& tree() const { return m_data; }

private:
    QString m_id;
    QString m_title;
    BlackBoxTree m_data;
};

// The full diagnostic detail of one report.
struct BlackBoxReportDetails {
    static constexpr std::size_t kMostSections = 32;
    static constexpr std::size_t kMostValues = 16'384;  // over all sections, roots included
    static constexpr int kMostDepth = 20;               // the root of a section's data is 0
    static constexpr qsizetype kMostKeyLength = 256;
    static constexpr qsizetype kMostTextLength = 65'536;

    BlackBoxReport report;
    std::vector<BlackBoxSection> sections;
    bool redacted = false;   // the service removed private values
    bool truncated = false;  // the service shortened the stored diagnostics

    // Reads a detail reply for the report `requestedId`, freezing each section's data (taken
    // from `reply`, not copied). Throws FormatException: "Invalid report details" for a reply of
    // the wrong shape or another report's id, "Invalid diagnostic section", "Duplicate diagnostic
    // section", "Oversized diagnostic structure", "Invalid diagnostic value", and the report's
    // own errors.
    static BlackBoxReportDetails fromJson(nlohmann::ordered_json reply, const QString& requestedId);
};

// Whether the console keeps its grant after a failure.
enum class BlackBoxAccess { kept, lost };

// The console's failure with a ready Russian sentence for the operator, shown unchanged, and
// whether the grant is no longer valid and must be forgotten. Carries no token or secret.
class BlackBoxException : public AppError {
public:
    explicit BlackBoxException(QString message, BlackBoxAccess access = BlackBoxAccess::kept,
                               std::source_location where = std::source_location::current())
        : AppError(std::move(message), where), m_access(access) {}

    std::string_view kindName() const override { return "BlackBoxException"; }
    bool accessLost() const { return m_access == BlackBoxAccess::lost; }

private:
    BlackBoxAccess m_access;
};

}  // namespace quil
