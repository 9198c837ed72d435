/*
 * Checks how the controller changes the selected mode and the transport, on the user's request or
 * for the monitor, against a harness with a scripted gateway, a fake clock and stores the tests
 * can read back. A typical test seeds the harness, connects where a running tunnel matters,
 * scripts the gateway's replies, runs one change and compares the controller's fields, the caches,
 * the preferences and the gateway calls. Where the order of steps matters, a reply is held, the
 * clock is drained until the coroutine waits, and the reply is released by hand. The fixture
 * listens to the app log, which is shared state, and derives from it the count of gated operations
 * and the connection-state lines.
 */
#include "app/quil/domain/quil_controller.h"

#include "app/core/events/app_log.h"
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/platform_quil_preferences.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/domain/combined_modes.h"
#include "app/quil/domain/subscription_exception.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"
#include "tests/support/quil_controller_harness.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using test::QuilControllerHarness;
using test::QuilControllerTestAccess;
using test::settle;
using Json = AppLog::Record;

const QString kSmart = QuilLogicalModes::smartId;
const QString kDynamic = QuilLogicalModes::dynamicId;
const QString kVelmor = QuilLogicalModes::frankfurtVelmorId;
// A technical mode: the pickers leave it out and refuse it until technical modes are shown, and
// then it stands third, after Smart.
const QString kDirect = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
// Catalogue servers of the fixture: Chicago is hidden by its presentation.
const QString kAmsterdam = QStringLiteral("152b8854854fccf19e66ddd32c73cc681cb26996bbde574d5bcf8dd8c65a4ff9");
const QString kBerlin = QStringLiteral("3510c1a94dbfef604a282c5a03a3b614535eb83bd8695ec1cbbac239a54692fe");
const QString kChicago = QStringLiteral("2a15689fd5d4a8272bd70558f59248815a73e6315cda60a283d371f7d2699dcc");
const QString kDelhi = QStringLiteral("f3c16910ded788037cee722ddec66ae7e947677d5416ae67a7db6205c74ec8c1");

// A freshly seeded controller runs with vless-ws as its manual transport, so the tests pick one of
// the other two when the choice has to be a real change.
const QString kVlessWs = QStringLiteral("vless-ws");
const QString kSs2022 = QStringLiteral("ss2022");
const QString kHysteria2 = QStringLiteral("hysteria2");

// A transport choice writes both keys, the transport first and the automatic flag second. The
// failed-write test numbers its failing writes by that order.
const QString kTransportKey = PlatformQuilPreferences::kManualTransportKey;
const QString kAutomaticKey = PlatformQuilPreferences::kAutomaticTransportSelectionKey;

// Keeps the list's order, so comparing the result checks the order of the modes as well as which
// ones are there.
QStringList idsOf(const std::vector<VpnMode>& modes) {
    QStringList ids;
    for (const auto& mode : modes) {
        ids << mode.id();
    }
    return ids;
}

// Empty both when there is no mode and when the mode has no transport of its own.
std::optional<QString> transportOf(const std::optional<VpnMode>& mode) {
    return mode ? mode->transportId() : std::nullopt;
}

// The fixture's subscription with its picker presentation hiding the Smart mode.
SubscriptionSnapshot smartHidden() {
    QString text = test::fixtureText(QStringLiteral("subscriptions/service_full.txt"));
    const QString marker = QStringLiteral("#quil-picker-presentation-v1: ");
    // The slice runs from just behind the marker to the end of that line, so it holds the base64
    // payload alone and the rest of the subscription text stays as it is.
    const qsizetype start = text.indexOf(marker) + marker.size();
    const qsizetype end = text.indexOf(QLatin1Char('\n'), start);
    // With the abort option a malformed payload decodes to an empty array instead of a partly
    // decoded one, and the expectation below then fails.
    QByteArray json = QByteArray::fromBase64(text.mid(start, end - start).toLatin1(),
                                             QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray shown = R"({"id": "smart", "profile_index": 0, "visible": true})";
    // The replacement needs this exact text, spaces included. Without the check a changed fixture
    // would make the replace a silent no-op, and the tests that want Smart hidden would run with
    // it visible.
    EXPECT_TRUE(json.contains(shown));
    json.replace(shown, R"({"id": "smart", "profile_index": 0, "visible": false})");
    // Replaces by the old payload's length, since the new one may be longer: "false" has one byte
    // more than "true". The padding is left off when encoding again.
    text.replace(start, end - start, QString::fromLatin1(json.toBase64(QByteArray::OmitTrailingEquals)));
    return parseSubscription(appApiProfileUrl(), text);
}

// Both members gather from every harness a test builds, and nothing clears them between the cases
// of a loop. A looped test therefore sets the counter back itself or remembers how many records
// there were before its own step.
class QuilControllerSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceOrigin::setCurrent({});
        AppLog::resetForTests();
        // The callback captures this fixture and appends to its members, which is why TearDown
        // resets the log while they still exist.
        AppLog::attach([this](const Json& record) {
            records.push_back(record);
            // The harness's start runs the gate too; the operations under test come after it.
            if (record["event"] == "operationStart" && record.value("action", "") != "initialize") {
                ++gateRuns;
            }
        });
    }
    void TearDown() override { AppLog::resetForTests(); }

    // Reads through a new store object on the harness's folder, so the answer is what was really
    // written and not what the controller holds in memory. Empty when nothing is stored or when
    // the stored entry names no selection.
    static std::optional<QString> cachedSelection(const QuilControllerHarness& h) {
        const auto stored = FileSubscriptionStore(h.folder.path()).loadNow();
        return stored ? stored->selectedId : std::nullopt;
    }
    // Adds up the calls that start, prepare, replace or stop a tunnel. The confirmation check of
    // an automatic switch isn't part of the sum. A user's transport change while connected
    // therefore counts two: the preparation and the prepared reconnect.
    static int gatewayCalls(const QuilControllerHarness& h) {
        const auto& g = *h.gateway;
        return static_cast<int>(g.connectScript.callCount() + g.prepareReconnectScript.callCount() +
                                g.reconnectPreparedScript.callCount() + g.reconnectTransportScript.callCount() +
                                g.disconnectScript.callCount());
    }

    // The connection-state records since `since`, each as "state mode quality duration" with
    // "-" for an absent key.
    std::vector<std::string> connectionStates(std::size_t since) const {
        std::vector<std::string> out;
        // Starting at an index lets a test skip the records of its own set-up, such as those of
        // the first connect.
        for (std::size_t i = since; i < records.size(); ++i) {
            const Json& record = records[i];
            if (record["event"] != "connectionState") {
                continue;
            }
            std::string line;
            for (const char* key : {"state", "mode", "quality", "duration_ms"}) {
                const auto found = record.find(key);
                line += line.empty() ? "" : " ";
                // Strings are taken out with get because dump would put quotes around them;
                // numbers go through dump. A record with the state disconnected, the quality
                // manual and neither mode nor duration becomes "disconnected - manual -".
                line += found == record.end() ? std::string("-")
                        : found->is_string()  ? found->get<std::string>()
                                              : found->dump();
            }
            out.push_back(line);
        }
        return out;
    }

    // Operations that reached the gate, initialisation left out. A connect counts as well, so a
    // test that connects first starts from one. A count of zero shows that a request was turned
    // down before any operation began.
    int gateRuns = 0;
    std::vector<Json> records;
};

