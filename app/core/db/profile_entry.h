/*
 * Holds one profile as read from the database, with stored texts and numbers already turned into
 * Qt and app types. Optional fields match the columns that may be NULL, which keeps nullopt
 * distinct from an empty text or a zero.
 */
#pragma once

#include "app/core/time/clock.h"
#include "app/features/profile/model/profile_type.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace quil {

// One row of `profile_entries`, field for column in table order.
struct ProfileEntry {
    QString id;
    ProfileType type = ProfileType::remote;
    bool active = false;
    QString name;
    std::optional<QString> url;
    // A default-built entry holds an invalid time here until one is assigned.
    QDateTime lastUpdate;
    std::optional<Duration> updateInterval;
    std::optional<qint64> upload;
    std::optional<qint64> download;
    std::optional<qint64> total;
    std::optional<QDateTime> expire;
    std::optional<QString> webPageUrl;
    std::optional<QString> supportUrl;
    std::optional<QString> populatedHeaders;
    std::optional<QString> profileOverride;
    std::optional<QString> userOverride;

    friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
};

}  // namespace quil
