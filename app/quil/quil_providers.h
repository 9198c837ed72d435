#pragma once

#include "app/core/container/change_notifier_provider.h"
#include "app/core/container/provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "app/quil/data/http_access_backend.h"
#include "app/quil/data/mac_app_updates.h"
#include "app/quil/domain/desktop_app_updates.h"
#include "app/quil/domain/ios_update_controller.h"
#include "app/quil/domain/mac_vpn_permission_controller.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/domain/quil_controller.h"
#include "app/quil/domain/transport_quality_controller.h"

#include <QString>

#include <memory>

namespace quil {

// The product's long-lived objects, one per container: each cell is made on first read, kept
// for the container's whole life and disposes of what it built when the container goes. The
// root view, the gates, the home, the window and the tray read them.

// The access API at the service origin in force, through the service's clients (its extra
// authority trusted). Shared by the access model, the personal subscription and the transport
// observation upload; tests hand in their own.
std::shared_ptr<HttpAccessBackend> makeQuilAccessBackend(CellRef ref);
inline const Provider<std::shared_ptr<HttpAccessBackend>> quilAccessBackendProvider{"quilAccessBackendProvider",
                                                                                    &makeQuilAccessBackend};

// The user's access to the service over the access API and the native access record, the device
// described by the native side with the installed version. Its `initialize` starts with the cell
// and nobody waits for it. When it retires a revoked access, the tunnel is stopped through the
// controller's gateway at once, outside the controller's gate, and shown disconnected. Needs the
// installed native messenger.
std::shared_ptr<PersonalAccess> makeQuilPersonalAccess(CellRef ref);
inline const ChangeNotifierProvider<PersonalAccess> quilPersonalAccessProvider{"quilPersonalAccessProvider",
                                                                               &makeQuilPersonalAccess};

// The transport measurements through the host's probe sessions, each link turned into the
// in-process core's configuration by this container's core; only the transports the gateway
// connects are measured. Disposing the cell disposes the controller and, with it, the source.
std::shared_ptr<TransportQualityController> makeQuilTransportQuality(CellRef ref);
inline const ChangeNotifierProvider<TransportQualityController> quilTransportQualityProvider{
    "quilTransportQualityProvider", &makeQuilTransportQuality};

// What the home, the window and the tray drive the tunnel with. Built once per container from
// the access model and the transport measurements (read, not watched) and the app's base folder,
// which must be ready (the cell fails before). The owned subscription comes from the access API
// with its per-user cache, the external one from its link with a cache in the base folder; the
// gateway connects only while access is usable. The controller hears every change of the access
// (and initialises and refreshes when access becomes usable), the connection status and the
// traffic; its modes are prepared by this container's core. Its `initialize` starts with the
// cell, usable access or not, and nobody waits for it.
std::shared_ptr<QuilController> makeQuilController(CellRef ref);
inline const ChangeNotifierProvider<QuilController> quilControllerProvider{"quilControllerProvider",
                                                                           &makeQuilController};

// The texts the controller shows for a stopped tunnel and for a failed connection status.
inline const QString kQuilTunnelStopped = QStringLiteral("VPN остановлен. Попробуйте подключиться ещё раз.");
inline const QString kQuilServiceFailed = QStringLiteral("Ошибка VPN-службы. Повторите подключение.");

// How the controller's cell hands the connection status and the statistics to the controller.
void reportConnection(QuilController& controller, const AsyncValue<ConnectionStatus>& value);
void reportTraffic(QuilController& controller, const AsyncValue<ncore::SystemInfo>& value);

// The helper's registration as the helper channel reports it; nothing is read until asked.
std::shared_ptr<MacVpnPermissionController> makeQuilMacPermission(CellRef ref);
inline const ChangeNotifierProvider<MacVpnPermissionController> quilMacPermissionProvider{
    "quilMacPermissionProvider", &makeQuilMacPermission};

// The update feed the native updater is configured with: the service origin's default feed
// folder unless a run names another one (which must pass `MacAppUpdates::macAppcastFor`).
inline const Provider<QString> quilUpdateFeedLinkProvider{"quilUpdateFeedLinkProvider",
                                                          [](CellRef) { return MacAppUpdates::defaultFeedLink(); }};

// The native updater bridge over its channel, owning the release-policy checker (the "macos"
// policy, kept in the native access store, the installed app read from its information cell).
// The first automatic check starts with the cell and nobody waits for it. A feed link the
// updater refuses makes the cell fail. Needs the installed native messenger.
std::shared_ptr<MacAppUpdates> makeQuilMacUpdates(CellRef ref);
inline const ChangeNotifierProvider<MacAppUpdates> quilMacUpdatesProvider{"quilMacUpdatesProvider",
                                                                          &makeQuilMacUpdates};

// The app's own updates as the pages and the required-update gate read them: the very object of
// `quilMacUpdatesProvider`. Readers that watch this cell are rebuilt on every change of it.
inline const Provider<std::shared_ptr<DesktopAppUpdates>> quilDesktopUpdatesProvider{
    "quilDesktopUpdatesProvider",
    [](CellRef ref) -> std::shared_ptr<DesktopAppUpdates> { return ref.watch(quilMacUpdatesProvider); }};

// The store-published release checker of a mobile build: a desktop build has none.
inline const Provider<std::shared_ptr<IosUpdateController>> quilIosUpdatesProvider{
    "quilIosUpdatesProvider", [](CellRef) { return std::shared_ptr<IosUpdateController>(); }};

// The in-app package updater of a mobile build. A desktop build has none: the type is here only
// so that readers can name the cell, which always gives none.
class AppUpdateController {
public:
    virtual ~AppUpdateController() = default;
};
inline const Provider<std::shared_ptr<AppUpdateController>> quilUpdatesProvider{
    "quilUpdatesProvider", [](CellRef) { return std::shared_ptr<AppUpdateController>(); }};

}  // namespace quil
