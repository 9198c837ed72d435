/*
 * Owns the main window and ties its placement, visibility, events and quitting together. At start
 * the stored geometry is checked against the displays and applied before the window is shown. Show
 * requests set flags, which apply() turns into widget calls once the first frame is free. Window
 * events enter through the event filter and go out to the listeners, while saving runs only when
 * asked for. The ways of quitting meet in prepareExit(), guarded by m_exitRunning and m_exitReady.
 * The object must be held by a shared pointer, because its longer coroutines keep themselves alive
 * through shared_from_this().
 */
#include "app/features/window/window_notifier.h"

#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/lifecycle/desktop_app_lifecycle.h"
#include "app/core/logging/logger.h"
#include "app/core/preferences/preferences.h"
#include "app/features/tray/system_tray_notifier.h"
#include "app/features/tray/tray_platform.h"
#include "app/features/window/show_requests.h"
#include "app/quil/quil_providers.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <algorithm>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("WindowNotifier"));
    return instance;
}

QString sizeText(QSize size) {
    return QStringLiteral("Size(%1, %2)").arg(size.width()).arg(size.height());
}

QString positionText(QPoint position) {
    return QStringLiteral("Offset(%1, %2)").arg(position.x()).arg(position.y());
}

}  // namespace

WindowNotifier::Platform WindowNotifier::desktop() {
    return Platform{
        .displays =
            []() {
                std::vector<QRect> areas;
                for (QScreen* screen : QGuiApplication::screens()) {
                    // The primary goes to the front because centering takes the first display that
                    // is not empty.
                    if (screen == QGuiApplication::primaryScreen()) {
                        areas.insert(areas.begin(), screen->availableGeometry());
                    } else {
                        areas.push_back(screen->availableGeometry());
                    }
                }
                return areas;
            },
        // Queued: the exit that asked for it finishes first.
        .quit = []() { QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection); },
        .holdFirstFrame = true,
    };
}

// Only the bare window is set up here. The stored state waits for initWindowState(), since
// shared_from_this() does not work before the constructor has finished.
WindowNotifier::WindowNotifier(CellRef ref, Platform platform)
    : m_ref(std::move(ref)), m_platform(std::move(platform)), m_window(std::make_unique<QWidget>()),
      m_held(m_platform.holdFirstFrame) {
    m_window->setWindowTitle(QStringLiteral("Quilmar"));
    m_window->setMinimumSize(kMinWidth, kMinHeight);
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    m_window->installEventFilter(this);
}

// Members are destroyed in reverse order, so m_listeners goes before m_window. With the filter
// still in place, the widget's last events could reach a listener list that is already gone.
WindowNotifier::~WindowNotifier() {
    m_window->removeEventFilter(this);
}

