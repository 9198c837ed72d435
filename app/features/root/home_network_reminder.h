#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/async/stream.h"
#include "app/core/lifecycle/app_lifecycle.h"
#include "app/core/platform/method_channel.h"
#include "app/core/time/clock.h"
#include "app/features/dialogs/dialog_view.h"
#include "app/quil/ui/settings/settings_card.h"

#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QAbstractButton;

namespace quil {

class BinaryMessenger;
class Container;
class QuilController;
class SettingsSwitchTile;
class ViewEnvironment;

// What the reminder and its setting take from around them.
struct HomeNetworkServices {
    BinaryMessenger* messenger = nullptr;  // none: the reminder only shows its child
    std::shared_ptr<ViewEnvironment> environment;  // the app's lifecycle
    Scheduler* scheduler = nullptr;                // the 2 s checks

    // The app's, from its container's cells (no messenger when the host installed none).
    static HomeNetworkServices from(Container& container);
};

// Offered while the app's VPN runs inside the service's own router network, which already
// carries the VPN for everyone on it: "Отключить VPN" (yes) or "Пропустить" (no); closing it in
// any other way counts as no.
class HomeNetworkDialog final : public DialogView {
    Q_OBJECT
public:
    static const QString kTitle;
    static const QString kText;
    static const QString kDisconnect;
    static const QString kSkip;

    explicit HomeNetworkDialog(QWidget* parent = nullptr);

    QAbstractButton* disconnectButton() const { return m_disconnect; }
    QAbstractButton* skipButton() const { return m_skip; }

private:
    QAbstractButton* m_disconnect;
    QAbstractButton* m_skip;
};

// Wraps the home screen and, while the VPN is connected and the app in the foreground, asks the
// native side every 2 s whether a visit to the service's router network is under way; for a
// visit it may claim, it offers HomeNetworkDialog on the root navigator, but only while nothing
// lies over the home. The dialog's "Отключить VPN" is only reported to the native side; the VPN
// goes off when the native side then calls the app's "disconnect", answered by the controller's
// `prepareToExit` (the app keeps running). Nothing is polled before "authorize" completed after
// the first paint; every turn of the polling switch outside the polling condition, and the
// reminder's end, tell the native side "state" false.
//
// Made once for the run by the root view; a new controller is handed over with `setController`.
// Without a messenger it only shows its child. Work it started that outlives it touches nothing
// of it.
class HomeNetworkReminder final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/home-network";
    static constexpr bool supported = true;
    static constexpr Duration kPollInterval = std::chrono::seconds(2);
    static const QString kUnconfirmed;

    HomeNetworkReminder(QWidget* child, std::shared_ptr<QuilController> controller, HomeNetworkServices services,
                        QWidget* parent = nullptr);
    // Only shows the child: for a root without the native side.
    explicit HomeNetworkReminder(QWidget* child, QWidget* parent = nullptr);
    ~HomeNetworkReminder() override;

    // Moves the listener to `controller` and tells the native side its connection again.
    void setController(std::shared_ptr<QuilController> controller);

    QWidget* child() const { return m_child; }
    bool authorized() const { return m_authorized; }
    bool polling() const { return m_poll.isActive(); }
    const std::optional<QString>& openVisit() const { return m_openVisit; }
    HomeNetworkDialog* dialog() const { return m_dialog; }

private:
    bool active() const { return m_channel.has_value(); }
    void start();
    void connectionTest();
    void syncPolling();
    void markBackground();
    void closeDialog();
    void showDialog(const QString& visit);
    bool connected() const { return m_connected.value_or(false); }

    static QCoro::Task<nlohmann::ordered_json> answerNative(QPointer<HomeNetworkReminder> self, MethodCall call);
    static QCoro::Task<void> authorize(QPointer<HomeNetworkReminder> self, MethodChannel channel);
    static QCoro::Task<void> background(QPointer<HomeNetworkReminder> self, MethodChannel channel);
    static QCoro::Task<void> check(QPointer<HomeNetworkReminder> self, MethodChannel channel);
    static QCoro::Task<void> afterDialog(QPointer<HomeNetworkReminder> self, MethodChannel channel,
                                         SharedFuture<QVariant> closed, QString visit);

    QWidget* m_child;
    std::shared_ptr<QuilController> m_controller;
    HomeNetworkServices m_services;
    std::optional<MethodChannel> m_channel;
    Subscription m_controllerChanges;

    Timer m_poll;
    bool m_resumed = true;
    bool m_checking = false;
    std::optional<bool> m_connected;
    bool m_authorized = false;
    std::optional<QString> m_openVisit;
    QPointer<HomeNetworkDialog> m_dialog;
};

// The settings page's switch of the reminder: a card with the row "home-network-reminder". It
// loads the native side's value when made ("state" true) and saves each move of the switch
// ("setEnabled", then "authorize" when switched on). The switch can be used once a value is
// loaded and while no save runs; a failure shows its sentence as the row's subtitle, and a failed
// save leaves the switch at its former value.
class HomeNetworkReminderSetting final : public SettingsCard {
    Q_OBJECT
public:
    static const QString kTitle;
    static const QString kDescription;
    static const QString kLoadFailed;
    static const QString kSaveFailed;

    HomeNetworkReminderSetting(BinaryMessenger& messenger, Scheduler& scheduler, QWidget* parent = nullptr);

    const std::optional<bool>& enabled() const { return m_enabled; }
    bool saving() const { return m_saving; }
    const std::optional<QString>& error() const { return m_error; }
    SettingsSwitchTile* tile() const { return m_tile; }

    // What moving the switch to `enabled` does.
    QCoro::Task<void> save(bool enabled);

private:
    static QCoro::Task<void> load(QPointer<HomeNetworkReminderSetting> self, MethodChannel channel);
    static QCoro::Task<void> store(QPointer<HomeNetworkReminderSetting> self, MethodChannel channel, bool enabled);
    void rebuild();

    MethodChannel m_channel;
    std::optional<bool> m_enabled;
    bool m_saving = false;
    std::optional<QString> m_error;
    SettingsSwitchTile* m_tile;
};

}  // namespace quil
