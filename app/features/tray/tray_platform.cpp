/*
 * Keeps the process-wide tray pointer and falls back to a tray that refuses an icon and ignores
 * everything else.
 */
#include "app/features/tray/tray_platform.h"

#include "app/core/error/app_error.h"

namespace quil {

namespace {

// A desktop without a tray: the icon cannot be set, so the tray never starts.
class NoTrayPlatform final : public TrayPlatform {
public:
    QCoro::Task<void> setIcon(QString) override {
        // The unreachable co_return below makes this a coroutine, so the error travels in the task
        // and surfaces at the caller's co_await.
        throw UnsupportedError(QStringLiteral("the desktop has no system tray"));
        co_return;
    }
    QCoro::Task<void> setToolTip(QString) override { co_return; }
    QCoro::Task<void> setContextMenu(TrayMenu) override { co_return; }
    QCoro::Task<void> popUpContextMenu() override { co_return; }
    QCoro::Task<void> destroy() override { co_return; }
    void addListener(TrayListener*) override {}
    void removeListener(TrayListener*) override {}
};

TrayPlatform* g_installed = nullptr;

}  // namespace

// The pointer is not owned; passing null brings the fallback back.
void installTrayPlatform(TrayPlatform* platform) {
    g_installed = platform;
}

TrayPlatform& installedTrayPlatform() {
    static NoTrayPlatform none;
    return g_installed != nullptr ? *g_installed : none;
}

}  // namespace quil