QCoro::Task<void> WindowNotifier::initWindowState() {
    auto self = shared_from_this();
    const bool maximized = m_ref.read(Preferences::windowMaximized);
    const QSizeF storedSize = m_ref.read(Preferences::windowSize);
    const std::optional<QPointF> storedPosition = m_ref.read(Preferences::windowPosition);
    const bool silentStart = m_ref.read(Preferences::silentStart);

    // Rounds to whole pixels and then raises to the minimum: a stored 700.4 x 650.6 becomes 780 x
    // 651. The visibility check and the centering below both use this corrected size.
    const QSize size(std::max(kMinWidth, qRound(storedSize.width())), std::max(kMinHeight, qRound(storedSize.height())));
    const std::optional<QPoint> position =
        storedPosition ? std::optional(storedPosition->toPoint()) : std::nullopt;
    bool visible = false;
    if (position) {
        visible = co_await checkWindowVisivility(*position, size);
    }

    logger().debug(QStringLiteral("window state. maximized: %1").arg(maximized ? "true" : "false"));
    logger().debug(QStringLiteral("window state. size: ") + sizeText(size));
    logger().debug(QStringLiteral("window state. position: ") +
                   (visible ? positionText(*position) : QStringLiteral("centered")));
    logger().debug(QStringLiteral("window state. silent start: ") +
                   (silentStart ? QStringLiteral("Enabled") : QStringLiteral("Disabled")));

    // Everything is applied before the window is first shown, so it never appears elsewhere.
    m_window->setMinimumSize(kMinWidth, kMinHeight);
    m_window->resize(size);
    if (visible) {
        logger().debug(QStringLiteral("restoring window to position: ") + positionText(*position));
        m_window->move(*position);
    } else {
        logger().debug(QStringLiteral("no previous position found, centering window"));
        // Centers on the first usable display: an 800 x 600 window on an area of 1920 x 1040 at
        // the origin goes to (560, 220). With no usable display the window is not moved at all.
        const std::vector<QRect> displays = m_platform.displays();
        const auto display = std::find_if(displays.begin(), displays.end(), [](const QRect& area) { return !area.isEmpty(); });
        if (display != displays.end()) {
            m_window->move(display->x() + (display->width() - size.width()) / 2,
                           display->y() + (display->height() - size.height()) / 2);
        }
    }
    // Set after the size and position, so those remain the geometry to return to when the user
    // leaves the maximized state. On a hidden window the state takes effect when it is shown.
    if (maximized) {
        logger().debug(QStringLiteral("restoring window to maximized state"));
        m_window->setWindowState(m_window->windowState() | Qt::WindowMaximized);
    }
    // Without a call to show(), m_showRequested stays false, so releasing the first frame later
    // does not reveal the window either.
    if (silentStart) {
        logger().debug(QStringLiteral("silent start, remain hidden accessible via tray"));
    } else {
        logger().debug(QStringLiteral("showing app window on start"));
        co_await show(false);
    }
    // Answered after the start's own placement, so a start that came meanwhile still gets focus.
    std::weak_ptr<WindowNotifier> weak = self;
    // The subscription is a member of this object, so a strong pointer in the callback would keep
    // the notifier alive for as long as the answer is installed.
    m_showRequests = ShowRequests::answerWith([weak]() {
        if (auto notifier = weak.lock()) {
            logger().info(QStringLiteral("showing the window for another start"));
            spawn(notifier->show(true));
        }
    });
}

// While the first frame is held this only records the wish. The last call decides about focus:
// show(true) followed by show(false) ends without it.
QCoro::Task<void> WindowNotifier::show(bool focus) {
    m_showRequested = true;
    m_focusRequested = focus;
    apply();
    co_return;
}

// Withdraws the request as well, so a window hidden while the first frame is held does not appear
// on release.
QCoro::Task<void> WindowNotifier::hide() {
    m_showRequested = false;
    m_window->hide();
    co_return;
}

void WindowNotifier::apply() {
    if (m_held || !m_showRequested) {
        return;
    }
    // Set on every pass, because the attribute stays on the widget and an earlier show without
    // focus would otherwise affect this one.
    m_window->setAttribute(Qt::WA_ShowWithoutActivating, !m_focusRequested);
    // Only the minimized flag is cleared, so a window that was also maximized comes back
    // maximized. Without focus a minimized window is left minimized.
    if (m_focusRequested && m_window->isMinimized()) {
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    }
    m_window->show();
    if (m_focusRequested) {
        m_window->raise();
        m_window->activateWindow();
    }
}

QCoro::Task<void> WindowNotifier::saveWindowState() {
    auto self = shared_from_this();
    // Cleared before the first await, so a move or resize that arrives during the writes marks a
    // new save as pending instead of being lost.
    m_savePending = false;
    m_saveTimer.cancel();
    Container& container = m_ref.container();
    // The maximized geometry is not stored, so the last normal size and position survive for the
    // next start.
    if (m_window->isMaximized()) {
        co_await container.notifier(Preferences::windowMaximized)->update(true);
        co_return;
    }
    // Both are read before the first await, so the stored size and position belong to the same
    // moment even if the window moves during the writes.
    const QSize size = m_window->size();
    const QPoint position = m_window->pos();
    co_await container.notifier(Preferences::windowMaximized)->update(false);
    QSizeF storedSize(size);
    co_await container.notifier(Preferences::windowSize)->update(std::move(storedSize));
    std::optional<QPointF> storedPosition = QPointF(position);
    co_await container.notifier(Preferences::windowPosition)->update(std::move(storedPosition));
}

// Each call puts a new timer in place of the last one. The flag stays set until a save begins,
// which lets an exit within the delay still write the state.
void WindowNotifier::saveWindowStateSoon() {
    m_savePending = true;
    std::weak_ptr<WindowNotifier> weak = weak_from_this();
    m_saveTimer = m_ref.scheduler().singleShot(kSaveDelay, [weak]() {
        if (auto self = weak.lock()) {
            spawn(self->saveWindowState());
        }
    });
}

