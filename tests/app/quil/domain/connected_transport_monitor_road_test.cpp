// The monitor on the whole road: the controller over the scripted gateway, the real probe source
// and quality controller, the host's probe sessions and network events on loopback (the network
// path and the tunnel's server faked), and the observation upload.

#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/mobile_transport_quality_source.h"
#include "app/quil/data/service_origin.h"
#include "app/quil/data/transport_observation_upload.h"
#include "app/quil/domain/connected_transport_monitor.h"
#include "app/quil/domain/quil_controller_connection.h"
#include "app/quil/domain/transport_quality_controller.h"
#include "host/native_host.h"
#include "host/network_events_handler.h"
#include "host/transport_probe_handler.h"
#include "tests/support/async_test_util.h"
#include "tests/support/fake_access_backend.h"
#include "tests/support/fake_network_path_monitor.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/stand_in_core.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const QString kUser = QStringLiteral("0123456789abcdef0123456789abcdef");
// A path whose source address is the loopback one, so the host's sessions can leave from it.
const host::NetworkPath kPath{{"lo", "127.0.0.1", "127.0.0.1", TransportNetwork::ethernet},
                              QStringLiteral("path-token")};

// The check objects of a record, transport to (attempts, successes).
std::map<std::string, std::pair<int, int>> countsOf(const Json& record) {
    std::map<std::string, std::pair<int, int>> counts;
    for (const Json& check : record.at("checks")) {
        counts[check.at("transport").get<std::string>()] = {check.at("attempts").get<int>(),
                                                            check.at("successes").get<int>()};
    }
    return counts;
}

TEST(ConnectedTransportMonitorRoadTest, AClosedEndpointLeadsToOneFallbackAndItsObservationsReachTheUpload) {
    ServiceOrigin::setCurrent({});
    test::TestOrigin origin{test::TestOrigin::Transport::tls};
    origin.script("/generate_204", test::ScriptedReply::withStatus(204));
    origin.script("/cdn-cgi/trace", test::ScriptedReply::ok("fl=1\nh=localhost\n"));
    test::StandInCore core;
    ASSERT_TRUE(core.ready()) << core.error().toStdString();

    const QuilController::CurrentUserId currentUser = []() -> std::optional<QString> { return kUser; };
    test::QuilControllerHarness h({.currentUserId = currentUser});
    h.seed();

    // The host: "vless-ws" (443) and "hysteria2" (9445) lead to closed ports, "ss2022" (9444) to
    // a live server; the tunnel's server is this machine.
    host::NativeHost host;
    auto path = std::make_shared<test::FakeNetworkPathMonitor>(kPath);
    auto tunnel = std::make_shared<host::RelayedTunnel>(host::RelayedTunnel{true, "localhost"});
    const auto closed = static_cast<std::uint16_t>(test::closedLoopbackPort());
    host.addHandler(std::make_unique<host::NetworkEventsHandler>(host, path));
    host.addHandler(std::make_unique<host::TransportProbeHandler>(host::TransportProbeHandler::Setup{
        path, tunnel, &h.clock, [&origin] { return origin.caPem(); },
        {{443, closed}, {9444, static_cast<std::uint16_t>(origin.port())}, {9445, closed}}}));

    auto parser = std::make_shared<CoreClientModeParser>(core.client());
    MobileTransportQualitySource::Reach reach{
        HttpClientFactory(HttpClientOptions{.extraCaPem = origin.caPem()}),
        origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/generate_204")),
        origin.urlWithHost(QStringLiteral("localhost"), QStringLiteral("/cdn-cgi/trace"))};
    auto source = std::make_shared<MobileTransportQualitySource>(
        [parser](QString link) { return parser->parseModeConfiguration(std::move(link)); }, host, std::move(reach),
        MobileTransportQualitySource::kSupportedTransports, h.clock, h.clock);
    auto quality = std::make_shared<TransportQualityController>(source, h.clock, h.clock);

    auto backend = std::make_shared<test::FakeAccessBackend>();
    const AccessSession session(kUser, QStringLiteral("grant-0123456789abcdefghijklmnopqrstuvwxyzABCDEF"), true,
                                false);
    auto upload = std::make_shared<TransportObservationUpload>(
        backend, [session]() -> std::optional<AccessSession> { return session; }, h.clock, h.clock);
    auto monitor = std::make_shared<ConnectedTransportMonitor>(
        ConnectedTransportMonitor::Inputs{
            .controller = std::make_shared<QuilControllerConnection>(h.controller, currentUser),
            .source = source,
            .quality = quality,
            .checksReport =
                [upload](WallTime time, TransportNetwork network, const TransportQualityMap& qualities,
                         const QStringList& order) { upload->checks(time, network, qualities, order); },
            .selectionReport =
                [upload](WallTime time, TransportNetwork network, const QString& transport, const QString& reason) {
                    upload->selection(time, network, transport, reason);
                },
        },
        h.clock, h.clock);
    test::FakeClock::drain();

    h.connect();
    ASSERT_EQ(h.controller->state(), TunnelState::connected);
    ASSERT_EQ(h.controller->currentTransportId(), QStringLiteral("vless-ws"));
    const VpnMode connected = *h.controller->activeMode();

    // The first check 8 s after connecting, the quick re-check 18 s after it; each ends on its own.
    for (const Duration wait : {Duration(8s), Duration(18s)}) {
        h.clock.advance(wait);
        ASSERT_TRUE(monitor->measuring());
        test::waitUntil([&] { return !monitor->measuring(); });
        test::FakeClock::drain();
    }

    const auto& switches = h.gateway->reconnectTransportScript.calls();
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].request.mode.transport(), QStringLiteral("ss2022"));
    EXPECT_EQ(h.controller->currentTransportId(), QStringLiteral("ss2022"));

    // Nothing was acknowledged, so every record is still queued: the connect's selection, the
    // two checks and the switch.
    ASSERT_EQ(upload->queued().size(), 4u);
    const Json& initial = upload->queued()[0];
    EXPECT_EQ(initial.at("selection"), (Json{{"transport", "vless-ws"}, {"reason", "initial"}}));
    for (const std::size_t index : {1u, 2u}) {
        const Json& check = upload->queued()[index];
        EXPECT_EQ(check.at("network"), "ethernet");
        const auto counts = countsOf(check);
        EXPECT_EQ(counts.at("vless-ws"), std::make_pair(3, 0));
        EXPECT_EQ(counts.at("ss2022"), std::make_pair(3, 3));
        EXPECT_FALSE(check.contains("selection"));
    }
    const Json& fallback = upload->queued()[3];
    EXPECT_EQ(fallback.at("selection"), (Json{{"transport", "ss2022"}, {"reason", "fallback"}}));
    EXPECT_EQ(fallback.at("network"), "ethernet");
    ASSERT_FALSE(backend->uploads().empty());
    EXPECT_EQ(backend->uploads()[0].events, Json::array({initial}));

    // The quality controller's connected map belonged to the mode the checks ran on.
    EXPECT_TRUE(quality->forMode(*h.controller->activeMode()).empty());
    EXPECT_NE(connected.configurationFingerprint(), h.controller->activeMode()->configurationFingerprint());

    monitor->dispose();
    upload->dispose();
    quality->dispose();
    for (auto& sent : backend->uploads()) {
        sent.answer.fail(StateError(QStringLiteral("test over")));
    }
    test::FakeClock::drain();
    EXPECT_FALSE(upload->uploading());
}

}  // namespace
}  // namespace quil
