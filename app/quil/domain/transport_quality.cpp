/*
 * Grades a transport from its probes. fromSamples reduces them to a median latency and a success
 * count, and fromMeasurement checks these numbers, grades the latency and lowers the level for
 * failed probes.
 */
#include "app/quil/domain/transport_quality.h"

#include "app/core/error/app_error.h"

#include <algorithm>

namespace quil {
namespace {

int levelOfLatency(std::optional<int> latencyMs) {
    if (!latencyMs) {
        return 1;
    }
    if (*latencyMs <= 350) {
        return 4;
    }
    if (*latencyMs <= 750) {
        return 3;
    }
    if (*latencyMs <= 1500) {
        return 2;
    }
    return 1;
}

}  // namespace

TransportQuality TransportQuality::fromMeasurement(int attempts, std::optional<int> latencyMs, int successes) {
    if (attempts < 1 || successes < 0 || successes > attempts || (latencyMs && *latencyMs < 0)) {
        throw ArgumentError(QStringLiteral("Invalid transport measurement"));
    }
    if (successes == 0) {
        return TransportQuality(0, 0, attempts, std::nullopt);
    }
    int level = levelOfLatency(latencyMs);
    if (successes < attempts) {
        // Doubling avoids a fraction: 2 of 5 gives 4 < 5 and a cap of 1, while exactly half, 2 of
        // 4, keeps the cap of 2.
        const int cap = 2 * successes < attempts ? 1 : 2;
        level = std::clamp(level, 1, cap);
    }
    return TransportQuality(level, successes, attempts, latencyMs);
}

TransportQuality TransportQuality::fromSamples(const std::vector<Sample>& samples) {
    if (samples.empty()) {
        throw ArgumentError(QStringLiteral("Empty transport measurement"));
    }
    std::vector<int> durations;
    for (const Sample& sample : samples) {
        if (sample) {
            // Fractions are cut off, so 350.9 ms counts as 350 and still earns level 4.
            durations.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*sample).count()));
        }
    }
    std::sort(durations.begin(), durations.end());
    std::optional<int> latency;
    if (!durations.empty()) {
        // Four sorted durations give index 2, the third.
        latency = durations[durations.size() / 2];
    }
    return fromMeasurement(static_cast<int>(samples.size()), latency, static_cast<int>(durations.size()));
}

}  // namespace quil
