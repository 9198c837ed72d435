/*
 * Folds the fields of an option record into one hash for std::hash specialisations: add hashes
 * each value by its type and mixes it into a running seed, which value returns.
 */
#pragma once

#include "app/core/utils/optional_range.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>

namespace quil {

// Combines the hashes of a record's fields, in order.
class OptionHash {
public:
    // The fold runs left to right, so add(a, b) equals add(a).add(b), while another order
    // generally gives another hash.
    template <typename... Ts>
    OptionHash& add(const Ts&... values) {
        (mix(hashOf(values)), ...);
        return *this;
    }
    std::size_t value() const { return m_seed; }

private:
    void mix(std::size_t h) { m_seed ^= h + 0x9e3779b97f4a7c15ULL + (m_seed << 6) + (m_seed >> 2); }

    template <typename T>
    static std::size_t hashOf(const T& value) {
        if constexpr (std::is_same_v<T, QString>) {
            return qHash(value);
        } else if constexpr (std::is_enum_v<T>) {
            return std::hash<std::underlying_type_t<T>>{}(std::underlying_type_t<T>(value));
        } else if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
            return std::hash<std::chrono::milliseconds::rep>{}(value.count());
        } else if constexpr (std::is_same_v<T, std::optional<QString>>) {
            // A present text gives an odd number, even after wrapping, so it never equals the 0 of
            // an absent one: a qHash of 5 becomes 11.
            return value ? qHash(*value) * 2 + 1 : 0;
        } else {
            return std::hash<T>{}(value);
        }
    }

    std::size_t m_seed = 0;
};

}  // namespace quil
