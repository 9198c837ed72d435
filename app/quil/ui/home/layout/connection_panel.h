#pragma once

#include "app/quil/ui/home/layout/home_metrics.h"
#include "app/quil/ui/quil_haptics.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace quil {

class ConnectionPowerButton;
class Motion;
class QuickActionTile;
class QuilHomeState;
class RollingSessionTimer;
class SmartVpnControl;
class TransportWheelTrigger;

// The home's connection panel ("desktop-connection-panel"), a column stretched to its width:
//  1. the status header "home-status-header": the shield, "СТАТУС СОЕДИНЕНИЯ" over the status
//     sentence, the error button "home-error-button" (or an empty 48 × 48 space while the error
//     centre holds nothing) and the refresh button;
//  2. the middle column "home-middle-content", sized by middleColumnMetrics and scrolling when
//     taller than its area: the timer group "home-timer-group" inside the transport wheel
//     trigger, the quick-action row "home-quick-actions" (not on the desktop), the power button
//     area "connection-animation-area" (the particle orbit under the power button, scaled by
//     "connection-animation-scale") and, without modes, the no-modes notice;
//  3. the Smart switch; 4. the update slot "home-update-slot"; 5. the version footer
//     "app-version-footer".
//
// Everything is read from the home's state and its controller: `rebuild` on each of their
// changes, `rebuildTimer` on each tick of the session timer (it touches the timer group alone).
class ConnectionPanel final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kKey = "desktop-connection-panel";
    static constexpr auto kStatusHeaderKey = "home-status-header";
    static constexpr auto kStatusSentenceKey = "home-status-sentence";
    static constexpr auto kErrorButtonKey = "home-error-button";
    static constexpr auto kErrorSpaceKey = "home-error-space";
    static constexpr auto kRefreshButtonKey = "home-refresh-button";
    static constexpr auto kMiddleKey = "home-middle-content";
    static constexpr auto kTimerGroupKey = "home-timer-group";
    static constexpr auto kQuickActionsKey = "home-quick-actions";
    static constexpr auto kAreaKey = "connection-animation-area";
    static constexpr auto kScaleKey = "connection-animation-scale";
    static constexpr auto kOrbitKey = "connection-particle-orbit";
    static constexpr auto kNoticeKey = "home-no-modes";
    static constexpr auto kRetryKey = "home-no-modes-retry";
    static constexpr auto kUpdateSlotKey = "home-update-slot";
    static constexpr auto kUpdateButtonKey = "background-update-status";
    static constexpr auto kFooterKey = "app-version-footer";
    static inline const QString kErrorsTooltip = QStringLiteral("Ошибки");
    static inline const QString kRefreshTooltip = QStringLiteral("Обновить");
    static inline const QString kCancelRefreshTooltip = QStringLiteral("Отменить обновление");
    static constexpr Duration kGrowDuration{1500};
    static constexpr Duration kShrinkDuration{650};
    static constexpr double kIdleScale = 0.86;

    // `quickActions` are the three tiles for the middle column's row (not on the desktop, where
    // the desktop controls panel shows them); the panel takes them over.
    ConnectionPanel(QuilHomeState& state, TargetPlatform platform, QuilHaptics haptics,
                    std::vector<QuickActionTile*> quickActions = {}, QWidget* parent = nullptr);
    ~ConnectionPanel() override;

    // Reads the state and the controller again.
    void rebuild();
    // Gives the session timer its elapsed time and look again, nothing else.
    void rebuildTimer();

    // How often each was built: the whole panel and the timer group.
    int builds() const { return m_builds; }
    int timerBuilds() const { return m_timerBuilds; }

    const MiddleColumnMetrics& middle() const { return m_middle; }
    // The power button area's side and its scale now.
    double areaSide() const { return m_areaSide; }
    double animationScale() const;
    const Motion& scaleMotion() const { return *m_scale; }

    QLabel* statusSentence() const { return m_sentence; }
    // None while the error centre is empty.
    QWidget* errorButton() const;
    int errorBadge() const;
    QWidget* refreshButton() const;
    ConnectionPowerButton* powerButton() const { return m_power; }
    SmartVpnControl* smartControl() const { return m_smart; }
    RollingSessionTimer* sessionTimer() const { return m_timer; }
    TransportWheelTrigger* trigger() const { return m_trigger; }
    QLabel* notice() const { return m_notice; }
    QPushButton* retryButton() const { return m_retry; }
    QPushButton* updateButton() const { return m_updateButton; }
    QLabel* footer() const { return m_footer; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class StatusIcon;
    class ErrorButton;
    class RefreshButton;
    class OrbitLayer;

    void buildHeader();
    void buildMiddle(std::vector<QuickActionTile*> quickActions);
    void buildFooter();
    void arrangeMiddle();
    // The update caption and the footer on one line each, cut with an ellipsis to the panel.
    void fitTexts();
    void syncScale(bool animate);
    void placeScaled();

    QuilHomeState& m_state;
    TargetPlatform m_platform;
    QuilHaptics m_haptics;
    int m_builds = 0;
    int m_timerBuilds = 0;
    MiddleColumnMetrics m_middle;
    double m_areaSide = 0.0;
    std::optional<bool> m_grown;

    StatusIcon* m_icon = nullptr;
    QLabel* m_sentence = nullptr;
    ErrorButton* m_errors = nullptr;
    QWidget* m_errorSpace = nullptr;
    RefreshButton* m_refresh = nullptr;
    QScrollArea* m_middleArea = nullptr;
    QWidget* m_middleContent = nullptr;
    QWidget* m_timerGroup = nullptr;
    QLabel* m_timerCaption = nullptr;
    RollingSessionTimer* m_timer = nullptr;
    TransportWheelTrigger* m_trigger = nullptr;
    QWidget* m_quickRow = nullptr;
    QWidget* m_area = nullptr;
    QWidget* m_scaled = nullptr;
    OrbitLayer* m_orbit = nullptr;
    ConnectionPowerButton* m_power = nullptr;
    Motion* m_scale = nullptr;
    QWidget* m_noticeBox = nullptr;
    QLabel* m_notice = nullptr;
    QPushButton* m_retry = nullptr;
    SmartVpnControl* m_smart = nullptr;
    QWidget* m_updateSlot = nullptr;
    QPushButton* m_updateButton = nullptr;
    QLabel* m_footer = nullptr;
    QString m_updateCaption;
    QString m_footerText;
};

// The update slot's height: the caption's laid-out height at 12 px under `textScale` plus 16, at
// least 44. It keeps this height while empty, so the panel around it does not jump.
int homeUpdateSlotHeight(const QFont& ambient, double textScale);

}  // namespace quil
