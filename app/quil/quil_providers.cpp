/*
 * Wires the service's controllers to the container: access, transport quality, the main
 * controller, the macOS permission and the updates. The main controller reads the access and
 * quality cells, and both reach it mostly as callbacks asked at the time of use, so it sees their
 * current state. Tunnel status and traffic flow in through container listeners, and access changes
 * through a listener on the access model. In the other direction, a revoked access looks up the
 * controller and stops the tunnel through its gateway. Long-lived callbacks hold the controller
 * weakly where a strong hold would keep it alive.
 */
#include "app/quil/quil_providers.h"

#include "app/core/app_info/app_info.h"
#include "app/core/async/spawn.h"
#include "app/core/directories/app_directories.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/time/clock_provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/quil/data/apple_release_policy.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/http_external_subscription_source.h"
#include "app/quil/data/mode_configuration_builder.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "app/quil/data/native_access_storage.h"
#include "app/quil/data/native_mac_vpn_permission.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "app/quil/data/personal_subscription_source.h"
#include "app/quil/data/personal_subscription_store.h"
#include "app/quil/data/published_mac_policy_backend.h"
#include "app/quil/data/release_policy_loader.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/subscription_exchange.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/data/transport_observation_upload.h"
#include "app/quil/domain/connected_transport_monitor.h"
#include "app/quil/domain/quil_controller_connection.h"

