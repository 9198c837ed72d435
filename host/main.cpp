// The quilvpn program: the Qt application and the native side that the app's code talks to.
#include "app/core/logging/logger.h"
#include "host/native_handlers.h"
#include "host/native_host.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quil VPN"));
    quil::Logger::get(QStringLiteral("bootstrap")).info(QStringLiteral("Quil VPN starting"));
    quil::host::NativeHost nativeSide;
    quil::host::installNativeHandlers(nativeSide);
    QLabel window(QStringLiteral("Quil VPN"));
    window.resize(780, 600);
    window.show();
    return app.exec();
}
