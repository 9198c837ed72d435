// The product's cells as the app wires them, each over the real parts it builds and the native
// side or the service stood in for where they leave the process.
#include "app/quil/quil_providers.h"

#include "app/core/app_info/app_info.h"
#include "app/core/directories/app_directories.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/features/stats/notifier/stats_notifier.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/time/clock_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "app/quil/data/native_mac_vpn_permission.h"
#include "app/quil/data/release_policy_loader.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/connected_transport_monitor.h"
#include "tests/support/access_api_fixture.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_service_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/fake_profile_core_service.h"
#include "tests/support/fake_transport_quality_source.h"
#include "tests/support/quil_controller_harness.h"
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

// The channel names come from the product's own constants, so the scripted answers follow a
// renamed channel without edits here.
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
    // Keeps no ownership: the messenger must outlive this object, which is why fixtures declare
    // the host above it.
    explicit NativeSide(BinaryMessenger& messenger) { installNativeMessenger(&messenger); }
    // Clears the messenger instead of putting back an earlier one, so two of these must not
    // overlap: the first to go would leave the other without a native side.
    ~NativeSide() { installNativeMessenger(nullptr); }
    // A copy would clear the messenger when it was destroyed, while the original was still meant
    // to hold it.
    NativeSide(const NativeSide&) = delete;
    NativeSide& operator=(const NativeSide&) = delete;
};

// ---------------------------------------------------------------------------------------------
// The access model, over the access API on a TLS origin and the host's real access store.

class QuilAccessCellTest : public ::testing::Test {
protected:
    // Creates the container on first use. The clock passed as override and as scheduler is the
    // fixture's, so the cells and the access backend share one notion of time.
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
    // Sits between the API fixture and the container: the container is destroyed first, then the
    // messenger is cleared, and only then does the host go away.
    NativeSide native{api.host};
    std::unique_ptr<Container> container;
};

TEST_F(QuilAccessCellTest, OneModelRestoresAtOnceDescribesThisDeviceAndGoesWithTheContainer) {
    // The reply has to be scripted before activate() sends its request further down.
    api.origin.script(test::AccessApiFixture::path("activate"), test::sessionReply(test::kAccessUser, true));

    const auto access = app().read(quilPersonalAccessProvider);
    EXPECT_EQ(app().read(quilPersonalAccessProvider), access) << "one model for the run";
    // The read returns before the stored record has been loaded, so the state is meaningful only
    // after loaded() turns true.
    test::waitUntil([&access]() { return access->loaded(); });
    EXPECT_EQ(access->state(), PersonalAccessState::noAccess) << "the restore ran without anyone asking";

    EXPECT_TRUE(test::waitReady(access->activate(test::invitationLinkOf('1'), QStringLiteral("Анна"))));
    EXPECT_TRUE(access->usable());
    // Checks what was really sent: one activation makes one claim, and its device part mixes the
    // overridden app info with values from the native side.
    const auto claims = api.bodiesSentTo("activate");
    ASSERT_EQ(claims.size(), 1u);
    const Json& device = claims[0]["device"];
    EXPECT_EQ(device["platform"], "macos");
    EXPECT_EQ(device["version"], "1.4.0+27") << "the installed app's version and build";
    EXPECT_FALSE(device["model"].get<std::string>().empty()) << "the native side's model";
    EXPECT_EQ(api.storedRecord()["session"]["user_id"], test::kAccessUser) << "stored through the native side";

    // The test's own shared pointer keeps the model alive past the container, so isDisposed() can
    // still be asked and proves disposal rather than mere release.
    container.reset();
    EXPECT_TRUE(access->isDisposed());
}

// ---------------------------------------------------------------------------------------------
// The transport measurements, through the container's core and the host's probe channel.

const QString kUuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");

