#pragma once

#include "app/quil/ui/home/layout/home_metrics.h"
#include "app/quil/ui/home/quil_home_state.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;

namespace quil {

class ConnectionEdgeGlow;
class ConnectionPanel;
class Container;
class DesktopControls;
class QuickActionTile;
class SmartModeAura;
class SubscriptionPulse;

// The pages the home's controls open: the quick actions "Связь" (the connection check),
// "Руководство" (the guide), "Проблема" (the problem report) and the desktop controls panel's
// settings entry. A control whose opener is missing is shown disabled.
struct HomeOpeners {
    std::function<void()> connectionCheck;
    std::function<void()> guide;
    std::function<void()> problemReport;
    std::function<void()> settings;
};

// The home screen: the main window's content while the user's access is usable. Made once by
// the root for the rest of the run; its state (`QuilHomeState`) keeps the timers, the motion
// rule, the error centre, the update offer and the openers of the pages above the home.
//
// On the home's background gradient the subscription pulse covers three full-screen layers:
// the Smart mode aura, the layout and the connection edge glow. The layout puts the connection
// panel beside the desktop controls panel (with a divider) when wide, or above it in a
// scrolling column when narrow (homeLayoutMetrics). The layout is read again on each
// notification of the controller and each rebuild of the state; the session timer alone also
// on each tick.
//
// Without a controller there is no state: the home shows the app's name and version alone.
class QuilHome final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kContentKey = "home-layout";
    static constexpr auto kDividerKey = "home-divider";

    QuilHome(QuilHomeInputs inputs, QuilHomeServices services, QWidget* parent = nullptr);
    ~QuilHome() override;

    // The services of a run: the view environment, the clock, the preference store, the native
    // mode picker, the app's update page and a default support client from `container`.
    static QuilHomeServices servicesFrom(Container& container);
    // The inputs the root passes from the product's cells; a cell that can't be made gives none.
    static QuilHomeInputs inputsFrom(Container& container);
    // The updater's check as the home calls it; none without an updater.
    static QuilHomeInputs::CheckDesktopUpdate checkOf(std::shared_ptr<DesktopAppUpdates> updates);

    QuilHomeState* state() const { return m_state; }
    // The root's new inputs; see `QuilHomeState::setInputs`.
    void setInputs(QuilHomeInputs inputs);
    // The app's version once its information has loaded.
    void setAppVersion(const std::optional<QString>& version);
    // The footer's text; empty while no version is known.
    QString versionText() const;

    // Connects the quick actions and the settings entry to their pages.
    void setOpeners(HomeOpeners openers);
    // The openers of the home's own state: the check and the report in the home's frame, the
    // guide and the settings page, each started without waiting (its failure is logged). None
    // without a state.
    HomeOpeners stateOpeners() const;
    const HomeOpeners& openers() const { return m_openers; }

    // The layout's parts (none without a controller).
    const HomeLayoutMetrics& layoutMetrics() const { return m_metrics; }
    ConnectionPanel* connectionPanel() const { return m_panel; }
    DesktopControls* controls() const { return m_controls; }
    // "Связь", "Руководство", "Проблема", in this order.
    const std::vector<QuickActionTile*>& quickActions() const { return m_quickActions; }
    SubscriptionPulse* pulse() const { return m_pulse; }
    SmartModeAura* aura() const { return m_aura; }
    ConnectionEdgeGlow* edgeGlow() const { return m_edgeGlow; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Stack;
    class Divider;

    void buildLayout(const QuilHomeServices& services);
    void build();
    void arrange();

    QuilHomeInputs m_inputs;
    QuilHomeState* m_state = nullptr;
    HomeOpeners m_openers;
    TargetPlatform m_platform;
    HomeLayoutMetrics m_metrics;
    Subscription m_controllerListening;
    bool m_backListening = false;

    SubscriptionPulse* m_pulse = nullptr;
    SmartModeAura* m_aura = nullptr;
    ConnectionEdgeGlow* m_edgeGlow = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_content = nullptr;
    ConnectionPanel* m_panel = nullptr;
    QWidget* m_divider = nullptr;
    DesktopControls* m_controls = nullptr;
    std::vector<QuickActionTile*> m_quickActions;
    // Without a controller.
    QLabel* m_footer = nullptr;
};

}  // namespace quil
