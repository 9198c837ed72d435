/*
 * Runs the system tray: start builds the address lookup, the port and the tray model, then listens
 * to the platform and starts the model. Each platform event becomes an Action that guard runs on
 * the model, and a menu click is first turned from an id into a key through the port's last
 * published menu. Callbacks lead the other way, from the model to the window, the clipboard and
 * the guide. Instances must be owned by a shared_ptr, since start and the event handlers call
 * shared_from_this.
 */
#include "app/features/tray/system_tray_notifier.h"

#include "app/core/async/spawn.h"
#include "app/core/container/container.h"
#include "app/core/logging/logger.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/utils/clipboard_provider.h"
#include "app/features/config_option/data/config_options.h"
#include "app/features/root/root_nav_key.h"
#include "app/features/tray/native_tray_port.h"
#include "app/features/window/window_notifier.h"
#include "app/quil/data/native_public_ip_source.h"
#include "app/quil/domain/public_ip_controller.h"
#include "app/quil/quil_providers.h"
#include "app/quil/tray/quil_desktop_tray.h"
#include "app/quil/ui/guide/app_guide.h"

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("SystemTrayNotifier"));
    return instance;
}

// A null error logs the message alone.
void debugFailure(const QString& message, const ErrorPtr& error) {
    logger().debug(error ? message + QStringLiteral(": ") + error->toString() : message);
}

// Plain functions, not capturing coroutine lambdas: a coroutine's frame must not point into a
// closure that may go before it ends.
QCoro::Task<std::shared_ptr<WindowNotifier>> windowOf(CellRef ref) {
    std::shared_ptr<WindowNotifier> window = co_await ref.future(windowNotifierProvider);
    co_return window;
}

// Answers false without touching the window when the tray host is already gone; otherwise the
// answer is that of the window's exit. The host is not kept alive during the wait.
QCoro::Task<bool> exitApp(std::weak_ptr<SystemTrayNotifier> weak, CellRef ref) {
    if (!weak.lock()) {
        co_return false;
    }
    std::shared_ptr<WindowNotifier> window = co_await windowOf(ref);
    const bool quitting = co_await window->exit();
    co_return quitting;
}

QCoro::Task<void> showFocused(CellRef ref) {
    std::shared_ptr<WindowNotifier> window = co_await windowOf(ref);
    co_await window->show(true);
}

}  // namespace

SystemTrayNotifier::SystemTrayNotifier(CellRef ref)
    : m_ref(std::move(ref)), m_platform(m_ref.read(trayPlatformProvider)) {}

SystemTrayNotifier::~SystemTrayNotifier() {
    dispose();
}

QCoro::Task<void> SystemTrayNotifier::start() {
    // Held in the coroutine's frame so that the host outlives the wait for the model's start.
    auto self = shared_from_this();
    BinaryMessenger& messenger = *m_ref.read(nativeMessengerProvider);
    Container& container = m_ref.container();
    // Read at each lookup: the core's mixed port may change while the app runs.
    auto source = std::make_shared<NativePublicIpSource>(
        [&container]() { return container.read(ConfigOptions::mixedPort); }, messenger);
    m_addresses = std::make_shared<PublicIpController>(source);
    std::shared_ptr<QuilController> controller = m_ref.read(quilControllerProvider);
    m_port = std::make_shared<NativeTrayPort>(m_addresses, *m_platform, messenger, m_ref.scheduler());

    // The model is owned by this object and keeps the callbacks, so a shared pointer in them would
    // form a cycle and neither would be freed.
    std::weak_ptr<SystemTrayNotifier> weak = self;
    const CellRef ref = m_ref;
    std::shared_ptr<Clipboard> clipboard = m_ref.read(clipboardProvider);
    QuilDesktopTray::Callbacks callbacks{
        .copy = [clipboard](const QString& text) { clipboard->setText(text); },
        .error = [](const ErrorPtr& error) { debugFailure(QStringLiteral("Quilmar: native tray update failed"), error); },
        .quit = [weak, ref]() { return exitApp(weak, ref); },
        .guide = [weak]() { return openGuide(weak); },
        .show = [ref]() { return showFocused(ref); },
    };
    m_tray = std::make_shared<QuilDesktopTray>(std::move(controller), m_addresses, m_port, std::move(callbacks));
    // Comes before the model's start, so events are heard during the start and also after one that
    // failed.
    m_platform->addListener(this);
    // Tells dispose that there is a listener to remove; without a start there is none.
    m_listening = true;
    co_await m_tray->start();
}

QCoro::Task<void> SystemTrayNotifier::openGuide(std::weak_ptr<SystemTrayNotifier> weak) {
    if (auto self = weak.lock()) {
        co_await self->showGuide();
    }
}

// The window comes to the front in any case, even when no guide page follows.
QCoro::Task<void> SystemTrayNotifier::showGuide() {
    auto self = shared_from_this();
    co_await showFocused(m_ref);
    RootNavigator* navigator = rootNavKey.navigator();
    // Checked after the wait, because another call may have opened the guide in the meantime.
    if (navigator == nullptr || m_guideOpen || !m_guidePage) {
        co_return;
    }
    QWidget* page = m_guidePage(m_ref);
    if (page == nullptr) {
        co_return;
    }
    // Set before the push, so a second request finds the guide open; the continuation clears it
    // and does nothing if the host has gone by then.
    m_guideOpen = true;
    std::weak_ptr<SystemTrayNotifier> weak = self;
    navigator->push(page, RouteSettings{QString::fromLatin1(AppGuide::kRouteName)}).then([weak]() {
        if (auto tray = weak.lock()) {
            tray->m_guideOpen = false;
        }
    });
}

