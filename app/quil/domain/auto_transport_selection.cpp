#include "app/quil/domain/auto_transport_selection.h"

#include <QHash>

#include <algorithm>

namespace quil {

namespace {

// Rounds older than this say nothing about the path as it is now.
constexpr std::chrono::seconds kRecentRoundWindow{180};
// A faster transport must win by both margins, so small jitter on a fast path and proportionally
// small gains on a slow one never cause a switch.
constexpr qint64 kFasterByMs = 150;
constexpr qint64 kFasterByPercent = 30;

// Per transport, its recent rounds, newest first, one sample per round.
using Rounds = QHash<QString, std::vector<AutoTransportSample>>;

QStringList withoutDuplicates(const QStringList& ids) {
    QStringList unique;
    for (const QString& id : ids) {
        if (!unique.contains(id)) {
            unique.append(id);
        }
    }
    return unique;
}

Rounds recentRounds(const QStringList& ids, const std::vector<AutoTransportSample>& samples,
                    const AutoTransportSeriesKey& key, MonoTime now) {
    std::vector<AutoTransportSample> kept;
    for (const AutoTransportSample& sample : samples) {
        const auto age = now - sample.roundTime();
        // A round "from the future" cannot be placed in the series, so it is dropped rather
        // than taken as the newest.
        if (sample.key() == key && ids.contains(sample.transport()) &&
            age >= MonoTime::duration::zero() && age < kRecentRoundWindow) {
            kept.push_back(sample);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const AutoTransportSample& a, const AutoTransportSample& b) {
                         return a.roundTime() > b.roundTime();
                     });
    Rounds rounds;
    for (AutoTransportSample& sample : kept) {
        auto& list = rounds[sample.transport()];
        // Sorted by time, so a second sample of the same round lands right after the first.
        if (list.empty() || list.back().roundTime() != sample.roundTime()) {
            list.push_back(std::move(sample));
        }
    }
    return rounds;
}

const AutoTransportSample* newestRound(const Rounds& rounds, const QString& id) {
    const auto it = rounds.constFind(id);
    return it == rounds.constEnd() ? nullptr : &it->front();
}

// Positive when a's success ratio is higher than b's, by cross-multiplication so no ratio is
// rounded.
int compareReliability(const AutoTransportSample& a, const AutoTransportSample& b) {
    const qint64 left = qint64(a.successes()) * b.attempts();
    const qint64 right = qint64(b.successes()) * a.attempts();
    return left > right ? 1 : (left < right ? -1 : 0);
}

// Negative when x ranks before y. The given order decides last, so the order is total.
int compareTransports(const QString& x, const QString& y, const Rounds& rounds,
                      const std::optional<QString>& current, const QStringList& ids) {
    if (x == y) {
        return 0;
    }
    const AutoTransportSample* a = newestRound(rounds, x);
    const AutoTransportSample* b = newestRound(rounds, y);
    const int classA = a ? a->qualityClass() : 1;
    const int classB = b ? b->qualityClass() : 1;
    if (classA != classB) {
        return classA > classB ? -1 : 1;
    }
    if (a && b && a->isValid() && b->isValid()) {
        if (const int reliability = compareReliability(*a, *b); reliability != 0) {
            return -reliability;
        }
        const auto latencyA = a->latencyMs();
        const auto latencyB = b->latencyMs();
        if (latencyA.has_value() != latencyB.has_value()) {
            return latencyA ? -1 : 1;
        }
        if (latencyA && latencyB && *latencyA != *latencyB) {
            return *latencyA < *latencyB ? -1 : 1;
        }
        if (a->level() != b->level()) {
            return a->level() > b->level() ? -1 : 1;
        }
    }
    if (current == x) {
        return -1;
    }
    if (current == y) {
        return 1;
    }
    return ids.indexOf(x) < ids.indexOf(y) ? -1 : 1;
}

QStringList rank(const QStringList& ids, const Rounds& rounds,
                 const std::optional<QString>& current) {
    QStringList ranked = ids;
    std::stable_sort(ranked.begin(), ranked.end(), [&](const QString& x, const QString& y) {
        return compareTransports(x, y, rounds, current, ids) < 0;
    });
    return ranked;
}

bool meaningfullyFaster(const AutoTransportSample& current, const AutoTransportSample& candidate) {
    if (current.roundTime() != candidate.roundTime() || !current.isHealthy() ||
        !candidate.isHealthy() || compareReliability(candidate, current) < 0 ||
        !current.latencyMs() || !candidate.latencyMs()) {
        return false;
    }
    const qint64 currentMs = *current.latencyMs();
    const qint64 gain = currentMs - *candidate.latencyMs();
    return gain >= kFasterByMs && gain * 100 >= kFasterByPercent * currentMs;
}

}  // namespace

AutoTransportSample::AutoTransportSample(QString transport, MonoTime roundTime,
                                         AutoTransportSeriesKey key, int successes, int attempts,
                                         int level, std::optional<int> latencyMs)
    : m_transport(std::move(transport)),
      m_roundTime(roundTime),
      m_key(std::move(key)),
      m_successes(successes),
      m_attempts(attempts),
      m_level(level),
      m_latencyMs(latencyMs && *latencyMs >= 0 ? latencyMs : std::nullopt) {}

bool AutoTransportSample::isValid() const {
    return m_attempts > 0 && m_successes >= 0 && m_successes <= m_attempts;
}

bool AutoTransportSample::isFailed() const {
    return isValid() && m_successes == 0;
}

bool AutoTransportSample::isHealthy() const {
    return isValid() && 2 * qint64(m_successes) > m_attempts;
}

int AutoTransportSample::qualityClass() const {
    if (!isValid()) {
        return 1;
    }
    return isFailed() ? 0 : 2;
}

QStringList rankAutoTransports(const std::optional<QString>& current,
                               const QStringList& transportIds, const AutoTransportSeriesKey& key,
                               MonoTime now, const std::vector<AutoTransportSample>& samples) {
    const QStringList ids = withoutDuplicates(transportIds);
    return rank(ids, recentRounds(ids, samples, key, now), current);
}

std::optional<AutoTransportChange> chooseAutoTransportChange(
    const std::optional<QString>& current, const QStringList& transportIds,
    const AutoTransportSeriesKey& key, MonoTime now,
    const std::vector<AutoTransportSample>& samples) {
    const QStringList ids = withoutDuplicates(transportIds);
    if (!current || !ids.contains(*current)) {
        return std::nullopt;
    }
    const Rounds rounds = recentRounds(ids, samples, key, now);
    const auto currentRounds = rounds.constFind(*current);
    // One bad round may be a blip; every decision needs the current transport's two newest.
    if (currentRounds == rounds.constEnd() || currentRounds->size() < 2) {
        return std::nullopt;
    }
    const AutoTransportSample& newest = (*currentRounds)[0];
    const AutoTransportSample& previous = (*currentRounds)[1];
    QStringList candidates = rank(ids, rounds, current);
    candidates.removeOne(*current);

    if (newest.isFailed() && previous.isFailed()) {
        // Moving from one dead transport to another that is not known to work gains nothing, and
        // an improvement over a dead transport is meaningless, so the search ends here.
        for (const QString& candidate : candidates) {
            const AutoTransportSample* best = newestRound(rounds, candidate);
            if (best && best->isHealthy()) {
                return AutoTransportChange{AutoTransportChangeReason::confirmedFailure, candidate};
            }
        }
        return std::nullopt;
    }
    for (const QString& candidate : candidates) {
        const auto candidateRounds = rounds.constFind(candidate);
        if (candidateRounds != rounds.constEnd() && candidateRounds->size() >= 2 &&
            meaningfullyFaster(newest, (*candidateRounds)[0]) &&
            meaningfullyFaster(previous, (*candidateRounds)[1])) {
            return AutoTransportChange{AutoTransportChangeReason::sustainedImprovement, candidate};
        }
    }
    return std::nullopt;
}

}  // namespace quil
