#pragma once

#include "app/core/async/stream.h"
#include "app/core/container/future_provider.h"
#include "app/core/time/clock.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quil {

// Hears the main window's events that the app acts on; every other window event is ignored.
class WindowListener {
public:
    virtual ~WindowListener() = default;
    // The close button, while closing is prevented (the window stays).
    virtual void onWindowClose() {}
    virtual void onWindowFocus() {}
    virtual void onWindowMoved() {}
    virtual void onWindowResized() {}
    virtual void onWindowMaximize() {}
    virtual void onWindowUnmaximize() {}
};

// The app's one main window and its controller: restores the stored size, place and maximized
// state at start, stores them again as the user changes them, shows and hides the window, and
// runs every way of quitting through one exit preparation that disconnects the VPN first.
//
// Until the first frame is allowed (start-up holds it while the launch screen is up), a request
// to show the window is remembered and carried out on release. Made through std::make_shared by
// its cell, whose CellRef it keeps; used on the event loop only.
class WindowNotifier final : public QObject, public std::enable_shared_from_this<WindowNotifier> {
    Q_OBJECT
public:
    static constexpr int kMinWidth = 780;
    static constexpr int kMinHeight = 600;
    // A window may reach this far past a display's visible area and still count as on it.
    static constexpr int kVisibleSlack = 10;
    // Moves and resizes come in bursts while the user drags; the state is stored once they
    // pause, so a drag is one write of each preference (each an fsync'd file), not hundreds.
    static constexpr Duration kSaveDelay = std::chrono::milliseconds(500);

    // What the controller reaches outside the window; the defaults are the desktop's.
    struct Platform {
        // The visible area of each display, the primary first; an empty area is skipped.
        std::function<std::vector<QRect>()> displays;
        // Ends the application once the window is done with.
        std::function<void()> quit;
        // Whether the first frame waits for `releaseFirstFrame`.
        bool holdFirstFrame = true;
    };
    static Platform desktop();

    WindowNotifier(CellRef ref, Platform platform);
    ~WindowNotifier() override;
    WindowNotifier(const WindowNotifier&) = delete;
    WindowNotifier& operator=(const WindowNotifier&) = delete;

    // Applies the stored window state and shows the window unless silent start is on; from then
    // on a later start of the program (ShowRequests) shows it with focus.
    QCoro::Task<void> initWindowState();
    // Shows the window, bringing it to the front only with `focus`.
    QCoro::Task<void> show(bool focus = true);
    QCoro::Task<void> hide();
    // Stores the window's state now: only the flag while maximized, else the flag cleared, the
    // size and the position.
    QCoro::Task<void> saveWindowState();
    // Stores the state once the window's moves and resizes have paused for kSaveDelay.
    void saveWindowStateSoon();
    // Whether the rectangle lies within one display's visible area, give or take kVisibleSlack.
    QCoro::Task<bool> checkWindowVisivility(QPoint position, QSize size);
    // True when the app may quit: the VPN was disconnected and the tray shut down. False at once
    // while a preparation runs; true at once once one succeeded.
    QCoro::Task<bool> prepareExit();
    // A request of the system to end the app (a signal, the session ending), whose sender cannot
    // be told "not now": prepared like a quit, but one refused because an operation runs is tried
    // again once it ends (a connect in progress ends, then the VPN is disconnected). False when
    // another exit preparation runs or the disconnect did not finish.
    QCoro::Task<bool> terminate();
    // Prepares the exit and, when it may, ends the application.
    QCoro::Task<bool> exit();

    bool exitRunning() const { return m_exitRunning; }
    bool exitReady() const { return m_exitReady; }

    void addListener(WindowListener* listener);
    void removeListener(WindowListener* listener);
    // While set, the close button only tells the listeners.
    void setPreventClose(bool prevent) { m_preventClose = prevent; }

    void holdFirstFrame();
    void releaseFirstFrame();
    // Puts `content` into the window (which owns it from then on), replacing what was there.
    void setContent(QWidget* content);

    QWidget* window() const { return m_window.get(); }
    bool showRequested() const { return m_showRequested; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply();
    QCoro::Task<void> flushPendingSave();
    template <typename Call>
    void tellListeners(Call call);

    CellRef m_ref;
    Platform m_platform;
    std::unique_ptr<QWidget> m_window;
    std::vector<WindowListener*> m_listeners;
    Timer m_saveTimer;
    bool m_savePending = false;
    bool m_held = false;
    bool m_showRequested = false;
    bool m_focusRequested = false;
    bool m_preventClose = false;
    bool m_exitRunning = false;
    bool m_exitReady = false;
    Subscription m_showRequests;
};

// Initialises the window with its stored state; the start-up step "window controller" awaits it.
QCoro::Task<std::shared_ptr<WindowNotifier>> makeWindowNotifier(CellRef ref);
// The same over another platform (tests: fixed displays, a recorded quit).
QCoro::Task<std::shared_ptr<WindowNotifier>> makeWindowNotifierOn(CellRef ref, WindowNotifier::Platform platform);
inline const FutureProvider<std::shared_ptr<WindowNotifier>> windowNotifierProvider{"windowNotifierProvider",
                                                                                    &makeWindowNotifier};

}  // namespace quil
