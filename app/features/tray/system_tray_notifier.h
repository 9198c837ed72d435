#pragma once

#include "app/core/container/future_provider.h"

#include <QSystemTrayIcon>

#include <memory>

namespace quil {

// The desktop tray icon. Where the desktop has no tray, the window is shown (with focus, so the
// app can still be reached) and the cell fails; start-up tolerates that.
QCoro::Task<std::shared_ptr<QSystemTrayIcon>> makeSystemTray(CellRef ref);
inline const FutureProvider<std::shared_ptr<QSystemTrayIcon>> systemTrayNotifierProvider{
    "systemTrayNotifierProvider", &makeSystemTray};

}  // namespace quil
