/*
 * Drives the quality controller with a fake source and a fake clock and checks which transport
 * measurements it hands out for a mode. A refresh first has the source cancel, then starts an idle
 * measurement whose entries come in one by one through onResult and at the end through its result.
 * Measurements accepted during a connected session go into a separate map tied to that session.
 * forMode reads from these maps, which lose their entries after 180 s or on a network change.
 * Asynchronous steps need a drain or a wait before their effect can be asserted.
 */
#include "app/quil/domain/transport_quality_controller.h"

#include "app/quil/data/service_origin.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_transport_quality_source.h"
#include "tests/support/qt_printers.h"
#include "tests/support/transport_quality_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;

const QString kServiceWs = QStringLiteral(
    "vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443?type=ws&security=tls#Smart");
// Differs from kServiceWs only in the user id and the fragment. Both modes share host, port and
// alternatives, so measurements of one must be kept from the other by the mode itself and not by
// the transports it offers.
const QString kOtherServiceWs = QStringLiteral(
    "vless://223e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443?type=ws&security=tls#Dynamic");
const std::vector<VpnTransportAlternative> kAlternatives = {
    {QStringLiteral("ss2022"), QStringLiteral("ss://a@api.quilvpn.example:9444#Smart")},
    {QStringLiteral("hysteria2"), QStringLiteral("hysteria2://p@api.quilvpn.example:9445#Smart")},
};

// A mode of the service offering "vless-ws", "ss2022" and "hysteria2".
VpnMode serviceMode() {
    return VpnMode(QStringLiteral("smart"), QStringLiteral("Smart"), kServiceWs, false, std::nullopt, kAlternatives);
}

// Another one, with a link of its own.
VpnMode otherServiceMode() {
    return VpnMode(QuilLogicalModes::dynamicId, QStringLiteral("Dynamic"), kOtherServiceWs, false, std::nullopt,
                   kAlternatives);
}

// The attempts are fixed at three, so successes runs from 0 to 3. Without a success no latency is
// passed on: quality(2) is two of three probes at 100 ms, quality(0) is three failures with no
// latency.
TransportQuality quality(int successes, std::optional<int> latency = 100) {
    return TransportQuality::fromMeasurement(3, successes > 0 ? latency : std::nullopt, successes);
}

class TransportQualityControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The origin is shared by the whole process, so it is put back before each test and a
        // value left by another test cannot leak in.
        ServiceOrigin::setCurrent({});
        listening = controller->addListener([this]() { ++notifications; });
    }
    // Runs after the dispose test as well, so a second dispose must be harmless.
    void TearDown() override { controller->dispose(); }

    // Starts an idle measurement of `mode` and gives the source's pending measurement.
    test::FakeTransportQualitySource::Measurement& startRefresh(const VpnMode& mode) {
        const std::size_t before = source->measurements().size();
        controller->refresh(mode);
        // The source is asked to measure only after its cancel has finished, so the pending
        // measurement appears once the queued continuations have run.
        test::FakeClock::drain();
        EXPECT_EQ(source->measurements().size(), before + 1);
        return source->measurements().back();
    }

    // A finished idle measurement of `mode` with these entries.
    void measureIdle(const VpnMode& mode, const TransportQualityMap& qualities) {
        auto& measurement = startRefresh(mode);
        measurement.result.complete(qualities);
        test::FakeClock::drain();
        // An ASSERT in a helper leaves only the helper; the calling test carries on after a
        // failure here.
        ASSERT_FALSE(controller->measuring());
    }

    // The order of these members matters. The controller is built from the clock and the source,
    // and destruction runs backwards, so the subscription goes before the controller and the clock
    // goes last.
    test::FakeClock clock;
    std::shared_ptr<test::FakeTransportQualitySource> source = std::make_shared<test::FakeTransportQualitySource>();
    // The fake clock is passed twice because it serves both as the source of time and as the
    // scheduler of timers.
    std::shared_ptr<TransportQualityController> controller =
        std::make_shared<TransportQualityController>(source, clock, clock);
    Subscription listening;
    int notifications = 0;
};

