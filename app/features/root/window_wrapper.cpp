#include "app/features/root/window_wrapper.h"

#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/logging/logger.h"
#include "app/features/tray/system_tray_notifier.h"
#include "app/features/window/exit_requests.h"

#include <QGuiApplication>
#include <QSessionManager>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("WindowWrapper"));
    return instance;
}

// A plain function: the coroutine's frame must not point into the closure that started it.
QCoro::Task<bool> answerExit(std::weak_ptr<WindowNotifier> weak) {
    auto notifier = weak.lock();
    if (!notifier) {
        co_return true;
    }
    const bool ready = co_await notifier->terminate();
    co_return ready;
}

QCoro::Task<void> terminateThenQuit(std::shared_ptr<WindowNotifier> window) {
    const bool ready = co_await window->terminate();
    if (ready) {
        co_await window->exit();
    }
}

}  // namespace

WindowWrapper::WindowWrapper(Container& container, QWidget* child, QWidget* parent)
    : PassThroughView(QStringLiteral("WindowWrapper"), child, parent), m_container(container) {
    m_cell = container.listen(windowNotifierProvider, [](const auto*, const auto&) {});
    const auto window = container.read(windowNotifierProvider);
    if (!window.hasValue()) {
        // Start-up makes the root view only after the window controller; tests may not.
        return;
    }
    m_window = window.requireValue();
    m_window->addListener(this);
    m_window->setPreventClose(true);
    std::weak_ptr<WindowNotifier> weak = m_window;
    m_exitRequests = ExitRequests::answerWith([weak]() { return answerExit(weak); });
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &WindowWrapper::commitDataRequest);
}

WindowWrapper::~WindowWrapper() {
    if (m_window) {
        m_window->removeListener(this);
        m_window->setPreventClose(false);
    }
}

bool WindowWrapper::trayStarted() const {
    try {
        return m_container.read(systemTrayNotifierProvider).hasValue();
    } catch (...) {
        return false;
    }
}

void WindowWrapper::onWindowClose() {
    if (trayStarted()) {
        spawn(m_window->hide());
        return;
    }
    // No tray: there is no other way to quit, so closing asks to; refused, the window stays.
    spawn(m_window->exit());
}

void WindowWrapper::onWindowMoved() {
    m_window->saveWindowStateSoon();
}

void WindowWrapper::onWindowResized() {
    m_window->saveWindowStateSoon();
}

void WindowWrapper::onWindowMaximize() {
    m_window->saveWindowStateSoon();
}

void WindowWrapper::onWindowUnmaximize() {
    m_window->saveWindowStateSoon();
}

bool WindowWrapper::terminateRequested() {
    if (!m_window || m_window->exitReady()) {
        return true;
    }
    spawn(terminateThenQuit(m_window));
    return false;
}

void WindowWrapper::commitDataRequest(QSessionManager& manager) {
    if (terminateRequested()) {
        return;
    }
    // The session would end the app before the VPN is down; where the session manager lets the
    // app speak, the logout is cancelled, and the app quits by itself once disconnected.
    logger().info(QStringLiteral("the session is ending: disconnecting first"));
    if (manager.allowsInteraction()) {
        manager.cancel();
        manager.release();
    }
}

}  // namespace quil
