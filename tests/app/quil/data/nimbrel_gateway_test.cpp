/*
 * Drives a NimbrelGateway through connecting, disconnecting, reconnecting, replacing a running
 * transport and confirming it. Most tests build a GatewayRig, which puts fake repositories, a
 * scripted parser and a scripted native host into a provider container. A test queues outcomes in
 * those fakes, starts a gateway task, drains the fake clock, then compares the task's outcome as
 * text with what the fakes recorded. Much turns on failedStartNeedsStop, the mark that a tunnel
 * may still need a stop, and on whether a newer operation has overtaken a waiting one. The
 * transport checks use real loopback sockets, and the last fixture uses the real repositories.
 */
#include "app/quil/data/nimbrel_gateway.h"

#include "app/core/app_info/app_info.h"
#include "app/core/events/app_log.h"
#include "app/core/http/http_client_factory.h"
#include "app/core/models/vpn_operation_failure.h"
#include "app/core/platform/native_messenger.h"
#include "app/core/platform/platform_exception.h"
#include "app/core/preferences/preferences.h"
#include "app/features/connection/data/connection_repository_provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/features/config_option/data/config_options.h"
#include "app/quil/data/connectivity_check.h"
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/mode_configuration_builder.h"
#include "app/quil/data/service_clients_provider.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "host/helper_relay.h"
#include "host/native_host.h"
#include "host/vpn_intent_handler.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_service_harness.h"
#include "tests/support/fake_connection_repository.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/fake_nimbrel_gateway.h"
#include "tests/support/fake_profile_core_service.h"
#include "tests/support/fake_profile_repository.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/qt_printers.h"
#include "tests/support/stand_in_core.h"
#include "tests/support/test_connect_proxy.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Operation = test::FakeProfileRepository::Operation;
using Json = nlohmann::ordered_json;

// The one sentence that refuses a connect while the status is connecting, disconnecting or
// connected.
const QString kDisconnectFirst = QStringLiteral("Сначала отключите текущее соединение.");
const QString kIntentChannel = QString::fromLatin1(NimbrelGateway::kIntentChannel);

// The name becomes the link's fragment, so links for two names differ in nothing else. That is
// enough to make them different configurations, as the reconnect tests rely on.
QString wsLink(const QString& name) {
    return QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443"
                          "?type=ws&security=tls&path=%2Fws&sni=api.quilvpn.example#") +
           name;
}

// A plain mode of the service: no alternatives, no candidates.
VpnMode plainMode(const QString& name = QStringLiteral("Europe")) {
    return VpnMode(QStringLiteral("europe-") + name, name, wsLink(name), false);
}

// The same server from an external subscription: its configuration comes from the builder.
VpnMode externalMode() {
    return VpnMode(QStringLiteral("ext-1"), QStringLiteral("Ext"), wsLink(QStringLiteral("Ext")), false, std::nullopt, {},
                   VpnModeOrigin::external);
}

// The service's Smart mode with its alternative transports, `transport` selected.
VpnMode smartMode(const QString& transport = QStringLiteral("vless-ws")) {
    // The default transport, vless-ws, is not in this list: it is the mode's own link. Choosing
    // vless-xhttp gives a mode that connect refuses.
    const std::vector<VpnTransportAlternative> alternatives = {
        {QStringLiteral("ss2022"), QStringLiteral("ss://2022-blake3-aes-256-gcm:a2V5@api.quilvpn.example:9444#Smart")},
        {QStringLiteral("vless-xhttp"), QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:9446"
                                                       "?security=tls&type=xhttp#Smart")}};
    return VpnMode(QuilLogicalModes::smartId, QStringLiteral("Smart"), wsLink(QStringLiteral("Smart")), false,
                   std::nullopt, alternatives)
        .withTransport(transport);
}

// The override expected on a profile the gateway has written: it carries the mode's name, turns
// automatic updates off, and leaves warp and fragment off.
UserOverride modeOverride(const QString& name) {
    return UserOverride{.version = 1, .name = name, .isAutoUpdateDisable = true, .enableWarp = false, .enableFragment = false};
}

// Both the id and the name "old" are there to be recognised. A rewrite must keep the id and
// replace the name, and a rollback must bring the name back.
ProfileEntity storedProfile() {
    return ProfileEntity::local({.id = QStringLiteral("p1"), .active = true, .name = QStringLiteral("old"),
                                 .userOverride = UserOverride{.name = QStringLiteral("old")}});
}

// What left an operation: "ok", "<stage> <- <cause kind>" for a stage failure, else
// "<kind>: <message>".
template <typename T>
QString outcomeOf(const SharedFuture<T>& future) {
    // Asked first, so a test can state that an operation is still waiting without reading a result
    // that does not exist yet.
    if (!future.isReady()) {
        return QStringLiteral("pending");
    }
    try {
        (void)future.result();
        return QStringLiteral("ok");
    } catch (const VpnOperationFailure& failure) {
        // A stage failure may come without a cause; it then reads "<stage> <- nothing" instead of
        // dereferencing null.
        const ErrorPtr& cause = failure.cause();
        return vpnOperationStageName(failure.stage()) + QStringLiteral(" <- ") +
               (cause ? QString::fromLatin1(cause->kindName().data()) : QStringLiteral("nothing"));
    } catch (const AppError& error) {
        return QString::fromLatin1(error.kindName().data()) + QStringLiteral(": ") + error.message();
    }
}

// The in-process core's parser, held or failing as the test says; it answers nothing usable.
class ScriptedParser final : public ModeConfigurationParser {
public:
    // The link is recorded before the wait and the failure is looked at after it. A test can
    // therefore set both, see the parse waiting, and have it fail once released.
    QCoro::Task<QString> parseModeConfiguration(QString link) override {
        links << link;
        if (hold) {
            // Named so that the future lives in the coroutine's frame across the suspension.
            const auto released = hold->future();
            co_await released;
        }
        if (failure) {
            failure.rethrow();
        }
        co_return QStringLiteral("{}");
    }

    std::optional<Completer<void>> hold;
    ErrorPtr failure;
    QStringList links;
};

// A gateway over the fake core link (intents), fake repositories, a scripted parser and a
// scripted native side, with the real status and preference cells between them.
struct GatewayRig {
    // An initialStatus of nullopt leaves the connection status unknown, so a connect has to wait
    // for the first one. The stored map fills the preferences before the container is built.
    explicit GatewayRig(std::vector<Override> extra = {}, QMap<QString, PreferenceValue> stored = {},
                        std::optional<ConnectionStatus> initialStatus = ConnectionStatus::disconnected())
        : connections(std::make_shared<test::FakeConnectionRepository>(std::move(initialStatus))),
          harness(withFakes(std::move(extra)), std::move(stored)) {
        // Built once, so every connect readies it again (its folder check) as after start-up.
        test::runTask(harness.container->future(profileRepositoryProvider).task());
        // The callback reads accessUsable when the gateway asks, so a test can withdraw access
        // after the rig is built.
        gateway = std::make_shared<NimbrelGateway>(*harness.container, [this]() { return accessUsable; });
    }