// A mode of the service (on "localhost" in these tests) offering "vless-ws", "ss2022" and
// "vless-xhttp"; the last is not one the gateway connects.
VpnMode localServiceMode() {
    // Alternatives in the order they are expected to be measured. "ss2022" becomes a "shadowsocks"
    // leaf, while "vless-xhttp" is there to be dropped.
    const std::vector<VpnTransportAlternative> alternatives = {
        {QStringLiteral("ss2022"),
         QStringLiteral("ss://2022-blake3-aes-256-gcm:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D"
                        "@localhost:9444#Smart")},
        {QStringLiteral("vless-xhttp"),
         QStringLiteral("vless://") + kUuid +
             QStringLiteral("@localhost:9446?encryption=none&security=tls&sni=localhost"
                            "&type=xhttp&path=%2Fvaziz-ingress&mode=auto#Smart")},
    };
    // The mode's main link is the "vless-ws" transport (type=ws); the list above adds the other
    // two. Its port 443 matches the service origin the test sets.
    return VpnMode(QuilLogicalModes::smartId, QStringLiteral("Smart"),
                   QStringLiteral("vless://") + kUuid +
                       QStringLiteral("@localhost:443?type=ws&security=tls&path=%2Fws&sni=localhost#Smart"),
                   false, std::nullopt, alternatives);
}

TEST(QuilTransportQualityCellTest, MeasuresOnlyTheConnectableTransportsWithLinksReadByTheContainersCore) {
    FakeClock clock;
    test::StandInCore core;
    ASSERT_TRUE(core.ready()) << core.error().toStdString();
    // The origin must name the same host and port as the mode's main link, localhost and 443,
    // before the refresh judges the transports.
    ServiceOrigin::setCurrent({QStringLiteral("localhost"), 443});
    FakeNativeHost host(clock);
    // Refused starts keep the probes off the network; the leaves they carry are what counts.
    host.fail(kProbeChannel, QStringLiteral("start"), PlatformException(QStringLiteral("PROBE_START")));
    host.answer(kProbeChannel, QStringLiteral("stop"), Json());
    // The network channel is listened to rather than called, so it needs an accepting host and not
    // a scripted answer.
    host.acceptListeners(QString::fromLatin1(MobileTransportQualitySource::kNetworkChannel));
    const NativeSide native(host);
    const std::shared_ptr<ModeConfigurationParser> parser = std::make_shared<CoreClientModeParser>(core.client());
    auto container = std::make_unique<Container>(ContainerOptions{
        .overrides = {modeConfigurationParserProvider.overrideWithValue(parser),
                      clockProvider.overrideWithValue(&clock)},
        .scheduler = &clock});

    const auto quality = container->read(quilTransportQualityProvider);
    EXPECT_EQ(container->read(quilTransportQualityProvider), quality);
    // The outcome is ignored because the starts are refused; the test needs only the calls made by
    // the time the refresh ends.
    test::waitReady(quality->refresh(localServiceMode()));

    std::vector<std::string> leaves;
    for (const auto& call : host.calls(kProbeChannel, QStringLiteral("start"))) {
        // The leaf travels as JSON text inside the call's arguments, so it is taken out as a
        // string and parsed a second time before its type can be read.
        leaves.push_back(Json::parse(call.arguments.at("leaf").get<std::string>()).at("type").get<std::string>());
    }
    // The order counts: the main "vless-ws" link gives "vless" first, then "ss2022" gives
    // "shadowsocks". A third entry would mean the xhttp transport had been probed.
    EXPECT_EQ(leaves, (std::vector<std::string>{"vless", "shadowsocks"}))
        << "each leaf built by the core's parser; the transport the gateway cannot connect is left out";

    container.reset();
    EXPECT_TRUE(quality->isDisposed());
    // The origin is process-wide, so it is put back to its default for the tests that follow.
    ServiceOrigin::setCurrent({});
}

// ---------------------------------------------------------------------------------------------
// The helper's permission, over the helper channel.

TEST(QuilMacPermissionCellTest, ReadsTheHelperChannelOnlyWhenAskedAndGoesWithTheContainer) {
    FakeClock clock;
    FakeNativeHost host(clock);
    // Scripted before the cell is read, so a read at creation would succeed and be recorded
    // instead of failing unnoticed.
    host.answer(kHelperChannel, QStringLiteral("status"),
                Json{{"installed", true}, {"approved", true}, {"status", 1}, {"updating", false}});
    const NativeSide native(host);
    auto container = std::make_unique<Container>(ContainerOptions{.scheduler = &clock});

    const auto permission = container->read(quilMacPermissionProvider);
    EXPECT_EQ(container->read(quilMacPermissionProvider), permission);
    // Runs whatever the creation may have queued. Without it the empty call list would prove
    // nothing about a read that was merely posted.
    FakeClock::drain();
    EXPECT_TRUE(host.calls(kHelperChannel, QStringLiteral("status")).empty()) << "nothing read at creation";
    // Until check() has run there is no answer to go by, so the permission stays at "checking"
    // rather than at a guess.
    EXPECT_EQ(permission->permission(), MacVpnPermission::checking);

    test::waitReady(permission->check());
    // Installed and approved with no update running is the combination that yields "enabled".
    EXPECT_EQ(permission->permission(), MacVpnPermission::enabled);

    container.reset();
    EXPECT_TRUE(permission->isDisposed());
}

