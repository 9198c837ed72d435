// The connection controller driving the real helper and its worker core, each user road from the
// first start to the tunnel's end: the controller's states follow the core's own reports, the
// gateway's stages write the real profile and start, replace and stop a real worker, and every
// road, failed ones included, leaves no interface, DNS entry or session folder behind. Runs as
// root in private namespaces, where the tunnel's end-to-end test runs.
#include "app/quil/domain/vpn_mode.h"
#include "app/quil/quil_providers.h"
#include "tests/support/async_test_util.h"
#include "tests/support/controller_road.h"

#include <gtest/gtest.h>

#include <csignal>
#include <utility>

namespace quil {
namespace {

using test::ControllerRoad;
using test::HelperSandbox;
using test::runTask;

class ControllerEndToEndTest : public ::testing::Test {
protected:
    // Outside the sandbox: why it can't be made, or none when the test ran in a copy inside.
    static std::optional<std::string> unavailable() { return HelperSandbox::unavailableReason(); }
    // True in the program that started the copy inside the sandbox, which ran the test.
    static bool ranInside() {
        if (HelperSandbox::inside()) {
            return false;
        }
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(HelperSandbox::runInside(
                      {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}),
                  0);
        return true;
    }

    QuilController& controller() { return road->controller(); }

    // The start (the subscription fetched, Smart selected), then a connect to the end.
    void connect() {
        test::waitReady(controller().initialize());
        runTask(controller().toggle());
        road->waitFor(TunnelState::connected);
    }

    static void expectNothingLeft() {
        EXPECT_TRUE(HelperSandbox::tunnelInterfaces().empty()) << "tunnel interface left";
        EXPECT_EQ(HelperSandbox::dnsEntries(), 0u) << "DNS entry left";
        EXPECT_TRUE(HelperSandbox::sessionFolders().empty()) << "session folder left";
    }

    static void expectOneTunnel() {
        EXPECT_EQ(HelperSandbox::tunnelInterfaces().size(), 1u);
        EXPECT_EQ(HelperSandbox::dnsEntries(), 1u);
    }

    std::optional<QString> lastQuality() {
        const auto states = road->events("connectionState");
        if (states.empty() || !states.back().contains("quality")) {
            return std::nullopt;
        }
        return QString::fromStdString(states.back()["quality"].get<std::string>());
    }

    std::unique_ptr<ControllerRoad> road;
};

#define QUIL_IN_SANDBOX()                       \
    if (const auto reason = unavailable();      \
        reason && !HelperSandbox::inside()) {   \
        GTEST_SKIP() << *reason;                \
    }                                           \
    if (ranInside()) {                          \
        return;                                 \
    }                                           \
    road = std::make_unique<ControllerRoad>()

TEST_F(ControllerEndToEndTest, TheStartSelectsSmartAndAToggleConnectsThroughTheHelper) {
    QUIL_IN_SANDBOX();
    test::waitReady(controller().initialize());
    EXPECT_EQ(road->origin().hits(ControllerRoad::profilePath()), 1);
    ASSERT_TRUE(controller().selected());
    EXPECT_TRUE(QuilLogicalModes::isSmart(*controller().selected()));

    std::vector<TunnelState> shown{controller().state()};
    const Subscription watching = controller().addListener([&]() {
        if (shown.empty() || shown.back() != controller().state()) {
            shown.push_back(controller().state());
        }
    });
    runTask(controller().toggle());
    road->waitFor(TunnelState::connected);
    EXPECT_EQ(shown,
              (std::vector{TunnelState::disconnected, TunnelState::connecting, TunnelState::connected}));
    EXPECT_FALSE(controller().error());
    expectOneTunnel();
    EXPECT_TRUE(controller().connectedAt());
    // The worker's statistics reach the controller as rates.
    test::waitUntil([&]() { return controller().downloadMbps() && controller().uploadMbps(); });
    const auto states = road->events("connectionState");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["state"], "connected");
    EXPECT_EQ(lastQuality(), QStringLiteral("success"));
}

TEST_F(ControllerEndToEndTest, AnotherTransportWhileConnectedReplacesTheWorkerWithOneTunnel) {
    QUIL_IN_SANDBOX();
    connect();
    std::vector<std::pair<QString, QString>> reported;
    controller().setOnTransportSelection(
        [&reported](const QString& transport, const QString& reason) { reported.emplace_back(transport, reason); });
    const auto before = road->road().sandbox().workerProcess();
    ASSERT_TRUE(before);

    runTask(controller().selectTransport(QStringLiteral("ss2022")));
    road->waitFor(TunnelState::connected);
    EXPECT_FALSE(controller().error());
    const auto after = road->road().sandbox().workerProcess();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before) << "the worker was not replaced";
    expectOneTunnel();
    EXPECT_FALSE(controller().automaticTransportSelection());
    EXPECT_EQ(controller().currentTransportId(), QStringLiteral("ss2022"));
    ASSERT_TRUE(controller().activeMode());
    EXPECT_EQ(controller().activeMode()->transport(), QStringLiteral("ss2022"));
    EXPECT_NE(std::ranges::find(reported, std::pair(QStringLiteral("ss2022"), QStringLiteral("manual"))),
              reported.end());
}