QCoro::Task<void> WindowNotifier::flushPendingSave() {
    if (m_savePending) {
        co_await saveWindowState();
    }
}

QCoro::Task<bool> WindowNotifier::checkWindowVisivility(QPoint position, QSize size) {
    // The whole window must fit one display; one that straddles two counts as not visible and is
    // centered at start. On an area 1920 wide at x 0, a window 780 wide passes at x 1150, where
    // its edge is 1930, and fails at 1151.
    const QRect window(position, size);
    for (const QRect& area : m_platform.displays()) {
        if (area.isEmpty()) {
            continue;
        }
        // QRect's right and bottom are the last pixel inside; the edges compared are those past it.
        const bool inside = window.x() >= area.x() - kVisibleSlack && window.y() >= area.y() - kVisibleSlack &&
                            window.x() + window.width() <= area.x() + area.width() + kVisibleSlack &&
                            window.y() + window.height() <= area.y() + area.height() + kVisibleSlack;
        if (inside) {
            co_return true;
        }
    }
    co_return false;
}

// Runs the steps in order: stop the connection, write a pending save, shut down the tray, remove
// the icon. m_exitReady is set only after the last one, so a failure on the way lets a later call
// run them again.
QCoro::Task<bool> WindowNotifier::prepareExit() {
    if (m_exitReady) {
        co_return true;
    }
    if (m_exitRunning) {
        co_return false;
    }
    auto self = shared_from_this();
    m_exitRunning = true;
    ErrorPtr failure;
    bool ready = false;
    try {
        std::shared_ptr<QuilController> controller = m_ref.read(quilControllerProvider);
        if (!controller) {
            throw StateError(QStringLiteral("the connection controller is not available"));
        }
        // With the tunnel down by every account there is nothing to disconnect. Asking the core
        // to stop anyway fails where the helper cannot be reached, and the app could never quit.
        const bool nothingUp = !controller->busy() && controller->state() == TunnelState::disconnected &&
                               controller->coreTunnelState() == TunnelState::disconnected;
        if (nothingUp) {
            ready = true;
        } else {
            ready = co_await controller->prepareToExit();
        }
        if (ready) {
            co_await flushPendingSave();
            const auto tray = m_ref.read(systemTrayNotifierProvider);
            // The tray's notifier may have failed, be unfinished or be null. That must not stop
            // the exit, and the icon is removed below in either case.
            if (tray.hasValue() && tray.requireValue()) {
                co_await tray.requireValue()->shutdown();
            }
            co_await m_ref.read(trayPlatformProvider)->destroy();
            m_exitReady = true;
        } else {
            // The home shows why: the controller's state and message.
            co_await show(true);
        }
    } catch (...) {
        // Kept instead of rethrown here, so that m_exitRunning is cleared on the one path shared
        // by success, refusal and failure. Left set, it would make later attempts return false.
        failure = ErrorPtr::current();
    }
    m_exitRunning = false;
    if (failure) {
        failure.rethrow();
    }
    co_return ready;
}

// Each turn tries the exit once. A refusal with a busy controller waits for that operation and
// tries again; a refusal with an idle one is final. A preparation that someone else started during
// the wait ends the loop with false, and an error from prepareExit() goes to the caller.
QCoro::Task<bool> WindowNotifier::terminate() {
    auto self = shared_from_this();
    while (!m_exitRunning) {
        const bool ready = co_await prepareExit();
        if (ready) {
            co_return true;
        }
        std::shared_ptr<QuilController> controller = m_ref.read(quilControllerProvider);
        if (!controller || controller->isDisposed() || !controller->busy()) {
            co_return false;
        }
        logger().info(QStringLiteral("the exit waits for the running operation"));
        Completer<void> idle;
        // Disposal counts as idle too, otherwise a controller that goes away in mid-operation
        // would leave this waiting forever. The weak pointer keeps the listener from holding the
        // controller it is attached to.
        const auto check = [idle, weak = std::weak_ptr(controller)]() mutable {
            const auto held = weak.lock();
            if (!held || held->isDisposed() || !held->busy()) {
                idle.complete();
            }
        };
        // Nothing suspends between the busy check above and this line, so on the event loop the
        // operation cannot end unnoticed in between.
        Subscription listening = controller->addListener(check);
        co_await idle.future();
    }
    co_return false;
}

