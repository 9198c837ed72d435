#pragma once

#include "app/core/time/clock.h"
#include "app/features/profile/model/profile_type.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace quil {

// One column of a change record: absent (leave the column alone) or a value to write. For a
// nullable column the value is itself optional, and an empty one writes SQL NULL.
template <typename T>
using Slot = std::optional<T>;

// The change record of `profile_entries`: an insert or update writes exactly the present slots.
struct ProfileEntriesCompanion {
    Slot<QString> id;
    Slot<ProfileType> type;
    Slot<bool> active;
    Slot<QString> name;
    Slot<std::optional<QString>> url;
    Slot<QDateTime> lastUpdate;
    Slot<std::optional<Duration>> updateInterval;
    Slot<std::optional<qint64>> upload;
    Slot<std::optional<qint64>> download;
    Slot<std::optional<qint64>> total;
    Slot<std::optional<QDateTime>> expire;
    Slot<std::optional<QString>> webPageUrl;
    Slot<std::optional<QString>> supportUrl;
    Slot<std::optional<QString>> populatedHeaders;
    Slot<std::optional<QString>> profileOverride;
    Slot<std::optional<QString>> userOverride;

    friend bool operator==(const ProfileEntriesCompanion&,
                           const ProfileEntriesCompanion&) = default;
};

}  // namespace quil
