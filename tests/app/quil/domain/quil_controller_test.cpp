/*
 * Exercises the controller behind a VPN client's power button: its guards, error sentences, log
 * events, traffic rates and cancellation. Most tests build a harness with a fake clock and a
 * scripted gateway, seed it with a snapshot, then drive it by toggle, by coreState reports or by
 * the exclusive gate. They read the outcome from the controller's getters and from the log records
 * that the fixture gathers. User intent arrives through toggle and the core's word through
 * coreState, and many cases interleave the two. A held script plus a drain of the fake clock
 * freezes an operation midway so its intermediate state can be checked. The last test replaces the
 * scripted gateway with the real one over a fake core link.
 */
#include "app/quil/domain/quil_controller.h"

#include "app/core/app_info/app_info.h"
#include "app/core/events/app_log.h"
#include "app/core/models/vpn_operation_failure.h"
#include "app/core/preferences/preferences.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/async_test_util.h"
#include "tests/support/core_service_harness.h"
#include "tests/support/fake_profile_core_service.h"
#include "tests/support/stand_in_core.h"
#include "tests/support/qt_printers.h"
#include "tests/support/quil_controller_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quil {
namespace {

using namespace std::chrono_literals;
using test::QuilControllerTestAccess;
using Json = AppLog::Record;

// Shared by the controller tests below. One records vector lives for a whole test, so a test that
// builds several harnesses mixes their events unless it clears the vector between them.
class QuilControllerTest : public ::testing::Test {
protected:
    // The log is reset before the sink is attached, so each test starts from its own sink. The
    // sink captures this fixture by pointer, which is why TearDown resets the log again before the
    // fixture is destroyed.
    void SetUp() override {
        ServiceOrigin::setCurrent({});
        AppLog::resetForTests();
        AppLog::attach([this](const Json& record) { records.push_back(record); });
    }
    void TearDown() override {
        AppLog::resetForTests();
    }

    // Records of one event kind, oldest first.
    std::vector<Json> eventsOf(const char* event) const {
        // Returns copies, so a result stays valid after records is cleared or grows.
        std::vector<Json> out;
        for (const auto& record : records) {
            if (record["event"] == event) {
                out.push_back(record);
            }
        }
        return out;
    }

    // Presses the power button and lets everything that can run do so. The returned future may
    // still be pending: when the connect script is held, the caller checks isReady after releasing
    // it. Callers that expect the press to finish at once ignore the result.
    static SharedFuture<void> toggle(QuilController& controller) {
        auto future = test::startTask(controller.toggle());
        test::FakeClock::drain();
        return future;
    }