QCoro::Task<bool> WindowNotifier::exit() {
    auto self = shared_from_this();
    const bool ready = co_await prepareExit();
    if (!ready) {
        co_return false;
    }
    // Reached only after a successful preparation; a refused exit leaves the window as
    // prepareExit() left it, shown with focus if the disconnect did not finish.
    m_window->hide();
    m_platform.quit();
    co_return true;
}

// Listeners are not owned and must be removed before they are destroyed. Adding one twice has no
// effect, so each hears an event once.
void WindowNotifier::addListener(WindowListener* listener) {
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
        m_listeners.push_back(listener);
    }
}

void WindowNotifier::removeListener(WindowListener* listener) {
    std::erase(m_listeners, listener);
}

template <typename Call>
void WindowNotifier::tellListeners(Call call) {
    // A listener may leave while hearing.
    const std::vector<WindowListener*> listeners = m_listeners;
    // Walks the copy but checks the live list before each call, so a listener removed by an
    // earlier one is not called. One added meanwhile first hears the next event.
    for (WindowListener* listener : listeners) {
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end()) {
            call(*listener);
        }
    }
}

bool WindowNotifier::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_window.get()) {
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::Close:
            // Ignoring the event keeps the window open, and returning true keeps it from the
            // widget's own handler. The other events are only observed and pass on to the window.
            if (m_preventClose) {
                event->ignore();
                tellListeners([](WindowListener& listener) { listener.onWindowClose(); });
                return true;
            }
            break;
        case QEvent::WindowActivate:
            tellListeners([](WindowListener& listener) { listener.onWindowFocus(); });
            break;
        case QEvent::Move:
            // The window's own placement before it is first shown is not the user's.
            if (m_window->isVisible()) {
                tellListeners([](WindowListener& listener) { listener.onWindowMoved(); });
            }
            break;
        case QEvent::Resize:
            if (m_window->isVisible()) {
                tellListeners([](WindowListener& listener) { listener.onWindowResized(); });
            }
            break;
        // The event carries only the old state; the new one is read from the window. Comparing the
        // maximized flag alone means that a change of just the minimized flag tells nobody.
        case QEvent::WindowStateChange: {
            const auto* change = static_cast<QWindowStateChangeEvent*>(event);
            const bool was = change->oldState().testFlag(Qt::WindowMaximized);
            const bool now = m_window->windowState().testFlag(Qt::WindowMaximized);
            if (now && !was) {
                tellListeners([](WindowListener& listener) { listener.onWindowMaximize(); });
            } else if (was && !now) {
                tellListeners([](WindowListener& listener) { listener.onWindowUnmaximize(); });
            }
            break;
        }
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

// Does not hide a window that is already shown; it only makes later calls of apply() wait.
void WindowNotifier::holdFirstFrame() {
    m_held = true;
}

void WindowNotifier::releaseFirstFrame() {
    m_held = false;
    apply();
}

void WindowNotifier::setContent(QWidget* content) {
    auto* layout = m_window->layout();
    // takeAt() hands over the item but leaves its widget alive, so both are deleted here. This
    // happens at once: do not pass the widget already shown, and do not call this from a handler
    // of the content being replaced.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->addWidget(content);
}

QCoro::Task<std::shared_ptr<WindowNotifier>> makeWindowNotifierOn(CellRef ref, WindowNotifier::Platform platform) {
    auto notifier = std::make_shared<WindowNotifier>(ref, std::move(platform));
    // The lifecycle gets the window before initWindowState() can show it, so it is in place for
    // the first show. Other lifecycle types are skipped.
    if (auto* desktop = dynamic_cast<DesktopAppLifecycle*>(ref.read(appLifecycleProvider).get())) {
        desktop->setMainWindow(notifier->window());
    }
    co_await notifier->initWindowState();
    co_return notifier;
}

QCoro::Task<std::shared_ptr<WindowNotifier>> makeWindowNotifier(CellRef ref) {
    auto platform = WindowNotifier::desktop();
    auto notifier = co_await makeWindowNotifierOn(ref, std::move(platform));
    co_return notifier;
}

}  // namespace quil
