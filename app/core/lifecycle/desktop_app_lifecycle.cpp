/*
 * Works out where the app stands from Qt's application state and the main window's visibility. The
 * application signal and the window's filtered events only trigger refresh, which reads both
 * sources afresh, runs them through derive and passes the outcome to update. A trigger that
 * derives the same state again is neither logged nor published.
 */
#include "app/core/lifecycle/desktop_app_lifecycle.h"

#include "app/core/logging/logger.h"

#include <QEvent>
#include <QGuiApplication>

namespace quil {

namespace {

const Logger& logger() {
    return Logger::get(QStringLiteral("DesktopAppLifecycle"));
}

}  // namespace

DesktopAppLifecycle::DesktopAppLifecycle(QObject* parent)
    : QObject(parent), AppLifecycle(AppLifecycleState::hidden) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            &DesktopAppLifecycle::refresh);
}

void DesktopAppLifecycle::setMainWindow(QWidget* window) {
    // The QPointer is null once the old window has been destroyed, so the filter is removed only
    // from a living one.
    if (m_window) {
        m_window->removeEventFilter(this);
    }
    m_window = window;
    if (m_window) {
        m_window->installEventFilter(this);
    }
    // The new window may already be on screen, its Show event gone by before the filter was
    // installed.
    refresh();
}

AppLifecycleState DesktopAppLifecycle::derive(Qt::ApplicationState application, bool windowShown,
                                              bool windowMinimised) {
    // Suspension is tested first, so a suspended app is paused even with its window minimised.
    if (application == Qt::ApplicationSuspended) {
        return AppLifecycleState::paused;
    }
    if (application == Qt::ApplicationHidden || !windowShown || windowMinimised) {
        return AppLifecycleState::hidden;
    }
    if (application == Qt::ApplicationInactive) {
        return AppLifecycleState::inactive;
    }
    return AppLifecycleState::resumed;
}

bool DesktopAppLifecycle::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window) {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
            case QEvent::Destroy:
                // The window's own state changes after this event is handled.
                QMetaObject::invokeMethod(this, &DesktopAppLifecycle::refresh,
                                          Qt::QueuedConnection);
                break;
            default:
                break;
        }
    }
    // The base filter returns false, so the window still handles the event itself.
    return QObject::eventFilter(watched, event);
}

void DesktopAppLifecycle::refresh() {
    // Qt counts a minimised window as visible, hence the separate question below.
    const bool shown = m_window && m_window->isVisible();
    const bool minimised = m_window && m_window->isMinimized();
    const auto next = derive(QGuiApplication::applicationState(), shown, minimised);
    if (next != state()) {
        logger().debug(QStringLiteral("app lifecycle [%1]").arg(appLifecycleStateName(next)));
    }
    update(next);
}

}  // namespace quil
