#include "app/quil/domain/mac_vpn_permission_controller.h"

#include "app/core/async/spawn.h"

#include <QPointer>

namespace quil {

MacVpnPermissionController::MacVpnPermissionController(NativeMacVpnPermission port, QObject* parent)
    : ChangeNotifier(parent), m_port(std::move(port)) {}

void MacVpnPermissionController::publish(MacVpnPermission permission) {
    if (isDisposed()) {
        return;
    }
    m_permission = permission;
    notifyListeners();
}

SharedFuture<void> MacVpnPermissionController::check() {
    if (isDisposed() || m_busy) {
        return SharedFuture<void>::completed();
    }
    if (m_pendingCheck) {
        return *m_pendingCheck;
    }
    Completer<void> done;
    m_pendingCheck = done.future();
    spawn(read(done));
    return done.future();
}

QCoro::Task<void> MacVpnPermissionController::read(Completer<void> done) {
    QPointer<MacVpnPermissionController> self(this);
    const NativeMacVpnPermission port = m_port;
    MacVpnPermission result = MacVpnPermission::unavailable;
    try {
        result = co_await port.status();
    } catch (...) {
        // Failures, time-outs and missing handlers all read as unavailable.
    }
    if (self) {
        // Forgotten before publishing, so a listener's own check starts a fresh reading.
        if (m_pendingCheck && m_pendingCheck->state() == done.future().state()) {
            m_pendingCheck.reset();
        }
        publish(result);
    }
    done.complete();
}

SharedFuture<void> MacVpnPermissionController::requestPermission() {
    if (isDisposed() || m_busy) {
        return SharedFuture<void>::completed();
    }
    m_busy = true;
    QPointer<MacVpnPermissionController> self(this);
    notifyListeners();
    if (!self) {
        return SharedFuture<void>::completed();
    }
    return SharedFuture<void>::fromTask(request());
}

QCoro::Task<void> MacVpnPermissionController::request() {
    QPointer<MacVpnPermissionController> self(this);
    if (m_pendingCheck) {
        // A reading that started earlier publishes first, so it cannot overwrite this answer.
        const SharedFuture<void> pending = *m_pendingCheck;
        co_await pending;
        if (!self) {
            co_return;
        }
    }
    if (isDisposed()) {
        m_busy = false;
        co_return;
    }
    const NativeMacVpnPermission port = m_port;
    bool failed = false;
    try {
        const MacVpnPermission result = co_await port.registerHelper();
        if (!self) {
            co_return;
        }
        publish(result);
        // A listener may have disposed of the controller, or deleted it.
        if (!self) {
            co_return;
        }
        if (!isDisposed() && result == MacVpnPermission::requiresApproval) {
            co_await port.openSettings();
        }
    } catch (...) {
        // The approval page failing to open counts too: the user would be left without a way on.
        failed = true;
    }
    if (!self) {
        co_return;
    }
    if (failed) {
        publish(MacVpnPermission::unavailable);
        if (!self) {
            co_return;
        }
    }
    m_busy = false;
    if (!isDisposed()) {
        notifyListeners();
    }
}

}  // namespace quil