// ---------------------------------------------------------------------------------------------
// The app's updates: the native updater scripted, the release policy on a TLS origin.

const QString kServiceHost = QStringLiteral("api.quilvpn.example");
// Has to differ from the default feed segment, so that finding it in the configured feed proves
// the override was used.
const QString kOtherFeedSegment = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef");

class QuilUpdatesCellTest : public ::testing::Test {
protected:
    // Everything the automatic check touches is scripted here, before a cell exists, because that
    // check starts with the cell and not at a call in the test.
    void SetUp() override {
        ServiceOrigin::setCurrent({kServiceHost, origin.port()});
        // A null answer means no policy was kept from an earlier run, so the requirement to update
        // can come only from the document served below.
        host.answer(kAccessChannel, QStringLiteral("loadUpdatePolicy"), Json());
        host.answer(kAccessChannel, QStringLiteral("saveUpdatePolicy"), Json());
        host.answer(kUpdatesChannel, QStringLiteral("configure"), true);
        host.answer(kUpdatesChannel, QStringLiteral("check"), true);
        // The policy's 60 is above the installed build 57 that app() reports, which is what makes
        // requiresUpdate() become true in the first test.
        const auto document = test::releasePolicyDocument("1.5.0", 60);
        test::ScriptedReply policy = test::ScriptedReply::withStatus(200, document.dump());
        policy.contentType = "application/json";
        origin.script("/api/access/v1/releases/macos", policy);
    }
    // Drops the container before the drain: late answers then meet a disposed updater while the
    // host and clock they run on still exist.
    void TearDown() override {
        container.reset();
        // Answers already posted reach the disposed updater and its checks end.
        FakeClock::drain();
        ServiceOrigin::setCurrent({});
    }

    // `extra` counts only on the call that builds the container; later calls return the existing
    // one and ignore it. A test that wants other overrides resets the container first.
    Container& app(std::vector<Override> extra = {}) {
        if (!container) {
            const HttpClientFactory clients(HttpClientOptions{
                .resolve = {QStringLiteral("%1:%2:127.0.0.1").arg(kServiceHost).arg(origin.port())},
                .extraCaPem = origin.caPem()});
            std::vector<Override> overrides{appInfoProvider.overrideWithValue(installed("1.4.2", "57")),
                                            serviceClientsProvider.overrideWithValue(clients),
                                            clockProvider.overrideWithValue(&clock)};
            // Appended before the container is made, since the overrides are handed over as one
            // list at construction.
            overrides.insert(overrides.end(), extra.begin(), extra.end());
            container = std::make_unique<Container>(
                ContainerOptions{.overrides = std::move(overrides), .scheduler = &clock});
        }
        return *container;
    }

    // The feed of the first "configure" call recorded by the host, or an empty string when there
    // was no call or it carried no feed. Tests poll it, so empty also serves as "not yet". The
    // host keeps its records when the container is replaced, so a later container's feed would not
    // show here.
    QString configuredFeed() const {
        const auto calls = host.calls(kUpdatesChannel, QStringLiteral("configure"));
        return calls.empty() ? QString() : QString::fromStdString(calls.front().arguments.value("feed", std::string()));
    }

    FakeClock clock;
    FakeNativeHost host{clock};
    // Installed once for the fixture, so containers made one after another in a test share the
    // same native side and its call record.
    NativeSide native{host};
    test::TestOrigin origin{test::TestOrigin::Transport::tls, {"api.quilvpn.example"}};
    std::unique_ptr<Container> container;
};

TEST_F(QuilUpdatesCellTest, TheDesktopUpdatesAreTheNativeUpdaterWhoseFirstCheckStartsWithTheCell) {
    const std::shared_ptr<DesktopAppUpdates> desktop = app().read(quilDesktopUpdatesProvider);
    const std::shared_ptr<MacAppUpdates> mac = app().read(quilMacUpdatesProvider);
    ASSERT_TRUE(desktop);
    // Compares raw addresses because the two pointers have different types, the general desktop
    // interface and the macOS class.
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
    // One hit shows that reading two cells and reading one of them twice did not start a second
    // policy check.
    EXPECT_EQ(origin.hits("/api/access/v1/releases/macos"), 1);
    EXPECT_EQ(host.calls(kAccessChannel, QStringLiteral("saveUpdatePolicy")).size(), 1u) << "kept natively";

    container.reset();
    EXPECT_TRUE(mac->isDisposed());
}

