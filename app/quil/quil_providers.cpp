#include "app/quil/quil_providers.h"

#include "app/core/app_info/app_info.h"
#include "app/core/async/spawn.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/time/clock_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/quil/data/apple_release_policy.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "app/quil/data/native_access_storage.h"
#include "app/quil/data/native_mac_vpn_permission.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "app/quil/data/published_mac_policy_backend.h"
#include "app/quil/data/release_policy_loader.h"
#include "app/quil/data/service_clients_provider.h"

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
    auto info = ref.future(appInfoProvider);
    const AppInfoEntity app = co_await info;
    const NativeAccessStorage storage(std::move(channel), app);
    auto device = storage.device();
    co_return co_await std::move(device);
}

}  // namespace

std::shared_ptr<HttpAccessBackend> makeQuilAccessBackend(CellRef ref) {
    return std::make_shared<HttpAccessBackend>(HttpAccessBackend::defaultBase(), ref.read(serviceClientsProvider),
                                               ref.scheduler());
}

std::shared_ptr<PersonalAccess> makeQuilPersonalAccess(CellRef ref) {
    const MethodChannel channel = channelOf(ref, NativeAccessStorage::kChannel);
    PersonalAccess::DeviceDescription device = [ref, channel]() { return describeDevice(ref, channel); };
    auto access = std::make_shared<PersonalAccess>(ref.read(quilAccessBackendProvider), NativeAccessStorage(channel),
                                                   std::move(device));
    access->initialize();
    return access;
}

std::shared_ptr<TransportQualityController> makeQuilTransportQuality(CellRef ref) {
    Container* container = &ref.container();
    MobileTransportQualitySource::Parse parse = [container](QString link) {
        return parseNativeModeUri(*container, std::move(link));
    };
    Clock& clock = *ref.read(clockProvider);
    auto source = std::make_shared<MobileTransportQualitySource>(
        std::move(parse), *ref.read(nativeMessengerProvider), MobileTransportQualitySource::Reach::outsideHosts(),
        NimbrelGateway::kConnectableTransports, clock, ref.scheduler());
    return std::make_shared<TransportQualityController>(std::move(source), clock, ref.scheduler());
}

std::shared_ptr<MacVpnPermissionController> makeQuilMacPermission(CellRef ref) {
    return std::make_shared<MacVpnPermissionController>(
        NativeMacVpnPermission(channelOf(ref, NativeMacVpnPermission::kChannel)));
}

std::shared_ptr<MacAppUpdates> makeQuilMacUpdates(CellRef ref) {
    const ReleasePolicyLoader loader(ref.read(serviceClientsProvider), ref.scheduler());
    auto policy = std::make_shared<AppleReleasePolicy>(channelOf(ref, NativeAccessStorage::kChannel), loader);
    ManualIosUpdateBackend::AppInfoReader installed = [ref]() { return readAppInfo(ref); };
    auto backend = std::make_unique<PublishedMacPolicyBackend>(std::move(installed), std::move(policy),
                                                               ReleasePolicyLoader::endpoint());
    auto checker = std::make_unique<IosUpdateController>(std::move(backend), *ref.read(clockProvider));
    auto updates = std::make_shared<MacAppUpdates>(ref.read(quilUpdateFeedLinkProvider), std::move(checker),
                                                   channelOf(ref, MacAppUpdates::kChannel));
    spawn(updates->check(UpdateCheckKind::automatic));
    return updates;
}

}  // namespace quil
