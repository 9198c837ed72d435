#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/async/stream.h"
#include "app/core/error/app_error.h"
#include "app/features/tray/tray_menu.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quil {

class PublicIpController;
class QuilController;
class TrayPort;
class VpnMode;

// The model behind the tray icon: builds the context menu from the connection controller and the
// public address readings, publishes it with a tooltip whenever something shown changes, keeps
// each entry's native id stable for the tray's whole life, and carries out the entry the user
// picks through the same controller the window uses, so both always agree.
//
// One publication runs at a time; changes meanwhile only ask for another pass, which publishes the
// latest state once. Publishing happens only when the signature of what is shown changed, and a
// failed one leaves the signature so the next change tries again. One action runs at a time; a
// second pick meanwhile is ignored. Made through std::make_shared; event loop only.
class QuilDesktopTray final : public std::enable_shared_from_this<QuilDesktopTray> {
public:
    struct Callbacks {
        // Puts a text on the clipboard.
        std::function<void(const QString&)> copy;
        // Receives the failure of a publication nobody awaited.
        std::function<void(const ErrorPtr&)> error;
        // The window controller's exit: true when the app is quitting.
        std::function<QCoro::Task<bool>()> quit;
        // Opens the guide page.
        std::function<QCoro::Task<void>()> guide;
        // Shows and focuses the window.
        std::function<QCoro::Task<void>()> show;
    };

    static constexpr int kMostToolTipCodePoints = 60;
    static inline const QString kIdLimit = QStringLiteral("Native menu ID limit");

    QuilDesktopTray(std::shared_ptr<QuilController> controller, std::shared_ptr<PublicIpController> addresses,
                    std::shared_ptr<TrayPort> port, Callbacks callbacks);
    ~QuilDesktopTray();
    QuilDesktopTray(const QuilDesktopTray&) = delete;
    QuilDesktopTray& operator=(const QuilDesktopTray&) = delete;

    // Sets the icon, starts following the controller and the addresses, and publishes the first
    // menu. The icon's failure leaves the tray unstarted; a failed first publication is retried at
    // the next change.
    QCoro::Task<void> start();
    // Publishes the current state if it changed; joins a publication already running.
    SharedFuture<void> refresh();
    // Carries out the entry with `key`; an absent key, a second pick while one runs and anything
    // after disposal do nothing. The action's failure reaches the caller after the menu was
    // published again.
    QCoro::Task<void> activate(std::optional<QString> key);
    // Either button opens the menu, with the addresses asked again first.
    QCoro::Task<void> primaryClick();
    QCoro::Task<void> secondaryClick();
    // Stops following and waits for a running publication (its failure ignored).
    QCoro::Task<void> shutdown();
    // Stops following at once; later refreshes and actions do nothing.
    void dispose();

    // The menu now, with the stable native ids applied. Throws StateError kIdLimit when no id is
    // left.
    TrayMenu menu();
    QString status() const;
    QString menuStatus() const;
    QString toolTip() const;
    QString signature() const;
    bool started() const { return m_started; }
    bool disposed() const { return m_disposed; }

private:
    using Self = std::shared_ptr<QuilDesktopTray>;

    static QCoro::Task<void> publish(Self self);
    static QCoro::Task<void> refreshReporting(Self self);
    QCoro::Task<void> act(QString key);
    void syncIpRoute();
    TrayMenu buildMenu() const;
    TrayMenu stableMenu(TrayMenu menu);
    std::optional<VpnMode> namedMode() const;

    std::shared_ptr<QuilController> m_controller;
    std::shared_ptr<PublicIpController> m_addresses;
    std::shared_ptr<TrayPort> m_port;
    Callbacks m_callbacks;
    bool m_disposed = false;
    bool m_started = false;
    bool m_refreshRequested = false;
    bool m_actionRunning = false;
    std::optional<QString> m_lastSignature;
    std::optional<SharedFuture<void>> m_publication;
    std::optional<QString> m_lastRouteKey;
    std::map<QString, int> m_stableIds;
    Subscription m_controllerListening;
    Subscription m_addressListening;
};

}  // namespace quil
