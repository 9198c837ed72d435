#pragma once

#include "app/core/platform/method_channel.h"
#include "app/quil/domain/mac_vpn_permission.h"

#include <qcoro/qcorotask.h>

namespace quil {

// The app's side of the helper channel's registration calls: "status", "register" and
// "openApproval". A stateless adapter; the channel's messenger and scheduler must outlive every
// call. On Linux the host answers "status" and "register" alike (only an administrator can
// install and enable a root service) and "openApproval" shows how to enable the helper.
class NativeMacVpnPermission {
public:
    // The helper channel, shared with the core bridge's helper sessions.
    static constexpr auto kChannel = "local.tarsen.quilvpn/helper";
    static constexpr Duration kReadLimit = std::chrono::seconds(23);
    static constexpr Duration kApprovalLimit = std::chrono::seconds(5);
    // The host's failure code for a helper that serves another app on this computer.
    static constexpr auto kInUseCode = "HELPER_BUSY";

    explicit NativeMacVpnPermission(MethodChannel channel) : m_channel(std::move(channel)) {}

    // The registration as the host reports it. A host failure with the code
    // "HELPER_INSTALL_LOCATION", "UPDATE_BUSY" or "HELPER_BUSY" is a state; every other failure,
    // a missing handler and the time-out of 23 s are thrown.
    QCoro::Task<MacVpnPermission> status() const;
    // Asks the host to register the helper; answers like `status`. (The channel's method is
    // "register", a reserved word in C++.)
    QCoro::Task<MacVpnPermission> registerHelper() const;
    // Asks the host to show where the user approves the helper. The answer is ignored; a failure
    // or the time-out of 5 s is thrown.
    QCoro::Task<void> openSettings() const;

private:
    QCoro::Task<MacVpnPermission> read(QString method) const;

    MethodChannel m_channel;
};

}  // namespace quil
