/*
 * Drives the monitor through its timetable on a fake clock: when checks start, what they report,
 * when a switch is asked for and what stops or restarts the series. The connection and the
 * measurement source are fakes, while the quality controller between them is the real one. A test
 * connects a mode, then either advances the clock and answers a check by hand or lets the rig do
 * both second by second. The rig's callbacks and lists record what follows, with its second.
 * Expected times count from the rig's creation, so the tests make their first connection before
 * they move the clock.
 */
#include "app/quil/domain/connected_transport_monitor.h"

#include "app/quil/data/service_origin.h"
#include "app/quil/domain/transport_quality_controller.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_monitored_connection.h"
#include "tests/support/fake_transport_quality_source.h"
#include "tests/support/qt_printers.h"
#include "tests/support/transport_quality_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;

const QString kWs = QStringLiteral("vless-ws");
const QString kSs = QStringLiteral("ss2022");
const QString kHy = QStringLiteral("hysteria2");
const QString kUserB = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kPathKey = QStringLiteral("path-1/203.0.113.7");
// Answered checks hand this back and settle expects it on each switch request, so a request that
// carries another intent than its check did fails the test.
const QString kIntent = QStringLiteral("intent-1");

// A mode of the service offering "vless-ws", "ss2022" and "hysteria2", connected with "vless-ws".
VpnMode serviceMode() {
    // The main link counts as "vless-ws", the other two transports come as extra links. Checks and
    // their reports are expected to keep this order.
    return VpnMode(QStringLiteral("smart"), QStringLiteral("Smart"),
                   QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443"
                                  "?type=ws&security=tls#Smart"),
                   false, std::nullopt,
                   {{kSs, QStringLiteral("ss://a@api.quilvpn.example:9444#Smart")},
                    {kHy, QStringLiteral("hysteria2://p@api.quilvpn.example:9445#Smart")}});
}

// The number of attempts is fixed at 3. Without a success the latency is dropped: quality(0) has
// no latency, while quality(1) still carries 120 ms.
TransportQuality quality(int successes, std::optional<int> latency = 120) {
    return TransportQuality::fromMeasurement(3, successes > 0 ? latency : std::nullopt, successes);
}

// "vless-ws" got nothing through; `others` for the rest.
TransportQualityMap wsFailing(int ssSuccesses, int hySuccesses) {
    return {{kWs, quality(0)}, {kSs, quality(ssSuccesses)}, {kHy, quality(hySuccesses)}};
}

// The defaulted comparison lets whole vectors be compared, so the order and number of reports
// count as much as their values.
struct Report {
    int second;
    QString transport;
    QString reason;
    TransportNetwork network;
    friend bool operator==(const Report&, const Report&) = default;
};

// One request to switch, noted by settle before it is answered.
struct Asked {
    int second;
    QString transport;
    QString reason;
    friend bool operator==(const Asked&, const Asked&) = default;
};

// GoogleTest finds this through the namespace of its argument, so it has to stay beside the type;
// without it a failed comparison would not print readable values.
void PrintTo(const Report& report, std::ostream* out) {
    *out << "{" << report.second << " s, " << report.transport.toStdString() << ", " << report.reason.toStdString()
         << ", " << transportNetworkName(report.network).toStdString() << "}";
}

void PrintTo(const Asked& asked, std::ostream* out) {
    *out << "{" << asked.second << " s, " << asked.transport.toStdString() << ", " << asked.reason.toStdString() << "}";
}

// A monitor over a scripted controller and source, with the real quality controller, on a
// FakeClock; records what the monitor reported and asked.
class Rig {
public:
    // A check's answer by its number (0 for the first): absent for an absent result.
    using Round = std::function<std::optional<TransportQualityMap>(std::size_t check)>;

