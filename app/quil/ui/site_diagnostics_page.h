#pragma once

#include "app/core/async/stream.h"
#include "app/core/time/clock.h"
#include "app/quil/domain/diagnostics.h"
#include "app/quil/domain/site_diagnostic_record.h"

#include <qcoro/qcorotask.h>

#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace quil {

class AppLifecycle;
class ChangeNotifier;
class Clipboard;
class Container;
class SiteDiagnosticStore;

namespace site_page {
class Card;
class StageRow;
}  // namespace site_page

// The site check page: the user names a site, the page checks from this machine through the
// current connection whether it resolves, connects, secures and answers, shows the four stages
// as they finish, keeps the finished check as the latest record, and lets the user copy it or
// hand it to support. The home screen pushes it; it never switches the VPN.
//
// The page owns its engine and its store (both made on first use). A check it started goes on
// saving its record after the page closed; nothing else of it outlives the page.
class SiteDiagnosticsPage final : public QWidget {
    Q_OBJECT
public:
    // What the home screen gives the page.
    struct Inputs {
        // The connection context now: at a check's start and end and on every controller change
        // during a check.
        std::function<MeasurementContext()> captureContext;
        // Files a problem report with the record attached and the text as its description;
        // completes on confirmed delivery, fails otherwise.
        std::function<QCoro::Task<void>(SiteDiagnosticRecord, QString)> onSendReport;
        // The installed version, written into records.
        std::optional<QString> appVersion;
        // Heard only for its change notifications.
        std::shared_ptr<ChangeNotifier> controller;
    };
    using BackendMaker = std::function<std::shared_ptr<SiteDiagnosticsBackend>()>;

    static constexpr Duration kSaveLimit = std::chrono::seconds(3);
    static constexpr int kMaxWidth = 620;
    static constexpr int kHostMaxLength = 4096;
    static constexpr int kDescriptionMaxLength = 300;
    // The quick picks: an AI chat service, a video service and a messaging service. The first is
    // the host field's hint.
    static constexpr std::array<const char*, 3> kQuickPicks = {"chatgpt.com", "youtube.com", "web.telegram.org"};

    // Reads the clock, the lifecycle, the clipboard and the preference store from `container`,
    // which must outlive the page and the save of its last check. `makeBackend` makes the engine
    // (the socket engine on the container's clock when empty).
    SiteDiagnosticsPage(Inputs inputs, Container& container, BackendMaker makeBackend = {},
                        QWidget* parent = nullptr);
    ~SiteDiagnosticsPage() override;

    // Checks the host field's site; nothing while a check or a send runs.
    void check();
    // Sends the record on display with the description; nothing without a record or while a
    // check or a send runs.
    void send();
    // Puts the full JSON of the record on display on the clipboard.
    void copy();

    bool running() const { return m_running; }
    bool sending() const { return m_sending; }
    bool sent() const { return m_sent; }
    const std::optional<SiteDiagnosticRecord>& record() const { return m_record; }
    const std::vector<SiteDiagnosticStage>& liveStages() const { return m_liveStages; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& notice() const { return m_notice; }

    QLineEdit* hostField() const { return m_hostField; }
    const std::vector<QPushButton*>& quickPicks() const { return m_quickPicks; }
    QPushButton* mainButton() const { return m_mainButton; }
    QWidget* resultsCard() const;
    QLabel* resultsHeading() const { return m_resultsHeading; }
    QLabel* resultsText() const { return m_resultsText; }
    QLabel* targetLine() const { return m_targetLine; }
    QLabel* contextLine() const { return m_contextLine; }
    QLabel* noticeLine() const { return m_noticeLine; }
    // The status line of the row of stage `kind`.
    QString stageStatus(SiteDiagnosticStageKind kind) const;
    // The painted mark of that row.
    QWidget* stageMark(SiteDiagnosticStageKind kind) const;
    QPushButton* copyButton() const { return m_copyButton; }
    QWidget* sendCard() const;
    QPlainTextEdit* descriptionField() const { return m_descriptionField; }
    QLabel* descriptionCounter() const { return m_counter; }
    QPushButton* sendButton() const { return m_sendButton; }
    QLabel* sentLine() const { return m_sentLine; }
    QLabel* errorLine() const { return m_errorLine; }

private:
    // What a check shares with the page's listeners and keeps after the page closed.
    struct CheckRun {
        MeasurementContext startContext;
        bool routeChanged = false;
    };
    // Lets work that ends late see whether the page is still there.
    struct Life {
        bool open = true;
    };

    void buildView();
    QWidget* buildFirstCard();
    QWidget* buildResultsCard();
    QWidget* buildSendCard();
    // Shows the state; the one place the widgets take it from.
    void render();
    void renderResults();
    void renderSend();

    std::shared_ptr<SiteDiagnosticsBackend> backend();
    std::shared_ptr<SiteDiagnosticStore> store();

    QCoro::Task<void> restore();
    QCoro::Task<void> runCheck(QString host, std::shared_ptr<CheckRun> run);
    QCoro::Task<void> runSend(SiteDiagnosticRecord record, QString text);
    void connectionChanged();
    // The app went to the background or is quitting: a running check no longer measures one
    // connection, so it stops.
    void leaveForeground();
    void descriptionEdited();
    void fitDescription();

    Inputs m_inputs;
    Container& m_container;
    const Clock& m_clock;
    Scheduler& m_scheduler;
    std::shared_ptr<AppLifecycle> m_lifecycle;
    std::shared_ptr<Clipboard> m_clipboard;
    BackendMaker m_makeBackend;
    std::shared_ptr<SiteDiagnosticsBackend> m_backend;
    std::shared_ptr<SiteDiagnosticStore> m_store;
    std::shared_ptr<Life> m_life = std::make_shared<Life>();
    Subscription m_lifecycleChanges;
    Subscription m_controllerChanges;

    std::vector<SiteDiagnosticStage> m_liveStages;
    std::optional<SiteDiagnosticRecord> m_record;
    std::optional<QString> m_error;
    std::optional<QString> m_notice;
    bool m_running = false;
    bool m_sending = false;
    bool m_sent = false;
    std::shared_ptr<CheckRun> m_run;
    int m_generation = 0;

    QScrollArea* m_scroll = nullptr;
    QLineEdit* m_hostField = nullptr;
    std::vector<QPushButton*> m_quickPicks;
    QPushButton* m_mainButton = nullptr;
    site_page::Card* m_resultsCard = nullptr;
    QLabel* m_resultsHeading = nullptr;
    QLabel* m_resultsText = nullptr;
    QLabel* m_targetLine = nullptr;
    QLabel* m_contextLine = nullptr;
    QLabel* m_caveat = nullptr;
    std::array<site_page::StageRow*, 4> m_stageRows{};
    QLabel* m_noticeLine = nullptr;
    QPushButton* m_copyButton = nullptr;
    site_page::Card* m_sendCard = nullptr;
    QPlainTextEdit* m_descriptionField = nullptr;
    int m_descriptionChrome = 0;
    QLabel* m_counter = nullptr;
    QPushButton* m_sendButton = nullptr;
    QLabel* m_sentLine = nullptr;
    QLabel* m_errorLine = nullptr;
    bool m_resultsHeadingAnnounced = false;
};

}  // namespace quil