TEST_F(QuilUpdatesCellTest, TheFeedLinkIsASettingTheUpdaterJudges) {
    // Same host and port as the service origin, which the updater demands, with only the segment
    // changed. The link names the Android document; macAppcastFor() turns it into the macOS feed.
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
    // Emptying the pointer is what lets the next app() call build a container with a different
    // feed link.
    container.reset();

    // The path has the accepted form and only the host is foreign, so a refusal can be put down to
    // the origin.
    const QString elsewhere = QStringLiteral("https://elsewhere.example/support/app-updates/%1/android-arm64.json")
                                  .arg(kOtherFeedSegment);
    // Uses try and catch so the message can be checked too. The link is judged while the cell is
    // being built, so the error comes straight out of read().
    try {
        app({quilUpdateFeedLinkProvider.overrideWithValue(elsewhere)}).read(quilDesktopUpdatesProvider);
        ADD_FAILURE() << "a feed off the service origin was accepted";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid update channel"));
    }
}

// ---------------------------------------------------------------------------------------------
// The controller, over the real access model (access API on a TLS origin, the host's real access
// store), the core services over a fake core link with the stand-in core's parser, and the
// measurements over a scripted source.

// The connection status as the test sets it.
class ScriptedConnection final : public ConnectionNotifier {
public:
    // Starts at loading and never changes by itself, so each status the controller sees after that
    // is one the test has set.
    AsyncValue<ConnectionStatus> build(CellRef) override { return AsyncValue<ConnectionStatus>::loading(); }
    void set(AsyncValue<ConnectionStatus> value) { setState(std::move(value)); }
};

// A named coroutine that takes the future by value, so its frame owns a copy across the
// suspension. A lambda coroutine would keep its captures in the closure, which may be gone by the
// time it resumes.
QCoro::Task<void> waitFor(SharedFuture<void> release) {
    co_await release;
}

// A statistics message holding only the two rates, in bytes per second; the other fields keep
// their defaults.
ncore::SystemInfo rates(std::int64_t downlink, std::int64_t uplink) {
    ncore::SystemInfo info;
    info.set_downlink(downlink);
    info.set_uplink(uplink);
    return info;
}

class QuilControllerCellTest : public ::testing::Test {
protected:
    enum class Status { real, scripted };

    void TearDown() override { endRun(); }

    // Lets the controller's running operation end before its run goes: it reads the run's clock.
    void endRun() {
        // Asks exists() first because read() would create a controller just to end it, in runs
        // where the test never made one.
        if (harness && harness->container->exists(quilControllerProvider)) {
            const auto controller = harness->container->read(quilControllerProvider);
            test::waitUntil([&controller]() { return !controller->busy(); });
        }
        // Drained on both sides of the reset: before it, queued work still finds its run alive;
        // after it, whatever the teardown posted is done before the next run starts.
        FakeClock::drain();
        harness.reset();
        FakeClock::drain();
    }

    // A new run over the same access store and service; `status` chooses whether the connection
    // status comes from the core services or from the test.
    Container& app(Status status = Status::real) {
        // The lambdas capture the fixture and run only when a cell is read. By then `harness` and
        // `connection` are the new run's, although neither exists yet while this list is being
        // built.
        std::vector<Override> overrides{
            appInfoProvider.overrideWithValue(installed("1.4.0", "27")),
            profileCoreServiceProvider.overrideWithValue(std::shared_ptr<ProfileCoreService>(profileCore)),
            modeConfigurationParserProvider.overrideWithValue(parser),
            quilAccessBackendProvider.overrideWithValue(api.backend),
            quilTransportQualityProvider.overrideWith([this](CellRef) {
                // One clock serves as both time arguments, so advancing it moves the measurement
                // timers together with the controller.
                return std::make_shared<TransportQualityController>(qualitySource, harness->clock, harness->clock);
            }),
            statsNotifierProvider.overrideWith([this](CellRef) { return stats.stream(); }),
            // Read once the harness is made.
            clockProvider.overrideWith([this](CellRef) -> Clock* { return &harness->clock; }),
        };
        // Without this override the connection cell stays the real one and reports what the core
        // services do.
        if (status == Status::scripted) {
            overrides.push_back(connectionNotifierProvider.overrideWith(
                [this](CellRef) -> std::shared_ptr<ConnectionNotifier> { return connection; }));
        }
        // The old run has to end before the members are replaced, as its cells reach the clock
        // through `harness`.
        endRun();
        connection = std::make_shared<ScriptedConnection>();
        harness = std::make_unique<test::CoreServiceHarness>(std::move(overrides));
        return *harness->container;
    }

