// One frame of the home's particle orbit at 360 × 360: 17 rings of 150 dots, a halo, connected
// and not. The goal is under 4 ms a frame, with the phase moving as the home's 60 s cycle moves it.
// Run: scripts/build bench && build/bench/bin/particle_orbit_bench
#include "app/quil/ui/home/instruments/particle_orbit.h"
#include "app/quil/ui/theme/quil_colors.h"

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <numbers>

namespace {

void paintFrames(benchmark::State& state, bool connected) {
    QImage frame(360, 360, QImage::Format_ARGB32_Premultiplied);
    // 60 frames a second over a 60 s cycle of 10π.
    const double step = 10 * std::numbers::pi / (60.0 * 60.0);
    double phase = 0.0;
    for (auto _ : state) {
        frame.fill(Qt::transparent);
        QPainter painter(&frame);
        const quil::ParticleOrbit orbit(
            {.phase = phase, .connected = connected, .color = QColor::fromRgba(quil::colors::kSmartViolet)});
        orbit.paint(painter, QSizeF(360, 360));
        painter.end();
        benchmark::DoNotOptimize(frame.constBits());
        phase += step;
    }
    state.counters["dots"] = quil::ParticleOrbit::kRings * quil::ParticleOrbit::kDotsPerRing;
}

void BM_ParticleOrbitConnected(benchmark::State& state) {
    paintFrames(state, true);
}
void BM_ParticleOrbitIdle(benchmark::State& state) {
    paintFrames(state, false);
}

BENCHMARK(BM_ParticleOrbitConnected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleOrbitIdle)->Unit(benchmark::kMillisecond);

}  // namespace