TEST_F(QuilControllerSelectionTest, ModesCombineBothSnapshotsAtTheManualTransport) {
    QuilControllerHarness h;
    EXPECT_TRUE(h.controller->modes().empty());
    h.seed();
    // The full list keeps what the presentation hides, with the four modes ahead of the four
    // catalogue servers. Hiding takes effect in visibleModes, which also follows an order of its
    // own.
    EXPECT_EQ(idsOf(h.controller->modes()),
              (QStringList{kSmart, kDynamic, kVelmor, kDirect, kAmsterdam, kBerlin, kChicago, kDelhi}));
    // The pickers: the presentation's order, Velmor and Chicago hidden by it, Direct as technical.
    EXPECT_EQ(idsOf(h.controller->visibleModes()), (QStringList{kDynamic, kSmart, kDelhi, kBerlin, kAmsterdam}));
    QuilControllerTestAccess::setShowTechnicalModes(*h.controller, true);
    EXPECT_EQ(idsOf(h.controller->visibleModes()),
              (QStringList{kDynamic, kSmart, kDirect, kDelhi, kBerlin, kAmsterdam}));

    EXPECT_EQ(transportOf(h.controller->selected()), kVlessWs);
    QuilControllerTestAccess::setManualTransport(*h.controller, kHysteria2);
    EXPECT_EQ(transportOf(h.controller->selected()), kHysteria2);
    EXPECT_EQ(h.controller->currentTransportId(), kHysteria2);
    // The Dynamic mode's automatic candidates follow too.
    for (const auto& mode : h.controller->modes()) {
        for (const auto& candidate : mode.automaticCandidates()) {
            EXPECT_EQ(candidate.transportId(), kHysteria2);
        }
    }
    // Modes without a transport choice keep their own.
    EXPECT_EQ(h.controller->modes()[3].transportId(), kSs2022);

    // An imported server on a catalogue server's link is dropped; a new one comes last.
    h.importServers({QStringLiteral("trojan://secret@203.0.113.11:443?sni=b.example.net#Berlin%20again"),
                     QStringLiteral("trojan://other@198.51.100.20:443?sni=z.example.net#Zurich")});
    // Eight seeded modes plus Zurich make nine. "Berlin again" adds nothing, because its link
    // leads to a server the catalogue already has, even though its name differs.
    ASSERT_EQ(h.controller->modes().size(), 9u);
    EXPECT_EQ(h.controller->modes().back().name(), QStringLiteral("Zurich"));
}

TEST_F(QuilControllerSelectionTest, ATooLargeListFailsModesButNoGetterOfTheScreens) {
    QuilControllerHarness h;
    h.seed();
    QuilControllerTestAccess::setState(*h.controller, TunnelState::connected);
    auto snapshot = h.snapshot;
    // The loop goes on while the total is still within the limit, so it stops at exactly one too
    // many. Every added server gets its own port, 2000, 2001 and so on, which keeps the links
    // distinct; equal ones could be dropped as duplicates and leave the list within the limit.
    for (int i = 0; snapshot.modes.size() + snapshot.externalModes.size() <= kMaxCombinedModes; ++i) {
        snapshot.externalModes.push_back(VpnMode(QStringLiteral("n%1").arg(i), QStringLiteral("N"),
                                                 QStringLiteral("trojan://s@203.0.113.9:%1").arg(2000 + i), false,
                                                 std::nullopt, {}, VpnModeOrigin::external));
    }
    QuilControllerTestAccess::seed(*h.controller, snapshot, kSmart);
    try {
        h.controller->modes();
        // Reaching this line means nothing was thrown, so the failure has to be reported by hand.
        ADD_FAILURE() << "modes answered";
    } catch (const SubscriptionException& error) {
        EXPECT_EQ(error.message(), kTooManyModes);
    }
    // The getters the screens read answer with empty values where modes() throws, so drawing a
    // screen needs no handler of its own for an oversized list.
    EXPECT_TRUE(h.controller->visibleModes().empty());
    EXPECT_FALSE(h.controller->selected());
    EXPECT_FALSE(h.controller->currentTransportId());
    EXPECT_TRUE(h.controller->availableTransportIds().isEmpty());
    EXPECT_FALSE(h.controller->canSelectTransport());
    QuilControllerTestAccess::setState(*h.controller, TunnelState::disconnected);
    EXPECT_FALSE(h.controller->canToggle());
    // The selection is turned down before the gate, as the count of zero shows. Nothing is started
    // for a list that can't be combined.
    h.select(kDynamic);
    EXPECT_EQ(gateRuns, 0);

    // One server fewer and everything is back.
    snapshot.externalModes.pop_back();
    QuilControllerTestAccess::seed(*h.controller, snapshot, kSmart);
    // The limit itself is still accepted; the failure begins one above it. The same controller
    // recovers as soon as it gets the shorter list.
    EXPECT_EQ(h.controller->modes().size(), kMaxCombinedModes);
    EXPECT_TRUE(h.controller->canToggle());
}

