#pragma once

#include "app/core/async/stream.h"
#include "app/features/root/pass_through_view.h"
#include "app/features/window/window_notifier.h"

#include <memory>

class QSessionManager;

namespace quil {

class Container;

// Wraps the whole user interface and turns the main window's events and the platform's requests
// to end the app into calls of the window controller: the close button hides the window to the
// tray (without a tray it asks to quit, since nothing else could end the app), moves, resizes
// and maximizing are stored, and a terminate request (a signal, the session ending) ends the app
// only once the exit was prepared. Keeps the window controller's cell alive while it lives.
class WindowWrapper final : public PassThroughView, private WindowListener {
    Q_OBJECT
public:
    WindowWrapper(Container& container, QWidget* child, QWidget* parent = nullptr);
    ~WindowWrapper() override;

    // A terminate request: true when the app may end now; otherwise the exit is prepared (and the
    // app ends once it may) or refused.
    bool terminateRequested();

private:
    void onWindowClose() override;
    void onWindowMoved() override;
    void onWindowResized() override;
    void onWindowMaximize() override;
    void onWindowUnmaximize() override;
    void commitDataRequest(QSessionManager& manager);
    bool trayStarted() const;

    Container& m_container;
    std::shared_ptr<WindowNotifier> m_window;
    Subscription m_cell;
    Subscription m_exitRequests;
};

}  // namespace quil
