#include "app/features/tray/system_tray_notifier.h"

#include "app/core/container/container.h"
#include "app/features/window/window_notifier.h"

namespace quil {

SystemTrayNotifier::SystemTrayNotifier(CellRef ref)
    : m_ref(std::move(ref)), m_platform(m_ref.read(trayPlatformProvider)) {}

SystemTrayNotifier::~SystemTrayNotifier() {
    dispose();
}

QCoro::Task<void> SystemTrayNotifier::start() {
    QString icon = QString::fromLatin1(kIconPath);
    co_await m_platform->setIcon(std::move(icon));
}

QCoro::Task<void> SystemTrayNotifier::shutdown() {
    dispose();
    co_return;
}

void SystemTrayNotifier::dispose() {
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    m_platform->removeListener(this);
}

QCoro::Task<std::shared_ptr<SystemTrayNotifier>> makeSystemTray(CellRef ref) {
    auto tray = std::make_shared<SystemTrayNotifier>(ref);
    ref.onDispose([tray]() { tray->dispose(); });
    ErrorPtr failure;
    try {
        co_await tray->start();
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        std::shared_ptr<WindowNotifier> window = co_await ref.future(windowNotifierProvider);
        co_await window->show(true);
        failure.rethrow();
    }
    co_return tray;
}

}  // namespace quil
