// The product's cells as the app wires them, each over the real parts it builds and the native
// side or the service stood in for where they leave the process.
#include "app/quil/quil_providers.h"

#include "app/core/app_info/app_info.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/time/clock_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "app/quil/data/native_mac_vpn_permission.h"
#include "app/quil/data/release_policy_loader.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/service_origin.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/qt_printers.h"
#include "tests/support/release_policy_document.h"
#include "tests/support/stand_in_core.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeClock;
using test::FakeNativeHost;

const QString kAccessChannel = QString::fromLatin1(NativeAccessStorage::kChannel);
const QString kUpdatesChannel = QString::fromLatin1(MacAppUpdates::kChannel);
const QString kProbeChannel = QString::fromLatin1(MobileTransportQualitySource::kChannel);
const QString kHelperChannel = QString::fromLatin1(NativeMacVpnPermission::kChannel);

AppInfoEntity installed(const char* version, const char* build) {
    return AppInfoEntity{.version = QString::fromLatin1(version), .buildNumber = QString::fromLatin1(build)};
}

// Installs `messenger` as the app's native side while it lives.
class NativeSide {
public:
    explicit NativeSide(BinaryMessenger& messenger) { installNativeMessenger(&messenger); }
    ~NativeSide() { installNativeMessenger(nullptr); }
    NativeSide(const NativeSide&) = delete;
    NativeSide& operator=(const NativeSide&) = delete;
};

// ---------------------------------------------------------------------------------------------
// The access model, over the access API on a TLS origin and the host's real access store.

class QuilAccessCellTest : public ::testing::Test {
protected:
    Container& app() {
        if (!container) {
            container = std::make_unique<Container>(ContainerOptions{
                .overrides = {quilAccessBackendProvider.overrideWithValue(api.backend),
                              appInfoProvider.overrideWithValue(installed("1.4.0", "27")),
                              clockProvider.overrideWithValue(&api.clock)},
                .scheduler = &api.clock});
        }
        return *container;
    }

    test::AccessApiFixture api;
    NativeSide native{api.host};
    std::unique_ptr<Container> container;
};

TEST_F(QuilAccessCellTest, OneModelRestoresAtOnceDescribesThisDeviceAndGoesWithTheContainer) {
    api.origin.script(test::AccessApiFixture::path("activate"), test::sessionReply(test::kAccessUser, true));

    const auto access = app().read(quilPersonalAccessProvider);
    EXPECT_EQ(app().read(quilPersonalAccessProvider), access) << "one model for the run";
    test::waitUntil([&access]() { return access->loaded(); });
    EXPECT_EQ(access->state(), PersonalAccessState::noAccess) << "the restore ran without anyone asking";

    EXPECT_TRUE(test::waitReady(access->activate(test::invitationLinkOf('1'), QStringLiteral("Анна"))));
    EXPECT_TRUE(access->usable());
    const auto claims = api.bodiesSentTo("activate");
    ASSERT_EQ(claims.size(), 1u);
    const Json& device = claims[0]["device"];
    EXPECT_EQ(device["platform"], "macos");
    EXPECT_EQ(device["version"], "1.4.0+27") << "the installed app's version and build";
    EXPECT_FALSE(device["model"].get<std::string>().empty()) << "the native side's model";
    EXPECT_EQ(api.storedRecord()["session"]["user_id"], test::kAccessUser) << "stored through the native side";

    container.reset();
    EXPECT_TRUE(access->isDisposed());
}

// ---------------------------------------------------------------------------------------------
// The transport measurements, through the container's core and the host's probe channel.

const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");

// A mode of the service (on "localhost" in these tests) offering "vless-ws", "ss2022" and
// "vless-xhttp"; the last is not one the gateway connects.
VpnMode localServiceMode() {
    const std::vector<VpnTransportAlternative> alternatives = {
        {QStringLiteral("ss2022"),
         QStringLiteral("ss://2022-blake3-aes-256-gcm:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D"
                        "@localhost:9444#Smart")},
        {QStringLiteral("vless-xhttp"),
         QStringLiteral("vless://") + kUuid +
             QStringLiteral("@localhost:9446?encryption=none&security=tls&sni=localhost"
                            "&type=xhttp&path=%2Fvaziz-ingress&mode=auto#Smart")},
    };
    return VpnMode(QuilLogicalModes::smartId, QStringLiteral("Smart"),
                   QStringLiteral("vless://") + kUuid +
                       QStringLiteral("@localhost:443?type=ws&security=tls&path=%2Fws&sni=localhost#Smart"),
                   false, std::nullopt, alternatives);
}

