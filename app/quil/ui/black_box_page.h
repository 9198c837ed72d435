#pragma once

#include "app/core/async/stream.h"
#include "app/quil/domain/black_box.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quil {

class AppLifecycle;
class BlackBoxController;
enum class AppLifecycleState;

// The support-report console: the operator's access code for a device not yet activated, then
// the reports the controller has loaded, filtered here by kind and by a search text. A thin view:
// every decision is the controller's, and the page rebuilds on each of its notifications.
//
// Pushed on the root navigator as "/settings/black-box". Loads at once, again when the app comes
// back to the front while the page is the current one, and by the retry button; forgets a half
// typed code when the app is paused or hidden. A tapped report is announced by `reportTapped`.
// Pulling the list down at its top (the wheel turned on past the top, or a drag downwards)
// refreshes it.
class QuilBlackBox final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMostContentWidth = 700;
    // The wheel's turn past the top (in eighths of a degree: three notches) and the drag (in
    // logical pixels) that count as a pull.
    static constexpr int kPullWheel = 360;
    static constexpr int kPullDrag = 80;

    // Element keys (object names) of what tests and assistive technologies look for.
    static constexpr auto kCodeKey = "black-box-code";
    static constexpr auto kOpenKey = "black-box-open";
    static constexpr auto kCheckingKey = "black-box-checking";
    static constexpr auto kRetryKey = "black-box-retry";
    static constexpr auto kAccessErrorKey = "black-box-access-error";
    static constexpr auto kRefreshKey = "black-box-refresh";
    static constexpr auto kProgressKey = "black-box-progress";
    static constexpr auto kNotificationsKey = "black-box-notifications";
    static constexpr auto kNotificationsButtonKey = "black-box-notifications-check";
    static constexpr auto kCountKey = "black-box-count";
    static constexpr auto kSearchKey = "black-box-search";
    static constexpr auto kListErrorKey = "black-box-list-error";
    static constexpr auto kListRetryKey = "black-box-list-retry";
    static constexpr auto kEmptyKey = "black-box-empty";
    static constexpr auto kMoreKey = "black-box-more";

    QuilBlackBox(std::shared_ptr<BlackBoxController> controller, std::shared_ptr<AppLifecycle> lifecycle,
                 QWidget* parent = nullptr);
    ~QuilBlackBox() override;

    // Another controller: both inputs are emptied and loading runs again.
    void setController(std::shared_ptr<BlackBoxController> controller);
    const std::shared_ptr<BlackBoxController>& controller() const { return m_controller; }

    // The reports the page lists now: the controller's, in its order, of the selected kind and
    // matching the search.
    const std::vector<BlackBoxReport>& visibleReports() const { return m_visible; }
    // The chips' labels, in their order ("Все · 3", "Обращения", …).
    QStringList chipLabels() const;
    bool showsAccessView() const;
    // The search text trimmed and lower-cased.
    QString query() const;

    // Loading as the retry button runs it.
    void load();

Q_SIGNALS:
    // The operator tapped the report with this id.
    void reportTapped(const QString& id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static QCoro::Task<void> runLoad(QPointer<QuilBlackBox> self, std::shared_ptr<BlackBoxController> controller);

    QWidget* buildTitleBar();
    QWidget* buildAccessView();
    QWidget* buildReportsView();
    QPushButton* makeChip(const QString& value);
    void listen();
    void rebuild();
    void rebuildAccess();
    void rebuildReports();
    void rebuildCards();
    void activate();
    void onLifecycle(AppLifecycleState state);
    void pulled();
    void showError(QLabel* label, const std::optional<QString>& error);

    std::shared_ptr<BlackBoxController> m_controller;
    std::shared_ptr<AppLifecycle> m_lifecycle;
    Subscription m_controllerChanges;
    Subscription m_lifecycleChanges;
    std::vector<BlackBoxReport> m_visible;
    std::vector<BlackBoxReport> m_carded;
    bool m_cardsBuilt = false;

    // Title bar and busy strip.
    QToolButton* m_refresh = nullptr;
    QProgressBar* m_progress = nullptr;
    QScrollArea* m_scroll = nullptr;

    // Access view.
    QWidget* m_accessView = nullptr;
    QLabel* m_accessError = nullptr;
    QLineEdit* m_code = nullptr;
    QPushButton* m_open = nullptr;
    QLabel* m_checking = nullptr;
    QPushButton* m_retry = nullptr;

    // Reports view.
    QWidget* m_reportsView = nullptr;
    QLabel* m_bell = nullptr;
    QLabel* m_notificationsTitle = nullptr;
    QLabel* m_notificationsHint = nullptr;
    QPushButton* m_notificationsButton = nullptr;
    QLabel* m_count = nullptr;
    std::vector<std::pair<QString, QPushButton*>> m_chips;
    QLineEdit* m_search = nullptr;
    QAction* m_clearSearch = nullptr;
    QLabel* m_listError = nullptr;
    QPushButton* m_listRetry = nullptr;
    QLabel* m_empty = nullptr;
    QVBoxLayout* m_cards = nullptr;
    QPushButton* m_more = nullptr;

    // Pull-to-refresh.
    int m_wheelPull = 0;
    std::optional<int> m_dragStart;
    bool m_dragPulled = false;
};

}  // namespace quil
