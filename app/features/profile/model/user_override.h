#pragma once

#include <QString>

#include <optional>

namespace quil {

// The per-profile choices the connect path makes (mode name, automatic update, WARP,
// fragmenting), stored as JSON text in the profile's row.
struct UserOverride {
    int version = 1;
    std::optional<QString> name;
    bool isAutoUpdateDisable = false;
    std::optional<qint64> updateInterval;  // hours
    std::optional<bool> enableWarp;
    std::optional<bool> enableFragment;

    // The JSON text of all six fields in order; an absent field is written as null.
    QString toStr() const;
    // None for no text. Raises FormatException for a text that is not a JSON object or has a
    // member of the wrong type; a stored "version" is migrated to 1.
    static std::optional<UserOverride> fromStr(const std::optional<QString>& text);

    // "UserOverride(version: 1, name: …, …)".
    QString toString() const;

    friend bool operator==(const UserOverride&, const UserOverride&) = default;
};

size_t qHash(const UserOverride& value, size_t seed = 0);

}  // namespace quil
