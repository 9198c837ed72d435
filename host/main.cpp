// The quilvpn program: the Qt application, the native side that the app's code talks to, and the
// app's start-up.
#include "app/core/logging/logger_controller.h"
#include "app/core/platform/native_messenger.h"
#include "app/features/bootstrap/bootstrap.h"
#include "app/features/bootstrap/quil_application.h"
#include "host/native_handlers.h"
#include "host/native_host.h"

#include <QSystemTrayIcon>

#include <sys/prctl.h>

int main(int argc, char** argv) {
    // First of all: no other process of the user may attach to the app and change its code
    // (the helper serves the app's code only as it was loaded).
    ::prctl(PR_SET_DUMPABLE, 0);
    quil::QuilApplication app(argc, argv);
    quil::QuilApplication::setApplicationName(QStringLiteral("Quil VPN"));
    // With a tray, the window may be hidden to it and closing it must not end the app; without
    // one, closing the window is the only way out.
    quil::QuilApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
    quil::host::NativeHost nativeSide;
    quil::host::installNativeHandlers(nativeSide);
    quil::installNativeMessenger(&nativeSide);
    quil::Bootstrap bootstrap;
    bootstrap.start();
    const int status = quil::QuilApplication::exec();
    quil::LoggerController::flushAll();
    return status;
}