namespace quil {
namespace {

MethodChannel channelOf(const CellRef& ref, const char* name) {
    return MethodChannel(QString::fromLatin1(name), *ref.read(nativeMessengerProvider), ref.scheduler());
}

QCoro::Task<AppInfoEntity> readAppInfo(CellRef ref) {
    auto info = ref.future(appInfoProvider);
    co_return co_await info;
}

// The native side knows the model; the version is the installed app's, loaded by then.
QCoro::Task<nlohmann::ordered_json> describeDevice(CellRef ref, MethodChannel channel) {
    // `ref` and `channel` are parameters by value, so they outlive the callback that started this
    // coroutine. The storage is a local for the same reason: it stays alive until the awaited
    // `device` call is done.
    auto info = ref.future(appInfoProvider);
    const AppInfoEntity app = co_await info;
    const NativeAccessStorage storage(std::move(channel), app);
    auto device = storage.device();
    co_return co_await std::move(device);
}

// Stops the tunnel of a revoked access: not through the controller's gate, which another
// operation may hold, but through its gateway directly. A failure reaches the access model.
QCoro::Task<void> stopRevokedTunnel(CellRef ref) {
    // The controller is looked up when the revocation happens, not when the access model is made:
    // the controller's factory reads the access cell, so an earlier read would run in a circle.
    // The local pointers keep controller and gateway alive across the wait.
    const std::shared_ptr<QuilController> controller = ref.read(quilControllerProvider);
    // Listeners learn of the lost access before the disconnect, which may take a while. The
    // disconnected state is reported only after the gateway has finished; if it throws, that
    // report is skipped.
    controller->accessChanged();
    const std::shared_ptr<NimbrelGateway> gateway = controller->gateway();
    co_await gateway->disconnect();
    controller->coreState(TunnelState::disconnected);
}

// Only whether every mode can be prepared counts; the entries go.
QCoro::Task<void> prepareModesWith(Container* container, std::vector<VpnMode> modes) {
    // The builder is a local of the coroutine and so lives until the preparation it started has
    // ended. The container is a plain pointer and must outlive the work.
    const ModeConfigurationBuilder builder(container->read(modeConfigurationParserProvider), {},
                                           &container->scheduler());
    auto prepared = builder.prepareNativeModes(std::move(modes));
    co_await std::move(prepared);
}

// The session while access is usable: what the upload may send with, and whose user counts.
std::optional<AccessSession> usableSession(const PersonalAccess& access) {
    if (!access.usable()) {
        return std::nullopt;
    }
    return access.session();
}

// A session that is no longer usable counts as no user, so callers cannot tell a signed-out access
// from an unusable one by this id.
std::optional<QString> usableUserId(const PersonalAccess& access) {
    const auto session = usableSession(access);
    return session ? std::optional<QString>(session->userId()) : std::nullopt;
}

// Nobody waits for it: its failures become the controller's message.
QCoro::Task<void> initializeThenRefresh(std::shared_ptr<QuilController> controller) {
    // The refresh waits for the start to complete, and an exception from the start ends the
    // coroutine before it.
    const SharedFuture<void> started = controller->initialize();
    co_await started;
    auto refreshed = controller->refresh(false);
    co_await std::move(refreshed);
}

// Every change of the access reaches the controller's listeners; the rising edge of usability
// also runs the controller's start and then a full refresh. Held until the cell goes.
Subscription listenToAccess(const std::shared_ptr<PersonalAccess>& access,
                            const std::shared_ptr<QuilController>& controller) {
    // Starts from the present state, so an access that is already usable is no edge. From false,
    // notifications with true, true, false, true start the controller on the first and the fourth.
    // The flag is shared so that copies of the listener see one value.
    auto wasUsable = std::make_shared<bool>(access->usable());
    // Both are held weakly: the controller's callbacks own the access model, so a listener on that
    // model owning the controller would close a cycle and neither would be freed.
    std::weak_ptr<PersonalAccess> weakAccess = access;
    std::weak_ptr<QuilController> weakController = controller;
    return access->addListener([weakAccess, weakController, wasUsable]() {
        const auto model = weakAccess.lock();
        const auto held = weakController.lock();
        if (!model || !held) {
            return;
        }
        // Reported on every notification and before the edge test, so listeners also hear of
        // changes that leave usability as it was.
        held->accessChanged();
        const bool usable = model->usable();
        if (usable && !*wasUsable) {
            spawn(initializeThenRefresh(held));
        }
        *wasUsable = usable;
    });
}

}  // namespace

void reportConnection(QuilController& controller, const AsyncValue<ConnectionStatus>& value) {
    // An error is tested first and wins even if a value is present as well. Without either, as
    // while loading, nothing is reported and the controller keeps its last state.
    if (value.hasError()) {
        controller.coreState(TunnelState::failed, kQuilServiceFailed);
        return;
    }
    const ConnectionStatus* status = value.value();
    if (status == nullptr) {
        return;
    }
    if (status->is<Connected>()) {
        controller.coreState(TunnelState::connected);
    } else if (status->is<Connecting>()) {
        controller.coreState(TunnelState::connecting);
    } else if (status->is<Disconnecting>()) {
        controller.coreState(TunnelState::disconnecting);
    } else if (status->failure() != nullptr) {
        // Reached only when none of the three active states matched: a status carrying a failure
        // means the tunnel stopped by fault, one without it is a plain disconnect. Testing in this
        // order keeps the two apart.
        controller.coreState(TunnelState::failed, kQuilTunnelStopped);
    } else {
        controller.coreState(TunnelState::disconnected);
    }
}

void reportTraffic(QuilController& controller, const AsyncValue<ncore::SystemInfo>& value) {
    // Missing statistics are passed on as absent, not as zero, so an idle tunnel with 0 bytes
    // stays distinguishable from unknown traffic.
    if (const ncore::SystemInfo* info = value.value()) {
        controller.traffic(static_cast<double>(info->downlink()), static_cast<double>(info->uplink()));
    } else {
        controller.traffic(std::nullopt, std::nullopt);
    }
}

std::shared_ptr<HttpAccessBackend> makeQuilAccessBackend(CellRef ref) {
    return std::make_shared<HttpAccessBackend>(HttpAccessBackend::defaultBase(), ref.read(serviceClientsProvider),
                                               ref.scheduler());
}

std::shared_ptr<PersonalAccess> makeQuilPersonalAccess(CellRef ref) {
    const MethodChannel channel = channelOf(ref, NativeAccessStorage::kChannel);
    // Both callbacks capture copies of `ref` and do their reads when called, so making this cell
    // does not need the app information or the controller.
    PersonalAccess::DeviceDescription device = [ref, channel]() { return describeDevice(ref, channel); };
    PersonalAccess::RevocationCallback revoked = [ref]() { return stopRevokedTunnel(ref); };
    auto access = std::make_shared<PersonalAccess>(ref.read(quilAccessBackendProvider), NativeAccessStorage(channel),
                                                   std::move(device), std::move(revoked));
    access->initialize();
    return access;
}

std::shared_ptr<TransportQualityController> makeQuilTransportQuality(CellRef ref) {
    Container* container = &ref.container();
    // The parser is called during later measurements and holds the container as a plain pointer,
    // so the container must outlive the source. The clock is also kept by reference, and the
    // source and the controller share the same one.
    MobileTransportQualitySource::Parse parse = [container](QString link) {
        return parseNativeModeUri(*container, std::move(link));
    };
    Clock& clock = *ref.read(clockProvider);
    auto source = std::make_shared<MobileTransportQualitySource>(
        std::move(parse), *ref.read(nativeMessengerProvider), MobileTransportQualitySource::Reach::outsideHosts(),
        NimbrelGateway::kConnectableTransports, clock, ref.scheduler());
    return std::make_shared<TransportQualityController>(std::move(source), clock, ref.scheduler());
}

// Builds in dependency order: the inputs, the controller, the upload, the monitor that reports to
// the upload, then the listeners, and last `initialize`. The app's folders and preferences must
// have loaded before, since they are taken here without waiting.
std::shared_ptr<QuilController> makeQuilController(CellRef ref) {
    const auto access = ref.read(quilPersonalAccessProvider);
    const auto quality = ref.read(quilTransportQualityProvider);
    const QString base = ref.read(appDirectoriesProvider).requireValue().baseDir;
    Container* container = &ref.container();

    // One access model answers every question about usability, each time it is asked: the
    // gateway's check, the controller's readiness and the user id. A value captured here would go
    // stale at the next sign-in or revocation.
    NimbrelGateway::AccessCheck usable = [access]() { return access->usable(); };
    const QuilController::CurrentUserId currentUser = [access]() { return usableUserId(*access); };
    QuilController::Inputs inputs{
        .subscriptionSource = std::make_shared<PersonalSubscriptionSource>(access, ref.read(quilAccessBackendProvider)),
        .subscriptionStore = std::make_shared<PersonalSubscriptionStore>(base, access),
        .externalSource = std::make_shared<HttpExternalSubscriptionSource>(SubscriptionExchange::defaultClients(),
                                                                           &ref.scheduler()),
        .externalStore = std::make_shared<FileExternalSubscriptionStore>(base),
        .gateway = std::make_shared<NimbrelGateway>(*container, usable),
        .preferences = PlatformQuilPreferences(),
        .preferenceStore = requireLoadedPreferences(ref),
        .profileUrl = accessApiProfileUrl(),
        .stopMeasuring = [quality]() { return quality->stopMeasuring(); },
        .accessReady = [access]() -> std::optional<bool> { return access->usable(); },
        .currentUserId = currentUser,
        .preferredTransport = [quality](const VpnMode& mode, const QStringList& candidates) {
            // Gives no transport while a connected session is set or when nothing was measured, so
            // the controller has to cope with an absent preference.
            return quality->preferredInitialTransport(mode, candidates);
        },
    };
    Clock& clock = *ref.read(clockProvider);
    auto controller = std::make_shared<QuilController>(std::move(inputs), clock);

    // Read for each use, so the upload works with the session of that moment and gets none once
    // access is unusable.
    TransportObservationUpload::SessionSource session = [access]() { return usableSession(*access); };
    auto upload = std::make_shared<TransportObservationUpload>(ref.read(quilAccessBackendProvider), std::move(session),
                                                               clock, ref.scheduler());
    // The monitor measures through the quality controller's own source, where a new measurement
    // overtakes the running one; a second source would let idle and connected probes compete. What
    // it finds goes back into the same quality controller.
    ConnectedTransportMonitor::Inputs watched{
        .controller = std::make_shared<QuilControllerConnection>(controller, currentUser),
        .source = quality->source(),
        .quality = quality,
        .checksReport = [upload](WallTime time, TransportNetwork network, const TransportQualityMap& qualities,
                                 const QStringList& order) { upload->checks(time, network, qualities, order); },
        .selectionReport = [upload](WallTime time, TransportNetwork network, const QString& transport,
                                    const QString& reason) { upload->selection(time, network, transport, reason); },
    };
    auto monitor = std::make_shared<ConnectedTransportMonitor>(std::move(watched), clock, ref.scheduler());
    // The monitor's last reports must find the upload still open.
    ref.onDispose([monitor, upload]() {
        monitor->dispose();
        upload->dispose();
    });

    // The subscription is shared with the dispose callback, which keeps it alive after this
    // function returns; dropping it here would leave nothing to hold the listener.
    auto listening = std::make_shared<Subscription>(listenToAccess(access, controller));
    ref.onDispose([listening]() { listening->cancel(); });

    controller->setPrepareModes([container](std::vector<VpnMode> modes) {
        return prepareModesWith(container, std::move(modes));
    });

    // The container's listeners hold the controller weakly so that they do not keep it alive; a
    // value arriving after its end is ignored. Delivery is immediate, so the current tunnel status
    // and traffic reach the controller while this factory still runs, before `initialize`.
    std::weak_ptr<QuilController> weak = controller;
    ref.listen(
        connectionNotifierProvider,
        [weak](const AsyncValue<ConnectionStatus>*, const AsyncValue<ConnectionStatus>& next) {
            if (const auto held = weak.lock()) {
                reportConnection(*held, next);
            }
        },
        Delivery::immediately);
    // Listening also keeps the statistics alive for as long as the controller.
    ref.listen(
        statsNotifierProvider,
        [weak](const AsyncValue<ncore::SystemInfo>*, const AsyncValue<ncore::SystemInfo>& next) {
            if (const auto held = weak.lock()) {
                reportTraffic(*held, next);
            }
        },
        Delivery::immediately);
    // With or without usable access: the stored choices and caches load at once.
    controller->initialize();
    return controller;
}

std::shared_ptr<MacVpnPermissionController> makeQuilMacPermission(CellRef ref) {
    return std::make_shared<MacVpnPermissionController>(
        NativeMacVpnPermission(channelOf(ref, NativeMacVpnPermission::kChannel)));
}

// Combines two sources: the update feed's link and a checker that compares the installed app with
// the published policy. The policy goes through the access storage's channel, while the update
// object has a channel of its own.
std::shared_ptr<MacAppUpdates> makeQuilMacUpdates(CellRef ref) {
    const ReleasePolicyLoader loader(ref.read(serviceClientsProvider), ref.scheduler());
    auto policy = std::make_shared<AppleReleasePolicy>(channelOf(ref, NativeAccessStorage::kChannel), loader);
    ManualIosUpdateBackend::AppInfoReader installed = [ref]() { return readAppInfo(ref); };
    auto backend = std::make_unique<PublishedMacPolicyBackend>(std::move(installed), std::move(policy),
                                                               ReleasePolicyLoader::endpoint());
    auto checker = std::make_unique<IosUpdateController>(std::move(backend), *ref.read(clockProvider));
    auto updates = std::make_shared<MacAppUpdates>(ref.read(quilUpdateFeedLinkProvider), std::move(checker),
                                                   channelOf(ref, MacAppUpdates::kChannel));
    // The automatic check is started and not awaited, so the cell is ready at once and the outcome
    // arrives later through the returned object.
    spawn(updates->check(UpdateCheckKind::automatic));
    return updates;
}

}  // namespace quil
