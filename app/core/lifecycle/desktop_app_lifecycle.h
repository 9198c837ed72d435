#pragma once

#include "app/core/lifecycle/app_lifecycle.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace quil {

// The lifecycle of the desktop app, derived from the Qt application state and the main window.
// A visible window of an application that has lost the focus is inactive: still on screen, so
// the event service keeps counting it as foreground, while the home's motion and its 1 s tick
// rest. It does not see windows other than the main one. Lives on the event loop's thread.
class DesktopAppLifecycle final : public QObject, public AppLifecycle {
    Q_OBJECT

public:
    explicit DesktopAppLifecycle(QObject* parent = nullptr);

    // The window whose visibility counts; without one the app has nothing on screen (hidden).
    void setMainWindow(QWidget* window);

    // The rule itself, kept apart from Qt's signals so it can be read and tested as a table.
    static AppLifecycleState derive(Qt::ApplicationState application, bool windowShown,
                                    bool windowMinimised);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();

    QPointer<QWidget> m_window;
};

}  // namespace quil
