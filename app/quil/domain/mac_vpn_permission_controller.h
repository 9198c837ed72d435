#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/state/change_notifier.h"
#include "app/quil/data/native_mac_vpn_permission.h"
#include "app/quil/domain/mac_vpn_permission.h"

#include <optional>

namespace quil {

// What the app knows of the privileged helper's registration, read again on demand over the helper
// channel; the helper-permission gate polls it and keeps the pages out of reach until the helper
// is usable. (On Linux "registered and approved" means the root helper answers this app; see
// MacVpnPermission.) No operation fails: any failure or unexpected answer reads as `unavailable`,
// which the next good reading replaces. Listeners hear every published state, changed or not, and
// every change of `busy`. Runs on the app's event loop; it has no timer of its own.
class MacVpnPermissionController final : public ChangeNotifier {
public:
    explicit MacVpnPermissionController(NativeMacVpnPermission port, QObject* parent = nullptr);

    MacVpnPermission permission() const { return m_permission; }
    // A permission request runs.
    bool busy() const { return m_busy; }

    // Reads the state again. Calls made while a reading is pending share it; nothing is read
    // while disposed or while a request runs (its own answer must not be overwritten).
    SharedFuture<void> check();
    // Registers the helper and, when it then waits for the user's approval, asks the host to
    // show where to give it. Does nothing while disposed or while a request runs.
    SharedFuture<void> requestPermission();

private:
    QCoro::Task<void> read(Completer<void> done);
    QCoro::Task<void> request();
    void publish(MacVpnPermission permission);

    NativeMacVpnPermission m_port;
    MacVpnPermission m_permission = MacVpnPermission::checking;
    bool m_busy = false;
    std::optional<SharedFuture<void>> m_pendingCheck;
};

}  // namespace quil