TEST(QuilTransportQualityCellTest, MeasuresOnlyTheConnectableTransportsWithLinksReadByTheContainersCore) {
    FakeClock clock;
    test::StandInCore core;
    ASSERT_TRUE(core.ready()) << core.error().toStdString();
    ServiceOrigin::setCurrent({QStringLiteral("localhost"), 443});
    FakeNativeHost host(clock);
    // Refused starts keep the probes off the network; the leaves they carry are what counts.
    host.fail(kProbeChannel, QStringLiteral("start"), PlatformException(QStringLiteral("PROBE_START")));
    host.answer(kProbeChannel, QStringLiteral("stop"), Json());
    host.acceptListeners(QString::fromLatin1(MobileTransportQualitySource::kNetworkChannel));
    const NativeSide native(host);
    const std::shared_ptr<ModeConfigurationParser> parser = std::make_shared<CoreClientModeParser>(core.client());
    auto container = std::make_unique<Container>(ContainerOptions{
        .overrides = {modeConfigurationParserProvider.overrideWithValue(parser),
                      clockProvider.overrideWithValue(&clock)},
        .scheduler = &clock});

    const auto quality = container->read(quilTransportQualityProvider);
    EXPECT_EQ(container->read(quilTransportQualityProvider), quality);
    test::waitReady(quality->refresh(localServiceMode()));

    std::vector<std::string> leaves;
    for (const auto& call : host.calls(kProbeChannel, QStringLiteral("start"))) {
        leaves.push_back(Json::parse(call.arguments.at("leaf").get<std::string>()).at("type").get<std::string>());
    }
    EXPECT_EQ(leaves, (std::vector<std::string>{"vless", "shadowsocks"}))
        << "each leaf built by the core's parser; the transport the gateway cannot connect is left out";

    container.reset();
    EXPECT_TRUE(quality->isDisposed());
    ServiceOrigin::setCurrent({});
}

// ---------------------------------------------------------------------------------------------
// The helper's permission, over the helper channel.

TEST(QuilMacPermissionCellTest, ReadsTheHelperChannelOnlyWhenAskedAndGoesWithTheContainer) {
    FakeClock clock;
    FakeNativeHost host(clock);
    host.answer(kHelperChannel, QStringLiteral("status"),
                Json{{"installed", true}, {"approved", true}, {"status", 1}, {"updating", false}});
    const NativeSide native(host);
    auto container = std::make_unique<Container>(ContainerOptions{.scheduler = &clock});

    const auto permission = container->read(quilMacPermissionProvider);
    EXPECT_EQ(container->read(quilMacPermissionProvider), permission);
    FakeClock::drain();
    EXPECT_TRUE(host.calls(kHelperChannel, QStringLiteral("status")).empty()) << "nothing read at creation";
    EXPECT_EQ(permission->permission(), MacVpnPermission::checking);

    test::waitReady(permission->check());
    EXPECT_EQ(permission->permission(), MacVpnPermission::enabled);

    container.reset();
    EXPECT_TRUE(permission->isDisposed());
}

// ---------------------------------------------------------------------------------------------
// The app's updates: the native updater scripted, the release policy on a TLS origin.

const QString kServiceHost = QStringLiteral("api.quilvpn.example");
const QString kOtherFeedSegment = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef");

class QuilUpdatesCellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOrigin::setCurrent({kServiceHost, origin.port()});
        host.answer(kAccessChannel, QStringLiteral("loadUpdatePolicy"), Json());
        host.answer(kAccessChannel, QStringLiteral("saveUpdatePolicy"), Json());
        host.answer(kUpdatesChannel, QStringLiteral("configure"), true);
        host.answer(kUpdatesChannel, QStringLiteral("check"), true);
        const auto document = test::releasePolicyDocument("1.5.0", 60);
        test::ScriptedReply policy = test::ScriptedReply::withStatus(200, document.dump());
        policy.contentType = "application/json";
        origin.script("/api/access/v1/releases/macos", policy);
    }
    void TearDown() override {
        container.reset();
        // Answers already posted reach the disposed updater and its checks end.
        FakeClock::drain();
        ServiceOrigin::setCurrent({});
    }

    Container& app(std::vector<Override> extra = {}) {
        if (!container) {
            const HttpClientFactory clients(HttpClientOptions{
                .resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(kServiceHost).arg(origin.port())},
                .extraCaPem = origin.caPem()});
            std::vector<Override> overrides{appInfoProvider.overrideWithValue(installed("1.4.2", "57")),
                                            serviceClientsProvider.overrideWithValue(clients),
                                            clockProvider.overrideWithValue(&clock)};
            overrides.insert(overrides.end(), extra.begin(), extra.end());
            container = std::make_unique<Container>(
                ContainerOptions{.overrides = std::move(overrides), .scheduler = &clock});
        }
        return *container;
    }

    QString configuredFeed() const {
        const auto calls = host.calls(kUpdatesChannel, QStringLiteral("configure"));
        return calls.empty() ? QString() : QString::fromStdString(calls.front().arguments.value("feed", std::string()));
    }

    FakeClock clock;
    FakeNativeHost host{clock};
    NativeSide native{host};
    test::TestOrigin origin{test::TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    std::unique_ptr<Container> container;
};

TEST_F(QuilUpdatesCellTest, TheDesktopUpdatesAreTheNativeUpdaterWhoseFirstCheckStartsWithTheCell) {
    const std::shared_ptr<DesktopAppUpdates> desktop = app().read(quilDesktopUpdatesProvider);
    const std::shared_ptr<MacAppUpdates> mac = app().read(quilMacUpdatesProvider);
    ASSERT_TRUE(desktop);
    EXPECT_EQ(desktop.get(), mac.get()) << "one object behind both cells";
    EXPECT_EQ(app().read(quilMacUpdatesProvider), mac);

    // Nobody asked: the cell started the automatic check.
    test::waitUntil([this]() { return !host.calls(kUpdatesChannel, QStringLiteral("check")).empty(); });
    EXPECT_EQ(configuredFeed(), MacAppUpdates::macAppcastFor(MacAppUpdates::defaultFeedLink()));
    EXPECT_TRUE(configuredFeed().endsWith(QStringLiteral("/support/app-updates/") +
                                          QString::fromLatin1(MacAppUpdates::kDefaultFeedSegment) +
                                          QStringLiteral("/macos-appcast.xml")));
    // The policy check beside it, over the service's clients, against the installed build 57.
    test::waitUntil([&mac]() { return mac->requiresUpdate(); });
    EXPECT_EQ(mac->version(), QStringLiteral("1.5.0"));
    EXPECT_EQ(origin.hits("/api/access/v1/releases/macos"), 1);
    EXPECT_EQ(host.calls(kAccessChannel, QStringLiteral("saveUpdatePolicy")).size(), 1u) << "kept natively";

    container.reset();
    EXPECT_TRUE(mac->isDisposed());
}

TEST_F(QuilUpdatesCellTest, TheFeedLinkIsASettingTheUpdaterJudges) {
    const QString other = QStringLiteral("https://%1:%2/support/app-updates/%3/android-arm64.json")
                              .arg(kServiceHost)
                              .arg(origin.port())
                              .arg(kOtherFeedSegment);
    const auto mac = app({quilUpdateFeedLinkProvider.overrideWithValue(other)}).read(quilMacUpdatesProvider);
    test::waitUntil([this]() { return !configuredFeed().isEmpty(); });
    EXPECT_EQ(configuredFeed(), MacAppUpdates::macAppcastFor(other));
    EXPECT_TRUE(configuredFeed().contains(kOtherFeedSegment));
    // The policy check beside it ends before the container goes.
    test::waitUntil([&mac]() { return mac->version().has_value(); });
    container.reset();

    const QString elsewhere = QStringLiteral("https://elsewhere.example/support/app-updates/%1/android-arm64.json")
                                  .arg(kOtherFeedSegment);
    try {
        app({quilUpdateFeedLinkProvider.overrideWithValue(elsewhere)}).read(quilDesktopUpdatesProvider);
        ADD_FAILURE() << "a feed off the service origin was accepted";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid update channel"));
    }
}

}  // namespace
}  // namespace quil
