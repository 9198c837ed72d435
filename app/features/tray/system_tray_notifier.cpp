#include "app/features/tray/system_tray_notifier.h"

#include "app/features/window/window_notifier.h"

#include <QApplication>

namespace quil {

QCoro::Task<std::shared_ptr<QSystemTrayIcon>> makeSystemTray(CellRef ref) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::shared_ptr<WindowNotifier> window = co_await ref.future(windowNotifierProvider);
        co_await window->show(true);
        throw StateError(QStringLiteral("the desktop has no system tray"));
    }
    auto tray = std::make_shared<QSystemTrayIcon>(QApplication::windowIcon());
    tray->setToolTip(QStringLiteral("Quilmar"));
    tray->show();
    co_return tray;
}

}  // namespace quil