TEST_F(TransportQualityControllerTest, EntriesArriveOneByOneAndEveryTransportOfAModeSharesThem) {
    const VpnMode mode = serviceMode();
    auto& measurement = startRefresh(mode);
    EXPECT_TRUE(controller->measuring());
    EXPECT_EQ(measurement.mode.id(), mode.id());

    // The entry is visible through forMode at once, while the measurement is still running.
    measurement.onResult(QStringLiteral("ss2022"), quality(3));
    // A transport the mode does not offer is dropped.
    measurement.onResult(QStringLiteral("trojan"), quality(3));
    EXPECT_EQ(controller->forMode(mode), (TransportQualityMap{{QStringLiteral("ss2022"), quality(3)}}));

    // The final result is merged into what was reported before: ss2022 stays although the result
    // lacks it, vless-ws is added, and amneziawg is dropped because the mode does not offer it.
    measurement.result.complete(TransportQualityMap{{QStringLiteral("vless-ws"), quality(2)},
                                                    {QStringLiteral("amneziawg"), quality(3)}});
    test::FakeClock::drain();
    EXPECT_FALSE(controller->measuring());
    const TransportQualityMap expected{{QStringLiteral("ss2022"), quality(3)}, {QStringLiteral("vless-ws"), quality(2)}};
    EXPECT_EQ(controller->forMode(mode), expected);

    // The selected transport and automatic candidates do not make another key; another mode does.
    EXPECT_EQ(controller->forMode(mode.withTransport(QStringLiteral("hysteria2"))), expected);
    EXPECT_EQ(controller->forMode(mode.withAutomaticCandidates({otherServiceMode()})), expected);
    EXPECT_TRUE(controller->forMode(otherServiceMode()).empty());
    EXPECT_TRUE(controller->forMode(std::nullopt).empty());
}

