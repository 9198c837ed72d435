#pragma once

#include "app/core/time/clock.h"
#include "host/native_channel_handler.h"
#include "tunnel-helper/shared/helper_wire.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quil {
class NativeEndpoint;
}

namespace quil::host {

class HelperRelay;

// The tunnel the app started through "prepare", as far as the host's other channels need it:
// whether it runs, and the first server its profile names (an outbound's or an endpoint's
// "server", as written; empty when it names none). Shared with the transport probe sessions.
struct RelayedTunnel {
    bool running = false;
    std::string server;
};

// The native side of `local.tarsen.quilvpn/helper`. "prepare", "activateNetwork" and "shutdown"
// go to the privileged helper through the relay; "status" and "register" are answered here from
// whether the helper's socket is there and its service answers as root, or fail with the code
// "HELPER_BUSY" while it serves another app (another user's); "openApproval" shows how to enable
// the helper. The helper's notices reach the app as "workerExited" (the session id) and
// "helperLost". A helper failure text travels as the message of a PlatformException.
class HelperChannelHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/helper";

    // Registration statuses in the app's terms: not set up, needs enabling, running.
    static constexpr int kStatusNotRegistered = 0;
    static constexpr int kStatusEnabled = 1;
    static constexpr int kStatusRequiresApproval = 2;
    // How long "status" and "register" wait for the helper's health answer: a hung helper then
    // reads as not answering in time, and polls of the registration do not pile up behind it.
    // On a new connection the call waits for the helper's check of this app first, which a busy
    // machine may stretch to its limit; 2 s for the answer come on top, or a working helper would
    // read as needing approval.
    static constexpr Duration kHealthLimit = helper_wire::kClientCheckLimit + std::chrono::seconds(2);

    // `endpoint` carries the notices to the app and must outlive this handler.
    HelperChannelHandler(NativeEndpoint& endpoint, std::shared_ptr<HelperRelay> relay,
                         std::filesystem::path socketPath, std::function<void()> showApproval,
                         std::shared_ptr<RelayedTunnel> tunnel = std::make_shared<RelayedTunnel>());

    QString channel() const override { return QString::fromLatin1(kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

    const std::shared_ptr<RelayedTunnel>& tunnel() const { return m_tunnel; }

private:
    QCoro::Task<nlohmann::ordered_json> registration();
    QCoro::Task<nlohmann::ordered_json> prepare(nlohmann::ordered_json arguments);
    QCoro::Task<nlohmann::ordered_json> activateNetwork();
    QCoro::Task<nlohmann::ordered_json> shutdown();
    void notifyApp(QString method, nlohmann::ordered_json argument);

    NativeEndpoint& m_endpoint;
    std::shared_ptr<HelperRelay> m_relay;
    std::filesystem::path m_socketPath;
    std::function<void()> m_showApproval;
    // Set once the worker or the connection was lost: the next shutdown only confirms that
    // the helper cleaned up after it.
    std::shared_ptr<bool> m_recovering = std::make_shared<bool>(false);
    std::shared_ptr<RelayedTunnel> m_tunnel;
};

}  // namespace quil::host
