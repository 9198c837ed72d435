#pragma once

#include "app/core/async/stream.h"

#include <QString>

namespace quil {

// Where the app stands for its user. On a desktop: resumed while its main window is on screen and
// the app is active; inactive while the window is on screen but another application has the focus
// (the user still sees it, so background work goes on while motion rests); hidden while the
// window is hidden to the tray or minimised; paused while the system suspends the app.
enum class AppLifecycleState { resumed, inactive, hidden, paused };

QString appLifecycleStateName(AppLifecycleState state);

// The app's lifecycle as its parts observe it: timers that run only while resumed, the event log's
// pause and resume records. The desktop implementation follows the Qt application and its main
// window; tests set the state through FakeAppLifecycle.
class AppLifecycle {
public:
    explicit AppLifecycle(AppLifecycleState initial) : m_state(initial) {}
    virtual ~AppLifecycle() = default;
    AppLifecycle(const AppLifecycle&) = delete;
    AppLifecycle& operator=(const AppLifecycle&) = delete;

    AppLifecycleState state() const { return m_state; }
    // One event per change of state, on the event loop; listeners joining late see later changes.
    Stream<AppLifecycleState> changes() const { return m_changes.stream(); }

protected:
    // Publishes `state` when it differs from the current one.
    void update(AppLifecycleState state);

private:
    AppLifecycleState m_state;
    StreamController<AppLifecycleState> m_changes;
};

}  // namespace quil
