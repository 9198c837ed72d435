// The largest valid service subscription (32 modes, each with four alternative transports, and a
// 512-link catalogue): parsed as fetched, and loaded from the cache as start-up loads it; and the
// refusal of an oversized body.
// Run: scripts/build bench && build/bench/bin/subscription_parse_bench
#include "app/quil/data/file_subscription_store.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/subscription_exception.h"
#include "bench/largest_subscription.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

namespace {

using quil::bench::largestBody;

void BM_ParseLargestValidSubscription(benchmark::State& state) {
    const QString body = largestBody();
    const QString url = quil::appApiProfileUrl();
    for (auto _ : state) {
        auto snapshot = quil::parseSubscription(url, body);
        if (snapshot.modes.size() != 32 || snapshot.externalModes.size() != 512) {
            state.SkipWithError("unexpected parse result");
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(state.iterations() * body.toUtf8().size());
}
BENCHMARK(BM_ParseLargestValidSubscription)->Unit(benchmark::kMillisecond);

void BM_LoadLargestCachedSubscription(benchmark::State& state) {
    QTemporaryDir folder;
    quil::FileSubscriptionStore store(folder.path());
    const auto snapshot = quil::parseSubscription(quil::appApiProfileUrl(), largestBody());
    store.saveNow(snapshot, snapshot.modes.front().id());
    for (auto _ : state) {
        auto loaded = store.loadNow();
        if (!loaded || loaded->snapshot.modes.size() != 32 || loaded->snapshot.externalModes.size() != 512) {
            state.SkipWithError("unexpected load result");
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadLargestCachedSubscription)->Unit(benchmark::kMillisecond);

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