    // The controller once its start (stored choices, caches, the first fetch) has ended.
    static std::shared_ptr<QuilController> started(Container& container) {
        // Reading creates the controller and sets its start going. Both conditions are needed: a
        // controller that is not busy may simply not have begun, and an initialized one may still
        // be fetching.
        const auto controller = container.read(quilControllerProvider);
        test::waitUntil([&controller]() { return controller->initialized() && !controller->busy(); });
        return controller;
    }

    // The user's own subscription as the access API serves it.
    void serveProfile() {
        test::ScriptedReply profile = test::ScriptedReply::ok(
            "vless://123e4567-e89b-12d3-a456-426614174000@h.example.net:443?type=ws&security=tls#Smart");
        profile.contentType = "text/plain";
        api.origin.script(test::AccessApiFixture::path("profile"), profile);
    }
    // Counts requests seen by the origin, which stays the same across runs, so the number is a
    // total for the test and not for one run.
    int profileCalls() const { return api.origin.hits(test::AccessApiFixture::path("profile")); }

    // Access usable through an activation, as the access gate would do it.
    std::shared_ptr<PersonalAccess> usableAccess(Container& container) {
        // Scripts the reply itself, so callers need no preparation and can activate again in each
        // new run over the same store.
        api.origin.script(test::AccessApiFixture::path("activate"), test::sessionReply(test::kAccessUser, true));
        const auto access = container.read(quilPersonalAccessProvider);
        EXPECT_TRUE(test::waitReady(access->activate(test::invitationLinkOf('1'), QStringLiteral("Анна"))));
        EXPECT_TRUE(access->usable());
        return access;
    }

    test::AccessApiFixture api;
    NativeSide native{api.host};
    test::StandInCore core;
    // Needs the core's client, so the core must stay declared above it.
    std::shared_ptr<ModeConfigurationParser> parser = std::make_shared<CoreClientModeParser>(core.client());
    std::shared_ptr<test::FakeProfileCoreService> profileCore = std::make_shared<test::FakeProfileCoreService>();
    std::shared_ptr<test::FakeTransportQualitySource> qualitySource =
        std::make_shared<test::FakeTransportQualitySource>();
    // Outlives the runs: each run's statistics cell takes a stream from this one controller, and
    // hasListener() tells whether somebody is subscribed.
    StreamController<ncore::SystemInfo> stats;
    std::shared_ptr<ScriptedConnection> connection;
    // Declared last so that it would be destroyed ahead of the members its overrides point into.
    std::unique_ptr<test::CoreServiceHarness> harness;
};

