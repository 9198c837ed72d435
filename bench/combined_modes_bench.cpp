// The controller's combined list over the largest valid pair of snapshots: the service
// subscription of 32 modes with alternative transports (Smart, Dynamic and Frankfurt Velmor among
// them, so the manual transport and the Dynamic mode's candidates are applied) and its 512-server
// catalogue. Made again after a change of the manual transport, and read again without a change,
// as every paint of the pickers reads it.
// Run: scripts/build bench && build/bench/bin/combined_modes_bench
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/combined_modes.h"
#include "app/quil/domain/quil_controller.h"
#include "bench/largest_subscription.h"
#include "tests/support/quil_controller_harness.h"

#include <benchmark/benchmark.h>

namespace {

using quil::QuilController;
using quil::test::QuilControllerTestAccess;

quil::SubscriptionSnapshot largestSnapshot() {
    QString body = quil::bench::largestBody();
    const QString logical[] = {quil::QuilLogicalModes::smartId, quil::QuilLogicalModes::dynamicId,
                               quil::QuilLogicalModes::frankfurtVelmorId};
    for (int m = 0; m < 3; ++m) {
        body.replace(quil::sha256Hex(QString::number(m)), logical[m]);
    }
    return quil::parseSubscription(quil::appApiProfileUrl(), body);
}

struct Rig {
    Rig() {
        QuilControllerTestAccess::seed(*harness.controller, largestSnapshot(), quil::QuilLogicalModes::smartId);
    }
    quil::test::QuilControllerHarness harness;
    QuilController& controller() { return *harness.controller; }
};

bool complete(benchmark::State& state, QuilController& controller) {
    const auto& modes = controller.modes();
    if (modes.size() != 544 || !modes.front().hasManualTransport()) {
        state.SkipWithError("unexpected combined list");
        return false;
    }
    return true;
}

void BM_CombineLargestPairAfterATransportChange(benchmark::State& state) {
    Rig rig;
    const QString transports[] = {QStringLiteral("ss2022"), QStringLiteral("vless-ws")};
    std::size_t turn = 0;
    for (auto _ : state) {
        QuilControllerTestAccess::setManualTransport(rig.controller(), transports[turn++ % 2]);
        benchmark::DoNotOptimize(rig.controller().modes().data());
    }
    complete(state, rig.controller());
}
BENCHMARK(BM_CombineLargestPairAfterATransportChange)->Unit(benchmark::kMillisecond);

void BM_CombineModesOfTheLargestPair(benchmark::State& state) {
    const std::optional<quil::SubscriptionSnapshot> owned = largestSnapshot();
    for (auto _ : state) {
        auto modes = quil::combineModes(owned, std::nullopt);
        benchmark::DoNotOptimize(modes.data());
    }
}
BENCHMARK(BM_CombineModesOfTheLargestPair)->Unit(benchmark::kMillisecond);

void BM_ReadModesWithoutAChange(benchmark::State& state) {
    Rig rig;
    if (!complete(state, rig.controller())) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.controller().modes().data());
    }
}
BENCHMARK(BM_ReadModesWithoutAChange)->Unit(benchmark::kNanosecond);

void BM_ReadVisibleModesWithoutAChange(benchmark::State& state) {
    Rig rig;
    if (!complete(state, rig.controller())) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.controller().visibleModes().data());
    }
}
BENCHMARK(BM_ReadVisibleModesWithoutAChange)->Unit(benchmark::kNanosecond);

}  // namespace
