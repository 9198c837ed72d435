#pragma once

#include "app/core/container/future_provider.h"
#include "app/features/tray/tray_platform.h"

#include <qcoro/qcorotask.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

class NativeTrayPort;
class PublicIpController;
class QuilController;
class QuilDesktopTray;

// The tray host: makes the public address lookup and the tray model with its callbacks, routes
// the tray icon's events to it, guards every action (a failure is logged and shows the window),
// opens the guide from the tray and stops the tray before the app quits.
//
// The cell holds a value once the tray has started and the error when it could not (no tray on
// this desktop, or the first menu was refused): the window is then shown with focus, and closing
// it does not hide it. After a failed start the tray stays in place until the cell goes: a
// failed first menu is published at the next change, a failed icon leaves it unstarted.
class SystemTrayNotifier final : public TrayListener, public std::enable_shared_from_this<SystemTrayNotifier> {
public:
    // Makes the guide page the tray opens; null when there is none to show.
    using GuidePage = std::function<QWidget*(CellRef ref)>;

    explicit SystemTrayNotifier(CellRef ref);
    ~SystemTrayNotifier() override;
    SystemTrayNotifier(const SystemTrayNotifier&) = delete;
    SystemTrayNotifier& operator=(const SystemTrayNotifier&) = delete;

    // Makes the tray and starts it; fails as the tray's start does.
    QCoro::Task<void> start();
    // Stops the tray model before the app quits; the cell keeps existing.
    QCoro::Task<void> shutdown();
    // Lets go of the platform, the model and the address lookup; the cell's disposal runs it.
    void dispose();

    void setGuidePage(GuidePage page) { m_guidePage = std::move(page); }

    std::shared_ptr<QuilDesktopTray> tray() const { return m_tray; }
    std::shared_ptr<NativeTrayPort> port() const { return m_port; }
    std::shared_ptr<PublicIpController> addresses() const { return m_addresses; }
    bool guideOpen() const { return m_guideOpen; }

    void onTrayIconMouseDown() override;
    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(int id) override;

private:
    using Action = std::function<QCoro::Task<void>(std::shared_ptr<QuilDesktopTray>)>;
    static QCoro::Task<void> guard(std::shared_ptr<SystemTrayNotifier> self, Action action);
    static QCoro::Task<void> primary(std::shared_ptr<QuilDesktopTray> tray);
    static QCoro::Task<void> secondary(std::shared_ptr<QuilDesktopTray> tray);
    static QCoro::Task<void> activateOn(std::shared_ptr<QuilDesktopTray> tray, std::optional<QString> key);
    static QCoro::Task<void> openGuide(std::weak_ptr<SystemTrayNotifier> weak);
    QCoro::Task<void> showWindow();
    // Shows the window and, unless one opened from the tray is still up, pushes the guide page.
    QCoro::Task<void> showGuide();

    CellRef m_ref;
    TrayPlatform* m_platform;
    std::shared_ptr<PublicIpController> m_addresses;
    std::shared_ptr<NativeTrayPort> m_port;
    std::shared_ptr<QuilDesktopTray> m_tray;
    GuidePage m_guidePage;
    bool m_guideOpen = false;
    bool m_listening = false;
    bool m_disposed = false;
};

// The app's guide page for the tray: the guide in its desktop form over the owned subscription's
// modes (none without one).
QWidget* guidePageOf(CellRef ref);
// Builds the tray and starts it; a failed start shows the window with focus and fails the cell.
QCoro::Task<std::shared_ptr<SystemTrayNotifier>> makeSystemTrayWith(CellRef ref, SystemTrayNotifier::GuidePage guidePage);
QCoro::Task<std::shared_ptr<SystemTrayNotifier>> makeSystemTray(CellRef ref);
inline const FutureProvider<std::shared_ptr<SystemTrayNotifier>> systemTrayNotifierProvider{
    "systemTrayNotifierProvider", &makeSystemTray};

}  // namespace quil