    // The monitor is built in the body, once the members its inputs use exist. The callbacks
    // capture `this`, so they are valid only as long as the rig lives.
    Rig() {
        ServiceOrigin::setCurrent({});
        monitor = std::make_shared<ConnectedTransportMonitor>(
            ConnectedTransportMonitor::Inputs{
                .controller = controller,
                .source = source,
                .quality = quality,
                .checksReport =
                    [this](WallTime time, TransportNetwork network, const TransportQualityMap& qualities,
                           const QStringList& order) {
                        checks.push_back({time, network, qualities, order});
                    },
                .selectionReport =
                    [this](WallTime time, TransportNetwork network, const QString& transport, const QString& reason) {
                        // The report must carry the clock's present wall time. The rig stores the
                        // monotonic second instead, which is what the tests compare.
                        EXPECT_EQ(time, clock.now());
                        selections.push_back({second(), transport, reason, network});
                    },
            },
            clock, clock);
    }

    // Ends each test by checking that disposal lets go of everything. The monitor is disposed of
    // first, so that the answers given below reach it when it should no longer react; its state
    // and listeners are looked at only after those answers have been delivered.
    ~Rig() {
        monitor->dispose();
        // Goes over all recorded checks, answered or not, so completing one a second time has to
        // be harmless.
        for (auto& pending : source->connectedMeasurements()) {
            pending.result.complete(std::nullopt);
        }
        while (controller->pendingSwitches() > 0) {
            controller->answerSwitch(false);
        }
        test::FakeClock::drain();
        EXPECT_FALSE(monitor->measuring());
        EXPECT_FALSE(controller->onSelection);
        EXPECT_FALSE(controller->hasListeners());
        // The quality controller reacts to the source's network changes too, so the source can be
        // free of listeners only after this.
        quality->dispose();
        EXPECT_FALSE(source->hasNetworkListener());
    }

    // Whole seconds, cut off: 7999 ms after the start still gives 7.
    int second() const {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonicNow() - start).count());
    }

    std::size_t checksStarted() { return source->connectedMeasurements().size(); }

    // The oldest unanswered check, or null when none waits, which ends the loop in settle.
    test::FakeTransportQualitySource::ConnectedMeasurement* pendingCheck() {
        for (auto& check : source->connectedMeasurements()) {
            if (!check.result.isCompleted()) {
                return &check;
            }
        }
        return nullptr;
    }

    // Ends one check, either without a value or with the given qualities wrapped in a fixed
    // network, path and intent. The drain delivers the result before this returns, so callers can
    // look at reports and requests at once.
    void answer(test::FakeTransportQualitySource::ConnectedMeasurement& check,
                std::optional<TransportQualityMap> qualities) {
        if (!qualities) {
            check.result.complete(std::nullopt);
        } else {
            check.result.complete(ConnectedTransportMeasurements{
                .network = TransportNetwork::wifi, .pathKey = kPathKey, .intent = kIntent, .qualities = *qualities});
        }
        test::FakeClock::drain();
    }

    // Answers every check pending now with `round` and every switch with `replaced`.
    void settle(const Round& round, bool replaced) {
        // The second is noted before the answer is asked for, so size() - 1 is the zero-based
        // number of this check: 0 once the first entry is in. Checks go before switches because
        // their answers give rise to them.
        while (auto* check = pendingCheck()) {
            checkSeconds.push_back(second());
            answer(*check, round(checkSeconds.size() - 1));
        }
        while (controller->pendingSwitches() > 0) {
            // Requests are answered oldest first, so the open ones are the tail of the list: with
            // 3 recorded and 1 open, index 3 - 1 = 2 is the open one.
            const auto& pending = controller->switches[controller->switches.size() - controller->pendingSwitches()];
            EXPECT_EQ(pending.intent, kIntent);
            EXPECT_TRUE(pending.admission());
            asked.push_back({second(), pending.transportId, pending.reason});
            controller->answerSwitch(replaced);
            test::FakeClock::drain();
        }
    }

    // Moves on second by second up to `until` seconds after the start, settling every second;
    // `at` runs first in each second.
    void runUntil(int until, const Round& round, const std::function<void(int)>& at = {}, bool replaced = true) {
        // Answers what already waits at the present second, such as a check started by an earlier
        // advance.
        settle(round, replaced);
        while (second() < until) {
            // Steps of one second keep the recorded times exact; a single long advance would leave
            // a check unanswered well past its start.
            clock.advance(1s);
            if (at) {
                at(second());
            }
            settle(round, replaced);
        }
    }

    struct Checked {
        WallTime time;
        TransportNetwork network;
        TransportQualityMap qualities;
        QStringList order;
    };

    // Declared first because `start` and the quality controller are initialised from it, and
    // members are built in the order of their declaration.
    test::FakeClock clock;
    const MonoTime start = clock.monotonicNow();
    std::shared_ptr<test::FakeMonitoredConnection> controller = std::make_shared<test::FakeMonitoredConnection>();
    std::shared_ptr<test::FakeTransportQualitySource> source = std::make_shared<test::FakeTransportQualitySource>();
    std::shared_ptr<TransportQualityController> quality =
        std::make_shared<TransportQualityController>(source, clock, clock);
    std::shared_ptr<ConnectedTransportMonitor> monitor;
    std::vector<Checked> checks;
    std::vector<Report> selections;
    // Filled by settle, and its size numbers the next round. A test that answers a check by hand
    // and then goes on with runUntil has to add the second itself.
    std::vector<int> checkSeconds;
    std::vector<Asked> asked;
};