    std::vector<Override> withFakes(std::vector<Override> extra) {
        extra.push_back(profileRepositoryProvider.overrideWithValue(std::shared_ptr<ProfileRepository>(profiles)));
        extra.push_back(connectionRepositoryProvider.overrideWithValue(std::shared_ptr<ConnectionRepository>(connections)));
        extra.push_back(modeConfigurationParserProvider.overrideWithValue(std::shared_ptr<ModeConfigurationParser>(parser)));
        // withFakes runs while harness is being initialised, before native exists. The callback
        // therefore takes its address only when the messenger is first wanted.
        extra.push_back(nativeMessengerProvider.overrideWith([this](CellRef) -> BinaryMessenger* { return &native; }));
        // Nothing is sent on this stream. What the gateway learns about the active profile comes
        // from the fake repository, whose calls the tests inspect.
        extra.push_back(activeProfileProvider.overrideWith([this](CellRef) { return noProfiles.stream(); }));
        return extra;
    }

    // Draining runs the connect as far as it can go without time passing: to its end, or to the
    // first step a test is holding.
    SharedFuture<void> connect(const VpnMode& mode) {
        auto future = test::startTask(gateway->connect(mode));
        test::FakeClock::drain();
        return future;
    }
    SharedFuture<void> disconnect() {
        auto future = test::startTask(gateway->disconnect());
        test::FakeClock::drain();
        return future;
    }
    // Leaves the mark set, as a stop that failed does.
    void failOneStop() {
        // The queued step fails the next stop. The assertion on the mark returns from this helper
        // alone, not from the test calling it, so a failure there does not end the test.
        connections->disconnectSteps.push_back(Failed(ConnectionFailure::unexpectedText(QStringLiteral("no shutdown"))));
        EXPECT_EQ(outcomeOf(disconnect()), QStringLiteral("coreStop <- ConnectionFailure"));
        ASSERT_TRUE(gateway->failedStartNeedsStop());
    }
    bool startedByUser() { return harness.container->read(Preferences::startedByUser); }

    // Declaration order is build order. The fakes come before harness, whose initialiser hands
    // them out, and native comes after it because it needs harness.clock. The gateway is last and
    // so destroyed first, ahead of the container it was built on.
    std::shared_ptr<test::FakeProfileRepository> profiles = std::make_shared<test::FakeProfileRepository>();
    std::shared_ptr<test::FakeConnectionRepository> connections;
    std::shared_ptr<ScriptedParser> parser = std::make_shared<ScriptedParser>();
    StreamController<std::optional<ProfileEntity>> noProfiles;
    test::CoreServiceHarness harness;
    test::FakeNativeHost native{harness.clock};
    bool accessUsable = true;
    std::shared_ptr<NimbrelGateway> gateway;
};

class NimbrelGatewayTest : public ::testing::Test {
protected:
    // The service origin is state of the whole process, so it is reset here lest one test inherit
    // another's value.
    void SetUp() override { ServiceOrigin::setCurrent({}); }
};

TEST_F(NimbrelGatewayTest, ConnectWritesTheModeIntoTheActiveProfileAndStartsIt) {
    for (const bool hadProfile : {false, true}) {
        SCOPED_TRACE(hadProfile ? "over the active profile" : "no profile yet");
        // Stored as false so that the value seen at the start below can be traced to this
        // preference.
        GatewayRig rig({}, {{QStringLiteral("disable_memory_limit"), false}});
        if (hadProfile) {
            rig.profiles->seedActive(storedProfile(), QStringLiteral("old content"));
        }
        const VpnMode mode = plainMode();

        EXPECT_EQ(outcomeOf(rig.connect(mode)), QStringLiteral("ok"));

        EXPECT_EQ(rig.profiles->writes, QStringList{mode.uri()});
        const auto active = rig.profiles->active();
        ASSERT_TRUE(active);
        EXPECT_EQ(active->userOverride(), modeOverride(mode.name()));
        if (hadProfile) {
            // The active profile is rewritten in place; a new id would mean that a second profile
            // had been added.
            EXPECT_EQ(active->id(), QStringLiteral("p1"));
        }
        // Without a profile the steps are: ready the folder, find no active profile, add one, read
        // the active one again. With a profile the last two become an update and a read by its id.
        // Comparing the whole list also shows that no other repository call was made.
        const std::vector<Operation> reads = {Operation::init, Operation::watchActiveProfile,
                                              hadProfile ? Operation::offlineUpdate : Operation::addLocal,
                                              hadProfile ? Operation::getById : Operation::watchActiveProfile};
        EXPECT_EQ(rig.profiles->calls, reads);
        ASSERT_EQ(rig.connections->started.size(), 1u);
        EXPECT_EQ(rig.connections->started[0], *active);
        const auto& start = rig.connections->connects[0];
        EXPECT_FALSE(start.disableMemoryLimit);
        // A plain connect does not ask to replace a running worker. It has no revision either,
        // because no intent answer was queued in the core.
        EXPECT_FALSE(start.options.admitReplacement);
        EXPECT_EQ(start.options.intentRevision, std::nullopt);
        // The start receives a callback telling whether this connect is still the current one, so
        // it can notice being overtaken.
        ASSERT_TRUE(start.options.isCurrent);
        EXPECT_TRUE(start.options.isCurrent());
        EXPECT_TRUE(rig.startedByUser());
        EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
    }
}