TEST_F(QuilControllerCellTest, TheConnectionStatusBecomesTheTunnelStateAtOnceAndOnEveryChange) {
    const auto failure = ConnectionFailure::unexpectedText(QStringLiteral("core stopped"));
    // Each row pairs a status with the tunnel state and message expected from it. A plain
    // disconnection has no message, while one with a failure and an error of the cell itself both
    // end as failed, with different texts.
    const struct {
        const char* name;
        AsyncValue<ConnectionStatus> status;
        TunnelState state;
        std::optional<QString> message;
    } rows[] = {
        {"connected", AsyncValue<ConnectionStatus>::data(ConnectionStatus::connected()), TunnelState::connected, {}},
        {"connecting", AsyncValue<ConnectionStatus>::data(ConnectionStatus::connecting()), TunnelState::connecting, {}},
        {"disconnecting", AsyncValue<ConnectionStatus>::data(ConnectionStatus::disconnecting()),
         TunnelState::disconnecting, {}},
        {"disconnected", AsyncValue<ConnectionStatus>::data(ConnectionStatus::disconnected()),
         TunnelState::disconnected, {}},
        {"disconnected with a failure", AsyncValue<ConnectionStatus>::data(ConnectionStatus::disconnected(failure)),
         TunnelState::failed, kQuilTunnelStopped},
        {"the cell's error", AsyncValue<ConnectionStatus>::error(ErrorPtr::make(StateError(QStringLiteral("gone")))),
         TunnelState::failed, kQuilServiceFailed},
    };
    // Access is usable before the controller starts, so its start fetches the profile and needs an
    // answer.
    serveProfile();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Container& container = app(Status::scripted);
        usableAccess(container);
        // Set before the controller exists: its first reading is the current value.
        container.read(connectionNotifierProvider);
        // The read above has already built the notifier with its loading value, so this replaces
        // that value instead of being overwritten by it.
        connection->set(row.status);
        const auto controller = container.read(quilControllerProvider);
        EXPECT_EQ(controller->state(), row.state);
        started(container);
        // A failure found at the start shows in the state but leaves no message; the message
        // belongs to a change seen later. The streamed text is evaluated only if the expectation
        // fails, so the empty optional is not dereferenced otherwise.
        EXPECT_FALSE(controller->error()) << controller->error()->toStdString();

        // And later changes follow.
        connection->set(AsyncValue<ConnectionStatus>::data(ConnectionStatus::connected()));
        // Going through connected first makes this a real change for the other rows, which is when
        // the failing ones must gain their message.
        connection->set(row.status);
        EXPECT_EQ(controller->state(), row.state);
        EXPECT_EQ(controller->error(), row.message);
    }
}

