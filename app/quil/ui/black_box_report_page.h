#pragma once

#include "app/core/async/stream.h"
#include "app/quil/domain/black_box.h"
#include "app/quil/ui/report_detail_format.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quil {

class BlackBoxController;
class Clipboard;
class Clock;
class Container;
class DiagnosticNode;
class DiagnosticViewport;
class QuilBlackBox;
class UrlLauncher;
class ViewEnvironment;

// What the report page needs around it: the view environment (lifecycle, text scale), the
// clipboard, the browser for the reporter's card and the clock the export is stamped with.
struct ReportDetailServices {
    std::shared_ptr<ViewEnvironment> environment;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<UrlLauncher> launcher;
    const Clock* clock = nullptr;

    // The app's, from its container's cells.
    static ReportDetailServices from(Container& container);
};

// What one rebuild of the report page shows.
struct ReportDetailState {
    std::optional<BlackBoxReport> report;  // none: the report is unknown (or access is gone)
    std::optional<BlackBoxReportDetails> details;
    bool loading = false;
    std::optional<QString> error;
};

// Whether `a` and `b` are the same details as read from the service, not just equal: their
// sections share the very trees one reply made.
bool sameDetails(const BlackBoxReportDetails& a, const BlackBoxReportDetails& b);

// The content of the report page for one state: the title bar, and in a scrolling column of at
// most 700 px the report, its preliminary cause, the summary, the service's routes and checks,
// the diagnostic tree one root per section and the copy button. It keeps what the operator
// unfolded: the server panel, and each section's root by its id while the section stays.
class ReportDetailView final : public QWidget {
    Q_OBJECT
public:
    ReportDetailView(std::shared_ptr<ViewEnvironment> environment,
                     std::shared_ptr<UrlLauncher> launcher, QWidget* parent = nullptr);
    ~ReportDetailView() override;

    void setState(const ReportDetailState& state);
    // The details the page shows now; what "Скопировать полный JSON" copies.
    const std::optional<BlackBoxReportDetails>& shownDetails() const { return m_shownDetails; }

    QScrollArea* scrollArea() const { return m_scroll; }
    // The sections' roots, in their order.
    std::vector<DiagnosticNode*> rootNodes() const;
    DiagnosticNode* rootNode(const QString& sectionId) const;
    // Whether the panel of the service's routes and checks is unfolded.
    bool serverSummaryExpanded() const;
    void setServerSummaryExpanded(bool expanded);

Q_SIGNALS:
    // The refresh button or "Повторить".
    void reloadRequested();
    void copyRequested();
    void backRequested();

private:
    void buildTitleBar(QVBoxLayout* page);
    void buildContent();
    void showReport(const BlackBoxReport& report);
    void showDetails(const std::optional<BlackBoxReportDetails>& details);
    void buildServerRows();
    void syncRoots(const std::vector<BlackBoxSection>& sections);
    void layOutFacts();

    std::shared_ptr<ViewEnvironment> m_environment;
    std::shared_ptr<UrlLauncher> m_launcher;
    std::optional<BlackBoxReport> m_shownReport;
    std::optional<BlackBoxReportDetails> m_shownDetails;

    QLabel* m_title = nullptr;
    QToolButton* m_refresh = nullptr;
    QScrollArea* m_scroll = nullptr;
    DiagnosticViewport* m_viewport = nullptr;
    QLabel* m_unknown = nullptr;
    QWidget* m_body = nullptr;
    QWidget* m_header = nullptr;
    QLabel* m_cause = nullptr;
    QProgressBar* m_refining = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_retry = nullptr;
    QWidget* m_summary = nullptr;
    QWidget* m_facts = nullptr;
    QLabel* m_storedMeasurement = nullptr;
    QLabel* m_missing = nullptr;
    QWidget* m_noDiagnostics = nullptr;
    QLabel* m_description = nullptr;
    QWidget* m_server = nullptr;
    QWidget* m_serverBody = nullptr;
    QLabel* m_serverChevron = nullptr;
    QVBoxLayout* m_serverRows = nullptr;
    std::optional<ServerSummary> m_serverSummary;
    bool m_serverRowsBuilt = false;
    QLabel* m_historyNote = nullptr;
    QProgressBar* m_reloading = nullptr;
    QWidget* m_redacted = nullptr;
    QWidget* m_truncated = nullptr;
    QWidget* m_roots = nullptr;
    std::vector<std::pair<QString, DiagnosticNode*>> m_rootNodes;
    QPushButton* m_copy = nullptr;
    QLabel* m_copyNote = nullptr;
};

// The console's page for one stored report, pushed over the console as kRouteName. It holds no
// data of its own: every notification of the controller rebuilds it from the controller's state.
// After its first paint it reads the report's details (the controller answers from its cache),
// and again, forced, whenever the app returns to the front while the console is activated.
class ReportDetail final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kRouteName = "/settings/black-box/report";

    ReportDetail(std::shared_ptr<BlackBoxController> controller, QString id,
                 ReportDetailServices services, QWidget* parent = nullptr);
    ~ReportDetail() override;

    // Opens the page over `console`, on its navigator, for each report tapped there while the
    // console is the current page (a second tap before the page shows opens no second one).
    static void openFrom(QuilBlackBox* console, ReportDetailServices services);

    const QString& reportId() const { return m_id; }
    ReportDetailView* view() const { return m_view; }

    // Puts the export of the shown details on the clipboard and says so for 4 s; nothing when
    // those details are no longer the controller's (a reload replaced them) or access is gone.
    void copy();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void reload();

    std::shared_ptr<BlackBoxController> m_controller;
    QString m_id;
    ReportDetailServices m_services;
    ReportDetailView* m_view;
    Subscription m_changes;
    bool m_readScheduled = false;
};

}  // namespace quil
