#pragma once

#include <QString>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace quil {

// One transport's measured quality: how many probes got through, how fast, and the level 0 to 4
// the transport wheel and the signal show (0 = nothing got through, 4 = best). Immutable.
class TransportQuality {
public:
    // One probe's result: how long it took, or absent when it failed.
    using Sample = std::optional<std::chrono::nanoseconds>;

    // Throws ArgumentError "Invalid transport measurement" when attempts < 1, successes is
    // outside 0..attempts or the latency is negative. Any failed probe caps the level at 2, a
    // majority of failures at 1.
    static TransportQuality fromMeasurement(int attempts, std::optional<int> latencyMs, int successes);
    // The median of the successful samples, in whole milliseconds, as the latency (the larger
    // middle value of an even count). Throws ArgumentError "Empty transport measurement" for no
    // samples at all.
    static TransportQuality fromSamples(const std::vector<Sample>& samples);

    int level() const { return m_level; }
    int successes() const { return m_successes; }
    int attempts() const { return m_attempts; }
    // Absent when no probe got through.
    std::optional<int> latencyMs() const { return m_latencyMs; }

    friend bool operator==(const TransportQuality&, const TransportQuality&) = default;

private:
    TransportQuality(int level, int successes, int attempts, std::optional<int> latencyMs)
        : m_level(level), m_successes(successes), m_attempts(attempts), m_latencyMs(latencyMs) {}

    int m_level;
    int m_successes;
    int m_attempts;
    std::optional<int> m_latencyMs;
};

// Transport id to its quality.
using TransportQualityMap = std::map<QString, TransportQuality>;

}  // namespace quil
