/*
 * Gives enums, ranges and durations a type name and a readable text; the compiler picks the
 * specialization from the value type, and enums share one that reads their EnumInfo.
 */
#pragma once

#include "app/core/preferences/preference_value_codec.h"
#include "app/core/utils/optional_range.h"
#include "app/singbox/model/option_enum.h"

#include <chrono>

// How the option cells' own value types appear in the preference cells' log lines.

namespace quil {

template <OptionEnum E>
struct PreferenceTypeTraits<E> {
    static QString name() {
        // The length is passed along because a string_view need not end in a null character.
        return QString::fromLatin1(EnumInfo<E>::typeName.data(), qsizetype(EnumInfo<E>::typeName.size()));
    }
    static QString describe(E value) { return enumText(value); }
};

template <>
struct PreferenceTypeTraits<OptionalRange> {
    static QString name() { return QStringLiteral("OptionalRange"); }
    static QString describe(const OptionalRange& value) { return value.format(); }
};

template <>
struct PreferenceTypeTraits<std::chrono::milliseconds> {
    static QString name() { return QStringLiteral("Duration"); }
    static QString describe(std::chrono::milliseconds value) {
        // The cast truncates, so 1500 ms reads as 1s and 999 ms as 0s.
        return QString::number(std::chrono::duration_cast<std::chrono::seconds>(value).count()) + u's';
    }
};

}  // namespace quil