// The same answer to every check.
Rig::Round always(TransportQualityMap qualities) {
    return [qualities](std::size_t) { return qualities; };
}

// The first check comes 8 s after connecting, a failing transport earns one quick re-check 18 s
// later, at 26, and from there the usual 120 s apply. A switch takes two failed rounds and a
// candidate that did well in the newest one.
TEST(ConnectedTransportMonitorTest, AFailingTransportIsRecheckedQuicklyThenLeftForAHealthyOne) {
    struct Case {
        const char* name;
        // Both cases start with "ss2022" at 3 of 3. In the second it then falls to 0 while
        // "hysteria2" gets 1 of 3 through, which is too little to move to.
        TransportQualityMap secondRound;
        std::vector<Asked> asked;
    };
    const Case cases[] = {
        {"ss2022 healthy in the newest round", wsFailing(3, 0), {{26, kSs, QStringLiteral("fallback")}}},
        {"nothing else healthy", wsFailing(0, 1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.controller->connect(serviceMode());

        // Stops one millisecond short, so that the two advances together pin the start to exactly
        // 8 s.
        r.clock.advance(8s - 1ms);
        EXPECT_EQ(r.checksStarted(), 0u);
        r.clock.advance(1ms);
        ASSERT_EQ(r.checksStarted(), 1u);
        EXPECT_EQ(r.source->connectedMeasurements()[0].transports, QStringList({kWs, kSs, kHy}));
        // Settle never sees this check, so its second is entered by hand to keep the list and the
        // numbering complete.
        r.checkSeconds = {8};
        r.answer(r.source->connectedMeasurements()[0], wsFailing(3, 0));

        ASSERT_EQ(r.checks.size(), 1u);
        EXPECT_EQ(r.checks[0].time, r.clock.now());
        EXPECT_EQ(r.checks[0].network, TransportNetwork::wifi);
        EXPECT_EQ(r.checks[0].qualities, wsFailing(3, 0));
        EXPECT_EQ(r.checks[0].order, QStringList({kWs, kSs, kHy}));
        EXPECT_EQ(r.quality->forMode(serviceMode()), wsFailing(3, 0));
        EXPECT_EQ(r.monitor->network(), TransportNetwork::wifi);
        EXPECT_TRUE(r.controller->switches.empty());  // one failed round is no reason to move

        r.clock.advance(18s - 1ms);
        EXPECT_EQ(r.checksStarted(), 1u);
        r.clock.advance(1ms);
        // First settles the check opened at 26, then stops at 145, one second before 26 + 120 =
        // 146.
        r.runUntil(145, [&](std::size_t) { return c.secondRound; });
        EXPECT_EQ(r.checkSeconds, std::vector<int>({8, 26}));
        EXPECT_EQ(r.asked, c.asked);
        // The quick re-check was used: the next check follows after 120 s.
        r.clock.advance(1s);
        EXPECT_EQ(r.checksStarted(), 3u);
    }
}

TEST(ConnectedTransportMonitorTest, NoSecondSwitchWithinTheCoolDownOfTheFirst) {
    struct Case {
        const char* name;
        TransportQualityMap round;
        // The second of a network change, which restarts the timetable and so moves the decisions.
        // In the first case 30 + 8 = 38, the quick re-check follows at 38 + 18 = 56 and the next
        // check at 56 + 120 = 176.
        int networkChange;
        int until;
        std::vector<int> checks;
        std::vector<Asked> asked;
    };
    const QString fallback = QStringLiteral("fallback");
    const QString fastest = QStringLiteral("fastest");
    // In the "fastest" case nothing fails and only the latency differs, 600 ms against 400, so no
    // quick re-check comes: 8 + 120 = 128. After the change at 130 the checks fall at 138, 258,
    // 378 and 498.
    const Case cases[] = {
        // Switched at 26; the decision at 56 falls within 120 s of it, the one at 176 does not.
        {"fallback", wsFailing(3, 0), 30, 180, {8, 26, 38, 56, 176}, {{26, kSs, fallback}, {176, kSs, fallback}}},
        // Switched at 128; the decisions at 258 and 378 fall within 300 s, the one at 498 does not.
        {"fastest",
         {{kWs, quality(3, 600)}, {kSs, quality(3, 400)}},
         130,
         500,
         {8, 128, 138, 258, 378, 498},
         {{128, kSs, fastest}, {498, kSs, fastest}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.controller->connect(serviceMode());
        // The fake leaves the mode in place, as after a switch that was rolled back, so the
        // decisions go on.
        r.runUntil(c.until, always(c.round), [&](int second) {
            if (second == c.networkChange) {
                r.source->changeNetwork();
            }
        });
        EXPECT_EQ(r.checkSeconds, c.checks);
        EXPECT_EQ(r.asked, c.asked);
    }
}

// The refused switch of second 26 is asked for again at 56, only 30 s later, where a successful
// one would have held it back for 120 s.
TEST(ConnectedTransportMonitorTest, AFailedSwitchStartsNoCoolDownAndANetworkChangeRefusesAdmission) {
    Rig r;
    r.controller->connect(serviceMode());
    r.runUntil(26, always(wsFailing(3, 0)), {}, false);
    ASSERT_EQ(r.controller->switches.size(), 1u);
    // Copied so it can be called again later: it is evaluated on each call and turns false once
    // the network has changed.
    const auto admission = r.controller->switches[0].admission;
    EXPECT_TRUE(admission());
    r.clock.advance(4s);
    r.source->changeNetwork();
    EXPECT_FALSE(admission());

    r.runUntil(60, always(wsFailing(3, 0)), {}, false);
    EXPECT_EQ(r.checkSeconds, std::vector<int>({8, 26, 38, 56}));
    EXPECT_EQ(r.asked, std::vector<Asked>({{26, kSs, QStringLiteral("fallback")}, {56, kSs, QStringLiteral("fallback")}}));
}

// Turning automatic selection off holds back only the switch; the timetable, the reports and the
// quality map stay as they are with it on.
TEST(ConnectedTransportMonitorTest, WithAutomaticSelectionOffChecksAndReportsGoOnWithoutSwitching) {
    Rig r;
    r.controller->automatic = false;
    r.controller->connect(serviceMode());
    r.controller->onSelection(kWs, QStringLiteral("manual"));
    r.runUntil(150, always(wsFailing(3, 0)));

    EXPECT_EQ(r.checkSeconds, std::vector<int>({8, 26, 146}));
    EXPECT_EQ(r.checks.size(), 3u);
    EXPECT_EQ(r.quality->forMode(serviceMode()), wsFailing(3, 0));
    EXPECT_TRUE(r.asked.empty());
    // No check had answered at second 0, hence the unknown network.
    EXPECT_EQ(r.selections, std::vector<Report>({{0, kWs, QStringLiteral("manual"), TransportNetwork::unknown}}));
}

TEST(ConnectedTransportMonitorTest, AChangeDuringACheckDropsItsResult) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> change;
        // The quality controller cancels the source on a network change as well.
        std::size_t cancels;
    };
    const Case cases[] = {
        {"network change", [](Rig& r) { r.source->changeNetwork(); }, 2},
        {"network error", [](Rig& r) { r.source->failNetwork(ErrorPtr::make(StateError(QStringLiteral("lost")))); },
         2},
        {"another user",
         [](Rig& r) {
             r.controller->user = kUserB;
             r.controller->changed();
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.controller->connect(serviceMode());
        r.clock.advance(8s);
        ASSERT_NE(r.pendingCheck(), nullptr);
        // Puts the change at second 10, so that a next start at 18 can only have been counted from
        // the change and not from the check's start at 8.
        r.clock.advance(2s);
        // Compared as a difference, so cancels counted before the change do not matter.
        const std::size_t cancels = r.source->cancels();
        c.change(r);
        test::FakeClock::drain();
        EXPECT_EQ(r.source->cancels(), cancels + c.cancels);

        // The cancelled check still answers (the fake does not end it by itself).
        r.answer(*r.pendingCheck(), wsFailing(3, 0));
        // The late answer was measured under the previous network or user, so it may leave neither
        // a report nor an entry in the quality map.
        EXPECT_TRUE(r.checks.empty());
        EXPECT_TRUE(r.quality->forMode(serviceMode()).empty());

        r.clock.advance(8s - 1ms);
        EXPECT_EQ(r.checksStarted(), 1u);
        r.clock.advance(1ms);
        EXPECT_EQ(r.checksStarted(), 2u);
    }
}

TEST(ConnectedTransportMonitorTest, AnAbsentResultEmptiesTheSeries) {
    Rig r;
    r.controller->connect(serviceMode());
    // Check 1, at 26, has no result. The failed round at 146 then opens a new series and the one
    // at 266 is its second, which allows the switch. No further quick re-check follows the round
    // at 146.
    r.runUntil(270, [](std::size_t check) -> std::optional<TransportQualityMap> {
        if (check == 1) {
            return std::nullopt;
        }
        return wsFailing(3, 0);
    });
    // Without the emptying, the rounds at 8 and 146 would have asked at 146.
    EXPECT_EQ(r.checkSeconds, std::vector<int>({8, 26, 146, 266}));
    EXPECT_EQ(r.asked, std::vector<Asked>({{266, kSs, QStringLiteral("fallback")}}));
}

// The check due at 8 has to wait. The flag is cleared after the clock has reached second 20 and
// without a call to changed(), so the monitor must find out by trying again, which it does at 24.
TEST(ConnectedTransportMonitorTest, ABusyControllerDelaysTheCheck) {
    Rig r;
    r.controller->isBusy = true;
    r.controller->connect(serviceMode());
    r.runUntil(20, always(wsFailing(3, 3)), [&](int second) {
        if (second == 20) {
            r.controller->isBusy = false;
        }
    });
    EXPECT_TRUE(r.checkSeconds.empty());
    r.runUntil(30, always(wsFailing(3, 3)));
    EXPECT_EQ(r.checkSeconds, std::vector<int>({24}));
}

// The report at 0 starts the hour as well. Checks fall at 8 + 120 n, so the first one past 3600 is
// 3608 (n = 30), and 7208 comes exactly an hour after that.
TEST(ConnectedTransportMonitorTest, RetainedIsReportedAtMostHourlyPerUserModeAndTransport) {
    Rig r;
    r.controller->connect(serviceMode());
    r.controller->onSelection(kWs, QStringLiteral("initial"));
    // The mode does not offer this transport, and no report is expected for it.
    r.controller->onSelection(QStringLiteral("amneziawg"), QStringLiteral("manual"));
    r.runUntil(7300, always({{kWs, quality(3)}, {kSs, quality(3)}}), [&](int second) {
        // Another user has an hour of their own: the first check after the change, at 7250 + 8 =
        // 7258, reports again although only 50 s have passed since 7208.
        if (second == 7250) {
            r.controller->user = kUserB;
            r.controller->changed();
        }
    });
    const QString retained = QStringLiteral("retained");
    EXPECT_EQ(r.selections, std::vector<Report>({
                                {0, kWs, QStringLiteral("initial"), TransportNetwork::unknown},
                                {3608, kWs, retained, TransportNetwork::wifi},
                                {7208, kWs, retained, TransportNetwork::wifi},
                                {7258, kWs, retained, TransportNetwork::wifi},
                            }));
}

TEST(ConnectedTransportMonitorTest, NoChecksWithoutAConnectedModeOfferingAChoice) {
    struct Case {
        const char* name;
        std::function<void(test::FakeMonitoredConnection&)> setUp;
    };
    const Case cases[] = {
        {"disconnected", [](test::FakeMonitoredConnection& c) { c.isConnected = false; }},
        {"technical mode",
         [](test::FakeMonitoredConnection& c) {
             const VpnMode mode = serviceMode();
             c.mode = VpnMode(mode.id(), mode.name(), mode.uri(), true, std::nullopt, mode.transports());
         }},
        {"external mode",
         [](test::FakeMonitoredConnection& c) {
             const VpnMode mode = serviceMode();
             c.mode = VpnMode(mode.id(), mode.name(), mode.uri(), false, std::nullopt, mode.transports(),
                              VpnModeOrigin::external);
         }},
        {"not initialized", [](test::FakeMonitoredConnection& c) { c.isInitialized = false; }},
        {"no access", [](test::FakeMonitoredConnection& c) { c.access = false; }},
        {"nothing connectable to check",
         [](test::FakeMonitoredConnection& c) { c.connectable = {QStringLiteral("vless-xhttp")}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        // The state is set field by field, without connect(), so that each case can break one
        // condition before changed() announces it.
        r.controller->mode = serviceMode();
        r.controller->isConnected = true;
        c.setUp(*r.controller);
        r.controller->changed();
        r.runUntil(600, always(wsFailing(3, 3)));
        EXPECT_TRUE(r.checkSeconds.empty());
        // Having no timer left shows that the monitor is not merely putting the check off.
        EXPECT_EQ(r.clock.pendingTimers(), 0u);
    }
}

// A disconnect at 10 ends the checks and empties the quality map. After the disposal neither a
// network change nor a changed connection may start anything, though a mode is connected again.
TEST(ConnectedTransportMonitorTest, DisconnectingStopsTheChecksAndDisposeLetsGo) {
    Rig r;
    r.controller->connect(serviceMode());
    r.runUntil(10, always(wsFailing(3, 3)));
    r.controller->isConnected = false;
    r.controller->changed();
    r.runUntil(400, always(wsFailing(3, 3)));
    EXPECT_EQ(r.checkSeconds, std::vector<int>({8}));
    EXPECT_TRUE(r.quality->forMode(serviceMode()).empty());

    r.controller->connect(serviceMode());
    // The rig's destructor disposes of the monitor once more, so a second call has to be harmless.
    r.monitor->dispose();
    r.source->changeNetwork();
    r.controller->changed();
    r.runUntil(800, always(wsFailing(3, 3)));
    EXPECT_EQ(r.checkSeconds, std::vector<int>({8}));
    EXPECT_FALSE(r.controller->onSelection);
}

}  // namespace
}  // namespace quil
