#pragma once

#include "app/core/time/clock.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quil {

// Which series of measurement rounds a sample belongs to; samples of another series are ignored.
// The connected monitor fills all three fields, the idle measurement only the generation.
struct AutoTransportSeriesKey {
    QString modeFingerprint;
    QString pathKey;
    std::uint64_t generation = 0;

    friend bool operator==(const AutoTransportSeriesKey&, const AutoTransportSeriesKey&) = default;
};

// One transport's result in one measurement round. Every sample of a round carries the same round
// time, a point of the monotonic clock, so a wall-clock jump neither merges rounds nor ages them.
class AutoTransportSample {
public:
    // A negative latency is kept as absent.
    AutoTransportSample(QString transport, MonoTime roundTime, AutoTransportSeriesKey key,
                        int successes, int attempts, int level, std::optional<int> latencyMs);

    const QString& transport() const { return m_transport; }
    MonoTime roundTime() const { return m_roundTime; }
    const AutoTransportSeriesKey& key() const { return m_key; }
    int successes() const { return m_successes; }
    int attempts() const { return m_attempts; }
    // 0 to 4, as the transport quality measurement grades it.
    int level() const { return m_level; }
    std::optional<int> latencyMs() const { return m_latencyMs; }

    // Probes were made and the counts make sense; a round in which the transport was not
    // measured is not valid, and so never counts as a failure.
    bool isValid() const;
    bool isFailed() const;
    // More than half of the probes got through: 2 or 3 of 3.
    bool isHealthy() const;
    // 2 when something got through, 1 when unknown (not valid), 0 when nothing got through.
    int qualityClass() const;

private:
    QString m_transport;
    MonoTime m_roundTime;
    AutoTransportSeriesKey m_key;
    int m_successes;
    int m_attempts;
    int m_level;
    std::optional<int> m_latencyMs;
};

enum class AutoTransportChangeReason { confirmedFailure, sustainedImprovement };

// Move the connected tunnel to `transport`, for `reason`.
struct AutoTransportChange {
    AutoTransportChangeReason reason;
    QString transport;

    friend bool operator==(const AutoTransportChange&, const AutoTransportChange&) = default;
};

// The decision logic of automatic transport selection: no state and no input or output, the
// callers hand in every measurement. Only rounds of `key` taken 0 to under 180 s before `now`
// count. `transportIds` is taken in order, without its duplicates.

// The transports best first: by their newest round's outcome, success ratio, latency and level,
// then the current transport, then the given order. Unmeasured transports rank between those
// that got through and those that failed.
QStringList rankAutoTransports(const std::optional<QString>& current,
                               const QStringList& transportIds, const AutoTransportSeriesKey& key,
                               MonoTime now, const std::vector<AutoTransportSample>& samples);

// Whether the tunnel on `current` should move, and where: away from a transport that failed its
// two newest rounds to the best healthy one, or to one that was clearly faster than a healthy
// current transport in both of the two newest rounds.
std::optional<AutoTransportChange> chooseAutoTransportChange(
    const std::optional<QString>& current, const QStringList& transportIds,
    const AutoTransportSeriesKey& key, MonoTime now,
    const std::vector<AutoTransportSample>& samples);

}  // namespace quil
