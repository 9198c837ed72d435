// Parses a stress-size batch of service links (far beyond a real subscription) and reports links
// per second. Run: scripts/build bench && build/bench/bin/service_link_rules_bench
#include "app/quil/data/service_link_rules.h"

#include <benchmark/benchmark.h>

namespace {

// The two-digit %1 completes the twelve-digit tail of the UUID, so ids repeat after a hundred
// links while the node number keeps growing: i = 105 gives a tail ending in 05 at node105.
QStringList makeLinks(int count) {
    QStringList links;
    for (int i = 0; i < count; ++i) {
        links << QStringLiteral("vless://123e4567-e89b-12d3-a456-4266141740%1@node%2.example.net:443"
                                "?type=ws&security=tls&path=%2Fws%3Fed%3D2048&sni=node%2.example.net&fp=chrome#Node%20%2")
                     .arg(i % 100, 2, 10, QLatin1Char('0'))
                     .arg(i);
    }
    return links;
}

void BM_ParseVlessServiceLinks(benchmark::State& state) {
    // The links are built before the timed loop, so only parsing is measured.
    const QStringList links = makeLinks(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Positions restart with every pass and are incremented before use, so the parser sees 1
        // to 5000 each time.
        int position = 0;
        for (const QString& link : links) {
            benchmark::DoNotOptimize(quil::ServiceLinkRules::parseVlessServiceLink(link, ++position, {}));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel("items/s = links per second");
}
BENCHMARK(BM_ParseVlessServiceLinks)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