TEST_F(ControllerEndToEndTest, TheAutomaticSwitchIsConfirmedThroughTheWorkersMixedPortOrRolledBack) {
    QUIL_IN_SANDBOX();
    connect();
    runTask(controller().selectTransport(QStringLiteral("ss2022")));
    road->waitFor(TunnelState::connected);
    runTask(controller().setAutomaticTransportSelection(true));
    road->waitFor(TunnelState::connected);
    ASSERT_TRUE(controller().automaticTransportSelection());
    std::vector<std::pair<QString, QString>> reported;
    controller().setOnTransportSelection(
        [&reported](const QString& transport, const QString& reason) { reported.emplace_back(transport, reason); });
    const QuilController::Admission admit = []() { return true; };
    const auto checks = road->origin().hits(ControllerRoad::kCheckPath);

    ASSERT_EQ(controller().currentTransportId(), QStringLiteral("ss2022"));

    // The origin's 204 through the new worker's mixed port confirms the switch.
    const QString to = QStringLiteral("vless-ws");
    EXPECT_TRUE(runTask(controller().switchAutomaticTransport(to, std::nullopt, QStringLiteral("fastest"), admit)));
    road->waitFor(TunnelState::connected);
    EXPECT_EQ(road->origin().hits(ControllerRoad::kCheckPath), checks + 1);
    EXPECT_EQ(controller().currentTransportId(), to);
    expectOneTunnel();

    // Any other answer rolls the tunnel back to the transport it had, still one tunnel.
    road->origin().script(ControllerRoad::kCheckPath, test::ScriptedReply::withStatus(200, "ok"));
    const QString back = QStringLiteral("ss2022");
    EXPECT_TRUE(runTask(controller().switchAutomaticTransport(back, std::nullopt, QStringLiteral("fastest"), admit)));
    road->waitFor(TunnelState::connected);
    EXPECT_EQ(road->origin().hits(ControllerRoad::kCheckPath), checks + 2);
    EXPECT_EQ(controller().currentTransportId(), to);
    EXPECT_NE(std::ranges::find(reported, std::pair(to, QStringLiteral("recovery"))), reported.end());
    expectOneTunnel();
}

TEST_F(ControllerEndToEndTest, AToggleWhileConnectedTakesEverythingDown) {
    QUIL_IN_SANDBOX();
    connect();
    ASSERT_FALSE(HelperSandbox::sessionFolders().empty());
    runTask(controller().toggle());
    road->waitFor(TunnelState::disconnected);
    EXPECT_FALSE(controller().error());
    EXPECT_FALSE(controller().connectedAt());
    expectNothingLeft();
    EXPECT_EQ(lastQuality(), QStringLiteral("manual"));
}

TEST_F(ControllerEndToEndTest, ASecondToggleWhileConnectingCancelsAndLeavesNothing) {
    QUIL_IN_SANDBOX();
    test::waitReady(controller().initialize());
    auto connecting = test::startTask(controller().toggle());
    test::waitUntil([&]() { return controller().state() == TunnelState::connecting; });
    runTask(controller().toggle());
    test::waitReady(connecting);
    road->waitFor(TunnelState::disconnected);
    EXPECT_FALSE(controller().error());
    for (const auto& shown : road->events("connectionState")) {
        EXPECT_NE(shown["state"], "connected") << "the second toggle came after the connect";
    }
    expectNothingLeft();
}

TEST_F(ControllerEndToEndTest, QuittingWhileConnectedStopsTheTunnelFirst) {
    QUIL_IN_SANDBOX();
    connect();
    EXPECT_TRUE(runTask(controller().prepareToExit()));
    expectNothingLeft();
}

TEST_F(ControllerEndToEndTest, AKilledWorkerFailsTheTunnelAndTheNextToggleConnectsAgain) {
    QUIL_IN_SANDBOX();
    connect();
    const auto worker = road->road().sandbox().workerProcess();
    ASSERT_TRUE(worker);
    ASSERT_EQ(::kill(*worker, SIGKILL), 0);
    road->waitFor(TunnelState::failed);
    EXPECT_EQ(controller().error(), kQuilTunnelStopped);
    expectNothingLeft();

    runTask(controller().toggle());
    road->waitFor(TunnelState::connected);
    EXPECT_FALSE(controller().error());
    expectOneTunnel();
}

// The helper killed while connected takes its session with it: the tunnel ends as failed with
// the message, the app quits without a helper, and once a helper serves again, its start has
// swept the DNS entry the kill left and a toggle connects.
TEST_F(ControllerEndToEndTest, AKilledHelperFailsTheTunnelLetsTheAppQuitAndConnectsOnceItIsBack) {
    QUIL_IN_SANDBOX();
    connect();
    HelperSandbox& sandbox = road->road().sandbox();
    ASSERT_EQ(sandbox.stopHelper(SIGKILL), -1);
    road->waitFor(TunnelState::failed);
    EXPECT_EQ(controller().error(), kQuilTunnelStopped);
    EXPECT_EQ(HelperSandbox::dnsEntries(), 1u) << "the kill was expected to leave the DNS entry";

    EXPECT_TRUE(runTask(controller().prepareToExit()));
    EXPECT_EQ(controller().state(), TunnelState::disconnected);

    // The worker goes by itself once its input is gone, and the tunnel with it.
    test::waitUntil([] { return HelperSandbox::tunnelInterfaces().empty(); });
    sandbox.startHelper();
    expectNothingLeft();
    runTask(controller().toggle());
    road->waitFor(TunnelState::connected);
    EXPECT_FALSE(controller().error());
    expectOneTunnel();
}

}  // namespace
}  // namespace quil
