// The road from a mode of the service's subscription to a connected tunnel, timed stage by
// stage: the mode's configuration from the in-process core, the active profile's file, and the
// connect through the real helper up to the connected status; the disconnect back to stopped is
// timed apart. It runs the real helper, so it needs root, a TUN device and private namespaces;
// elsewhere it says why and does nothing.
// Run: scripts/build bench && build/bench/bin/connect_road_bench
#include "app/features/connection/data/connection_repository_provider.h"
#include "app/features/connection/notifier/connection_notifier.h"
#include "tests/support/async_test_util.h"
#include "tests/support/connect_road.h"
#include "tests/support/helper_sandbox.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <cstdio>

namespace {

using quil::test::ConnectRoad;
using quil::test::HelperSandbox;
using Seconds = std::chrono::duration<double>;

template <typename Work>
double timed(Work work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return Seconds(std::chrono::steady_clock::now() - started).count();
}

void BM_ModeToConnected(benchmark::State& state) {
    ConnectRoad road;
    quil::Container& container = road.container();
    std::optional<quil::ConnectionStatus> status;
    quil::Subscription statuses = container.listen(
        quil::connectionNotifierProvider,
        [&status](const auto*, const auto& next) {
            if (next.hasValue()) {
                status = *next.value();
            }
        },
        quil::Delivery::immediately);
    auto connection = container.read(quil::connectionRepositoryProvider);

    double configuration = 0;
    double profile = 0;
    double connect = 0;
    double disconnect = 0;
    for (auto _ : state) {
        QString text;
        configuration += timed([&] { text = road.modeConfiguration(); });
        std::optional<quil::ProfileEntity> active;
        profile += timed([&] { active = road.writeActiveProfile(text); });
        connect += timed([&] {
            const auto connected = quil::test::runTask(connection->connect(*active, false, {}));
            if (!connected) {
                state.SkipWithError("connect failed");
                return;
            }
            quil::test::waitUntil([&] { return status == quil::ConnectionStatus::connected(); });
        });
        state.PauseTiming();
        disconnect += timed([&] {
            const auto stopped = quil::test::runTask(connection->disconnect());
            if (!stopped) {
                state.SkipWithError("disconnect failed");
                return;
            }
            quil::test::waitUntil([&] { return status == quil::ConnectionStatus::disconnected(); });
        });
        state.ResumeTiming();
    }
    const auto perRun = [&](double total) {
        return benchmark::Counter(total * 1000, benchmark::Counter::kAvgIterations);
    };
    state.counters["configuration_ms"] = perRun(configuration);
    state.counters["profile_ms"] = perRun(profile);
    state.counters["connect_ms"] = perRun(connect);
    state.counters["disconnect_ms"] = perRun(disconnect);
}
BENCHMARK(BM_ModeToConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (!HelperSandbox::inside()) {
        if (const auto reason = HelperSandbox::unavailableReason()) {
            std::fprintf(stderr, "connect_road_bench: not run: %s\n", reason->c_str());
            return 0;
        }
        return HelperSandbox::runInside(std::vector<std::string>(argv + 1, argv + argc));
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
