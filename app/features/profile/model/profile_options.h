#pragma once

#include "app/core/time/clock.h"

#include <QString>

namespace quil {

// A remote profile's automatic update interval.
struct ProfileOptions {
    Duration updateInterval{};

    // "ProfileOptions(updateInterval: 1:00:00.000000)".
    QString toString() const;

    friend bool operator==(const ProfileOptions&, const ProfileOptions&) = default;
};

size_t qHash(const ProfileOptions& value, size_t seed = 0);

}  // namespace quil
