#pragma once

#include "app/core/container/future_provider.h"
#include "app/features/tray/tray_platform.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace quil {

// The tray host: puts the app's icon into the desktop's tray. The cell holds a value once the
// tray has started and holds the error when it could not (no tray on this desktop): the window
// is then shown with focus, and closing it does not hide it.
class SystemTrayNotifier final : public TrayListener, public std::enable_shared_from_this<SystemTrayNotifier> {
public:
    static constexpr auto kIconPath = ":/assets/quil/tray.png";

    explicit SystemTrayNotifier(CellRef ref);
    ~SystemTrayNotifier() override;
    SystemTrayNotifier(const SystemTrayNotifier&) = delete;
    SystemTrayNotifier& operator=(const SystemTrayNotifier&) = delete;

    // Sets the icon up; fails when the desktop has no tray.
    QCoro::Task<void> start();
    // Stops the tray before the app quits; the icon itself goes with the window controller's exit.
    QCoro::Task<void> shutdown();
    // Lets go of the platform; the cell's disposal runs it.
    void dispose();

private:
    CellRef m_ref;
    TrayPlatform* m_platform;
    bool m_disposed = false;
};

QCoro::Task<std::shared_ptr<SystemTrayNotifier>> makeSystemTray(CellRef ref);
inline const FutureProvider<std::shared_ptr<SystemTrayNotifier>> systemTrayNotifierProvider{
    "systemTrayNotifierProvider", &makeSystemTray};

}  // namespace quil