    std::vector<Json> records;
};

// The co_return makes this a coroutine, so the rethrown error is stored in the returned task and
// surfaces when that task is awaited, not at the call. The error is taken by value because the
// coroutine frame has to own it.
QCoro::Task<void> failWith(ErrorPtr error) {
    error.rethrow();
    co_return;
}

TEST(TunnelStateTest, NamesAndTextForms) {
    const struct {
        TunnelState state;
        const char* name;
    } cases[] = {
        {TunnelState::disconnected, "disconnected"}, {TunnelState::connecting, "connecting"},
        {TunnelState::connected, "connected"},       {TunnelState::disconnecting, "disconnecting"},
        {TunnelState::failed, "failed"},
    };
    // The text form is the short name behind a fixed prefix: connecting gives "connecting" and
    // "TunnelState.connecting".
    for (const auto& c : cases) {
        EXPECT_EQ(tunnelStateName(c.state), QString::fromLatin1(c.name));
        EXPECT_EQ(tunnelStateText(c.state), QStringLiteral("TunnelState.") + QString::fromLatin1(c.name));
    }
}

TEST(LogModeCodeTest, ModesGiveTheirEventCodes) {
    const QString link = QStringLiteral("vless://u@h.example:443?type=ws&security=tls#x");
    // Builds a mode with the default origin, so the rows differ just in id and in the technical
    // flag.
    const auto owned = [&](const QString& id, bool technical = false) {
        return VpnMode(id, QStringLiteral("m"), link, technical);
    };
    // The rows also fix which property wins. An external origin beats the id "smart", and so does
    // the technical flag, which gives "direct". For other ids a known place is enough:
    // "frankfurt-velmor" is logged as "frankfurt", while an id that is not recognised, such as
    // "new-york", becomes "unknown" and does not reach the log as it stands.
    const struct {
        std::optional<VpnMode> mode;
        const char* code;
    } cases[] = {
        {std::nullopt, "unknown"},
        {VpnMode(QStringLiteral("smart"), QStringLiteral("m"), link, false, std::nullopt, {}, VpnModeOrigin::external),
         "external"},
        {owned(QStringLiteral("smart"), true), "direct"},
        {owned(QStringLiteral("smart")), "smart"},
        {owned(QuilLogicalModes::dynamicId), "dynamic"},
        {owned(QStringLiteral("frankfurt-velmor")), "frankfurt"},
        {owned(QStringLiteral("new-york")), "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logModeCode(c.mode), QString::fromLatin1(c.code)) << c.code;
    }
}

// Uses a harness that has not been seeded, so these are the values a controller has before any
// snapshot arrives.
TEST_F(QuilControllerTest, StartsWithItsInitialFields) {
    test::QuilControllerHarness h;
    const auto& c = *h.controller;
    EXPECT_EQ(c.state(), TunnelState::disconnected);
    EXPECT_EQ(c.coreTunnelState(), TunnelState::disconnected);
    // Five flags are joined in one expectation; it fails if a single one is set, without telling
    // which.
    EXPECT_FALSE(c.busy() || c.initialized() || c.showTechnicalModes() || c.cancelInFlight() || c.disposed());
    EXPECT_TRUE(c.automaticTransportSelection());
    EXPECT_EQ(c.manualTransport(), QStringLiteral("vless-ws"));
    EXPECT_EQ(c.connectableTransports(),
              (QStringList{QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")}));
    // These getters return optionals, so the test is for presence: a rate of 0.0 would fail here
    // just as 8.0 would.
    EXPECT_FALSE(c.error() || c.settingsError() || c.connectedAt() || c.downloadMbps() || c.uploadMbps());
    EXPECT_FALSE(c.activeMode() || c.selectedId() || c.ownedSnapshot() || c.externalSnapshot());
    EXPECT_EQ(c.profileUrl(), appApiProfileUrl());
    EXPECT_FALSE(c.canToggle());
    EXPECT_FALSE(c.canSelect());
}

// Fixes three guards together: whether the button may be pressed, whether another mode may be
// chosen, and whether a press means retrying a disconnect. They are separate because a press can
// mean connect, cancel or disconnect, and each has its own preconditions.
TEST_F(QuilControllerTest, GuardsFollowStateAccessAndTheSelectedTransport) {
    // Returns a setup step that seeds the harness first and then overrides the manual transport;
    // in the other order the seed could replace the override.
    const auto smartWith = [](const QString& transport) {
        return [transport](test::QuilControllerHarness& h) {
            h.seed();
            QuilControllerTestAccess::setManualTransport(*h.controller, transport);
        };
    };
    const auto seeded = [](test::QuilControllerHarness& h) { h.seed(); };
    // Access matters for starting a connection. An unknown answer (nullopt) lets the press through
    // and false blocks it, yet a connected tunnel without access can still be toggled, because
    // that press disconnects. A disposed controller refuses the press but still reports canSelect
    // as true. The failed-start mark turns the press into a disconnect retry, except while
    // connected, where the press is an ordinary disconnect anyway.
    const struct {
        const char* name;
        std::optional<bool> access;
        std::function<void(test::QuilControllerHarness&)> setup;
        bool canToggle;
        bool canSelect;
        bool canRetryDisconnect;
    } cases[] = {
        {"ready", true, seeded, true, true, false},
        {"access unknown counts as usable", std::nullopt, seeded, true, true, false},
        {"access not usable", false, seeded, false, false, false},
        {"not initialised", true, [](auto& h) { QuilControllerTestAccess::seed(*h.controller, h.snapshot, h.transportMode().id(), false); },
         false, false, false},
        {"nothing selected", true, [](auto& h) { QuilControllerTestAccess::seed(*h.controller, h.snapshot, QString()); },
         false, true, false},
        {"transport outside the connectable set", true, smartWith(QStringLiteral("vless-xhttp")), false, true, false},
        {"another connectable transport", true, smartWith(QStringLiteral("hysteria2")), true, true, false},
        {"connected without access", false,
         [](auto& h) {
             h.seed();
             QuilControllerTestAccess::setState(*h.controller, TunnelState::connected);
         },
         true, false, false},
        {"connecting is a cancel", true,
         [](auto& h) {
             h.seed();
             QuilControllerTestAccess::setState(*h.controller, TunnelState::connecting);
         },
         true, false, false},
        {"a pending disconnect", true,
         [](auto& h) {
             h.seed();
             QuilControllerTestAccess::setState(*h.controller, TunnelState::disconnecting);
         },
         true, false, true},
        {"a failed start that needs a stop", true,
         [](auto& h) {
             h.seed();
             h.gateway->setFailedStartNeedsStop(true);
         },
         true, false, true},
        {"the mark while connected", true,
         [](auto& h) {
             h.seed();
             h.gateway->setFailedStartNeedsStop(true);
             QuilControllerTestAccess::setState(*h.controller, TunnelState::connected);
         },
         true, true, false},
        {"disposed", true,
         [](auto& h) {
             h.seed();
             h.controller->dispose();
         },
         false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per row keeps a forced state or a gateway mark from leaking into the next
        // row. The access value is captured by copy, so it stays fixed for the life of the
        // harness.
        test::QuilControllerHarness h({.accessReady = [access = c.access] { return access; }});
        c.setup(h);
        EXPECT_EQ(h.controller->canToggle(), c.canToggle);
        EXPECT_EQ(h.controller->canSelect(), c.canSelect);
        EXPECT_EQ(h.controller->canRetryDisconnect(), c.canRetryDisconnect);
    }
}

// Walks through three situations: nothing seeded, a known id selected, and an id that the snapshot
// does not hold.
TEST_F(QuilControllerTest, SelectedModeAndItsConnectableTransports) {
    test::QuilControllerHarness h;
    EXPECT_FALSE(h.controller->selected());
    EXPECT_TRUE(h.controller->availableTransportIds().isEmpty());
    h.seed();
    ASSERT_TRUE(h.controller->selected());
    EXPECT_EQ(h.controller->selected()->id(), h.transportMode().id());
    // The fixture's Smart mode also offers "vless-xhttp" and "amneziawg".
    EXPECT_EQ(h.controller->availableTransportIds(),
              (QStringList{QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")}));
    // The selection is looked up in the snapshot, so a stale id yields no selected mode instead of
    // a failure.
    QuilControllerTestAccess::seed(*h.controller, h.snapshot, QStringLiteral("no-such-mode"));
    EXPECT_FALSE(h.controller->selected());
}

// One row per sentence of the gate. `setup` runs before the gate; `body` fails inside it.
TEST_F(QuilControllerTest, EachFailureSelectsItsSentenceAndState) {
    using Harness = test::QuilControllerHarness;
    // Fills the setup or during column of rows that need no extra step.
    const auto none = [](Harness&) {};
    const auto plain = [] { return ErrorPtr::make(StateError(QStringLiteral("boom"))); };
    const auto subscription = [] { return ErrorPtr::make(SubscriptionException(QStringLiteral("Ссылка устарела."))); };
    // Makes a factory for a file system error wrapped in an operation failure, the nesting in
    // which the gate meets it. Both parts count: code 28 gives the no-space sentence at the
    // profileWrite and directories stages, but at profileRead it falls back to the ordinary start
    // failure, and so does code 13 at profileWrite.
    const auto profileWrite = [](long code, VpnOperationStage stage = VpnOperationStage::profileWrite) {
        return [code, stage] {
            return ErrorPtr::make(VpnOperationFailure(
                stage, ErrorPtr::make(FileSystemException(QStringLiteral("write"), QStringLiteral("/p"), code))));
        };
    };
    // Goes through coreState instead of forcing the state, so both the controller's own state and
    // its view of the core become connected before the gate opens.
    const auto coreConnected = [](Harness& h) { h.controller->coreState(TunnelState::connected); };
    // The rows pin the precedence between sentences. A settings operation keeps its own sentence
    // even for a subscription failure, whose text is shown elsewhere, as in an import or a
    // connect. The end state follows the core: a failed toggle normally ends in failed, but in
    // connected when the core is still up. A failed non-connection operation, such as a refresh,
    // leaves the state at disconnected.
    const struct {
        const char* name;
        const char* operation;
        bool connection;
        std::function<void(Harness&)> setup;
        std::function<ErrorPtr()> error;
        // Runs inside the body before it fails.
        std::function<void(Harness&)> during;
        QString message;
        bool settingsError;
        TunnelState state;
    } cases[] = {
        {"settings", "settings", false, none, subscription, none, QuilController::kSettingsFailed, true,
         TunnelState::disconnected},
        {"import, not a subscription failure", "external-import", false, none, plain, none,
         QuilController::kExternalFailed, false, TunnelState::disconnected},
        {"remove, not a subscription failure", "external-remove", false, none, plain, none,
         QuilController::kExternalFailed, false, TunnelState::disconnected},
        {"import, a subscription failure", "external-import", false, none, subscription, none,
         QStringLiteral("Ссылка устарела."), false, TunnelState::disconnected},
        {"profile write, disk full", "toggle", true, none, profileWrite(28), none, QuilController::kNoSpace, false,
         TunnelState::failed},
        {"profile write, quota", "toggle", true, none, profileWrite(112), none, QuilController::kNoSpace, false,
         TunnelState::failed},
        {"directories, disk full", "refresh", false, none, profileWrite(28, VpnOperationStage::directories), none,
         QuilController::kNoSpace, false, TunnelState::disconnected},
        {"profile read, disk full", "toggle", true, none, profileWrite(28, VpnOperationStage::profileRead), none,
         QuilController::kStartFailed, false, TunnelState::failed},
        {"profile write, another code", "toggle", true, none, profileWrite(13), none, QuilController::kStartFailed,
         false, TunnelState::failed},
        {"a subscription failure of a connect", "toggle", true, none, subscription, none,
         QStringLiteral("Ссылка устарела."), false, TunnelState::failed},
        {"began up, the core went down", "toggle", true, coreConnected, plain,
         [](Harness& h) { h.controller->coreState(TunnelState::disconnected); }, QuilController::kStateNotSaved,
         false, TunnelState::disconnected},
        {"disconnecting, the core still up", "disconnect", true, coreConnected, plain,
         [](Harness& h) { QuilControllerTestAccess::setState(*h.controller, TunnelState::disconnecting); },
         QuilController::kDisconnectUnconfirmed, false, TunnelState::connected},
        {"disconnecting, the core down", "disconnect", true, none, plain,
         [](Harness& h) { QuilControllerTestAccess::setState(*h.controller, TunnelState::disconnecting); },
         QuilController::kDisconnectUnconfirmed, false, TunnelState::disconnected},
        {"a failed connect", "toggle", true, none, plain, none, QuilController::kStartFailed, false,
         TunnelState::failed},
        {"a failed connect, the core still connected", "toggle", true, coreConnected, plain, none,
         QuilController::kStartFailed, false, TunnelState::connected},
        {"no snapshot", "refresh", false, [](Harness& h) { QuilControllerTestAccess::seed(*h.controller, std::nullopt, std::nullopt); },
         plain, none, QuilController::kModesNotLoaded, false, TunnelState::disconnected},
        {"otherwise", "refresh", false, none, plain, none, QuilController::kRefreshFailed, false,
         TunnelState::disconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before the harness is built, so that the single operationFailed event expected
        // below belongs to this row.
        records.clear();
        Harness h;
        h.seed();
        c.setup(h);
        auto& controller = *h.controller;
        // Calls the gate directly with a body of the test's choosing, which allows operation names
        // and errors that would be awkward to reach through the public methods. The body refers to
        // h and c by reference, so it must finish within this iteration; the isReady assertion
        // below confirms that it has.
        auto gate = test::startTask(QuilControllerTestAccess::exclusive(
            controller,
            [&h, &c]() {
                // Runs once the gate is already open. That timing makes the "began up" row work:
                // the tunnel is connected when the operation starts and drops inside it, which
                // selects kStateNotSaved and not a start failure.
                c.during(h);
                return failWith(c.error());
            },
            QString::fromLatin1(c.operation), c.connection));
        test::FakeClock::drain();
        ASSERT_TRUE(gate.isReady());
        // The gate swallows the body's error. A caller learns of a failure from error() and the
        // log, not from an exception on the task.
        EXPECT_NO_THROW(gate.result());
        EXPECT_EQ(controller.error(), c.message);
        // A settings failure fills both fields with the same sentence; for the other operations
        // settingsError has to stay empty.
        EXPECT_EQ(controller.settingsError(), c.settingsError ? std::optional(c.message) : std::nullopt);
        EXPECT_EQ(controller.state(), c.state);
        EXPECT_FALSE(controller.busy());
        const auto failed = eventsOf("operationFailed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_TRUE(failed[0].contains("duration_ms"));
        EXPECT_TRUE(failed[0].contains("error_kind"));
    }
}

// Takes the failure along the full path, from the gateway through toggle, where the table above
// fed it straight into the gate.
TEST_F(QuilControllerTest, AFailedConnectClearsTheConnectionDataAndRecordsAFailure) {
    test::QuilControllerHarness h;
    h.seed();
    h.gateway->connectScript.enqueueError(VpnOperationFailure(
        VpnOperationStage::profileWrite,
        ErrorPtr::make(FileSystemException(QStringLiteral("write"), QStringLiteral("/p"), 28))));
    toggle(*h.controller);
    EXPECT_EQ(h.gateway->connectScript.callCount(), 1u);
    EXPECT_EQ(h.controller->state(), TunnelState::failed);
    EXPECT_EQ(h.controller->error(), QuilController::kNoSpace);
    EXPECT_FALSE(h.controller->activeMode());
    const auto states = eventsOf("connectionState");
    // Exactly one event: the controller's own move to connecting writes no connectionState record,
    // so the first one here is the failure.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["state"], "failed");
    EXPECT_EQ(states[0]["quality"], "failure");
    const auto failed = eventsOf("operationFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["action"], "toggle");
    // The log looks through the wrapper: the stage comes from the outer operation failure and the
    // code 28 from the file system error inside it.
    EXPECT_EQ(failed[0]["failure_stage"], "profileWrite");
    EXPECT_EQ(failed[0]["os_error_code"], 28);
}

// Two operations overlap here: the connect, which holds the gate, and the cancellation that
// overtakes it. Holding both scripts lets the test finish them in the awkward order, with the
// disconnect first and the connect afterwards.
TEST_F(QuilControllerTest, WhileAConnectIsHeldASecondToggleCancelsAndEverythingElseIsDropped) {
    int refreshes = 0;
    test::QuilControllerHarness h;
    h.seed();
    records.clear();  // the start's own gate records
    auto& controller = *h.controller;
    int notifications = 0;
    auto listening = controller.addListener([&] { ++notifications; });
    h.gateway->connectScript.enqueueHold();
    h.gateway->disconnectScript.enqueueHold();

    auto connecting = toggle(controller);
    EXPECT_EQ(controller.state(), TunnelState::connecting);
    EXPECT_TRUE(controller.busy());
    ASSERT_TRUE(controller.activeMode());
    EXPECT_EQ(h.gateway->connectScript.lastCall().request.id(), h.transportMode().id());
    // Busy does not block the button while connecting, since the next press is a cancel.
    EXPECT_TRUE(controller.canToggle());

    // The cancel calls the gateway's disconnect while the connect is still waiting; it does not
    // queue behind the gate.
    auto cancelling = toggle(controller);
    EXPECT_EQ(controller.state(), TunnelState::disconnecting);
    EXPECT_TRUE(controller.cancelInFlight());
    EXPECT_EQ(h.gateway->disconnectScript.callCount(), 1u);
    // With a cancellation under way a further press has nothing left to do, so the guard closes
    // until the disconnect returns.
    EXPECT_FALSE(controller.canToggle());

    // A third press, another gate operation and an exit request all do nothing now.
    auto third = toggle(controller);
    EXPECT_TRUE(third.isReady());
    // A gate that is taken drops new work instead of queueing it: the task is ready at once and
    // its body does not run. The refreshes counter is read at the end of the test to show that it
    // was not merely postponed.
    auto refresh = test::startTask(QuilControllerTestAccess::exclusive(
        controller,
        [&refreshes]() -> QCoro::Task<void> {
            ++refreshes;
            co_return;
        },
        QStringLiteral("refresh"), false));
    EXPECT_TRUE(refresh.isReady());
    auto exit = test::startTask(controller.prepareToExit());
    test::FakeClock::drain();
    ASSERT_TRUE(exit.isReady());
    // False tells the caller that the exit did not get a completed disconnect. The call counts
    // below show that it did not send a second one either.
    EXPECT_FALSE(exit.result());
    EXPECT_EQ(h.gateway->disconnectScript.callCount(), 1u);
    EXPECT_EQ(h.gateway->connectScript.callCount(), 1u);

    h.gateway->disconnectScript.releaseNext(Unit{});
    test::FakeClock::drain();
    EXPECT_TRUE(cancelling.isReady());
    EXPECT_FALSE(controller.cancelInFlight());
    EXPECT_EQ(controller.state(), TunnelState::disconnected);
    EXPECT_FALSE(controller.activeMode());
    // Still busy although the tunnel is down, because the gate belongs to the first toggle, whose
    // connect has not returned.
    EXPECT_TRUE(controller.busy());

    // The overtaken connect fails late: its failure is dropped.
    h.gateway->connectScript.failNext(ErrorPtr::make(StateError(QStringLiteral("late"))));
    test::FakeClock::drain();
    EXPECT_TRUE(connecting.isReady());
    EXPECT_FALSE(controller.busy());
    EXPECT_EQ(controller.state(), TunnelState::disconnected);
    EXPECT_FALSE(controller.error());
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(eventsOf("operationFailed").empty());
    const auto starts = eventsOf("operationStart");
    // One start for two effective presses: the connect opened the gate, while the cancelling press
    // bypassed it and logged no operationStart.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["action"], "toggle");
    EXPECT_GT(notifications, 0);
    EXPECT_TRUE(controller.canToggle());
}

// When the stop itself fails, the controller falls back on what the core last reported. With the
// core down the tunnel is in fact off, so the state is disconnected; with the core up it returns
// to connected. While the core is still connecting neither is settled, and the state stays at
// disconnecting.
TEST_F(QuilControllerTest, AFailedDisconnectOfACancellationKeepsTheCoresWord) {
    const struct {
        const char* name;
        TunnelState core;
        TunnelState state;
        QString message;
    } cases[] = {
        {"the core is down", TunnelState::disconnected, TunnelState::disconnected, QuilController::kStateNotSaved},
        {"the core is still connected", TunnelState::connected, TunnelState::connected,
         QuilController::kDisconnectUnconfirmed},
        {"the core is connecting", TunnelState::connecting, TunnelState::disconnecting,
         QuilController::kDisconnectUnconfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        test::QuilControllerHarness h;
        h.seed();
        h.gateway->connectScript.enqueueHold();
        h.gateway->disconnectScript.enqueueError(StateError(QStringLiteral("stop failed")));
        auto connecting = toggle(*h.controller);
        // Skipped for disconnected, which is already the core state of a fresh controller.
        if (c.core != TunnelState::disconnected) {
            h.controller->coreState(c.core);
        }
        // The core's report may have moved the controller out of connecting. Forcing it back makes
        // the next press a cancellation in each row, and leaves the core state as reported.
        QuilControllerTestAccess::setState(*h.controller, TunnelState::connecting);
        toggle(*h.controller);
        EXPECT_EQ(h.controller->state(), c.state);
        EXPECT_EQ(h.controller->error(), c.message);
        const auto failed = eventsOf("operationFailed");
        // The connect is still held at this point, so the single failure can only be that of the
        // stop.
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["action"], "disconnect");
        // Lets the overtaken connect return so that its task ends before the harness goes out of
        // scope.
        h.gateway->connectScript.releaseNext(Unit{});
        test::FakeClock::drain();
        EXPECT_TRUE(connecting.isReady());
    }
}

// The quality of an ending depends on who caused it. A disconnect reported by the core without a
// press counts as dropped, the same report after a press as manual, and a connect that was
// cancelled before it came up has no quality at all.
TEST_F(QuilControllerTest, ConnectionStateEventsCarryTheConnectionsQuality) {
    using Harness = test::QuilControllerHarness;
    // In the quality and duration columns nullopt means that the key must be missing from the
    // record, not that it is present and empty.
    const struct {
        const char* name;
        std::function<void(Harness&, QuilControllerTest&)> run;
        const char* lastState;
        std::optional<const char*> quality;
        std::optional<qint64> duration;
    } cases[] = {
        {"a plain connect",
         [](Harness& h, QuilControllerTest&) {
             toggle(*h.controller);
             h.controller->coreState(TunnelState::connecting);
             // The clock moves just here, between the press and the connected report, so the
             // logged duration is exactly 1500 ms.
             h.clock.advance(1500ms);
             h.controller->coreState(TunnelState::connected);
         },
         "connected", "success", 1500},
        {"a drop by the core",
         [](Harness& h, QuilControllerTest&) {
             toggle(*h.controller);
             h.controller->coreState(TunnelState::connected);
             h.controller->coreState(TunnelState::disconnected);
         },
         "disconnected", "dropped", std::nullopt},
        {"a user's disconnect after connected",
         [](Harness& h, QuilControllerTest&) {
             toggle(*h.controller);
             h.controller->coreState(TunnelState::connected);
             toggle(*h.controller);
             // Confirms that the second press reached the gateway, so the later disconnected
             // report is the answer to a user's request.
             EXPECT_EQ(h.gateway->disconnectScript.callCount(), 1u);
             h.controller->coreState(TunnelState::disconnected);
         },
         "disconnected", "manual", std::nullopt},
        {"a cancelled connect",
         [](Harness& h, QuilControllerTest&) {
             h.gateway->connectScript.enqueueHold();
             toggle(*h.controller);
             h.controller->coreState(TunnelState::connecting);
             toggle(*h.controller);
             h.gateway->connectScript.releaseNext(Unit{});
             test::FakeClock::drain();
         },
         "disconnected", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        Harness h;
        h.seed();
        c.run(h, *this);
        const auto states = eventsOf("connectionState");
        ASSERT_FALSE(states.empty());
        // Only the newest record is compared, since a run may log several states on its way.
        const auto& last = states.back();
        EXPECT_EQ(last["state"], c.lastState);
        EXPECT_EQ(last["mode"], "smart");
        if (c.quality) {
            EXPECT_EQ(last["quality"], *c.quality);
        } else {
            EXPECT_FALSE(last.contains("quality"));
        }
        if (c.duration) {
            EXPECT_EQ(last["duration_ms"], *c.duration);
        } else {
            EXPECT_FALSE(last.contains("duration_ms"));
        }
    }
}

TEST_F(QuilControllerTest, AFirstConnectKeepsTheStartingTransportAndReportsIt) {
    // The preferred column is what the measuring callback answers. The answer is used if it is
    // among the connectable transports: "ss2022" replaces the starting "vless-ws", while
    // "vless-xhttp" is ignored and "vless-ws" stays. With manual selection the answer "hysteria2"
    // has no effect, because the callback is not called.
    const struct {
        const char* name;
        bool automatic;
        std::optional<QString> preferred;
        QString connected;
        QString manual;
        QString reason;
    } cases[] = {
        {"automatic, a measured preference", true, QStringLiteral("ss2022"), QStringLiteral("ss2022"),
         QStringLiteral("ss2022"), QStringLiteral("initial")},
        {"automatic, a preference it cannot connect", true, QStringLiteral("vless-xhttp"), QStringLiteral("vless-ws"),
         QStringLiteral("vless-ws"), QStringLiteral("initial")},
        {"automatic, no preference", true, std::nullopt, QStringLiteral("vless-ws"), QStringLiteral("vless-ws"),
         QStringLiteral("initial")},
        {"manual selection asks nobody", false, QStringLiteral("hysteria2"), QStringLiteral("vless-ws"),
         QStringLiteral("vless-ws"), QStringLiteral("manual")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QStringList> asked;
        // Records the list of ids it was offered, so the test can check both how often it was
        // asked and with what. The vector is declared before the harness because this callback
        // refers to it.
        test::QuilControllerHarness h({.preferredTransport = [&](const VpnMode&, const QStringList& ids) {
            asked.push_back(ids);
            return c.preferred;
        }});
        h.seed();
        QuilControllerTestAccess::setAutomaticTransportSelection(*h.controller, c.automatic);
        std::vector<std::pair<QString, QString>> told;
        h.controller->setOnTransportSelection(
            [&](const QString& id, const QString& reason) { told.emplace_back(id, reason); });
        toggle(*h.controller);
        ASSERT_EQ(h.gateway->connectScript.callCount(), 1u);
        EXPECT_EQ(h.gateway->connectScript.lastCall().request.transport(), c.connected);
        EXPECT_EQ(asked.size(), c.automatic ? 1u : 0u);
        if (!asked.empty()) {
            // The callback is offered just the connectable transports, so it is not asked to weigh
            // ids that the controller could not use.
            EXPECT_EQ(asked[0], h.controller->availableTransportIds());
        }
        // The gateway's success alone is not the end of a connect; the checks below follow the
        // core's own connected report.
        h.controller->coreState(TunnelState::connected);
        EXPECT_EQ(h.controller->manualTransport(), c.manual);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], std::make_pair(c.connected, c.reason));
        ASSERT_TRUE(h.controller->connectedAt());
        EXPECT_EQ(*h.controller->connectedAt(), h.clock.now());
        // A repeated report tells nobody again and keeps the first time.
        h.clock.advance(5s);
        h.controller->coreState(TunnelState::connected);
        EXPECT_EQ(told.size(), 1u);
        // With the first report at T the clock now reads T + 5 s, so subtracting 5 s gives T
        // again: the start time was not overwritten.
        EXPECT_EQ(*h.controller->connectedAt(), h.clock.now() - 5s);
    }
}

// Rates come in as bytes per second and are stored in megabits: value × 8 / 1,000,000. So
// 1,000,000 gives 8.0, 250,000 gives 2.0 and 125,000 gives 1.0.
TEST_F(QuilControllerTest, RatesAreKeptOnlyWhileConnectedAndOnlyFromUsableValues) {
    test::QuilControllerHarness h;
    h.seed();
    int notifications = 0;
    auto listening = h.controller->addListener([&] { ++notifications; });
    // Sent while disconnected, so it has to be dropped; otherwise a stale rate would show up
    // beside a tunnel that is off.
    h.controller->traffic(1'000'000, 1'000'000);
    EXPECT_FALSE(h.controller->downloadMbps() || h.controller->uploadMbps());

    h.controller->coreState(TunnelState::connected);
    // Discards the notifications caused by the connected report, so the zero below speaks of
    // traffic alone.
    notifications = 0;
    h.controller->traffic(1'000'000, 250'000);
    EXPECT_EQ(h.controller->downloadMbps(), 8.0);
    EXPECT_EQ(h.controller->uploadMbps(), 2.0);
    // New rates do not notify listeners. Whoever displays them cannot rely on addListener to learn
    // of a change.
    EXPECT_EQ(notifications, 0);

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A usable value is finite and not negative; zero is a real rate and is kept as 0.0. Anything
    // else yields nullopt.
    const struct {
        std::optional<double> value;
        std::optional<double> mbps;
    } cases[] = {{-1.0, std::nullopt}, {inf, std::nullopt}, {-inf, std::nullopt}, {nan, std::nullopt},
                 {std::nullopt, std::nullopt}, {0.0, 0.0}, {125'000.0, 1.0}};
    for (const auto& c : cases) {
        // Stores a good rate of 8.0 first. Without it a bad value that was merely ignored would
        // look the same as one that clears the field.
        h.controller->traffic(1'000'000, 1'000'000);
        h.controller->traffic(c.value, c.value);
        EXPECT_EQ(h.controller->downloadMbps(), c.mbps);
        EXPECT_EQ(h.controller->uploadMbps(), c.mbps);
    }

    h.controller->traffic(1'000'000, 1'000'000);
    h.controller->coreState(TunnelState::disconnected);
    EXPECT_FALSE(h.controller->downloadMbps() || h.controller->uploadMbps());
    EXPECT_FALSE(h.controller->connectedAt());
}

// The controller remembers that the shown error came from the core. Connecting leaves the text in
// place and connected removes it, provided no other message has replaced it in the meantime.
TEST_F(QuilControllerTest, ACoreFailureTextIsShownAndClearedOnlyWhileItIsTheShownOne) {
    test::QuilControllerHarness h;
    h.seed();
    auto& controller = *h.controller;
    controller.coreState(TunnelState::disconnected, QStringLiteral("Ядро остановилось."));
    EXPECT_EQ(controller.error(), QStringLiteral("Ядро остановилось."));
    controller.coreState(TunnelState::connecting);
    EXPECT_EQ(controller.error(), QStringLiteral("Ядро остановилось."));
    controller.coreState(TunnelState::connected);
    EXPECT_FALSE(controller.error());

    controller.coreState(TunnelState::disconnected, QStringLiteral("Ядро остановилось."));
    // Another message takes its place; the next report leaves that one alone.
    test::runTask(QuilControllerTestAccess::exclusive(
        controller, [] { return failWith(ErrorPtr::make(StateError(QStringLiteral("x")))); },
        QStringLiteral("refresh"), false));
    EXPECT_EQ(controller.error(), QuilController::kRefreshFailed);
    controller.coreState(TunnelState::connected);
    // The same connected report that cleared the core's text above leaves this one, because it
    // came from a failed operation.
    EXPECT_EQ(controller.error(), QuilController::kRefreshFailed);
}

// Measuring is stopped where it would get in the way of a connection change. Among the rows,
// toggle and disconnect stop it even from a disconnected state, select does so only as a
// connection operation on a connected tunnel, and refresh and settings leave it running.
TEST_F(QuilControllerTest, TheGateStopsMeasuringByTheOperationAndState) {
    const struct {
        const char* operation;
        bool connection;
        TunnelState state;
        bool stops;
    } cases[] = {
        {"select", false, TunnelState::disconnected, false}, {"select", true, TunnelState::disconnected, false},
        {"select", true, TunnelState::connected, true},       {"refresh", false, TunnelState::connected, false},
        {"settings", false, TunnelState::disconnected, false}, {"disconnect", false, TunnelState::disconnected, true},
        {"toggle", true, TunnelState::disconnected, true},     {"automatic-transport", true, TunnelState::connected, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + (c.connection ? " connection" : "") + " " +
                     tunnelStateName(c.state).toStdString());
        int stops = 0;
        int bodies = 0;
        test::QuilControllerHarness h({.stopMeasuring = [&] {
            // An already completed future lets the gate go straight on to its body; the next test
            // covers one that is still pending.
            ++stops;
            return SharedFuture<void>::completed();
        }});
        h.seed();
        QuilControllerTestAccess::setState(*h.controller, c.state);
        test::runTask(QuilControllerTestAccess::exclusive(
            *h.controller,
            [&bodies]() -> QCoro::Task<void> {
                ++bodies;
                co_return;
            },
            QString::fromLatin1(c.operation), c.connection));
        EXPECT_EQ(stops, c.stops ? 1 : 0);
        // The body runs once in each row, whether or not measuring was stopped first.
        EXPECT_EQ(bodies, 1);
        const auto complete = eventsOf("operationComplete");
        // The harness start logs gate records of its own, so the newest completion is taken
        // instead of counting them.
        ASSERT_FALSE(complete.empty());
        EXPECT_TRUE(complete.back().contains("duration_ms"));
        records.clear();
    }
}

// The gate waits for measuring to stop before it runs its body, and the controller can be disposed
// during that wait. The gate must check again afterwards, or the operation would run on a
// controller that has already been shut down.
TEST_F(QuilControllerTest, AControllerDisposedWhileMeasuringStopsRunsNoBody) {
    Completer<void> stopped;
    int bodies = 0;
    test::QuilControllerHarness h({.stopMeasuring = [&] { return stopped.future(); }});
    h.seed();
    records.clear();  // the start's own gate records
    auto gate = test::startTask(QuilControllerTestAccess::exclusive(
        *h.controller,
        [&bodies]() -> QCoro::Task<void> {
            ++bodies;
            co_return;
        },
        QStringLiteral("toggle"), true));
    // Brings the gate as far as the wait on the completer; busy is already set at this point,
    // before the body has started.
    test::FakeClock::drain();
    EXPECT_TRUE(h.controller->busy());
    h.controller->dispose();
    stopped.complete();
    test::FakeClock::drain();
    ASSERT_TRUE(gate.isReady());
    EXPECT_EQ(bodies, 0);
    // Giving up still releases the gate, but the abandoned operation is not logged as complete.
    EXPECT_FALSE(h.controller->busy());
    EXPECT_TRUE(eventsOf("operationComplete").empty());
}

// Exit sends a disconnect even when the tunnel is already down, so the gateway is called once in
// each row. The answer is true when that disconnect ran through and false when it failed, in which
// case the state stays with the core at connected.
TEST_F(QuilControllerTest, PrepareToExitDisconnectsAndAnswersWhetherItRanToItsEnd) {
    const struct {
        const char* name;
        bool connectedBefore;
        bool disconnectFails;
        bool answer;
        TunnelState state;
    } cases[] = {
        {"connected", true, false, true, TunnelState::disconnected},
        {"already disconnected", false, false, true, TunnelState::disconnected},
        {"the stop fails while the core is up", true, true, false, TunnelState::connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        test::QuilControllerHarness h;
        h.seed();
        records.clear();  // the start's own gate records
        if (c.connectedBefore) {
            h.controller->coreState(TunnelState::connected);
        }
        if (c.disconnectFails) {
            h.gateway->disconnectScript.enqueueError(StateError(QStringLiteral("no")));
        }
        EXPECT_EQ(test::runTask(h.controller->prepareToExit()), c.answer);
        EXPECT_EQ(h.gateway->disconnectScript.callCount(), 1u);
        EXPECT_EQ(h.controller->state(), c.state);
        EXPECT_EQ(h.controller->error(),
                  c.disconnectFails ? std::optional(QuilController::kDisconnectUnconfirmed) : std::nullopt);
        const auto starts = eventsOf("operationStart");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]["action"], "disconnect");
    }
    // After disposal the answer is false straight away and the gateway is left untouched.
    test::QuilControllerHarness h;
    h.controller->dispose();
    EXPECT_FALSE(test::runTask(h.controller->prepareToExit()));
    EXPECT_EQ(h.gateway->disconnectScript.callCount(), 0u);
}

// Covers a failed start that left something to stop. The button then has to mean disconnect until
// a stop succeeds, though no connection was ever reported.
TEST_F(QuilControllerTest, APendingDisconnectIsRetriedByThePowerButton) {
    test::QuilControllerHarness h;
    h.seed();
    h.gateway->setFailedStartNeedsStop(true);
    h.gateway->disconnectScript.enqueueError(StateError(QStringLiteral("no")));
    ASSERT_TRUE(h.controller->canRetryDisconnect());

    toggle(*h.controller);
    EXPECT_EQ(h.gateway->disconnectScript.callCount(), 1u);
    EXPECT_EQ(h.gateway->connectScript.callCount(), 0u);
    // The mark keeps the state at disconnecting after the failed stop. In the gate's table the
    // same failure without the mark, and with the core down, ended in disconnected.
    EXPECT_EQ(h.controller->state(), TunnelState::disconnecting);
    EXPECT_EQ(h.controller->error(), QuilController::kDisconnectUnconfirmed);
    ASSERT_EQ(eventsOf("operationFailed").size(), 1u);
    EXPECT_EQ(eventsOf("operationFailed")[0]["action"], "disconnect");

    // With the mark gone, the disconnecting state alone still has to offer the retry.
    h.gateway->setFailedStartNeedsStop(false);
    ASSERT_TRUE(h.controller->canRetryDisconnect());
    toggle(*h.controller);
    EXPECT_EQ(h.gateway->disconnectScript.callCount(), 2u);
    EXPECT_EQ(h.controller->state(), TunnelState::disconnected);
    // The second stop has no scripted error and succeeds, which also removes the sentence left by
    // the first attempt.
    EXPECT_FALSE(h.controller->error());
}

// Two ways for a connect to become pointless after the press: access is lost, or the controller is
// disposed. Neither may leave an error or a failure record behind.
TEST_F(QuilControllerTest, AConnectWithoutAccessOrOvertakenByDisposalEndsQuietly) {
    bool access = true;
    test::QuilControllerHarness h({.accessReady = [&]() -> std::optional<bool> { return access; }});
    h.seed();
    // Access goes away the moment the controller says it connects.
    auto listening = h.controller->addListener([&] {
        if (h.controller->state() == TunnelState::connecting) {
            access = false;
        }
    });
    toggle(*h.controller);
    // Access was fine when the button was pressed, so the zero shows that it is checked again
    // between announcing connecting and calling the gateway.
    EXPECT_EQ(h.gateway->connectScript.callCount(), 0u);
    EXPECT_FALSE(h.controller->busy());

    test::QuilControllerHarness disposed;
    disposed.seed();
    disposed.gateway->connectScript.enqueueHold();
    auto connecting = toggle(*disposed.controller);
    disposed.controller->dispose();
    // The failure arrives after disposal and must be swallowed, in the same way as the late
    // failure of a cancelled connect.
    disposed.gateway->connectScript.failNext(ErrorPtr::make(StateError(QStringLiteral("late"))));
    test::FakeClock::drain();
    EXPECT_TRUE(connecting.isReady());
    EXPECT_FALSE(disposed.controller->error());
    // Both harnesses log into the same records, so this covers the two halves of the test.
    EXPECT_TRUE(eventsOf("operationFailed").empty());
}

// The real gateway, repositories and status cell over the fake core link; the test feeds the
// controller the status cell's states, as the wiring does.
class QuilControllerRoadTest : public QuilControllerTest {
protected:
    // Gives nullopt while the cell holds no value, so the feed can skip it instead of reporting a
    // false disconnected. A status that is none of the three tested kinds counts as disconnected.
    static std::optional<TunnelState> tunnelStateOf(const AsyncValue<ConnectionStatus>& value) {
        const auto* status = value.value();
        if (status == nullptr) {
            return std::nullopt;
        }
        if (status->is<Connected>()) {
            return TunnelState::connected;
        }
        if (status->is<Connecting>()) {
            return TunnelState::connecting;
        }
        if (status->is<Disconnecting>()) {
            return TunnelState::disconnecting;
        }
        return TunnelState::disconnected;
    }
    // Reads the preference from the container on each call, so the test sees what is stored now
    // and not a copy taken earlier.
    bool startedByUser() { return harness.container->read(Preferences::startedByUser); }

    // The order of these members matters. The parser needs the core's client, and the harness
    // takes the parser and the profile service as overrides, so they must be initialised first.
    // Destruction runs in reverse, so the harness goes before the objects it uses.
    test::StandInCore core;
    std::shared_ptr<ModeConfigurationParser> parser = std::make_shared<CoreClientModeParser>(core.client());
    // Kept under its concrete type so the test can read validatedContents; the override below
    // converts it to the service interface.
    std::shared_ptr<test::FakeProfileCoreService> profileCore = std::make_shared<test::FakeProfileCoreService>();
    test::CoreServiceHarness harness{{
        appInfoProvider.overrideWithValue(AppInfoEntity{.version = QStringLiteral("1.0")}),
        profileCoreServiceProvider.overrideWithValue(std::shared_ptr<ProfileCoreService>(profileCore)),
        modeConfigurationParserProvider.overrideWithValue(parser),
    }};
};

// Follows one connect and one disconnect through the real gateway and checks what they leave
// behind: the link that was validated, the stored flag, the connection time and the log.
TEST_F(QuilControllerRoadTest, TheRealGatewayConnectsAndDisconnectsWithTheStartedByUserFlag) {
    ASSERT_TRUE(core.ready()) << core.error().toStdString();
    harness.initCore();
    const VpnMode mode(QStringLiteral("europe"), QStringLiteral("Europe"),
                       QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443"
                                      "?type=ws&security=tls&path=%2Fws&sni=api.quilvpn.example#Europe"),
                       false);
    QuilController::Inputs inputs{.gateway = std::make_shared<NimbrelGateway>(*harness.container),
                                  .profileUrl = appApiProfileUrl()};
    // Uses the harness's fake clock, so the controller and the container share one notion of time.
    auto controller = std::make_shared<QuilController>(std::move(inputs), harness.clock);
    SubscriptionSnapshot snapshot{.url = appApiProfileUrl(), .modes = {mode}};
    QuilControllerTestAccess::seed(*controller, snapshot, mode.id());
    // Declared before the subscription, as is the controller, because the callback refers to both
    // and they must outlive it.
    std::vector<TunnelState> reported;
    auto feeding = harness.container->listen(
        connectionNotifierProvider,
        [&](const AsyncValue<ConnectionStatus>*, const AsyncValue<ConnectionStatus>& next) {
            if (const auto state = tunnelStateOf(next)) {
                reported.push_back(*state);
                // This closes the loop: the gateway changes the status cell, and the controller
                // hears of the result here and not from the gateway's return.
                controller->coreState(*state);
            }
        },
        Delivery::immediately);

    ASSERT_TRUE(controller->canToggle());
    test::runTask(controller->toggle());
    test::FakeClock::drain();
    EXPECT_EQ(controller->state(), TunnelState::connected);
    // The mode's link reaches the profile core unchanged, so nothing on the way has rewritten it.
    EXPECT_EQ(profileCore->validatedContents.last(), mode.uri());
    EXPECT_TRUE(startedByUser());
    EXPECT_FALSE(controller->error());
    ASSERT_TRUE(controller->connectedAt());

    test::runTask(controller->toggle());
    test::FakeClock::drain();
    EXPECT_EQ(controller->state(), TunnelState::disconnected);
    // The flag follows the user's wish: set by the connect and cleared again by the deliberate
    // disconnect.
    EXPECT_FALSE(startedByUser());
    EXPECT_FALSE(controller->connectedAt());
    EXPECT_FALSE(controller->error());
    // Shows that connected really came through the status cell, and was not just assumed by the
    // controller after a successful call.
    EXPECT_NE(std::ranges::find(reported, TunnelState::connected), reported.end());
    const auto states = eventsOf("connectionState");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["state"], "disconnected");
    // The core's disconnected report follows a press, so the whole chain has to log it as manual
    // and not as dropped.
    EXPECT_EQ(states.back()["quality"], "manual");
    controller->dispose();
}

}  // namespace
}  // namespace quil
