#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace quil {

// One problem of the home screen's error centre, as the centre keeps it and hands it to the event
// log. A value: the centre changes an entry only by replacing it with a copy. Title and message are
// already sanitised. Lives in the general layer because the event log reads it.
struct HomeErrorEntry {
    // Unique within its centre, from 1 upward in order of creation.
    int id = 0;
    QString source;
    QString title;
    QString message;
    // Local time at which the entry was made.
    QDateTime at;
    bool seen = false;
    // When the problem ended or was superseded; none while the entry is live.
    std::optional<QDateTime> resolvedAt;
    // Ended because a newer entry of the same source replaced it.
    bool superseded = false;

    bool isLive() const { return !resolvedAt.has_value(); }

    // The same entry with the given fields replaced.
    HomeErrorEntry copy(std::optional<QDateTime> newResolvedAt = std::nullopt,
                        std::optional<bool> newSeen = std::nullopt,
                        std::optional<bool> newSuperseded = std::nullopt) const {
        HomeErrorEntry next = *this;
        if (newResolvedAt) {
            next.resolvedAt = std::move(newResolvedAt);
        }
        if (newSeen) {
            next.seen = *newSeen;
        }
        if (newSuperseded) {
            next.superseded = *newSuperseded;
        }
        return next;
    }

    bool operator==(const HomeErrorEntry&) const = default;
};

}  // namespace quil
