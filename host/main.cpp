// The quilvpn program: the Qt application, the native side that the app's code talks to, and the
// app's start-up and shutdown.
#include "app/core/async/main_thread.h"
#include "app/core/async/spawn.h"
#include "app/core/logging/logger.h"
#include "app/core/logging/logger_controller.h"
#include "app/core/platform/deep_links.h"
#include "app/core/platform/native_messenger.h"
#include "app/features/bootstrap/bootstrap.h"
#include "app/features/bootstrap/quil_application.h"
#include "app/features/window/exit_requests.h"
#include "app/features/window/show_requests.h"
#include "host/app_instance.h"
#include "host/native_handlers.h"
#include "host/native_host.h"
#include "host/qt_tray_platform.h"
#include "host/quit_signals.h"

#include <QStandardPaths>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Far more than any chain of answers takes; bounds work that keeps posting itself.
constexpr int kMostShutdownRounds = 1000;

QCoro::Task<void> quitWhenAllowed(const quil::Logger& appLog) {
    const bool allowed = co_await quil::ExitRequests::request();
    if (allowed) {
        quil::QuilApplication::quit();
        co_return;
    }
    appLog.info(QStringLiteral("quit refused: the app is busy"));
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: no other process of the user may attach to the app and change its code
    // (the helper serves the app's code only as it was loaded).
    ::prctl(PR_SET_DUMPABLE, 0);
    // The helper serves only code loaded from root's files, so nothing may write code at run time:
    // Qt's regular-expression JIT and GStreamer's ORC (the camera's conversions) are told to
    // interpret instead. Both read their variable once, at first use.
    ::setenv("QT_ENABLE_REGEXP_JIT", "0", 1);
    ::setenv("ORC_CODE", "backup", 1);
    // Everything the app creates is its user's alone: logs, profiles, the database and whatever a
    // library writes on its behalf.
    ::umask(077);
    // The app's folder is named after the application; the name is set before anything looks
    // for the folder.
    quil::QuilApplication::setApplicationName(QStringLiteral("Quil VPN"));
    // Settings are checked before anything is claimed: a start refused for them leaves nothing
    // behind, not even the instance's lock files.
    auto settings = quil::ServiceSettings::read(quil::ServiceSettings::processEnvironment());
    if (!settings) {
        quil::LoggerController::preInit();
        quil::Logger::get(QStringLiteral("bootstrap")).error(settings.error());
        quil::LoggerController::flushAll();
        return quil::Bootstrap::kBadSettingsStatus;
    }
    // One app per user: a later start hands its link (if any) and a request to show the window
    // to the running app and ends here, before anything of its own starts or writes.
    const std::optional<QString> startLink = quil::host::link_handover::startLink(argc, argv);
    auto instance = quil::host::AppInstance::claim(
        quil::host::link_handover::socketPath(std::getenv("XDG_RUNTIME_DIR")),
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString(), startLink);
    switch (instance.role()) {
    case quil::host::AppInstance::Role::handedOver:
        std::puts(startLink ? "quilvpn: Quil VPN is already running: it took the link and shows its window"
                            : "quilvpn: Quil VPN is already running: it shows its window");
        return 0;
    case quil::host::AppInstance::Role::notTaken:
        std::fputs("quilvpn: Quil VPN is already running but did not answer\n", stderr);
        return 1;
    case quil::host::AppInstance::Role::unreachable:
        // Without a runtime folder there is no socket to reach the running app by.
        if (startLink) {
            std::fputs("quilvpn: Quil VPN is already running and cannot be handed the link from here\n", stderr);
            return 1;
        }
        std::puts("quilvpn: Quil VPN is already running on this data folder; this start ends");
        return 0;
    case quil::host::AppInstance::Role::app:
        break;
    }
    if (!instance.holdsDataFolder()) {
        std::fputs("quilvpn: the data folder cannot be locked; another start will not be kept out\n", stderr);
    }
    quil::QuilApplication app(argc, argv);
    quil::QuilApplication::setApplicationDisplayName(QStringLiteral("Quilmar"));
    // The app ends only through its exit preparation, which disconnects the VPN first: a hidden
    // or closed window never ends it by itself.
    quil::QuilApplication::setQuitOnLastWindowClosed(false);
    quil::host::NativeHost nativeSide;
    quil::host::installNativeHandlers(nativeSide);
    quil::installNativeMessenger(&nativeSide);
    // The desktop's tray, or an icon that cannot be set where it has none.
    quil::host::QtTrayPlatform tray;
    quil::installTrayPlatform(&tray);
    quil::host::installTrayItemMarks(&tray);
    quil::DeepLinks deepLinks(startLink);
    quil::installDeepLinks(&deepLinks);
    // Starts that came meanwhile wait in the socket's queue and are answered from here on.
    const std::unique_ptr<quil::host::LinkListener> linkListener = instance.takeListener();
    if (linkListener) {
        linkListener->serve([&deepLinks](const QString& request) {
            quil::ShowRequests::request();
            if (!request.isEmpty()) {
                deepLinks.deliver(request);
            }
        });
    }
    const quil::Logger& appLog = quil::Logger::get(QStringLiteral("app"));
    auto bootstrap = std::make_unique<quil::Bootstrap>(quil::Bootstrap::Options{.settings = std::move(*settings)});
    // A signal asks for the same quit as the desktop does, so it ends the same way: once the
    // VPN is down, or refused while an operation runs.
    const quil::host::QuitSignals quitSignals([&appLog](int signal) {
        appLog.info(QStringLiteral("quit requested by %1")
                        .arg(QLatin1String(quil::host::QuitSignals::name(signal))));
        quil::spawn(quitWhenAllowed(appLog));
    });
    // Until the root view runs (a start-up that failed leaves the launch screen up), closing the
    // last window still ends the app: there is no exit preparation to go through yet.
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, [&bootstrap]() {
        if (bootstrap && bootstrap->root() == nullptr) {
            quil::QuilApplication::quit();
        }
    });
    bootstrap->start();
    const int status = quil::QuilApplication::exec();
    appLog.info(QStringLiteral("shutting down"));
    // The root view and every cell go while the native side still answers: the core service lets
    // go of its cores, the database finishes its jobs and closes.
    bootstrap.reset();
    // Work the disposal above abandoned may still wait for the native side (a check started just
    // before the quit, a chain of calls at start-up). Closing the crossing answers every such
    // call with the closed error, and the posted work then runs to its end, so none is left
    // suspended.
    nativeSide.close();
    if (!quil::runPostedJobs(kMostShutdownRounds)) {
        appLog.warning(QStringLiteral("work still posted at exit"));
    }
    appLog.info(QStringLiteral("shut down"));
    quil::LoggerController::flushAll();
    return status;
}