TEST_F(QuilControllerCellTest, RatesFollowTheStatisticsWhileConnectedAndClearAtOnceWithoutAValue) {
    Container& container = app(Status::scripted);
    const auto controller = container.read(quilControllerProvider);
    // The subscription exists as soon as the controller does, so a value added right after this is
    // not lost.
    EXPECT_TRUE(stats.hasListener());
    connection->set(AsyncValue<ConnectionStatus>::data(ConnectionStatus::connected()));

    stats.add(rates(1'250'000, 125'000));
    // Bytes per second become megabits: 1,250,000 × 8 / 1,000,000 = 10.0, and 125,000 gives 1.0
    // for the upload.
    EXPECT_EQ(controller->downloadMbps(), 10.0);
    EXPECT_EQ(controller->uploadMbps(), 1.0);

    // An error carries no rates, and keeping the old ones would show a speed nobody measures any
    // more.
    stats.addError(ErrorPtr::make(StateError(QStringLiteral("statistics lost"))));
    EXPECT_EQ(controller->downloadMbps(), std::nullopt) << "cleared without waiting for another value";
    EXPECT_EQ(controller->uploadMbps(), std::nullopt);

    // The statistics stay alive with the controller, long past their own keep-alive.
    harness->clock.advance(StatsNotifier::kStatsKeepAlive * 3);
    EXPECT_TRUE(stats.hasListener());
    stats.add(rates(2'500'000, 0));
    // 2,500,000 bytes per second is 20.0 megabits, so values still arrive after both the error and
    // the long wait.
    EXPECT_EQ(controller->downloadMbps(), 20.0);
}

TEST_F(QuilControllerCellTest, EveryChangeOfTheAccessReachesTheControllersListeners) {
    Container& container = app(Status::scripted);
    const auto controller = container.read(quilControllerProvider);
    EXPECT_EQ(container.read(quilControllerProvider), controller) << "one controller for the run";
    // Records what hasAccess() says inside the notification, which shows the new value is already
    // in place when listeners run and not only afterwards.
    std::vector<bool> heard;
    // The returned handle is kept for the rest of the test so that the registration lasts while
    // the access changes.
    const auto listening = controller->addListener([&]() { heard.push_back(controller->hasAccess()); });

    usableAccess(container);
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(heard.back()) << "the guards read the new access";
    EXPECT_TRUE(controller->hasAccess());
}

TEST_F(QuilControllerCellTest, EachRisingEdgeOfUsableAccessRunsAFullRefreshAfterTheStart) {
    serveProfile();
    Container& container = app(Status::scripted);

    const auto controller = started(container);
    // The profile was served before the start, so zero hits means the controller chose not to ask,
    // not that the request failed.
    EXPECT_EQ(profileCalls(), 0) << "started without access, nothing fetched";
    EXPECT_FALSE(controller->error()) << "a new user without access yet is no failure: "
                                      << controller->error()->toStdString();

    const auto access = usableAccess(container);
    // Waits for the count and for the end of the operation, because the request reaches the origin
    // before the snapshot has been stored.
    test::waitUntil([&]() { return profileCalls() == 1 && !controller->busy(); });
    ASSERT_TRUE(controller->ownedSnapshot());
    EXPECT_EQ(controller->ownedSnapshot()->url, accessApiProfileUrl());

    // Access stops being usable: its record can no longer be written.
    api.failRecordWrite(1);
    EXPECT_FALSE(test::waitReady(access->replaceInvitation()));
    ASSERT_FALSE(access->usable());
    EXPECT_FALSE(controller->hasAccess());
    // Gives a refresh that was wrongly queued the chance to reach the origin before the count is
    // checked again.
    FakeClock::drain();
    EXPECT_EQ(profileCalls(), 1) << "losing access refreshes nothing";

    // And usable again.
    test::waitReady(access->retryStorage());
    ASSERT_TRUE(access->usable());
    test::waitUntil([&]() { return profileCalls() == 2 && !controller->busy(); });
    EXPECT_TRUE(controller->hasAccess());
    EXPECT_FALSE(controller->error()) << controller->error().value_or(QString()).toStdString();
}

TEST_F(QuilControllerCellTest, TheControllerWaitsForTheAppsFolders) {
    // Left open until the end of the test, so the folders cell has no value when the controller is
    // read.
    std::shared_ptr<Completer<Directories>> folders = std::make_shared<Completer<Directories>>();
    QTemporaryDir dir;
    // A container of its own instead of app(), whose harness is not used here; TearDown then finds
    // no run to wait for.
    Container container(ContainerOptions{
        .overrides = {appInfoProvider.overrideWithValue(installed("1.4.0", "27")),
                      quilAccessBackendProvider.overrideWithValue(api.backend),
                      quilTransportQualityProvider.overrideWith([this](CellRef) {
                          return std::make_shared<TransportQualityController>(qualitySource, api.clock, api.clock);
                      }),
                      appDirectoriesProvider.overrideWith([folders](CellRef) -> QCoro::Task<Directories> {
                          // The future is copied into a local before the suspension, so the
                          // coroutine does not touch the lambda's capture when it resumes.
                          auto ready = folders->future();
                          co_return co_await ready;
                      })},
        .scheduler = &api.clock});
    try {
        // read() cannot wait, so building on folders that are still pending has to surface as a
        // StateError from this very call.
        container.read(quilControllerProvider);
        ADD_FAILURE() << "built without the folders";
    } catch (const StateError&) {
    }
    EXPECT_TRUE(container.exists(quilPersonalAccessProvider)) << "the access model does not wait";
    // Lets the suspended folders task finish while the container and the temporary folder still
    // exist.
    folders->complete(Directories{dir.path(), dir.path(), dir.path()});
}

TEST_F(QuilControllerCellTest, ARevocationStopsTheTunnelWhileAnotherOperationHoldsTheGate) {
    Container& container = app();
    // This test uses the real connection status, so the core services must be set up before the
    // controller can connect through them.
    harness->initCore();
    const auto access = usableAccess(container);
    serveProfile();
    const auto controller = started(container);
    const VpnMode mode(QStringLiteral("europe"), QStringLiteral("Europe"),
                       QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443"
                                      "?type=ws&security=tls&path=%2Fws&sni=api.quilvpn.example#Europe"),
                       false);
    // Puts the chosen mode straight into the controller, so toggle() connects to this one and not
    // to the profile fetched at the start, whose link points at another host.
    test::QuilControllerTestAccess::seed(*controller, SubscriptionSnapshot{.url = accessApiProfileUrl(), .modes = {mode}},
                                        mode.id());
    test::runTask(controller->toggle());
    // The core's status arrives through queued events, so the state is read after they have run.
    FakeClock::drain();
    ASSERT_EQ(controller->state(), TunnelState::connected) << controller->error().value_or(QString()).toStdString();

    // Another operation holds the gate until the test lets it go.
    Completer<void> held;
    const SharedFuture<void> release = held.future();
    // The inner lambda is no coroutine itself: it only calls waitFor(), which takes its own copy
    // of the future. The operation therefore stays busy until `held` completes.
    const auto holding = test::startTask(test::QuilControllerTestAccess::exclusive(
        *controller, [release]() { return waitFor(release); }, QStringLiteral("refresh"), false));
    ASSERT_TRUE(controller->busy());

    // The refusal comes with the next "seen" call, which synchronize() makes; its 403 with
    // "access_revoked" is what turns the access into a revoked one.
    api.origin.script(test::AccessApiFixture::path("seen"), test::accessError(403, "access_revoked"));
    test::waitReady(access->synchronize());
    FakeClock::drain();
    EXPECT_TRUE(access->revoked());
    EXPECT_EQ(controller->state(), TunnelState::disconnected) << "stopped beside the held gate";
    // Still busy, which proves the stop did not wait for the holder or push it out; had it queued
    // behind the gate, the tunnel would still be up here.
    EXPECT_TRUE(controller->busy());
    EXPECT_FALSE(controller->hasAccess());
    const auto status = container.read(connectionNotifierProvider);
    // Asserted before use, since value() is a null pointer while the cell has no value to give.
    ASSERT_NE(status.value(), nullptr);
    EXPECT_TRUE(status.value()->is<Disconnected>()) << "the core was stopped";

    // Must happen before the test ends: TearDown waits until the controller is no longer busy, and
    // that would not come while the gate is held.
    held.complete();
    test::waitReady(holding);
}

TEST_F(QuilControllerCellTest, TheConnectedTransportIsReportedAndWatched) {
    Container& container = app();
    harness->initCore();
    const auto access = usableAccess(container);
    // Manual transports are the service's on port 443; the access API keeps its own address.
    ServiceOrigin::setCurrent({QString::fromLatin1(test::AccessApiFixture::kHost), 443});
    // Scripted before the connection is made, because the report is sent without a call from the
    // test as soon as a transport is in use.
    api.origin.script(test::AccessApiFixture::path("transport/observations"),
                      test::accessJson(200, {{"ids", Json::array()}}));
    serveProfile();
    const auto controller = started(container);
    const std::vector<VpnTransportAlternative> alternatives = {
        {QStringLiteral("ss2022"), QStringLiteral("ss://2022-blake3-aes-256-gcm:"
                                                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D"
                                                  "@api.quilvpn.example:9444#Smart")}};
    const VpnMode smart(QuilLogicalModes::smartId, QStringLiteral("Smart"),
                        QStringLiteral("vless://") + kUuid +
                            QStringLiteral("@api.quilvpn.example:443?type=ws&security=tls&path=%2Fws"
                                           "&sni=api.quilvpn.example#Smart"),
                        false, std::nullopt, alternatives);
    // A precondition of the rest: without manual transports there would be nothing to report or to
    // watch. It depends on the origin set above matching the mode's host and port.
    ASSERT_TRUE(smart.hasManualTransport());
    // Seeded after the start has ended, so the fetched profile cannot replace this mode and its
    // second transport.
    test::QuilControllerTestAccess::seed(*controller, SubscriptionSnapshot{.url = accessApiProfileUrl(), .modes = {smart}},
                                        smart.id());
    test::runTask(controller->toggle());
    FakeClock::drain();
    ASSERT_EQ(controller->state(), TunnelState::connected) << controller->error().value_or(QString()).toStdString();

    // The first transport in use goes to the service with the session's grant.
    test::waitUntil([this]() { return !api.requestsTo("transport/observations").empty(); });
    const auto sent = api.requestsTo("transport/observations");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + test::accessGrantOf(test::kAccessUser));
    const Json event = Json::parse(sent[0].body)["events"][0];
    // The main link is the one in use first, so the report names "vless-ws", and the reason is
    // "initial" because no other transport came before it.
    EXPECT_EQ(event["selection"], (Json{{"transport", "vless-ws"}, {"reason", "initial"}}));

    // The connected mode's transports are checked through the measurements' own source.
    harness->clock.advance(ConnectedTransportMonitor::kFirstCheck);
    FakeClock::drain();
    // Exactly one measurement: the first check is due and the following one is not yet.
    ASSERT_EQ(qualitySource->connectedMeasurements().size(), 1u);
    EXPECT_EQ(qualitySource->connectedMeasurements().front().mode.id(), smart.id());
    // Both transports of the mode are handed over in one measurement, the main one ahead of the
    // alternative.
    EXPECT_EQ(qualitySource->connectedMeasurements().front().transports,
              (QStringList{QStringLiteral("vless-ws"), QStringLiteral("ss2022")}));
}

}  // namespace
}  // namespace quil