TEST_F(TransportQualityControllerTest, TheIdleMapCountsForUnder180SecondsOfMonotonicTime) {
    const VpnMode mode = serviceMode();
    // Set before the measurement starts, so it fires first when both fall due at 180 s.
    std::optional<TransportQualityMap> seenAt180;
    // At 180 s this callback runs before the controller's own expiry timer. Seeing an empty map
    // here shows that forMode checks the age when it is read and does not rely on the timer having
    // fired.
    Timer observer = clock.singleShot(180s, [&]() { seenAt180 = controller->forMode(mode); });
    measureIdle(mode, {{QStringLiteral("ss2022"), quality(3)}});
    // Counted after the measurement has finished, because starting it already cost a cancel of its
    // own.
    const std::size_t cancels = source->cancels();

    // Wall-clock jumps either way change nothing.
    clock.setWallTime(clock.now() + std::chrono::hours(5));
    clock.advance(179'999ms);
    clock.setWallTime(clock.now() - std::chrono::hours(48));
    EXPECT_EQ(controller->forMode(mode).size(), 1u);

    const int before = notifications;
    // 179,999 ms plus 1 ms is exactly 180 s, which already counts as too old. The single
    // notification comes from the expiry and lets listeners redraw without polling.
    clock.advance(1ms);
    ASSERT_TRUE(seenAt180.has_value());
    EXPECT_TRUE(seenAt180->empty());
    EXPECT_EQ(notifications, before + 1);
    EXPECT_TRUE(controller->forMode(mode).empty());
    // A finished measurement needs no cancel when it expires.
    EXPECT_EQ(source->cancels(), cancels);
}

// The 180 s run from the start of the measurement, not from its end, so a slow one can expire
// before it completes. Entries and the result that still trickle in afterwards must not revive the
// map.
TEST_F(TransportQualityControllerTest, AMeasurementStillRunningAt180SecondsIsCancelledAndDropped) {
    const VpnMode mode = serviceMode();
    auto& measurement = startRefresh(mode);
    const std::size_t cancels = source->cancels();
    clock.advance(180s);
    EXPECT_FALSE(controller->measuring());
    EXPECT_EQ(source->cancels(), cancels + 1);

    measurement.onResult(QStringLiteral("ss2022"), quality(3));
    measurement.result.complete(TransportQualityMap{{QStringLiteral("vless-ws"), quality(3)}});
    test::FakeClock::drain();
    EXPECT_TRUE(controller->forMode(mode).empty());
    EXPECT_FALSE(controller->measuring());
}

TEST_F(TransportQualityControllerTest, PreferredInitialTransportRanksTheIdleMeasurement) {
    const VpnMode mode = serviceMode().withTransport(QStringLiteral("hysteria2"));
    const QStringList all = {QStringLiteral("vless-ws"), QStringLiteral("ss2022"), QStringLiteral("hysteria2")};
    // Nothing has been measured yet, so there is no preference and the caller is left with its own
    // choice.
    EXPECT_EQ(controller->preferredInitialTransport(mode, all), std::nullopt);

    // ss2022 wins with three successes at 400 ms over vless-ws with one success at 50 ms, so
    // reliability outweighs a low latency. The mode's own hysteria2 is unmeasured and ranks behind
    // both.
    measureIdle(mode, {{QStringLiteral("vless-ws"), quality(1, 50)}, {QStringLiteral("ss2022"), quality(3, 400)}});
    EXPECT_EQ(controller->preferredInitialTransport(mode, all), QStringLiteral("ss2022"));
    // Unmeasured candidates rank between those that got through and those that failed; among
    // them the mode's own transport goes first.
    measureIdle(mode, {{QStringLiteral("vless-ws"), quality(0)}});
    // The second measurement replaced the first. Had the earlier ss2022 entry survived, it would
    // have won again; now ss2022 and hysteria2 are both unmeasured and the mode's own transport
    // breaks the tie.
    EXPECT_EQ(controller->preferredInitialTransport(mode, all), QStringLiteral("hysteria2"));
    EXPECT_EQ(controller->preferredInitialTransport(mode, {QStringLiteral("vless-ws"), QStringLiteral("ss2022")}),
              QStringLiteral("ss2022"));
    EXPECT_EQ(controller->preferredInitialTransport(mode, {}), std::nullopt);

    // A connected session suspends the advice but leaves the idle map alone, so the same answer
    // returns after the disconnect.
    controller->setConnectedSession(true, mode);
    EXPECT_EQ(controller->preferredInitialTransport(mode, all), std::nullopt);
    controller->setConnectedSession(false, std::nullopt);
    EXPECT_EQ(controller->preferredInitialTransport(mode, all), QStringLiteral("hysteria2"));
}

TEST_F(TransportQualityControllerTest, ANetworkChangeEmptiesBothMapsAndCancelsTheMeasurement) {
    const VpnMode mode = serviceMode();
    const struct {
        // Both ways the network watch can speak are covered: an event and an error. An error is
        // treated like a change, since measurements can no longer be tied to a known network.
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"event", [this]() { source->changeNetwork(); }},
        {"error", [this]() { source->failNetwork(ErrorPtr::make(StateError(QStringLiteral("gone")))); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        measureIdle(mode, {{QStringLiteral("ss2022"), quality(3)}});
        controller->setConnectedSession(true, mode);
        controller->acceptConnectedMeasurements(mode, {{QStringLiteral("vless-ws"), quality(3)}});
        // The idle map holds ss2022 and the connected one vless-ws. One entry, not two, shows that
        // the maps are not merged.
        ASSERT_EQ(controller->forMode(mode).size(), 1u);
        auto& running = startRefresh(mode);
        running.onResult(QStringLiteral("hysteria2"), quality(3));
        // Taken after startRefresh, whose own cancel must not be counted, so the difference below
        // is the cancel caused by the network change.
        const std::size_t cancels = source->cancels();

        c.change();
        EXPECT_EQ(source->cancels(), cancels + 1);
        EXPECT_FALSE(controller->measuring());
        EXPECT_TRUE(controller->forMode(mode).empty());
        // A late entry and a late result of the cancelled measurement are both delivered to prove
        // that neither refills a map.
        running.onResult(QStringLiteral("ss2022"), quality(3));
        running.result.complete(TransportQualityMap{{QStringLiteral("vless-ws"), quality(3)}});
        test::FakeClock::drain();
        EXPECT_TRUE(controller->forMode(mode).empty());
        // Ending the session brings the idle map back into view; without this step only the
        // connected map would have been shown to be empty. It also resets the session for the next
        // pass.
        controller->setConnectedSession(false, std::nullopt);
        EXPECT_TRUE(controller->forMode(mode).empty());
    }
}

TEST_F(TransportQualityControllerTest, ConnectedMeasurementsBelongToTheConnectedModeAlone) {
    const VpnMode mode = serviceMode();
    const TransportQualityMap first{{QStringLiteral("vless-ws"), quality(3)}, {QStringLiteral("ss2022"), quality(1)}};

    controller->acceptConnectedMeasurements(mode, first);
    EXPECT_TRUE(controller->forMode(mode).empty()) << "no connected session yet";

    controller->setConnectedSession(true, mode);
    controller->acceptConnectedMeasurements(otherServiceMode(), first);
    EXPECT_TRUE(controller->forMode(mode).empty()) << "another mode's measurements";
    controller->acceptConnectedMeasurements(mode, first);
    EXPECT_EQ(controller->forMode(mode), first);
    // The connected map is the connected mode's: the same mode with another transport is not it.
    EXPECT_TRUE(controller->forMode(mode.withTransport(QStringLiteral("ss2022"))).empty());

    // Only transports the mode does not offer: nothing changes, nobody hears of it.
    int before = notifications;
    controller->acceptConnectedMeasurements(mode, {{QStringLiteral("amneziawg"), quality(3)}});
    EXPECT_EQ(controller->forMode(mode), first);
    EXPECT_EQ(notifications, before);

    // A new measurement replaces the map rather than adding to it, and restarts the 180 s.
    clock.advance(100s);
    const TransportQualityMap second{{QStringLiteral("hysteria2"), quality(2)}};
    controller->acceptConnectedMeasurements(mode, second);
    EXPECT_EQ(controller->forMode(mode), second);
    clock.advance(179s);
    EXPECT_EQ(controller->forMode(mode), second);
    before = notifications;
    clock.advance(1s);
    EXPECT_TRUE(controller->forMode(mode).empty());
    EXPECT_EQ(notifications, before + 1);

    // The same session again changes nothing; another transport is another session.
    controller->acceptConnectedMeasurements(mode, second);
    before = notifications;
    controller->setConnectedSession(true, mode);
    EXPECT_EQ(notifications, before);
    EXPECT_EQ(controller->forMode(mode), second);
    // Switching the transport starts a new session, and measurements taken through the old one no
    // longer apply.
    controller->setConnectedSession(true, mode.withTransport(QStringLiteral("ss2022")));
    EXPECT_TRUE(controller->forMode(mode.withTransport(QStringLiteral("ss2022"))).empty());

    controller->acceptConnectedMeasurements(mode.withTransport(QStringLiteral("ss2022")), second);
    ASSERT_EQ(controller->forMode(mode.withTransport(QStringLiteral("ss2022"))), second);
    // Drops the connected map on request, without a change of session.
    controller->invalidateConnectedMeasurements();
    EXPECT_TRUE(controller->forMode(mode.withTransport(QStringLiteral("ss2022"))).empty());
}

TEST_F(TransportQualityControllerTest, AModeWithoutChoiceOnlyClears) {
    const VpnMode mode = serviceMode();
    // Technical and without alternatives, this mode has no transport to choose, so there is
    // nothing to compare and nothing to measure.
    const VpnMode technical(QStringLiteral("smart"), QStringLiteral("Direct"), kServiceWs, true);
    for (const std::optional<VpnMode>& without : {std::optional<VpnMode>(technical), std::optional<VpnMode>()}) {
        // Measured again on each pass, because the refresh below empties the map.
        measureIdle(mode, {{QStringLiteral("ss2022"), quality(3)}});
        const std::size_t measurements = source->measurements().size();
        const std::size_t cancels = source->cancels();
        const int before = notifications;

        controller->refresh(without);
        test::FakeClock::drain();
        EXPECT_EQ(source->measurements().size(), measurements);
        // Even with nothing to measure, refresh still cancels the source, and the clearing is
        // announced once.
        EXPECT_EQ(source->cancels(), cancels + 1);
        EXPECT_EQ(notifications, before + 1);
        EXPECT_TRUE(controller->forMode(mode).empty());
        EXPECT_TRUE(controller->forMode(without).empty());
        EXPECT_FALSE(controller->measuring());
    }
}

TEST_F(TransportQualityControllerTest, StopMeasuringKeepsWhatWasReported) {
    const VpnMode mode = serviceMode();
    auto& measurement = startRefresh(mode);
    measurement.onResult(QStringLiteral("ss2022"), quality(3));
    const std::size_t cancels = source->cancels();

    // Stopping cancels the source but, unlike a network change, keeps the entries that have
    // already arrived. Those delivered afterwards are ignored, so ss2022 remains the only one.
    test::waitReady(controller->stopMeasuring());
    EXPECT_FALSE(controller->measuring());
    EXPECT_EQ(source->cancels(), cancels + 1);

    measurement.onResult(QStringLiteral("vless-ws"), quality(3));
    measurement.result.complete(TransportQualityMap{{QStringLiteral("hysteria2"), quality(3)}});
    test::FakeClock::drain();
    EXPECT_EQ(controller->forMode(mode), (TransportQualityMap{{QStringLiteral("ss2022"), quality(3)}}));
    EXPECT_FALSE(controller->measuring());
}

TEST_F(TransportQualityControllerTest, ARefreshOvertakenWhileTheSourceCancelsNeverMeasures) {
    // Held cancels keep the first refresh waiting at its cancel step while the second one is
    // issued. On release the first must notice that it was overtaken: its future still completes,
    // but only the second mode is measured.
    source->holdCancels();
    const auto first = controller->refresh(serviceMode());
    controller->refresh(otherServiceMode());
    source->releaseCancels();
    test::waitReady(first);
    test::FakeClock::drain();
    ASSERT_EQ(source->measurements().size(), 1u);
    EXPECT_EQ(source->measurements().front().mode.id(), QuilLogicalModes::dynamicId);
    EXPECT_TRUE(controller->measuring());
}

TEST_F(TransportQualityControllerTest, AFailedMeasurementLeavesWhatWasReported) {
    const VpnMode mode = serviceMode();
    auto& measurement = startRefresh(mode);
    measurement.onResult(QStringLiteral("ss2022"), quality(3));
    // A failure ends the measurement without discarding the partial entries or reaching the caller
    // as an error.
    measurement.result.fail(StateError(QStringLiteral("broken")));
    test::FakeClock::drain();
    EXPECT_FALSE(controller->measuring());
    EXPECT_EQ(controller->forMode(mode).size(), 1u);
}

TEST_F(TransportQualityControllerTest, DisposeTakesTheSourceAlongAndLaterCallsDoNothing) {
    const VpnMode mode = serviceMode();
    auto& measurement = startRefresh(mode);
    ASSERT_TRUE(source->hasNetworkListener());
    controller->dispose();
    EXPECT_TRUE(source->disposed());
    EXPECT_FALSE(source->hasNetworkListener());

    // The abandoned measurement and later calls are all tried after dispose. The futures of
    // refresh and stopMeasuring must still complete, or a caller waiting on them would hang, and
    // the source must see no second measurement.
    measurement.onResult(QStringLiteral("ss2022"), quality(3));
    measurement.result.complete(TransportQualityMap{{QStringLiteral("vless-ws"), quality(3)}});
    test::waitReady(controller->refresh(mode));
    test::waitReady(controller->stopMeasuring());
    controller->setConnectedSession(true, mode);
    controller->acceptConnectedMeasurements(mode, {{QStringLiteral("vless-ws"), quality(3)}});
    test::FakeClock::drain();
    EXPECT_EQ(source->measurements().size(), 1u);
    EXPECT_TRUE(controller->forMode(mode).empty());
    EXPECT_EQ(controller->preferredInitialTransport(mode, {QStringLiteral("vless-ws")}), std::nullopt);
}

}  // namespace
}  // namespace quil