TEST_F(QuilControllerSelectionTest, SelectionWhileDisconnectedStoresItWithBothCaches) {
    const auto plain = [](QuilControllerHarness& h) { h.seed(); };
    const struct {
        const char* name;
        std::function<void(QuilControllerHarness&)> setup;
        // True sends the id through selectLogical, false through select as the pickers do. The two
        // accept different ids: Smart hidden by the presentation can be chosen through the first
        // but not the second, while a catalogue server is taken by the second and refused by the
        // first.
        bool logical;
        QString id;
        // Whether the request is accepted. A refused one must leave the selection, the cache and
        // the generation as they were, show no busy state and start no operation.
        bool selects;
    } cases[] = {
        {"a shown mode", plain, false, kDynamic, true},
        {"a catalogue server", plain, false, kBerlin, true},
        {"the selected id", plain, false, kSmart, false},
        {"an unknown id", plain, false, QStringLiteral("no-such-mode"), false},
        {"a mode the presentation hides", plain, false, kVelmor, false},
        {"a technical mode while hidden", plain, false, kDirect, false},
        {"a technical mode while shown",
         [](auto& h) {
             h.seed();
             QuilControllerTestAccess::setShowTechnicalModes(*h.controller, true);
         },
         false, kDirect, true},
        {"the logical control, Dynamic", plain, true, kDynamic, true},
        {"the logical control, a server mode", plain, true, kVelmor, false},
        {"the logical control, a catalogue server", plain, true, kBerlin, false},
        {"the logical control, Smart while the presentation hides it",
         [](auto& h) { QuilControllerTestAccess::seed(*h.controller, smartHidden(), kDynamic); }, true, kSmart, true},
        {"the picker, Smart while the presentation hides it",
         [](auto& h) { QuilControllerTestAccess::seed(*h.controller, smartHidden(), kDynamic); }, false, kSmart,
         false},
        {"not initialised",
         [](auto& h) { QuilControllerTestAccess::seed(*h.controller, h.snapshot, kSmart, false); }, false, kDynamic,
         false},
        {"a pending disconnect",
         [](auto& h) {
             h.seed();
             QuilControllerTestAccess::setState(*h.controller, TunnelState::disconnecting);
         },
         false, kDynamic, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateRuns = 0;
        QuilControllerHarness h;
        c.setup(h);
        // Gives the external cache something to hold, since an accepted selection has to be stored
        // there too and not just with the service's own subscription.
        h.importServers({QStringLiteral("trojan://other@198.51.100.20:443?sni=z.example.net#Zurich")});
        // The set-ups start from different selections, Smart or Dynamic, so a refusal is compared
        // with the values taken just before the request and not with a fixed id.
        const auto before = h.controller->selectedId();
        const auto cachedBefore = cachedSelection(h);
        const auto generation = QuilControllerTestAccess::generation(*h.controller);
        c.logical ? h.selectLogical(c.id) : h.select(c.id);
        // Holds for accepted and refused requests alike: without a running tunnel a selection is a
        // matter of fields and caches, and the gateway isn't asked.
        EXPECT_EQ(gatewayCalls(h), 0);
        EXPECT_FALSE(h.controller->busy());
        if (!c.selects) {
            EXPECT_EQ(h.controller->selectedId(), before);
            EXPECT_EQ(gateRuns, 0);
            // An unchanged generation shows that the refused request didn't count as a new
            // operation of the controller.
            EXPECT_EQ(QuilControllerTestAccess::generation(*h.controller), generation);
            EXPECT_EQ(cachedSelection(h), cachedBefore);
            continue;
        }
        EXPECT_EQ(h.controller->selectedId(), c.id);
        EXPECT_EQ(h.controller->selected()->id(), c.id);
        EXPECT_EQ(h.controller->state(), TunnelState::disconnected);
        EXPECT_EQ(cachedSelection(h), c.id);
        const auto external = FileExternalSubscriptionStore(h.folder.path()).load();
        ASSERT_TRUE(external);
        EXPECT_EQ(external->selectedId, c.id);
        EXPECT_FALSE(h.controller->error());
    }
}

TEST_F(QuilControllerSelectionTest, ASelectionWhileConnectedPreparesStoresAndReconnectsInOrder) {
    QuilControllerHarness h;
    h.seed();
    h.connect();
    const auto previous = h.controller->activeMode();
    // Holding both replies splits the selection into three stages the test can look at: while it
    // is prepared, while the tunnel reconnects, and after the end.
    h.gateway->prepareReconnectScript.enqueueHold();
    h.gateway->reconnectPreparedScript.enqueueHold();
    auto selection = test::startTask(h.controller->select(kDynamic));
    test::FakeClock::drain();

    ASSERT_EQ(h.gateway->prepareReconnectScript.callCount(), 1u);
    EXPECT_EQ(h.gateway->prepareReconnectScript.lastCall().request.id(), kDynamic);
    // During the preparation the state already says connecting, but the cache, the selected id and
    // the active mode still name Smart. A preparation that fails can therefore be dropped without
    // undoing a stored choice.
    EXPECT_EQ(h.controller->state(), TunnelState::connecting);
    EXPECT_EQ(cachedSelection(h), kSmart) << "still the selection the controller started with";
    EXPECT_EQ(h.controller->selectedId(), kSmart);
    EXPECT_EQ(h.controller->activeMode()->id(), kSmart);

    // Once the intent arrives, the new choice is stored and selected before the prepared reconnect
    // is asked for. That call must carry the very intent the preparation returned, here
    // "intent-7".
    h.gateway->prepareReconnectScript.releaseNext(QStringLiteral("intent-7"));
    test::FakeClock::drain();
    EXPECT_EQ(cachedSelection(h), kDynamic);
    EXPECT_EQ(h.controller->selectedId(), kDynamic);
    ASSERT_EQ(h.gateway->reconnectPreparedScript.callCount(), 1u);
    EXPECT_EQ(h.gateway->reconnectPreparedScript.lastCall().request.mode.id(), kDynamic);
    EXPECT_EQ(h.gateway->reconnectPreparedScript.lastCall().request.intent, QStringLiteral("intent-7"));
    EXPECT_TRUE(QuilControllerTestAccess::reconnecting(*h.controller));
    // The start time is cleared while no new tunnel is up, yet the active mode already names
    // Dynamic. Code that reads the active mode in this stage gets the target, not the mode that
    // was running.
    EXPECT_FALSE(h.controller->connectedAt());
    EXPECT_EQ(h.controller->activeMode()->id(), kDynamic);
    // The core's own stop report of the reconnect doesn't make it stale.
    h.controller->coreState(TunnelState::connecting);

    h.gateway->reconnectPreparedScript.releaseNext(Unit{});
    test::FakeClock::drain();
    ASSERT_TRUE(selection.isReady());
    EXPECT_FALSE(QuilControllerTestAccess::reconnecting(*h.controller));
    EXPECT_EQ(h.controller->activeMode()->id(), kDynamic);
    // The gateway's reply ends the operation, but it is the core's report that makes the state
    // connected.
    h.controller->coreState(TunnelState::connected);
    EXPECT_EQ(h.controller->state(), TunnelState::connected);
    EXPECT_FALSE(h.controller->error());
    EXPECT_NE(previous->id(), h.controller->activeMode()->id());
}

TEST_F(QuilControllerSelectionTest, WhileAReconnectRunsOnlyTheCancelIsOffered) {
    QuilControllerHarness h;
    h.seed();
    h.connect();
    auto selection = h.startHeldSelect(kDynamic);
    EXPECT_TRUE(h.controller->busy());
    EXPECT_EQ(h.controller->state(), TunnelState::connecting);
    EXPECT_FALSE(h.controller->canSelect());
    EXPECT_FALSE(h.controller->canSelectTransport());
    // The toggle stays available because it is the way to cancel; the other two controls are
    // closed until the reconnect has ended.
    EXPECT_TRUE(h.controller->canToggle());
    // The transport on offer is the new mode's, the pickers keep their list.
    EXPECT_EQ(h.controller->currentTransportId(), kVlessWs);
    EXPECT_EQ(h.controller->visibleModes().size(), 5u);
    h.select(kBerlin);
    h.selectTransport(kSs2022);
    // The one call is that of the held selection. Both requests made meanwhile were ignored and
    // not queued, as the fields after the finish confirm: still Dynamic, still vless-ws.
    EXPECT_EQ(h.gateway->prepareReconnectScript.callCount(), 1u);

    h.finishReconnect();
    ASSERT_TRUE(selection.isReady());
    EXPECT_FALSE(h.controller->busy());
    EXPECT_EQ(h.controller->state(), TunnelState::connected);
    EXPECT_EQ(h.controller->selectedId(), kDynamic);
    EXPECT_EQ(h.controller->activeMode()->id(), kDynamic);
    EXPECT_EQ(h.controller->manualTransport(), kVlessWs);
}

// A change while connected restarts the tunnel: the core reports the old one stopping and
// stopped before the new one starts. When the user asked for the change, the old connection's end
// is theirs, like a disconnect of their own, and its records carry the mode it ran; a Berlin-like
// server of external origin is recorded without one. Only the monitor's own switch and a loss the
// user didn't cause count as dropped.
TEST_F(QuilControllerSelectionTest, ASwitchWhileConnectedRecordsWhoEndedTheOldTunnelUnderItsMode) {
    using namespace std::chrono_literals;
    using Run = std::function<void(QuilControllerHarness&)>;
    // Plays the core's side of a restart: the old tunnel stopping, stopped, then the new one
    // starting. The clock moves on after the connecting report, so the 1200 ms become the duration
    // in the later connected record.
    const auto reportRestart = [](QuilControllerHarness& h) {
        for (const TunnelState reported :
             {TunnelState::disconnecting, TunnelState::disconnected, TunnelState::connecting}) {
            h.controller->coreState(reported);
        }
        h.clock.advance(1200ms);
    };
    const auto userSwitch = [&](std::function<void(QuilController&)> change) {
        // The returned function is called after userSwitch has ended, so it copies what it needs.
        // The hold has to be queued before the change runs, because the core's reports must arrive
        // while the reconnect is still open.
        return [=](QuilControllerHarness& h) {
            h.gateway->reconnectPreparedScript.enqueueHold();
            change(*h.controller);
            test::FakeClock::drain();
            reportRestart(h);
            h.finishReconnect();
        };
    };
    const auto selecting = [&](QString id) {
        return userSwitch([id](QuilController& c) { test::startTask(c.select(id)); });
    };
    const auto failure = [] { return ErrorPtr::make(StateError(QStringLiteral("core refused"))); };
    const struct {
        const char* name;
        QString from;
        Run run;
        // The expected lines in the order state, mode, quality, duration. By the time the core
        // reports the stop, the controller's active mode is already the new one, so the first two
        // lines show whether the old tunnel's mode was kept for its end. In the first case the old
        // mode shows as "-", because Berlin is recorded without one.
        std::vector<std::string> records;
    } cases[] = {
        {"a switch of mode from a server of external origin",
         kBerlin,
         selecting(kSmart),
         {"disconnecting - - -", "disconnected - manual -", "connecting smart - -",
          "connected smart success 1200"}},
        {"a switch of mode",
         kSmart,
         selecting(kDynamic),
         {"disconnecting smart - -", "disconnected smart manual -", "connecting dynamic - -",
          "connected dynamic success 1200"}},
        {"a switch to a server",
         kSmart,
         selecting(kBerlin),
         {"disconnecting smart - -", "disconnected smart manual -", "connecting - - -",
          "connected - success 1200"}},
        {"the logical control",
         kDynamic,
         userSwitch([](QuilController& c) { test::startTask(c.selectLogical(kSmart)); }),
         {"disconnecting dynamic - -", "disconnected dynamic manual -", "connecting smart - -",
          "connected smart success 1200"}},
        {"a switch of transport",
         kSmart,
         userSwitch([](QuilController& c) { test::startTask(c.selectTransport(kSs2022)); }),
         {"disconnecting smart - -", "disconnected smart manual -", "connecting smart - -",
          "connected smart success 1200"}},
        {"a switch whose new tunnel fails",
         kSmart,
         [&](QuilControllerHarness& h) {
             h.gateway->reconnectPreparedScript.enqueueHold();
             auto run = test::startTask(h.controller->select(kDynamic));
             test::FakeClock::drain();
             reportRestart(h);
             // The core reports the failure first and the gateway's reply fails after it. One
             // failed record is expected, so the reply mustn't add a second for the same attempt.
             h.controller->coreState(TunnelState::failed);
             h.gateway->reconnectPreparedScript.failNext(failure());
             test::FakeClock::drain();
         },
         {"disconnecting smart - -", "disconnected smart manual -", "connecting dynamic - -",
          "failed dynamic failure -"}},
        {"the monitor's own switch of transport",
         kSmart,
         [&](QuilControllerHarness& h) {
             // The monitor's switch uses reconnectTransport and not the prepared reconnect, so
             // this is the script to hold. The reports are the same as for a user's switch of
             // transport; just the quality of the old tunnel's end differs, dropped in place of
             // manual.
             h.gateway->reconnectTransportScript.enqueueHold();
             auto run = test::startTask(h.controller->switchAutomaticTransport(
                 kSs2022, std::nullopt, QStringLiteral("fastest"), {}));
             test::FakeClock::drain();
             reportRestart(h);
             h.controller->coreState(TunnelState::connected);
             h.gateway->reconnectTransportScript.releaseNext(true);
             test::FakeClock::drain();
         },
         {"disconnecting smart - -", "disconnected smart dropped -", "connecting smart - -",
          "connected smart success 1200"}},
        {"a loss while connected",
         kSmart,
         [](QuilControllerHarness& h) {
             h.controller->coreState(TunnelState::disconnecting);
             h.controller->coreState(TunnelState::disconnected);
         },
         {"disconnecting smart - -", "disconnected smart dropped -"}},
        {"a loss after a switch",
         kSmart,
         [&](QuilControllerHarness& h) {
             // The switch has finished, so its mark of "the user did this" must be used up.
             // Otherwise the later loss of the Dynamic tunnel would be recorded as manual.
             selecting(kDynamic)(h);
             h.controller->coreState(TunnelState::disconnected);
         },
         {"disconnecting smart - -", "disconnected smart manual -", "connecting dynamic - -",
          "connected dynamic success 1200", "disconnected dynamic dropped -"}},
        {"a loss after a switch that left the old tunnel up",
         kSmart,
         [&](QuilControllerHarness& h) {
             // The reconnect fails while the old tunnel keeps running, so no stop was reported
             // that could have used up the user's mark. The loss that follows must still count as
             // dropped, and under Smart, the mode that was running, although Dynamic is the
             // selected one by then.
             h.gateway->reconnectPreparedScript.enqueueError(failure());
             h.select(kDynamic);
             ASSERT_EQ(h.controller->state(), TunnelState::connected);
             h.controller->coreState(TunnelState::disconnected);
         },
         {"disconnected smart dropped -"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuilControllerHarness h;
        h.seed(c.from);
        h.connect();
        // Leaves out the records of the connect above and those of earlier cases, since the list
        // keeps growing over the whole test.
        const std::size_t since = records.size();
        c.run(h);
        EXPECT_EQ(connectionStates(since), c.records);
        EXPECT_FALSE(QuilControllerTestAccess::reconnecting(*h.controller));
        EXPECT_FALSE(h.controller->busy());
    }
}

TEST_F(QuilControllerSelectionTest, AConnectedSelectionEndsWhereTheCoreOrAFailureLeavesIt) {
    const auto failure = [] { return ErrorPtr::make(StateError(QStringLiteral("core refused"))); };
    const struct {
        const char* name;
        std::function<void(QuilControllerHarness&)> script;
        TunnelState state;
        QString selectedId;
        std::optional<QString> activeId;
        // Whether the cache names Dynamic at the end, which tells how far the selection got.
        // Storing comes between the preparation and the reconnect, so a failure before it leaves
        // Smart and one after it leaves Dynamic.
        bool stored;
        std::optional<QString> error;
    } cases[] = {
        {"the core goes down while preparing",
         [](auto& h) {
             // The core's stop makes the selection pointless, so the intent that arrives later is
             // ignored. This isn't an error for the user: nothing is stored and no message is
             // shown.
             h.gateway->prepareReconnectScript.enqueueHold();
             auto run = test::startTask(h.controller->select(kDynamic));
             test::FakeClock::drain();
             h.controller->coreState(TunnelState::disconnected);
             h.gateway->prepareReconnectScript.releaseNext(QStringLiteral("intent"));
             test::FakeClock::drain();
         },
         TunnelState::disconnected, kSmart, std::nullopt, false, std::nullopt},
        {"preparing fails",
         [&](auto& h) {
             h.gateway->prepareReconnectScript.enqueueError(failure());
             h.select(kDynamic);
         },
         TunnelState::connected, kSmart, kSmart, false, QuilController::kRefreshFailed},
        {"the reconnect fails, the core still up",
         [&](auto& h) {
             // The choice was stored before the reconnect and stays, but the tunnel that still
             // runs is Smart's. The selected id and the active mode differ on purpose here, and
             // the state returns to connected.
             h.gateway->reconnectPreparedScript.enqueueError(failure());
             h.select(kDynamic);
         },
         TunnelState::connected, kDynamic, kSmart, true, QuilController::kRefreshFailed},
        {"the reconnect fails after the core went down",
         [&](auto& h) {
             // The same failure with no tunnel left: the active mode is empty and the state
             // disconnected, while the stored choice stays and the message is still shown.
             h.gateway->reconnectPreparedScript.enqueueHold();
             auto run = test::startTask(h.controller->select(kDynamic));
             test::FakeClock::drain();
             h.controller->coreState(TunnelState::disconnected);
             h.gateway->reconnectPreparedScript.failNext(failure());
             test::FakeClock::drain();
         },
         TunnelState::disconnected, kDynamic, std::nullopt, true, QuilController::kRefreshFailed},
        {"the mode's transport can't be connected",
         [](auto& h) {
             // Set directly, because selectTransport would refuse this id. The selection then
             // stops with its own sentence, before anything is stored, and leaves the running
             // tunnel alone.
             QuilControllerTestAccess::setManualTransport(*h.controller, QStringLiteral("vless-xhttp"));
             h.select(kDynamic);
         },
         TunnelState::connected, kSmart, kSmart, false,
         QStringLiteral("Выбранный транспорт недоступен для этого режима. Выберите транспорт в колесе.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuilControllerHarness h;
        h.seed();
        h.connect();
        c.script(h);
        EXPECT_FALSE(h.controller->busy());
        EXPECT_EQ(h.controller->state(), c.state);
        EXPECT_EQ(h.controller->selectedId(), c.selectedId);
        EXPECT_EQ(h.controller->activeMode() ? std::optional(h.controller->activeMode()->id()) : std::nullopt,
                  c.activeId);
        EXPECT_EQ(cachedSelection(h), c.stored ? kDynamic : kSmart);
        EXPECT_EQ(h.controller->error(), c.error);
        EXPECT_FALSE(QuilControllerTestAccess::reconnecting(*h.controller));
    }
}

// A cache whose saves wait for the test, as a store waiting for the access record does.
class HeldSubscriptionStore final : public SubscriptionStore {
public:
    QCoro::Task<std::optional<StoredSubscription>> load() override { co_return std::nullopt; }
    QCoro::Task<void> save(SubscriptionSnapshot, std::optional<QString> selectedId) override {
        // The id is noted before the wait, so the test can see that the save was reached while it
        // is still pending.
        saved.push_back(selectedId);
        auto released = release.future();
        co_await released;
    }
    std::vector<std::optional<QString>> saved;
    Completer<void> release;
};

TEST_F(QuilControllerSelectionTest, TheTunnelGoingDownWhileTheSelectionIsStoredEndsIt) {
    // Declared ahead of the controller that is built with it, so it is destroyed after it.
    test::FakeClock clock;
    auto gateway = std::make_shared<test::FakeNimbrelGateway>();
    auto store = std::make_shared<HeldSubscriptionStore>();
    QuilController::Inputs inputs{.subscriptionStore = store,
                                  .gateway = gateway,
                                  .preferenceStore = std::make_shared<test::InMemoryKeyValueStore>(),
                                  .profileUrl = appApiProfileUrl()};
    auto controller = std::make_shared<QuilController>(std::move(inputs), clock);
    QuilControllerTestAccess::seed(
        *controller,
        parseSubscription(appApiProfileUrl(), test::fixtureText(QStringLiteral("subscriptions/service_full.txt"))),
        kSmart);
    controller->coreState(TunnelState::connected);

    auto selection = test::startTask(controller->select(kDynamic));
    test::FakeClock::drain();
    ASSERT_EQ(store->saved, (std::vector<std::optional<QString>>{kDynamic}));
    // The tunnel goes down in the gap between preparing and reconnecting, with the save still
    // open. The controller has to look at the connection again once the save returns.
    controller->coreState(TunnelState::disconnected);
    store->release.complete();
    test::FakeClock::drain();
    ASSERT_TRUE(selection.isReady());
    // The selected id changes after the save, and then just if the connection still stands. Here
    // it doesn't, so the field keeps Smart and the prepared reconnect is never requested.
    EXPECT_EQ(controller->selectedId(), kSmart);
    EXPECT_EQ(gateway->reconnectPreparedScript.callCount(), 0u);
    EXPECT_EQ(controller->state(), TunnelState::disconnected);
    EXPECT_FALSE(controller->busy());
}

TEST_F(QuilControllerSelectionTest, AnUnavailableTransportIsAnsweredAtOnce) {
    for (const QString& id : {QStringLiteral("vless-xhttp"), QStringLiteral("amneziawg"), QStringLiteral("wireguard"),
                              QString()}) {
        SCOPED_TRACE(id.toStdString());
        gateRuns = 0;
        QuilControllerHarness h;
        h.seed();
        h.selectTransport(id);
        EXPECT_EQ(h.controller->error(),
                  QStringLiteral("Этот транспорт недоступен для выбранного режима на этом устройстве."));
        // The refusal comes before the gate and before the preferences are written. Automatic
        // selection stays on as well, although a valid pick would have switched it off.
        EXPECT_EQ(gateRuns, 0);
        EXPECT_EQ(h.controller->manualTransport(), kVlessWs);
        EXPECT_TRUE(h.controller->automaticTransportSelection());
        EXPECT_EQ(h.preferences->writes(), 0);
    }
    // A mode without a transport choice takes none, silently.
    QuilControllerHarness h;
    h.seed(kBerlin);
    EXPECT_FALSE(h.controller->canSelectTransport());
    h.selectTransport(kSs2022);
    EXPECT_FALSE(h.controller->error());
    EXPECT_EQ(h.controller->manualTransport(), kVlessWs);
}

TEST_F(QuilControllerSelectionTest, PickingATransportChangesItOrOnlySwitchesAutomaticSelectionOff) {
    const struct {
        const char* name;
        bool connected;
        bool automatic;
        QString pick;
        QString manual;
        // Calls made by the pick alone, on top of those of the connect. Two are the preparation
        // and the prepared reconnect, and zero means the tunnel was left as it is.
        int gatewayCalls;
        // The last announced transport with its reason. Expected while connected if the pick
        // changed the transport or switched automatic selection off, and absent while
        // disconnected.
        std::optional<std::pair<QString, QString>> told;
        // The transport expected in the preferences next to a false automatic flag. Empty means
        // the pick must write nothing: picking the current transport under manual selection
        // changes neither setting.
        std::optional<QString> storedTransport;
    } cases[] = {
        {"another one while disconnected", false, true, kHysteria2, kHysteria2, 0, std::nullopt, kHysteria2},
        {"another one under manual selection", false, false, kSs2022, kSs2022, 0, std::nullopt, kSs2022},
        {"the current one under automatic selection", false, true, kVlessWs, kVlessWs, 0, std::nullopt, kVlessWs},
        {"the current one under manual selection", false, false, kVlessWs, kVlessWs, 0, std::nullopt, std::nullopt},
        {"another one while connected", true, true, kHysteria2, kHysteria2, 2,
         std::pair{kHysteria2, QStringLiteral("manual")}, kHysteria2},
        {"the running one while connected", true, true, kVlessWs, kVlessWs, 0,
         std::pair{kVlessWs, QStringLiteral("manual")}, kVlessWs},
        {"the running one under manual selection", true, false, kVlessWs, kVlessWs, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuilControllerHarness h;
        h.seed();
        QuilControllerTestAccess::setAutomaticTransportSelection(*h.controller, c.automatic);
        if (c.connected) {
            h.connect();
        }
        // Taken after the connect, which calls the gateway too, so that the difference belongs to
        // the pick.
        const int before = gatewayCalls(h);
        const int writes = h.preferences->writes();
        h.recordTransportSelections();
        h.selectTransport(c.pick);
        EXPECT_FALSE(h.controller->error());
        EXPECT_FALSE(h.controller->automaticTransportSelection());
        EXPECT_EQ(h.controller->manualTransport(), c.manual);
        EXPECT_EQ(transportOf(h.controller->selected()), c.manual);
        EXPECT_EQ(gatewayCalls(h) - before, c.gatewayCalls);
        EXPECT_EQ(h.transportSelections.empty() ? std::nullopt : std::optional(h.transportSelections.back()), c.told);
        EXPECT_LE(h.transportSelections.size(), 1u);
        if (c.storedTransport) {
            EXPECT_EQ(h.preferences->get(kTransportKey), PreferenceValue(*c.storedTransport));
            EXPECT_EQ(h.preferences->get(kAutomaticKey), PreferenceValue(false));
        } else {
            EXPECT_EQ(h.preferences->writes(), writes);
        }
        if (c.connected) {
            EXPECT_EQ(transportOf(h.controller->activeMode()), c.manual);
        }
        if (c.gatewayCalls > 0) {
            EXPECT_EQ(h.gateway->prepareReconnectScript.lastCall().request.transport(), c.pick);
            EXPECT_EQ(h.gateway->reconnectPreparedScript.lastCall().request.mode.transport(), c.pick);
            // The gateway has answered, but no report from the core has come, so the state stays
            // at connecting.
            EXPECT_EQ(h.controller->state(), TunnelState::connecting);
        }
    }
}

TEST_F(QuilControllerSelectionTest, AFailedTransportReconnectKeepsTheChoiceAndTheRunningTunnel) {
    QuilControllerHarness h;
    h.seed();
    h.connect();
    // The old tunnel runs on through the failed attempt, so the time shown for it must not start
    // again.
    const auto connectedAt = h.controller->connectedAt();
    h.gateway->reconnectPreparedScript.enqueueError(ErrorPtr::make(StateError(QStringLiteral("refused"))));
    h.selectTransport(kSs2022);
    EXPECT_EQ(h.controller->state(), TunnelState::connected);
    EXPECT_EQ(transportOf(h.controller->activeMode()), kVlessWs);
    EXPECT_EQ(h.controller->connectedAt(), connectedAt);
    // The user's choice is kept for the next start although the running tunnel is still on
    // vless-ws. The sentence is kStartFailed here, where a failed change of mode shows
    // kRefreshFailed.
    EXPECT_EQ(h.controller->manualTransport(), kSs2022);
    EXPECT_EQ(h.controller->error(), QuilController::kStartFailed);
}

TEST_F(QuilControllerSelectionTest, SwitchingAutomaticSelectionOffKeepsTheRunningTransport) {
    QuilControllerHarness h;
    h.seed();
    h.connect();
    // The monitor moved the tunnel to ss2022; the stored manual transport is still the first one.
    settle(h.controller->switchAutomaticTransport(kSs2022, std::nullopt, QStringLiteral("fastest"), {}));
    h.controller->coreState(TunnelState::connected);
    // An automatic switch that is carried out moves the manual transport along with the tunnel.
    // Setting it back by hand makes the two differ, which is what the rest of the test is about.
    QuilControllerTestAccess::setManualTransport(*h.controller, kVlessWs);
    ASSERT_EQ(h.controller->currentTransportId(), kSs2022);

    // Switching off takes over the transport the tunnel runs on, ss2022, and not the older manual
    // one. What is stored then agrees with the tunnel.
    h.setAutomaticTransportSelection(false);
    EXPECT_FALSE(h.controller->automaticTransportSelection());
    EXPECT_EQ(h.controller->manualTransport(), kSs2022);
    EXPECT_EQ(h.preferences->get(kTransportKey), PreferenceValue(kSs2022));
    EXPECT_EQ(h.preferences->get(kAutomaticKey), PreferenceValue(false));

    // Switching it on again keeps the manual transport and writes only the flag.
    const int writes = h.preferences->writes();
    h.setAutomaticTransportSelection(true);
    EXPECT_TRUE(h.controller->automaticTransportSelection());
    EXPECT_EQ(h.controller->manualTransport(), kSs2022);
    EXPECT_EQ(h.preferences->writes(), writes + 1);
    EXPECT_EQ(h.preferences->get(kAutomaticKey), PreferenceValue(true));
}

TEST_F(QuilControllerSelectionTest, AFailedPreferenceWritePutsBothKeysBackAndChangesNoField) {
    const struct {
        const char* name;
        bool automatic;
        // Which write of the change fails, counted from one: first the transport, then the flag.
        // Switching on writes just the flag, so it has a single failing case.
        int failing;
        std::function<void(QuilControllerHarness&)> change;
        bool settings;
    } cases[] = {
        {"switching off, the transport", true, 1, [](auto& h) { h.setAutomaticTransportSelection(false); }, true},
        {"switching off, the flag", true, 2, [](auto& h) { h.setAutomaticTransportSelection(false); }, true},
        {"switching on, the flag", false, 1, [](auto& h) { h.setAutomaticTransportSelection(true); }, true},
        {"a transport choice, the transport", true, 1, [](auto& h) { h.selectTransport(kHysteria2); }, false},
        {"a transport choice, the flag", true, 2, [](auto& h) { h.selectTransport(kHysteria2); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuilControllerHarness h;
        h.seed();
        h.connect();
        QuilControllerTestAccess::setAutomaticTransportSelection(*h.controller, c.automatic);
        // Stores known values for both keys first, so that putting them back can be told apart
        // from removing them.
        settle(h.preferences->set(kTransportKey, kVlessWs));
        settle(h.preferences->set(kAutomaticKey, c.automatic));
        const auto stored = h.preferences->values();
        // The store expects the number counted over its whole life, so the writes so far are
        // added: after two writes, a failing value of 2 makes the fourth one fail. No other write
        // fails, which lets those that restore the old values succeed.
        h.preferences->failOnlyWrite(h.preferences->writes() + c.failing);
        c.change(h);
        EXPECT_EQ(h.preferences->values(), stored);
        EXPECT_EQ(h.controller->automaticTransportSelection(), c.automatic);
        EXPECT_EQ(h.controller->manualTransport(), kVlessWs);
        EXPECT_EQ(transportOf(h.controller->activeMode()), kVlessWs);
        // The preferences are written before the prepared reconnect, so a choice that can't be
        // stored doesn't reach the running tunnel.
        EXPECT_EQ(h.gateway->reconnectPreparedScript.callCount(), 0u);
        if (c.settings) {
            EXPECT_EQ(h.controller->error(), QuilController::kSettingsFailed);
            EXPECT_EQ(h.controller->settingsError(), QuilController::kSettingsFailed);
            EXPECT_EQ(h.controller->state(), TunnelState::connected);
        }
    }
}

TEST_F(QuilControllerSelectionTest, ShowingOrHidingTechnicalModesStoresItAndReappliesTheRule) {
    QuilControllerHarness h;
    h.seed();
    h.setShowTechnicalModes(true);
    EXPECT_TRUE(h.controller->showTechnicalModes());
    EXPECT_EQ(h.preferences->get(PlatformQuilPreferences::kShowTechnicalModesKey), PreferenceValue(true));
    // Showing the technical modes doesn't move the selection. It just makes Direct selectable in
    // the next step.
    EXPECT_EQ(h.controller->selectedId(), kSmart);
    h.select(kDirect);
    ASSERT_EQ(h.controller->selectedId(), kDirect);

    // Hidden again, the technical selection gives way to the recommended owned mode.
    h.setShowTechnicalModes(false);
    EXPECT_FALSE(h.controller->showTechnicalModes());
    EXPECT_EQ(h.controller->selectedId(), kSmart);
    EXPECT_EQ(cachedSelection(h), kSmart);

    // A failed write changes nothing and shows the settings sentence.
    h.preferences->failAllWrites();
    h.setShowTechnicalModes(true);
    EXPECT_FALSE(h.controller->showTechnicalModes());
    EXPECT_EQ(h.controller->settingsError(), QuilController::kSettingsFailed);
}

TEST_F(QuilControllerSelectionTest, AnAutomaticSwitchReplacesConfirmsOrRollsBack) {
    const auto failure = [] { return ErrorPtr::make(StateError(QStringLiteral("replacement failed"))); };
    using Told = std::vector<std::pair<QString, QString>>;
    const QString fastest = QStringLiteral("fastest");
    const QString recovery = QStringLiteral("recovery");
    const struct {
        const char* name;
        // The answer of the admission callback passed with the switch. False has to stop it before
        // the gateway is asked for a replacement.
        bool admitted;
        std::function<void(QuilControllerHarness&)> script;
        // The value the switch returns: true once the tunnel was replaced, even if the check then
        // failed and a return to the old transport was tried; false if no replacement took place.
        bool result;
        TunnelState state;
        QString active;
        QString manual;
        // What is announced. A switch that holds tells the new transport with the given reason, a
        // successful roll-back tells the old transport with "recovery", and the other outcomes
        // tell nothing.
        Told told;
        // Calls to reconnectTransport: none without admission, one for the switch, and a second
        // for the roll-back after a failed check.
        std::size_t replacements;
        // A failed first replacement stays silent, because the old tunnel still runs and the user
        // asked for nothing. Only a roll-back that fails shows a sentence.
        std::optional<QString> error;
    } cases[] = {
        {"carried out", true, [](auto&) {}, true, TunnelState::connecting, kSs2022, kSs2022, {{kSs2022, fastest}}, 1,
         std::nullopt},
        {"not admitted", false, [](auto&) {}, false, TunnelState::connected, kVlessWs, kVlessWs, {}, 0, std::nullopt},
        {"not replaced", true, [](auto& h) { h.gateway->reconnectTransportScript.enqueueReply(false); }, false,
         TunnelState::connected, kVlessWs, kVlessWs, {}, 1, std::nullopt},
        {"the replacement fails with the core up",
         true, [&](auto& h) { h.gateway->reconnectTransportScript.enqueueError(failure()); }, false,
         TunnelState::connected, kVlessWs, kVlessWs, {}, 1, std::nullopt},
        {"the check fails", true, [](auto& h) { h.gateway->confirmTransportScript.enqueueReply(false); }, true,
         TunnelState::connecting, kVlessWs, kVlessWs, {{kVlessWs, recovery}}, 2, std::nullopt},
        {"the check fails and so does the roll-back", true,
         [&](auto& h) {
             // Replies are used in the order they were queued: the switch succeeds, the check says
             // no, and the second replacement, which is the roll-back, fails.
             h.gateway->confirmTransportScript.enqueueReply(false);
             h.gateway->reconnectTransportScript.enqueueReply(true);
             h.gateway->reconnectTransportScript.enqueueError(failure());
         },
         true, TunnelState::connected, kVlessWs, kVlessWs, {}, 2, QuilController::kStartFailed},
        {"the roll-back doesn't replace", true,
         [](auto& h) {
             // Here the roll-back is answered with "not replaced" and not with an error. It ends
             // in the same fields as the failing one, but without a message.
             h.gateway->confirmTransportScript.enqueueReply(false);
             h.gateway->reconnectTransportScript.enqueueReply(true);
             h.gateway->reconnectTransportScript.enqueueReply(false);
         },
         true, TunnelState::connected, kVlessWs, kVlessWs, {}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuilControllerHarness h;
        h.seed();
        h.connect();
        h.recordTransportSelections();
        c.script(h);
        int asked = 0;
        const bool result = settle(h.controller->switchAutomaticTransport(
            kSs2022, QStringLiteral("rev-3"), fastest, [&, admitted = c.admitted] {
                ++asked;
                return admitted;
            }));
        EXPECT_EQ(result, c.result);
        EXPECT_GE(asked, 1);
        EXPECT_EQ(h.controller->state(), c.state);
        EXPECT_EQ(transportOf(h.controller->activeMode()), c.active);
        EXPECT_EQ(h.controller->manualTransport(), c.manual);
        EXPECT_EQ(h.transportSelections, c.told);
        EXPECT_EQ(h.controller->error(), c.error);
        EXPECT_FALSE(QuilControllerTestAccess::reconnecting(*h.controller));
        const auto& calls = h.gateway->reconnectTransportScript.calls();
        ASSERT_EQ(calls.size(), c.replacements);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].request.mode.transport(), kSs2022);
            EXPECT_EQ(calls[0].request.intent, QStringLiteral("rev-3"));
            // The first replacement passes the admission callback on, so the gateway can ask it
            // again at the moment it replaces the tunnel.
            EXPECT_TRUE(calls[0].request.admitReplacement);
            EXPECT_TRUE(calls[0].request.isCurrent());
        }
        if (calls.size() > 1) {
            EXPECT_EQ(calls[1].request.mode.transport(), kVlessWs);
            EXPECT_EQ(calls[1].request.intent, QStringLiteral("rev-3"));
            // The roll-back uses the same intent but carries no admission callback, so a later
            // refusal can't keep the old transport from being restored.
            EXPECT_FALSE(calls[1].request.admitReplacement);
        }
    }
}

TEST_F(QuilControllerSelectionTest, AnAutomaticSwitchAppliesOnlyWhileItIsCurrent) {
    // The harness reads this variable through a reference each time it asks for the user, so
    // assigning it later acts as a change of session. It is declared before the harness and so
    // outlives it.
    std::optional<QString> userId = QStringLiteral("user-1");
    QuilControllerHarness h({.currentUserId = [&] { return userId; }});
    h.seed();
    h.connect();
    const auto runSwitch = [&](const QString& id) {
        return settle(h.controller->switchAutomaticTransport(id, std::nullopt, QStringLiteral("fallback"),
                                                             [] { return true; }));
    };
    // Nothing to switch: the same transport, one the device can't connect, manual selection.
    EXPECT_FALSE(runSwitch(kVlessWs));
    EXPECT_FALSE(runSwitch(QStringLiteral("vless-xhttp")));
    QuilControllerTestAccess::setAutomaticTransportSelection(*h.controller, false);
    EXPECT_FALSE(runSwitch(kSs2022));
    QuilControllerTestAccess::setAutomaticTransportSelection(*h.controller, true);
    // The three refused switches add nothing to the count: they are turned down before the gate,
    // like a user's unavailable pick.
    EXPECT_EQ(gateRuns, 1);  // the connect

    // Another user's session mid-replacement: the switch ends without touching the fields.
    h.recordTransportSelections();
    h.gateway->reconnectTransportScript.enqueueHold();
    auto held = test::startTask(h.controller->switchAutomaticTransport(kSs2022, std::nullopt,
                                                                       QStringLiteral("fallback"), {}));
    test::FakeClock::drain();
    // A copy of the function the gateway received. The same copy answers true and then false, so
    // it checks the session when it is called and doesn't hold an earlier answer.
    const auto isCurrent = h.gateway->reconnectTransportScript.lastCall().request.isCurrent;
    EXPECT_TRUE(isCurrent());
    userId = QStringLiteral("user-2");
    EXPECT_FALSE(isCurrent());
    h.gateway->reconnectTransportScript.releaseNext(true);
    test::FakeClock::drain();
    ASSERT_TRUE(held.isReady());
    // The gateway reports success, but the user has changed meanwhile. The switch therefore ends
    // before the check, the manual transport and the announcement.
    EXPECT_EQ(h.gateway->confirmTransportScript.callCount(), 0u);
    EXPECT_EQ(h.controller->manualTransport(), kVlessWs);
    EXPECT_TRUE(h.transportSelections.empty());
    // The reconnecting flag has to be cleared on this early exit too, or the controller would
    // still count as reconnecting for the next user.
    EXPECT_FALSE(QuilControllerTestAccess::reconnecting(*h.controller));
}

}  // namespace
}  // namespace quil