TEST_F(NimbrelGatewayTest, AFailureInsideAStageLeavesNamingThatStageWithItsCause) {
    const auto diskFull = ProfileFailure::unexpected(ErrorPtr::make(StateError(QStringLiteral("disk full"))));
    // The cell throws while it is being built, which stands for a preference store that cannot be
    // opened.
    const auto refusedPreferences = Preferences::startedByUser.overrideWith(
        [](CellRef) -> std::shared_ptr<PreferencesNotifier<bool>> { throw StateError(QStringLiteral("store gone")); });
    // In each row, built selects the external mode, the kind that needs the parser, and hadProfile
    // selects the rewrite path instead of the add path. A last argument of 1 to failNext lets one
    // call through: for "new profile read back" the first watchActiveProfile finds nothing,
    // addLocal succeeds, and the second watchActiveProfile fails.
    const struct {
        const char* name;
        std::function<void(GatewayRig&)> arrange;
        bool built = false;
        bool hadProfile = false;
        std::vector<Override> overrides = {};
        QString expected;
    } cases[] = {
        {"operation intent", [](GatewayRig& r) { r.harness.core->intentOutcomes.push_back(ErrorPtr::make(StateError(QStringLiteral("x")))); },
         false, false, {}, "coreStart <- StateError"},
        {"status", [](GatewayRig& r) { r.connections->failStatus(ErrorPtr::make(StateError(QStringLiteral("lost")))); },
         false, false, {}, "coreStart <- StateError"},
        {"profile folder", [&](GatewayRig& r) { r.profiles->failNext(Operation::init, diskFull); },
         false, false, {}, "profileInit <- ProfileFailure"},
        {"configuration", [](GatewayRig& r) { r.parser->failure = ErrorPtr::make(TimeoutException(QStringLiteral("core"))); },
         true, false, {}, "configPrepare <- TimeoutException"},
        {"builder's own sentence",
         [](GatewayRig& r) { r.parser->failure = ErrorPtr::make(SubscriptionException(QStringLiteral("Режим недоступен."))); },
         true, false, {}, "configPrepare <- SubscriptionException"},
        {"active profile", [&](GatewayRig& r) { r.profiles->failNext(Operation::watchActiveProfile, diskFull); },
         false, false, {}, "profileRead <- ProfileFailure"},
        {"new profile", [&](GatewayRig& r) { r.profiles->failNext(Operation::addLocal, diskFull); },
         false, false, {}, "profileWrite <- ProfileFailure"},
        {"new profile read back", [&](GatewayRig& r) { r.profiles->failNext(Operation::watchActiveProfile, diskFull, 1); },
         false, false, {}, "profileRead <- ProfileFailure"},
        {"profile rewrite", [&](GatewayRig& r) { r.profiles->failNext(Operation::offlineUpdate, diskFull); },
         false, true, {}, "profileWrite <- ProfileFailure"},
        {"rewritten profile read back", [&](GatewayRig& r) { r.profiles->failNext(Operation::getById, diskFull); },
         false, true, {}, "profileRead <- ProfileFailure"},
        {"preferences", [](GatewayRig&) {}, false, false, {refusedPreferences}, "preferences <- StateError"},
        {"start",
         [](GatewayRig& r) {
             r.connections->connectSteps.push_back(Failed(ConnectionFailure::unexpectedText(QStringLiteral("no worker"))));
         },
         false, false, {}, "coreStart <- ConnectionFailure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig(c.overrides);
        if (c.hadProfile) {
            rig.profiles->seedActive(storedProfile(), QStringLiteral("old content"));
        }
        // Arranged after the rig is built, because its constructor already readies the profile
        // repository and the failures are meant for the connect.
        c.arrange(rig);

        EXPECT_EQ(outcomeOf(rig.connect(c.built ? externalMode() : plainMode())), c.expected);
        // Holds for the "start" row too: the repository was asked to connect there, but started
        // lists just the starts that went through.
        EXPECT_TRUE(rig.connections->started.empty());
        EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
    }
}

TEST_F(NimbrelGatewayTest, TheGatewaysOwnRefusalsLeaveAsTheirSentences) {
    // These outcomes begin with the exception's own kind, not with a stage name: the gateway's
    // refusals reach the caller unwrapped, so their sentences can be shown as they are.
    const struct {
        const char* name;
        std::function<void(GatewayRig&)> arrange;
        VpnMode mode;
        QString expected;
    } cases[] = {
        {"no usable access", [](GatewayRig& r) { r.accessUsable = false; }, plainMode(),
         "SubscriptionException: Для подключения нужен доступ по приглашению."},
        {"transport not connectable", [](GatewayRig&) {}, smartMode(QStringLiteral("vless-xhttp")),
         "SubscriptionException: Выбранный транспорт недоступен для этого режима. Выберите транспорт в колесе."},
        {"still connecting", [](GatewayRig& r) { r.connections->setStatus(ConnectionStatus::connecting()); }, plainMode(),
         "SubscriptionException: " + kDisconnectFirst},
        {"still disconnecting", [](GatewayRig& r) { r.connections->setStatus(ConnectionStatus::disconnecting()); },
         plainMode(), "SubscriptionException: " + kDisconnectFirst},
        {"already connected", [](GatewayRig& r) { r.connections->setStatus(ConnectionStatus::connected()); }, plainMode(),
         "SubscriptionException: " + kDisconnectFirst},
        {"profile gone after the write",
         [](GatewayRig& r) {
             // With a seeded profile the connect takes the rewrite path, and reading the profile
             // back then finds none.
             r.profiles->seedActive(storedProfile(), QStringLiteral("old content"));
             r.profiles->answerNoneNext();
         },
         plainMode(), "SubscriptionException: Не удалось подготовить режим подключения."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig;
        c.arrange(rig);
        EXPECT_EQ(outcomeOf(rig.connect(c.mode)), c.expected);
        // No start was requested, and startedByUser was not left true by a connect that was
        // refused.
        EXPECT_TRUE(rig.connections->connects.empty());
        EXPECT_FALSE(rig.startedByUser());
    }
}

TEST_F(NimbrelGatewayTest, AStatusCellHoldingAnErrorIsBuiltAgainBeforeTheConnect) {
    GatewayRig rig;
    // Builds the status cell while the status is good, so the error below lands in a cell that is
    // already listening.
    EXPECT_EQ(outcomeOf(test::startTask(nextConnectionStatus(*rig.harness.container))), QStringLiteral("ok"));
    rig.connections->failStatus(ErrorPtr::make(StateError(QStringLiteral("stream lost"))));
    test::FakeClock::drain();
    ASSERT_TRUE(rig.harness.container->read(connectionNotifierProvider).hasError());
    // The core's status is known again, but only a new subscription hears it.
    rig.connections->replayStatus(ConnectionStatus::disconnected());

    // A connect that trusted the held error would end as "coreStart <- StateError"; success shows
    // that the cell was subscribed afresh and heard the replayed status.
    EXPECT_EQ(outcomeOf(rig.connect(plainMode())), QStringLiteral("ok"));
    EXPECT_EQ(rig.connections->started.size(), 1u);
}

TEST_F(NimbrelGatewayTest, StartedByUserIsTrueFromThePreferencesStageAndFalseAgainWhenTheStartFails) {
    GatewayRig rig;
    Completer<void> startHeld;
    // A single start takes both steps in turn: it waits on the first and, once that completes,
    // fails with the second.
    rig.connections->connectSteps.push_back(startHeld);
    rig.connections->connectSteps.push_back(Failed(ConnectionFailure::unexpectedText(QStringLiteral("no worker"))));
    auto connecting = rig.connect(plainMode());
    // The preference is written before the start has finished, so it already reads true while the
    // start is held.
    EXPECT_TRUE(rig.startedByUser());

    startHeld.complete();
    test::FakeClock::drain();
    EXPECT_EQ(outcomeOf(connecting), QStringLiteral("coreStart <- ConnectionFailure"));
    // A failed start must take the preference back, or it would go on claiming a tunnel the user
    // started.
    EXPECT_FALSE(rig.startedByUser());
}

TEST_F(NimbrelGatewayTest, APreferenceCellWhoseBuildFailedIsBuiltAgainBeforeTheStart) {
    static int builds = 0;
    // The static keeps its value if the test is repeated in one process. Without the reset the
    // first build of a second run would not fail.
    builds = 0;
    const auto flaky = Preferences::disableMemoryLimit.overrideWith([](CellRef ref) {
        if (++builds == 1) {
            throw StateError(QStringLiteral("store not ready"));
        }
        return std::make_shared<PreferencesNotifier<bool>>(
            PreferencesNotifier<bool>::Entry(requireLoadedPreferences(ref), QStringLiteral("disable_memory_limit"), true));
    });
    GatewayRig rig({flaky});
    // Uses up the failing build, leaving the cell holding its error before the connect begins.
    EXPECT_THROW((void)rig.harness.container->read(Preferences::disableMemoryLimit), StateError);

    EXPECT_EQ(outcomeOf(rig.connect(plainMode())), QStringLiteral("ok"));
    ASSERT_EQ(rig.connections->connects.size(), 1u);
    // Nothing is stored under this key, so true is the value given to the second build. It can
    // only have come from a cell built again.
    EXPECT_TRUE(rig.connections->connects[0].disableMemoryLimit);
}

// A disconnect (here one whose stop fails, so the mark stays up) overtakes a connect waiting at
// one of its steps; the connect then ends quietly, whatever failed after its wait.
TEST_F(NimbrelGatewayTest, AConnectOvertakenByADisconnectAtAnyWaitEndsQuietly) {
    const auto broken = ProfileFailure::unexpected(ErrorPtr::make(StateError(QStringLiteral("late failure"))));
    struct Case {
        const char* name;
        // Arms a wait at one step and returns the function that ends it. The connect must be
        // started between the two.
        std::function<std::function<void()>(GatewayRig&)> hold;
        bool built = false;
        bool hadProfile = false;
        std::optional<ConnectionStatus> initialStatus = ConnectionStatus::disconnected();
    };
    // Holds and fails the same call of an operation, after letting skip earlier ones through. With
    // skip 1, the first watchActiveProfile answers normally and the read back after addLocal
    // waits, then fails when released.
    const auto holdProfiles = [broken](Operation operation, int skip) {
        return [broken, operation, skip](GatewayRig& r) -> std::function<void()> {
            auto held = r.profiles->holdNext(operation, skip);
            r.profiles->failNext(operation, broken, skip);
            return [held]() mutable { held.complete(); };
        };
    };
    const Case cases[] = {
        {"operation intent",
         [](GatewayRig& r) -> std::function<void()> {
             // Copies of a Completer share one state: the queued copy makes the core wait and the
             // captured one ends that wait.
             Completer<void> held;
             r.harness.core->intentOutcomes.push_back(held);
             return [held]() mutable { held.fail(StateError(QStringLiteral("late failure"))); };
         }},
        {"status",
         [](GatewayRig& r) -> std::function<void()> {
             // The rig starts with no status at all, so the connect waits for the first one and
             // gets an error instead. Capturing r by reference is sound because the rig outlives
             // the release in the loop below.
             return [&r]() { r.connections->failStatus(ErrorPtr::make(StateError(QStringLiteral("late failure")))); };
         },
         false, false, std::nullopt},
        {"profile folder", holdProfiles(Operation::init, 0)},
        {"configuration",
         [](GatewayRig& r) -> std::function<void()> {
             Completer<void> held;
             // Needs the external mode, since a plain one is written as its link without going
             // through the parser.
             r.parser->hold = held;
             r.parser->failure = ErrorPtr::make(StateError(QStringLiteral("late failure")));
             return [held]() mutable { held.complete(); };
         },
         true},
        {"active profile", holdProfiles(Operation::watchActiveProfile, 0)},
        {"new profile", holdProfiles(Operation::addLocal, 0)},
        {"new profile read back", holdProfiles(Operation::watchActiveProfile, 1)},
        {"profile rewrite", holdProfiles(Operation::offlineUpdate, 0), false, true},
        {"rewritten profile read back", holdProfiles(Operation::getById, 0), false, true},
        {"start",
         [](GatewayRig& r) -> std::function<void()> {
             // This step completes without an error, so here the overtaken start itself has to
             // notice that it is no longer current.
             Completer<void> held;
             r.connections->connectSteps.push_back(held);
             return [held]() mutable { held.complete(); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig({}, {}, c.initialStatus);
        if (c.hadProfile) {
            rig.profiles->seedActive(storedProfile(), QStringLiteral("old content"));
        }
        const auto release = c.hold(rig);
        auto connecting = rig.connect(c.built ? externalMode() : plainMode());
        // Proves that the connect really waits at the named step; otherwise the rest would pass
        // without testing the overtaking.
        ASSERT_EQ(outcomeOf(connecting), QStringLiteral("pending"));

        // The disconnect comes before the release, so the connect wakes up already overtaken, with
        // a failure pending in most rows.
        rig.failOneStop();
        release();
        test::FakeClock::drain();

        EXPECT_EQ(outcomeOf(connecting), QStringLiteral("ok"));
        // This mark belongs to the disconnect whose stop failed. An overtaken connect that cleaned
        // up after itself would wrongly clear it.
        EXPECT_TRUE(rig.gateway->failedStartNeedsStop());
        EXPECT_TRUE(rig.connections->started.empty());
        EXPECT_FALSE(rig.startedByUser());
    }
}

TEST_F(NimbrelGatewayTest, AnIntentOfTheConnectMarksATunnelThatMayNeedAStopUntilTheConnectEnds) {
    GatewayRig rig;
    // Once the core has answered with a revision, a tunnel may come up even if this connect fails,
    // so the mark is up while the start is held. The same revision travels on to the start.
    rig.harness.core->intentOutcomes.push_back(std::optional(QStringLiteral("rev-3")));
    Completer<void> startHeld;
    rig.connections->connectSteps.push_back(startHeld);
    auto connecting = rig.connect(plainMode());
    EXPECT_TRUE(rig.gateway->failedStartNeedsStop());
    EXPECT_EQ(rig.connections->connects[0].options.intentRevision, QStringLiteral("rev-3"));
    startHeld.complete();
    test::FakeClock::drain();
    EXPECT_EQ(outcomeOf(connecting), QStringLiteral("ok"));
    // Success lowers the mark again, because the running tunnel is now one the gateway knows
    // about.
    EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
}

TEST_F(NimbrelGatewayTest, APreparedReconnectReplacesTheRunningTunnelWithTheSameModeAndIntent) {
    GatewayRig rig;
    rig.profiles->seedActive(storedProfile(), QStringLiteral("old content"));
    rig.connections->setStatus(ConnectionStatus::connected());
    // Queued outcomes answer the core's intent requests in order, so this one goes to the first
    // prepare and "rev-2" to the second.
    rig.harness.core->intentOutcomes.push_back(std::optional(QStringLiteral("rev-1")));
    const VpnMode mode = externalMode();
    // The mode's configuration comes from the builder; its parser refuses here, which is enough
    // to see the prepared reconnect go through the configuration stage.
    rig.parser->failure = ErrorPtr::make(StateError(QStringLiteral("refused")));

    // Preparing asks for the intent alone. The reconnect that follows must bring back the same
    // mode and the same revision, and unlike connect it is not refused because the status reads
    // connected.
    const auto intent = test::runTask(rig.gateway->prepareReconnect(mode));
    EXPECT_EQ(intent, QStringLiteral("rev-1"));
    EXPECT_TRUE(rig.gateway->failedStartNeedsStop());
    EXPECT_EQ(outcomeOf(test::startTask(rig.gateway->reconnectPrepared(mode, intent))),
              QStringLiteral("configPrepare <- StateError"));

    // The second round uses a plain mode and so skips the parser, showing that a failed reconnect
    // does not block the next prepare.
    rig.parser->failure = {};
    auto plain = plainMode();
    rig.harness.core->intentOutcomes.push_back(std::optional(QStringLiteral("rev-2")));
    const auto second = test::runTask(rig.gateway->prepareReconnect(plain));
    EXPECT_EQ(outcomeOf(test::startTask(rig.gateway->reconnectPrepared(plain, second))), QStringLiteral("ok"));
    EXPECT_EQ(rig.connections->started.size(), 1u);
    // Index 0 is the second round's start: the first round failed at its configuration and did not
    // reach the repository.
    EXPECT_EQ(rig.connections->connects[0].options.intentRevision, QStringLiteral("rev-2"));
    EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
}

TEST_F(NimbrelGatewayTest, AReconnectThatIsNoLongerThePreparedOneDoesNothing) {
    const VpnMode mode = plainMode();
    // Each row breaks one condition of the match. The second keeps id and name and changes just
    // the link's fragment, so comparing modes by id would not be enough. The fourth offers "rev-9"
    // where the prepare returned no revision.
    const struct {
        const char* name;
        bool prepare;
        std::function<void(GatewayRig&)> between;
        VpnMode mode;
        std::optional<QString> intent;
    } cases[] = {
        {"never prepared", false, [](GatewayRig&) {}, mode, std::nullopt},
        {"the same mode with another configuration", true, [](GatewayRig&) {},
         VpnMode(mode.id(), mode.name(), wsLink(QStringLiteral("Other")), false), std::nullopt},
        {"another mode", true, [](GatewayRig&) {}, smartMode(), std::nullopt},
        {"another intent", true, [](GatewayRig&) {}, mode, QStringLiteral("rev-9")},
        {"a disconnect in between", true, [](GatewayRig& r) { (void)test::runTask(r.gateway->disconnect()); }, mode,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig;
        rig.connections->setStatus(ConnectionStatus::connected());
        if (c.prepare) {
            // No intent outcome is queued, so the prepare answers nullopt; that is why nullopt is
            // the matching intent in the other rows.
            EXPECT_EQ(test::runTask(rig.gateway->prepareReconnect(mode)), std::nullopt);
        }
        c.between(rig);
        // Forgets what the setup did, so that the check below sees nothing but calls made by
        // reconnectPrepared.
        rig.profiles->calls.clear();

        // A stale reconnect is not an error: it ends normally, without touching a profile or the
        // running tunnel.
        EXPECT_EQ(outcomeOf(test::startTask(rig.gateway->reconnectPrepared(c.mode, c.intent))), QStringLiteral("ok"));
        EXPECT_TRUE(rig.profiles->calls.empty());
        EXPECT_TRUE(rig.connections->connects.empty());
    }
}

TEST_F(NimbrelGatewayTest, APrepareOvertakenWhileAskingForTheIntentFailsAsAChangedIntent) {
    GatewayRig rig;
    Completer<void> held;
    rig.harness.core->intentOutcomes.push_back(held);
    auto preparing = test::startTask(rig.gateway->prepareReconnect(plainMode()));
    test::FakeClock::drain();
    // The held outcome already belongs to the prepare, so the disconnect gets its own answer and
    // finishes while the prepare still waits.
    EXPECT_EQ(outcomeOf(rig.disconnect()), QStringLiteral("ok"));
    held.complete();
    test::FakeClock::drain();
    ASSERT_TRUE(preparing.isReady());
    try {
        (void)preparing.result();
        ADD_FAILURE() << "an overtaken prepare answered";
    } catch (const PlatformException& error) {
        // Where an overtaken connect ends quietly, an overtaken prepare throws, so its caller
        // cannot mistake a missing revision for a valid preparation.
        EXPECT_EQ(error.code(), QStringLiteral("VPN_INTENT"));
        EXPECT_EQ(error.details(), Json({{"kind", "intent_changed"}}));
    }
}

// The replacement's admission is asked after the active profile was read, after its previous
// content was read, after the new profile was read back, and by the start right before it stops
// the running worker.
TEST_F(NimbrelGatewayTest, AReplacementRefusedAtAnyConsultationLeavesTheTunnelAndProfileAsTheyWere) {
    const VpnMode mode = plainMode(QStringLiteral("Next"));
    // The first two refusals come before any write, so writes stays empty. The last two come after
    // the mode was written, so the old content has to be written back as a second entry.
    const struct {
        const char* name;
        int refuseAt;  // 0: never
        QStringList writes;
        bool started;
    } cases[] = {
        {"after the active profile was read", 1, {}, false},
        {"after its content was read", 2, {}, false},
        {"after the new profile was read back", 3, {mode.uri(), QStringLiteral("old content")}, false},
        {"at the start", 4, {mode.uri(), QStringLiteral("old content")}, false},
        {"never", 0, {mode.uri()}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig;
        rig.profiles->seedActive(storedProfile(), QStringLiteral("old content"));
        rig.connections->setStatus(ConnectionStatus::connected());
        int asked = 0;
        // The count goes up before the comparison. With refuseAt 3 the answers are true, true,
        // false; with 0 no count matches, so each question is admitted.
        const auto admit = [&asked, refuseAt = c.refuseAt]() { return ++asked != refuseAt; };

        const bool placed = test::runTask(rig.gateway->reconnectTransport(mode, std::nullopt, {}, admit));

        EXPECT_EQ(placed, c.refuseAt == 0);
        // A refusal is final: the gateway asks no further question after it. An admitted
        // replacement asks exactly 4 times.
        EXPECT_EQ(asked, c.refuseAt == 0 ? 4 : c.refuseAt);
        EXPECT_EQ(rig.profiles->writes, c.writes);
        EXPECT_EQ(rig.profiles->content(QStringLiteral("p1")), c.writes.empty() ? QStringLiteral("old content") : c.writes.back());
        EXPECT_EQ(rig.connections->started.size(), c.started ? 1u : 0u);
        // The rollback covers the profile's override as well as its content; otherwise the old
        // configuration would carry the new mode's name.
        if (c.refuseAt == 3 || c.refuseAt == 4) {
            EXPECT_EQ(rig.profiles->active()->userOverride(), storedProfile().userOverride());
        }
    }
}

TEST_F(NimbrelGatewayTest, AReplacementWithoutARunningProfileWritesNothing) {
    GatewayRig rig;
    rig.connections->setStatus(ConnectionStatus::connected());
    int asked = 0;
    EXPECT_FALSE(test::runTask(rig.gateway->reconnectTransport(plainMode(), std::nullopt, {}, [&asked]() {
        ++asked;
        return true;
    })));
    // Admission is asked once, right after the active profile was read. As there is none, the
    // replacement then gives up with false, before any write and although it was admitted.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(rig.profiles->writes.isEmpty());
    EXPECT_TRUE(rig.connections->connects.empty());
}

TEST_F(NimbrelGatewayTest, AFailedReplacementPutsThePreviousContentBackAndFails) {
    GatewayRig rig;
    rig.profiles->seedActive(storedProfile(), QStringLiteral("old content"));
    rig.connections->setStatus(ConnectionStatus::connected());
    // Admission is granted throughout here, so the replacement fails in the start itself, after
    // the profile has been rewritten.
    rig.connections->connectSteps.push_back(Failed(ConnectionFailure::unexpectedText(QStringLiteral("no worker"))));
    const VpnMode mode = plainMode(QStringLiteral("Next"));

    auto replacing = test::startTask(rig.gateway->reconnectTransport(mode, std::nullopt, {}, []() { return true; }));
    test::FakeClock::drain();

    // A refused replacement answers false, but a failed one throws with its stage. In both cases
    // the previous content is put back.
    EXPECT_EQ(outcomeOf(replacing), QStringLiteral("coreStart <- ConnectionFailure"));
    EXPECT_EQ(rig.profiles->writes, (QStringList{mode.uri(), QStringLiteral("old content")}));
}

TEST_F(NimbrelGatewayTest, AReplacementWithoutAdmissionOrOvertakenByTheCaller) {
    for (const bool callerHolds : {true, false}) {
        SCOPED_TRACE(callerHolds ? "caller current" : "caller overtaken");
        GatewayRig rig;
        rig.profiles->seedActive(storedProfile(), QStringLiteral("old content"));
        rig.connections->setStatus(ConnectionStatus::connected());
        // Raises the mark beforehand, so the two passes can be told apart: a placed replacement
        // lowers it and an overtaken one must leave it.
        rig.failOneStop();

        // The third argument is the caller's own test of being current. No admission callback is
        // given, and that does not count as a refusal.
        const bool placed =
            test::runTask(rig.gateway->reconnectTransport(plainMode(), std::nullopt, [callerHolds]() { return callerHolds; }));

        EXPECT_EQ(placed, callerHolds);
        EXPECT_EQ(rig.connections->started.size(), callerHolds ? 1u : 0u);
        EXPECT_EQ(rig.gateway->failedStartNeedsStop(), !callerHolds);
    }
}

TEST_F(NimbrelGatewayTest, DisconnectWhileAlreadyDisconnectedCompletesAtOnce) {
    GatewayRig rig;
    // The fake stop now reports no status of its own, so the disconnect can complete only because
    // the status already read disconnected.
    rig.connections->stopReportsDisconnected = false;
    test::runTask(rig.harness.container->notifier(Preferences::startedByUser)->update(true));

    EXPECT_EQ(outcomeOf(rig.disconnect()), QStringLiteral("ok"));
    EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
    EXPECT_FALSE(rig.startedByUser());
    // The stop is still sent once, without a revision, even though there seemed to be nothing
    // running.
    EXPECT_EQ(rig.connections->disconnects, std::vector<std::optional<QString>>{std::nullopt});
}

TEST_F(NimbrelGatewayTest, DisconnectWaitsFifteenSecondsForTheStatusToReadDisconnected) {
    GatewayRig rig;
    rig.connections->setStatus(ConnectionStatus::connected());
    rig.connections->stopReportsDisconnected = false;

    auto stopping = rig.disconnect();
    // 14999 ms leaves the wait open and 1 ms more reaches the 15 s limit.
    rig.harness.clock.advance(14999ms);
    EXPECT_EQ(outcomeOf(stopping), QStringLiteral("pending"));
    rig.harness.clock.advance(1ms);
    // The timeout leaves as its own kind, without a stage in front. The mark stays up, since the
    // tunnel has not been seen to stop.
    EXPECT_TRUE(outcomeOf(stopping).startsWith(QStringLiteral("TimeoutException"))) << outcomeOf(stopping).toStdString();
    EXPECT_TRUE(rig.gateway->failedStartNeedsStop());

    // A later disconnected status completes the next wait.
    auto again = rig.disconnect();
    // The status changes while the second disconnect is waiting, so it ends through the status
    // event and not through the clock.
    rig.connections->setStatus(ConnectionStatus::disconnected());
    test::FakeClock::drain();
    EXPECT_EQ(outcomeOf(again), QStringLiteral("ok"));
    EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
}

TEST_F(NimbrelGatewayTest, DisconnectClearsStartedByUserWhileTheStopRuns) {
    GatewayRig rig;
    rig.connections->setStatus(ConnectionStatus::connected());
    test::runTask(rig.harness.container->notifier(Preferences::startedByUser)->update(true));
    Completer<void> held;
    // Holds the stop open, which lets the test look at the preference before the stop has
    // finished.
    rig.connections->disconnectSteps.push_back(held);

    auto stopping = rig.disconnect();
    EXPECT_FALSE(rig.startedByUser());
    EXPECT_EQ(outcomeOf(stopping), QStringLiteral("pending"));
    held.complete();
    test::FakeClock::drain();
    EXPECT_EQ(outcomeOf(stopping), QStringLiteral("ok"));
}

class DisconnectReportTest : public NimbrelGatewayTest {
protected:
    void SetUp() override {
        NimbrelGatewayTest::SetUp();
        // The log is shared by the process. Resetting before attaching drops earlier listeners,
        // and resetting in TearDown removes this one, whose callback points at the fixture.
        AppLog::resetForTests();
        AppLog::attach([this](const AppLog::Record& record) { records.push_back(record); });
    }
    void TearDown() override { AppLog::resetForTests(); }

    std::vector<AppLog::Record> records;
};

TEST_F(DisconnectReportTest, AFailedIntentRequestIsRecordedAndThrownOnlyAfterTheStopAndTheWait) {
    GatewayRig rig;
    rig.connections->setStatus(ConnectionStatus::connected());
    // The failed request still carries a revision in its details. The disconnect takes it from
    // there, so the stop goes out with "rev-7" instead of none.
    rig.harness.core->intentOutcomes.push_back(
        ErrorPtr::make(PlatformException(QStringLiteral("VPN_INTENT"), std::nullopt, {{"intentRevision", "rev-7"}})));

    EXPECT_EQ(outcomeOf(rig.disconnect()), QStringLiteral("coreStop <- PlatformException"));
    EXPECT_EQ(rig.connections->disconnects, std::vector<std::optional<QString>>{QStringLiteral("rev-7")});
    // The tunnel did stop; the failure of the request is held back until then, so an unanswered
    // intent does not prevent the stop.
    EXPECT_EQ(rig.harness.container->read(connectionNotifierProvider).value()->format(), QStringLiteral("DISCONNECTED"));
    // Although the status reads disconnected, the mark stays up because the operation as a whole
    // failed.
    EXPECT_TRUE(rig.gateway->failedStartNeedsStop());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["event"], "operationFailed");
    EXPECT_EQ(records[0]["action"], "disconnect");
    EXPECT_EQ(records[0]["failure_stage"], "coreStop");
}

TEST_F(DisconnectReportTest, AStopPreferenceThatWasNotSavedIsOnlyRecorded) {
    GatewayRig rig;
    rig.connections->setStatus(ConnectionStatus::connected());
    test::runTask(rig.harness.container->notifier(Preferences::startedByUser)->update(true));
    // Set after the update above, so the preference is saved as true and the write that fails is
    // the one made by the disconnect.
    rig.harness.store->failAllWrites();

    // The stop matters more than the saved preference: the write failure goes to the log under its
    // own stage and the disconnect succeeds.
    EXPECT_EQ(outcomeOf(rig.disconnect()), QStringLiteral("ok"));
    EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["action"], "disconnect");
    EXPECT_EQ(records[0]["failure_stage"], "preferences");
}

TEST_F(NimbrelGatewayTest, TheNativeIntentAnswerDecidesWhetherAFailedStartStillNeedsAStop) {
    const auto never = [](test::FakeNativeHost& host) { host.neverAnswer(kIntentChannel, QStringLiteral("get_vpn_intent")); };
    // The value is copied into the returned function, which runs long after this call has
    // returned.
    const auto answer = [](Json value) {
        return [value](test::FakeNativeHost& host) { host.answer(kIntentChannel, QStringLiteral("get_vpn_intent"), value); };
    };
    // Silence, errors and answers that are not a boolean raise the mark, since a tunnel might
    // exist. An answer of false or a host without a handler does not. False does not lower a mark
    // that is already up either.
    const struct {
        const char* name;
        std::function<void(test::FakeNativeHost&)> script;
        bool markBefore;
        bool markAfter;
    } cases[] = {
        {"false", answer(false), false, false},
        {"false, marked before", answer(false), true, true},
        {"true", answer(true), false, true},
        {"null", answer(nullptr), false, true},
        {"not a boolean", answer("yes"), false, true},
        {"an error",
         [](test::FakeNativeHost& host) {
             host.fail(kIntentChannel, QStringLiteral("get_vpn_intent"), PlatformException(QStringLiteral("HELPER")));
         },
         false, true},
        {"no handler", [](test::FakeNativeHost&) {}, false, false},
        {"no answer within 3 s", never, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig;
        if (c.markBefore) {
            rig.failOneStop();
        }
        c.script(rig.native);

        auto restoring = test::startTask(rig.gateway->restoreFailedStartStop());
        // The request has to be out before the clock moves, so that the 3 s are counted from it.
        // The other rows are already settled by then, and the advance does not change them.
        test::FakeClock::drain();
        rig.harness.clock.advance(3s);

        EXPECT_EQ(outcomeOf(restoring), QStringLiteral("ok"));
        EXPECT_EQ(rig.gateway->failedStartNeedsStop(), c.markAfter);
        // One question per restore, with no second attempt after an error or a timeout.
        EXPECT_EQ(rig.native.calls(kIntentChannel, QStringLiteral("get_vpn_intent")).size(), 1u);
    }
}

TEST_F(NimbrelGatewayTest, TheHostsIntentHandlerWithoutAHelperAnswersNothingToStop) {
    host::NativeHost native;
    // The relay's callback returns -1, which is how this test has no helper to ask.
    native.addHandler(std::make_unique<host::VpnIntentHandler>(host::HelperRelay::create([]() { return -1; })));
    GatewayRig rig({nativeMessengerProvider.overrideWithValue(static_cast<BinaryMessenger*>(&native))});

    test::runTask(rig.gateway->restoreFailedStartStop());
    EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
}

TEST_F(NimbrelGatewayTest, AnIntentAnswerOvertakenByANewerOperationChangesNothing) {
    GatewayRig rig;
    // The answer true would raise the mark, but it comes after 1 s, when a connect has already run
    // to its end. Applying it then would ask for a stop of a tunnel that started properly.
    rig.native.answer(kIntentChannel, QStringLiteral("get_vpn_intent"), true, 1s);
    auto restoring = test::startTask(rig.gateway->restoreFailedStartStop());
    test::FakeClock::drain();
    EXPECT_EQ(outcomeOf(rig.connect(plainMode())), QStringLiteral("ok"));
    rig.harness.clock.advance(1s);
    EXPECT_EQ(outcomeOf(restoring), QStringLiteral("ok"));
    EXPECT_FALSE(rig.gateway->failedStartNeedsStop());
}

// The core's local proxy port, as the option holds it (the option's own checks left out, so a
// port it would refuse can be held too).
Override mixedPortOf(int port) {
    return ConfigOptions::mixedPort.overrideWith([port](CellRef ref) {
        // Nothing is stored under this key in these tests, so reading the option gives the port
        // passed in.
        return std::make_shared<PreferencesNotifier<int>>(
            PreferencesNotifier<int>::Entry(requireLoadedPreferences(ref), QStringLiteral("mixed-port"), port));
    });
}

// The transport check through a local CONNECT proxy, standing for the core's mixed port, to a
// TLS origin of the tests' authority standing for the connectivity check.
class TransportCheckTest : public NimbrelGatewayTest {
protected:
    GatewayRig rigWithProxyPort(int port, std::optional<QString> url = std::nullopt) {
        // The rig is built in place by this return, with no copy or move. That matters because its
        // callbacks capture its address and would otherwise point at a rig that is gone.
        return GatewayRig({mixedPortOf(port),
                           connectivityCheckUrlProvider.overrideWithValue(url.value_or(
                               origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/generate_204")))),
                           serviceClientsProvider.overrideWithValue(
                               HttpClientFactory(HttpClientOptions{.extraCaPem = origin.caPem()}))});
    }

    test::TestOrigin origin{test::TestOrigin::Transport::tls};
    test::TestConnectProxy proxy;
};

TEST_F(TransportCheckTest, OnlyA204ThroughTheLocalProxyConfirmsTheTransport) {
    proxy.mapHost("localhost", "127.0.0.1");
    // A 200 is refused as well: a page put in the way by a network could answer that, while a 204
    // has no body to offer.
    const struct {
        const char* name;
        test::ScriptedReply reply;
        bool confirmed;
    } cases[] = {
        {"204", test::ScriptedReply::withStatus(204), true},
        {"200", test::ScriptedReply::withStatus(200, "ok"), false},
        {"a redirect", test::ScriptedReply::redirect(302, "https://localhost/generate_204"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        origin.script("/generate_204", c.reply);
        GatewayRig rig = rigWithProxyPort(proxy.port());
        EXPECT_EQ(test::runTask(rig.gateway->confirmTransport()), c.confirmed);
    }
    EXPECT_EQ(origin.hits("/generate_204"), 3);
    // Three tunnels, each to the origin's own port. Had the redirect been followed, a fourth
    // target, localhost:443, would appear here.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>(3, "localhost:" + std::to_string(origin.port())));
}

// One limit on the check's own clock bounds the whole exchange up to the head, the connection
// through the proxy and the TLS handshake included, whatever real time passed meanwhile.
TEST_F(TransportCheckTest, WhateverHoldsTheCheckPastThreeSecondsFailsIt) {
    proxy.mapHost("localhost", "127.0.0.1");
    // The head is held, so the exchange gets through the proxy and the handshake and then waits
    // for the status line.
    test::ScriptedReply held = test::ScriptedReply::withStatus(204);
    held.holdHead = true;
    origin.script("/generate_204", held);
    // Takes the tunnel's TCP connection and never answers the TLS handshake.
    const test::LoopbackSocket mute = test::listenOnLoopback(4);
    // The rows depend on their order. The held handshake does not reach origin, so progress is
    // read from the proxy, whose second target means the second row because the first row left one
    // there.
    const struct {
        const char* name;
        QString url;
        std::function<bool()> underWay;
    } cases[] = {
        {"a held head", origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/generate_204")),
         [this] { return origin.hits("/generate_204") == 1; }},
        {"a held handshake", QStringLiteral("https://localhost:%1/generate_204").arg(mute.port),
         [this] { return proxy.targets().size() == 2; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayRig rig = rigWithProxyPort(proxy.port(), c.url);
        auto checking = test::startTask(rig.gateway->confirmTransport());
        // Sockets move in real time and the limit in fake time. The clock may move only once the
        // exchange is stuck where the row wants it.
        test::waitUntil(c.underWay);
        rig.harness.clock.advance(2999ms);
        EXPECT_FALSE(checking.isReady());
        rig.harness.clock.advance(1ms);
        test::FakeClock::drain();
        ASSERT_TRUE(checking.isReady()) << "ended by the check's own clock";
        // Running out of time answers false and does not throw, so a caller sees it like any other
        // transport that was not confirmed.
        EXPECT_FALSE(checking.result());
    }
    origin.release();
    ::close(mute.socket);
}

TEST_F(TransportCheckTest, APortOutsideTheRangeAnswersFalseWithoutARequest) {
    // Zero and -1 lie below the valid range and 65536 just above it. The answer is false, where
    // the public address lookup fails with an error.
    for (const int port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        GatewayRig rig = rigWithProxyPort(port);
        EXPECT_FALSE(test::runTask(rig.gateway->confirmTransport()));
    }
    EXPECT_TRUE(proxy.targets().empty());
    EXPECT_EQ(origin.hits("/generate_204"), 0);
}

// The real connection and profile repositories, database and status cell over the fake core
// link; the stand-in core parses links for the configuration builder, and the profile's core step
// is faked so the content handed over can be read back.
class NimbrelGatewayRoadTest : public NimbrelGatewayTest {
protected:
    void SetUp() override {
        NimbrelGatewayTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so a core that did not start
        // is reported with its own error.
        ASSERT_TRUE(core.ready()) << core.error().toStdString();
        harness.initCore();
        gateway = std::make_shared<NimbrelGateway>(*harness.container);
    }

    std::optional<ProfileEntity> activeProfile() {
        // Reads through the repository itself, so the profile seen is the one stored and not a
        // fake's record.
        auto repository = test::runTask(prepareProfileRepositoryForConnect(*harness.container));
        const auto active = test::runTask(repository->watchActiveProfile().first());
        // EXPECT is used because an ASSERT cannot stand in a function that returns a value. An
        // empty stream is reported, then turned into "no profile" by the line below.
        EXPECT_TRUE(active.has_value());
        return active.value_or(std::nullopt);
    }
    bool startedByUser() { return harness.container->read(Preferences::startedByUser); }

    // The order is needed: parser is made from core.client(), and harness is initialised with both
    // parser and profileCore.
    test::StandInCore core;
    std::shared_ptr<ModeConfigurationParser> parser = std::make_shared<CoreClientModeParser>(core.client());
    std::shared_ptr<test::FakeProfileCoreService> profileCore = std::make_shared<test::FakeProfileCoreService>();
    test::CoreServiceHarness harness{{
        appInfoProvider.overrideWithValue(AppInfoEntity{.version = QStringLiteral("1.0")}),
        profileCoreServiceProvider.overrideWithValue(std::shared_ptr<ProfileCoreService>(profileCore)),
        modeConfigurationParserProvider.overrideWithValue(parser),
    }};
    std::shared_ptr<NimbrelGateway> gateway;
};

TEST_F(NimbrelGatewayRoadTest, AnOwnedModeStartsFromItsLinkAndAnExternalOneFromTheBuiltConfiguration) {
    const VpnMode owned = plainMode();
    test::runTask(gateway->connect(owned));

    // For an owned mode the content handed to the core is the link, unchanged.
    EXPECT_EQ(profileCore->validatedContents.last(), owned.uri());
    const auto first = activeProfile();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->userOverride(), modeOverride(owned.name()));
    ASSERT_EQ(harness.core->preparedPaths.size(), 1u);
    // The core is given a file named after the profile's id, which ties the start to the profile
    // that was just written.
    EXPECT_TRUE(harness.core->preparedPaths[0].endsWith(QStringLiteral("/configs/") + first->id() + QStringLiteral(".json")));
    EXPECT_TRUE(startedByUser());
    EXPECT_FALSE(gateway->failedStartNeedsStop());

    // The next connect would be refused while the status still reads connected.
    test::runTask(gateway->disconnect());
    EXPECT_FALSE(startedByUser());
    EXPECT_EQ(harness.service()->status(), CoreStatus::stopped());

    // Same id, name and link as the owned mode, so a difference in the content can come only from
    // the origin.
    const VpnMode external(owned.id(), owned.name(), owned.uri(), false, std::nullopt, {}, VpnModeOrigin::external);
    const QString built = test::runTask(ModeConfigurationBuilder(parser).prepareNativeModeConfiguration(external));
    // If the built configuration equalled the link, the check after the connect could not tell the
    // two paths apart.
    ASSERT_NE(built, owned.uri());
    test::runTask(gateway->connect(external));

    EXPECT_EQ(profileCore->validatedContents.last(), built);
    const auto second = activeProfile();
    ASSERT_TRUE(second);
    // The second connect rewrites the first one's profile, although the content is now of another
    // kind.
    EXPECT_EQ(second->id(), first->id());
    EXPECT_EQ(harness.core->preparedPaths.size(), 2u);
    EXPECT_EQ(harness.service()->status(), CoreStatus::started());
}

TEST(FakeNimbrelGatewayTest, AnswersFromItsScriptsAndRecordsTheCalls) {
    auto gateway = std::make_shared<test::FakeNimbrelGateway>();
    // Each method of the fake has its own queue. A reply is returned, an error thrown, and a hold
    // keeps the task waiting until it is released.
    gateway->prepareReconnectScript.enqueueReply(QStringLiteral("rev-1"));
    gateway->connectScript.enqueueError(SubscriptionException(QStringLiteral("Нет доступа.")));
    gateway->disconnectScript.enqueueHold();

    EXPECT_EQ(test::runTask(gateway->prepareReconnect(plainMode())), QStringLiteral("rev-1"));
    EXPECT_THROW(test::runTask(gateway->connect(plainMode())), SubscriptionException);
    // Neither this method nor confirmTransport has a script here, and both then answer true.
    EXPECT_TRUE(test::runTask(gateway->reconnectTransport(plainMode(), std::nullopt, []() { return true; })));
    EXPECT_TRUE(test::runTask(gateway->confirmTransport()));
    auto stopping = test::startTask(gateway->disconnect());
    test::FakeClock::drain();
    EXPECT_FALSE(stopping.isReady());
    // unit is the value given to a hold on a method that returns nothing.
    gateway->disconnectScript.releaseNext(unit);
    test::waitReady(stopping);

    gateway->setFailedStartNeedsStop(true);
    EXPECT_TRUE(gateway->failedStartNeedsStop());
    EXPECT_EQ(gateway->connectScript.lastCall().request.id(), plainMode().id());
    // The recorded request keeps the caller's callback, so a test can call it later to see what
    // the caller would say.
    EXPECT_TRUE(gateway->reconnectTransportScript.lastCall().request.isCurrent());
}

}  // namespace
}  // namespace quil
