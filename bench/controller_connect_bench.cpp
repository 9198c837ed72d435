// What the connection controller adds to a connect and a disconnect. BM_ControllerOverhead runs
// the controller over the real operation gateway, profile repository, database and core service
// on a fake core link whose core starts at once, so it times the controller's, the gateway's and
// their layers' own work without a core (goals: under 50 ms per connect, 20 ms per disconnect).
// BM_ControllerThroughHelper toggles to connected through the real helper and its worker and
// reports, as `overhead_ms`, that time minus the connection repository's own connect of the same
// profile timed in the same run (goal: under 50 ms); it needs root, a TUN device and private
// namespaces, and elsewhere says why and does nothing.
// Run: scripts/build bench && build/bench/bin/controller_connect_bench
#include "app/core/app_info/app_info.h"
#include "app/features/connection/data/connection_repository_provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "app/features/profile/data/profile_repository_provider.h"
#include "app/nimbrelcore/core_service_mode_parser.h"
#include "app/quil/data/core_client_mode_parser.h"
#include "app/quil/data/nimbrel_gateway.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/quil_providers.h"
#include "tests/support/async_test_util.h"
#include "tests/support/controller_road.h"
#include "tests/support/core_service_harness.h"
#include "tests/support/fake_profile_core_service.h"
#include "tests/support/helper_sandbox.h"
#include "tests/support/quil_controller_harness.h"
#include "tests/support/stand_in_core.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <cstdio>

namespace {

using quil::TunnelState;
using quil::test::HelperSandbox;
using Seconds = std::chrono::duration<double>;

// Why the sandbox can't be used; main fills it before the benchmarks run, and
// BM_ControllerThroughHelper gives it as its skip message.
std::string g_noSandbox;

// Seconds of elapsed time on the steady clock, which changes to the system time don't disturb.
template <typename Work>
double timed(Work work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return Seconds(std::chrono::steady_clock::now() - started).count();
}

// Takes the total over all iterations, and the library divides it by their number: 0.8 s over 20
// iterations is reported as 800 / 20 = 40 ms.
benchmark::Counter perRun(double seconds) {
    return benchmark::Counter(seconds * 1000, benchmark::Counter::kAvgIterations);
}

void BM_ControllerOverhead(benchmark::State& state) {
    using namespace quil;
    test::StandInCore core;
    if (!core.ready()) {
        state.SkipWithError(core.error().toStdString().c_str());
        return;
    }
    std::shared_ptr<ModeConfigurationParser> parser = std::make_shared<CoreClientModeParser>(core.client());
    auto profileCore = std::make_shared<test::FakeProfileCoreService>();
    test::CoreServiceHarness harness{std::vector<Override>{
        appInfoProvider.overrideWithValue(AppInfoEntity{.version = QStringLiteral("1.0")}),
        profileCoreServiceProvider.overrideWithValue(std::shared_ptr<ProfileCoreService>(profileCore)),
        modeConfigurationParserProvider.overrideWithValue(parser),
    }};
    harness.initCore();
    const VpnMode mode(QStringLiteral("europe"), QStringLiteral("Europe"),
                       QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@api.quilvpn.example:443"
                                      "?type=ws&security=tls&path=%2Fws&sni=api.quilvpn.example#Europe"),
                       false);
    QuilController::Inputs inputs{.gateway = std::make_shared<NimbrelGateway>(*harness.container),
                                  .profileUrl = appApiProfileUrl()};
    auto controller = std::make_shared<QuilController>(std::move(inputs), harness.clock);
    // The controller is handed a one-mode snapshot and that mode's id directly, so no subscription
    // is loaded in this benchmark.
    test::QuilControllerTestAccess::seed(*controller, SubscriptionSnapshot{.url = appApiProfileUrl(), .modes = {mode}},
                                         mode.id());
    // The listener holds the controller weakly, so the subscription doesn't keep it alive, and a
    // status that comes after its release is ignored.
    std::weak_ptr<QuilController> weak = controller;
    Subscription feeding = harness.container->listen(
        connectionNotifierProvider,
        [weak](const AsyncValue<ConnectionStatus>*, const AsyncValue<ConnectionStatus>& next) {
            if (const auto held = weak.lock()) {
                reportConnection(*held, next);
            }
        },
        Delivery::immediately);