QCoro::Task<void> SystemTrayNotifier::shutdown() {
    if (m_tray) {
        // The local copy keeps the model alive if dispose resets the member during the wait.
        auto tray = m_tray;
        co_await tray->shutdown();
    }
}

// Runs once, though both the cell's disposal and the destructor call it. It does not use
// shared_from_this, which would throw in the destructor.
void SystemTrayNotifier::dispose() {
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    if (m_listening) {
        m_platform->removeListener(this);
    }
    if (m_tray) {
        m_tray->dispose();
    }
    if (m_addresses) {
        m_addresses->dispose();
    }
    // From here on guard finds no model and drops late events, while the port and its last menu
    // stay readable.
    m_tray.reset();
}

QCoro::Task<void> SystemTrayNotifier::showWindow() {
    co_await showFocused(m_ref);
}

// Static, with the host and the action as parameters, so the coroutine's frame owns both until the
// action ends. The model is copied too, so a dispose in the middle of an action does not destroy
// it.
QCoro::Task<void> SystemTrayNotifier::guard(std::shared_ptr<SystemTrayNotifier> self, Action action) {
    const auto tray = self->m_tray;
    if (!tray) {
        co_return;
    }
    ErrorPtr failure;
    try {
        co_await action(tray);
    } catch (...) {
        // Only stored here, because co_await is not allowed inside a catch block; the window is
        // shown after it.
        failure = ErrorPtr::current();
    }
    if (failure) {
        debugFailure(QStringLiteral("Quilmar: tray action failed"), failure);
        co_await self->showWindow();
    }
}

// The lambda captures nothing and passes the model to a static coroutine, whose frame then holds
// it by value.
void SystemTrayNotifier::onTrayIconMouseDown() {
    Action action = [](std::shared_ptr<QuilDesktopTray> tray) { return primary(std::move(tray)); };
    spawn(guard(shared_from_this(), std::move(action)));
}

void SystemTrayNotifier::onTrayIconRightMouseDown() {
    Action action = [](std::shared_ptr<QuilDesktopTray> tray) { return secondary(std::move(tray)); };
    spawn(guard(shared_from_this(), std::move(action)));
}

void SystemTrayNotifier::onTrayMenuItemClick(int id) {
    if (!m_port) {
        return;
    }
    // Ids are looked up in the menu last published in full; an id that is not in it is ignored.
    const TrayMenuItem* item = findTrayMenuItem(m_port->lastMenu(), id);
    if (item == nullptr) {
        return;
    }
    // The key is copied because item points into the port's menu, which the next update replaces
    // while the action may still be waiting.
    Action action = [key = item->key](std::shared_ptr<QuilDesktopTray> tray) { return activateOn(std::move(tray), key); };
    spawn(guard(shared_from_this(), std::move(action)));
}

QCoro::Task<void> SystemTrayNotifier::primary(std::shared_ptr<QuilDesktopTray> tray) {
    co_await tray->primaryClick();
}

QCoro::Task<void> SystemTrayNotifier::secondary(std::shared_ptr<QuilDesktopTray> tray) {
    co_await tray->secondaryClick();
}

QCoro::Task<void> SystemTrayNotifier::activateOn(std::shared_ptr<QuilDesktopTray> tray, std::optional<QString> key) {
    co_await tray->activate(std::move(key));
}

// Without a controller or an owned snapshot the list of modes stays empty, and the guide is still
// made.
QWidget* guidePageOf(CellRef ref) {
    std::vector<VpnMode> modes;
    std::shared_ptr<QuilController> controller = ref.read(quilControllerProvider);
    if (controller && controller->ownedSnapshot()) {
        modes = controller->ownedSnapshot()->modes;
    }
    // The desktop's texts, as from the home: the touch ones describe long presses, taps on the
    // timer and Android, none of which this app has.
    return new AppGuide(true, std::move(modes));
}

QCoro::Task<std::shared_ptr<SystemTrayNotifier>> makeSystemTrayWith(CellRef ref, SystemTrayNotifier::GuidePage guidePage) {
    auto tray = std::make_shared<SystemTrayNotifier>(ref);
    tray->setGuidePage(std::move(guidePage));
    // Registered before the start, so a failed start is cleaned up too. The captured pointer keeps
    // the host alive until the cell drops this callback.
    ref.onDispose([tray]() { tray->dispose(); });
    ErrorPtr failure;
    try {
        co_await tray->start();
    } catch (...) {
        failure = ErrorPtr::current();
    }
    if (failure) {
        co_await showFocused(ref);
        // The window is shown first, since rethrowing ends the coroutine and passes the start's
        // error to the cell.
        failure.rethrow();
    }
    co_return tray;
}

QCoro::Task<std::shared_ptr<SystemTrayNotifier>> makeSystemTray(CellRef ref) {
    SystemTrayNotifier::GuidePage page = guidePageOf;
    auto tray = co_await makeSystemTrayWith(ref, std::move(page));
    co_return tray;
}

}  // namespace quil
