/*
 * Builds the channel handlers and registers them with the host, after filling in defaults for the
 * two callables the caller may leave empty. Three objects are made once and shared: the helper
 * relay, the relayed tunnel and the network path monitor. Each is created just before its first
 * user, and the later handlers take the same pointer. Every registration goes through addHandler,
 * which throws when a channel name is already taken.
 */
#include "host/native_handlers.h"

#include "app/features/dialogs/native_guide_dialog.h"
#include "host/access_store_handler.h"
#include "host/black_box_handler.h"
#include "host/device_diagnostics_handler.h"
#include "host/helper_channel_handler.h"
#include "host/home_network_handler.h"
#include "host/mobility_handler.h"
#include "host/mode_picker_handler.h"
#include "host/native_host.h"
#include "host/network_events_handler.h"
#include "host/network_path_monitor.h"
#include "host/public_ip_handler.h"
#include "host/transport_probe_handler.h"
#include "host/updates_channel_handler.h"
#include "host/vpn_intent_handler.h"
#include "tunnel-helper/shared/helper_paths.h"

#include <QStandardPaths>

namespace quil::host {
namespace {

// One of the app's own dialogs: the app's call is answered at once, the user reads the steps at
// leisure.
void showHelperApprovalGuide() {
    showNativeGuide({.title = QStringLiteral("Служба VPN не запущена"),
                     .lead = QStringLiteral("Запустите службу VPN Quilmar командой администратора:"),
                     .command = QStringLiteral("sudo systemctl enable --now quil-tunnel-helper.service"),
                     .closing = QStringLiteral("Затем повторите подключение.")},
                    [] {});
}

}  // namespace

void installNativeHandlers(NativeHost& host, HelperRelay::Connector helperConnector,
                           std::function<void()> showHelperApproval) {
    // An empty connector, the default argument, is replaced by one for the helper's socket path.
    if (!helperConnector) {
        helperConnector = [] { return HelperRelay::connectToService(helper_paths::kSocketPath); };
    }
    if (!showHelperApproval) {
        showHelperApproval = showHelperApprovalGuide;
    }
    // The connector is moved away here, so it must not be used further down.
    auto relay = HelperRelay::create(std::move(helperConnector));
    host.addHandler(std::make_unique<VpnIntentHandler>(relay));
    // The helper channel handler and the transport probe handler must get this same object.
    auto tunnel = std::make_shared<RelayedTunnel>();
    host.addHandler(std::make_unique<HelperChannelHandler>(host, relay, helper_paths::kSocketPath,
                                                           std::move(showHelperApproval), tunnel));
    host.addHandler(std::make_unique<DeviceDiagnosticsHandler>());
    host.addHandler(std::make_unique<AccessStoreHandler>(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString() + "/native"));
    host.addHandler(BlackBoxHandler::forApp(
        host, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString() + "/black-box"));
    host.addHandler(std::make_unique<UpdatesChannelHandler>(host, UpdatesChannelHandler::Settings::forThisProgram()));
    // One monitor serves two event handlers and the transport probe, so they see the same settled
    // path and token.
    auto pathMonitor = std::make_shared<KernelNetworkPathMonitor>();
    host.addHandler(std::make_unique<NetworkEventsHandler>(host, pathMonitor));
    host.addHandler(std::make_unique<TransportProbeHandler>(TransportProbeHandler::Setup{pathMonitor, tunnel}));
    host.addHandler(std::make_unique<ModePickerHandler>());
    host.addHandler(std::make_unique<MobilityHandler>());
    host.addHandler(std::make_unique<PublicIpHandler>());
    // The same handler class under a second channel name. Each instance keeps its own
    // subscription, so a "cancel" on one channel leaves the other listening.
    host.addHandler(std::make_unique<NetworkEventsHandler>(host, pathMonitor,
                                                           QString::fromLatin1(NativePublicIpSource::kNetworkChannel)));
    // This handler gets the same "/native" folder as the access store handler above.
    host.addHandler(std::make_unique<HomeNetworkHandler>(
        host, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString() + "/native",
        std::make_shared<ProcGatewayReader>()));
}

}  // namespace quil::host
