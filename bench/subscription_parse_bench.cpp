// The largest valid service subscription (32 modes, each with four alternative transports, and a
// 512-link catalogue): parsed as fetched, and loaded from the cache as start-up loads it, at its
// own size and grown by longer catalogue links up to the catalogue's cap (the argument: the body's
// size in kB); and the refusal of an oversized body.
// Run: scripts/build bench && build/bench/bin/subscription_parse_bench
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/subscription_exception.h"
#include "bench/largest_subscription.h"

#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QTemporaryDir>

namespace {

using quil::bench::bodyOfSize;

// The sizes measured, in kB of body: 0 for the largest subscription as the service writes it, two
// between, and past the cap for the body at the catalogue's cap.
void bodySizes(benchmark::internal::Benchmark* bench) {
    bench->ArgName("kB")->Arg(0)->Arg(1470)->Arg(2930)->Arg(99'999)->Unit(benchmark::kMillisecond);
}

bool holdsLargest(const quil::SubscriptionSnapshot& snapshot) {
    return snapshot.modes.size() == 32 && snapshot.externalModes.size() == 512;
}

void BM_ParseSubscription(benchmark::State& state) {
    const QString body = bodyOfSize(state.range(0) * 1000);
    const QString url = quil::appApiProfileUrl();
    for (auto _ : state) {
        auto snapshot = quil::parseSubscription(url, body);
        if (!holdsLargest(snapshot)) {
            state.SkipWithError("unexpected parse result");
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["body_kB"] = static_cast<double>(body.toUtf8().size()) / 1000;
}
BENCHMARK(BM_ParseSubscription)->Apply(bodySizes);

void BM_LoadCachedSubscription(benchmark::State& state) {
    QTemporaryDir folder;
    quil::FileSubscriptionStore store(folder.path());
    const auto snapshot = quil::parseSubscription(quil::appApiProfileUrl(), bodyOfSize(state.range(0) * 1000));
    store.saveNow(snapshot, snapshot.modes.front().id());
    for (auto _ : state) {
        auto loaded = store.loadNow();
        if (!loaded || !holdsLargest(loaded->snapshot)) {
            state.SkipWithError("unexpected load result");
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["file_kB"] =
        static_cast<double>(QFileInfo(folder.filePath(QStringLiteral("quil-private/subscription.json"))).size()) / 1000;
}
BENCHMARK(BM_LoadCachedSubscription)->Apply(bodySizes);

void BM_RefuseOversizedSubscription(benchmark::State& state) {
    const QString body(6'291'457, QLatin1Char('A'));
    const QString url = quil::appApiProfileUrl();
    for (auto _ : state) {
        try {
            quil::parseSubscription(url, body);
        } catch (const quil::SubscriptionException& e) {
            benchmark::DoNotOptimize(e);
        }
    }
}
BENCHMARK(BM_RefuseOversizedSubscription)->Unit(benchmark::kMillisecond);

}  // namespace