    double connect = 0;
    double disconnect = 0;
    for (auto _ : state) {
        // The same toggle call serves both directions, so each iteration relies on starting
        // disconnected. The drain is part of the timed work, and what it runs counts toward the
        // connect.
        connect += timed([&] {
            test::runTask(controller->toggle());
            test::FakeClock::drain();
        });
        // SkipWithError only marks the run as failed and returns, so the break is needed: going on
        // would time the next toggle as a disconnect from a state that was never reached.
        if (controller->state() != TunnelState::connected) {
            state.SkipWithError("the toggle did not connect");
            break;
        }
        disconnect += timed([&] {
            test::runTask(controller->toggle());
            test::FakeClock::drain();
        });
        if (controller->state() != TunnelState::disconnected) {
            state.SkipWithError("the toggle did not disconnect");
            break;
        }
    }
    state.counters["connect_ms"] = perRun(connect);
    state.counters["disconnect_ms"] = perRun(disconnect);
    // Listening ends before the controller is disposed, so that no status is reported to a
    // disposed controller.
    feeding.cancel();
    controller->dispose();
}
// The benchmark's own time covers a connect and a disconnect together; the counters tell them
// apart. Three repetitions of 20 iterations make 60 such round trips.
BENCHMARK(BM_ControllerOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20)->Repetitions(3);

void BM_ControllerThroughHelper(benchmark::State& state) {
    using namespace quil;
    if (!HelperSandbox::inside()) {
        state.SkipWithError(("no helper sandbox here: " + g_noSandbox).c_str());
        return;
    }
    test::ControllerRoad road;
    QuilController& controller = road.controller();
    // Initialization is waited for before the loop, so it isn't part of the first timed connect.
    test::waitReady(controller.initialize());
    Container& container = road.road().container();
    std::optional<ConnectionStatus> status;
    // Keeps the latest known status for the waits below; an update without a value leaves the
    // previous one standing. `status` is captured by reference and declared first, so it outlives
    // the subscription object.
    Subscription statuses = container.listen(
        connectionNotifierProvider,
        [&status](const auto*, const auto& next) {
            if (next.hasValue()) {
                status = *next.value();
            }
        },
        Delivery::immediately);
    auto connection = container.read(connectionRepositoryProvider);
    auto profiles = test::runTask(prepareProfileRepositoryForConnect(container));

    double throughController = 0;
    double repositoryAlone = 0;
    for (auto _ : state) {
        throughController += timed([&] {
            test::runTask(controller.toggle());
            road.waitFor(TunnelState::connected);
        });
        // The pause affects only the library's own time, which thus covers the controller's
        // connect alone. The totals kept by timed() go on counting regardless.
        state.PauseTiming();
        // The tunnel is brought down first, so the repository's connect starts from a disconnected
        // state as the controller's did.
        test::runTask(controller.toggle());
        road.waitFor(TunnelState::disconnected);
        // The same profile the controller just wrote, connected by the repository alone.
        const auto active = test::runTask(profiles->watchActiveProfile().first());
        // Two checks for two layers: the task must have succeeded, and its result must hold a
        // profile. Both are dereferenced in the connect below.
        if (!active || !active->has_value()) {
            state.SkipWithError("no active profile");
            break;
        }
        repositoryAlone += timed([&] {
            const auto connected = test::runTask(connection->connect(**active, false, {}));
            if (!connected) {
                state.SkipWithError("connect failed");
                return;
            }
            // The time runs until the connected status arrives, not just until the call returns,
            // to match the controller's side, which waits for its connected state.
            test::waitUntil([&] { return status == ConnectionStatus::connected(); });
        });
        test::runTask(connection->disconnect());
        test::waitUntil([&] { return status == ConnectionStatus::disconnected(); });
        // Both the provider's status and the controller's own state must be back at disconnected;
        // a controller still connected would take the next toggle as a disconnect.
        road.waitFor(TunnelState::disconnected);
        state.ResumeTiming();
    }
    state.counters["connect_ms"] = perRun(throughController);
    state.counters["repository_connect_ms"] = perRun(repositoryAlone);
    // The difference of the totals, averaged like the others: 0.9 s against 0.7 s over 5
    // iterations gives 200 / 5 = 40 ms.
    state.counters["overhead_ms"] = perRun(throughController - repositoryAlone);
}
BENCHMARK(BM_ControllerThroughHelper)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// Outside the sandbox, the program hands its arguments to a run inside it and returns that run's
// result. Where no sandbox is available it carries on here, and only the helper benchmark is
// skipped.
int main(int argc, char** argv) {
    if (!HelperSandbox::inside()) {
        if (const auto reason = HelperSandbox::unavailableReason()) {
            // The controller's own work is still measured here.
            g_noSandbox = *reason;
            std::fprintf(stderr, "controller_connect_bench: no helper sandbox: %s\n", reason->c_str());
        } else {
            return HelperSandbox::runInside(std::vector<std::string>(argv + 1, argv + argc));
        }
    }
    // With no display named, Qt gets its offscreen platform. This must be set before QApplication
    // is constructed, which is when the platform is chosen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // QApplication takes its own options out of argc and argv first, leaving the rest to the
    // benchmark library.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
